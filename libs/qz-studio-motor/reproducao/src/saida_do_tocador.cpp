// The output side of playback: the device render callback that drains the player's ring and
// follows its marks, and the output stream's notifications.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "qz-studio-motor/reproducao/tocar.hpp"

namespace qz::motor {

namespace {
// Raises the value and does not lower it; a failed exchange reloads atual and tests again.
void maximo_atomico(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t atual = a.load(std::memory_order_relaxed);
  while (v > atual && !a.compare_exchange_weak(atual, v, std::memory_order_relaxed)) {
  }
}
}  // namespace

SaidaDoTocador::SaidaDoTocador(ConsumidorDoAnel<float> audio, ConsumidorDoAnel<MarcaDeSaida> marcas,
                               std::shared_ptr<ReproducaoCompartilhada> c, std::uint16_t canais, std::uint32_t taxa,
                               std::uint64_t posicao)
    : audio_(std::move(audio)), anel_de_marcas_(std::move(marcas)), c_(std::move(c)), canais_(canais),
      posicao_(posicao) {
  // The fade lasts 15 ms, 720 frames at 48000 Hz. At 66 Hz or less the count rounds to zero, so
  // there is no fade and passo_ keeps its initial value.
  const std::uint64_t F = std::uint64_t{taxa} * 15 / 1000;
  if (taxa > 66) {
    ganho_ = 0;
    passo_ = 1.0f / static_cast<float>(F);
  }
}

std::uint64_t SaidaDoTocador::passos_do_fade() const {
  return passo_ == 0 ? 0 : static_cast<std::uint64_t>(std::ceil(1.0f / passo_));
}

// Shifts the fixed list down by one, which keeps the order and needs no allocation. The list must
// not be empty.
void SaidaDoTocador::remover_primeira() noexcept {
  for (std::size_t i = 1; i < n_marcas_; ++i) marcas_[i - 1] = marcas_[i];
  --n_marcas_;
}

void SaidaDoTocador::receber_marcas() noexcept {
  MarcaDeSaida m;
  while (n_marcas_ < MARCAS_DA_SAIDA && anel_de_marcas_.tirar(m)) {
    // A mark with desde before ate discards that stretch; one with both equal only changes the
    // position when the output gets there.
    if (m.desde < m.ate) {
      // A discard overrides the listed marks it reaches back over.
      std::size_t k = 0;
      for (std::size_t i = 0; i < n_marcas_; ++i) {
        const MarcaDeSaida& l = marcas_[i];
        // For a discard of 1000 to 1500, a jump mark at 1200 or at exactly 1000 goes, because that
        // audio will not be heard. An earlier discard that ends at 1000 stays.
        const bool apagar = l.ate > m.desde || (l.ate == m.desde && l.desde == l.ate);
        if (!apagar) marcas_[k++] = l;
      }
      n_marcas_ = k;
    }
    marcas_[n_marcas_++] = m;
  }
}

void SaidaDoTocador::operator()(float* amostras, std::size_t quantidade) noexcept {
  ReproducaoCompartilhada& c = *c_;
  const std::size_t C = canais_;
  const std::size_t quadros = C == 0 ? 0 : quantidade / C;
  if (quadros * C < quantidade) std::fill(amostras + quadros * C, amostras + quantidade, 0.0f);
  c.chamadas.fetch_add(1, std::memory_order_relaxed);
  // The playback thread reads this in margem to keep its cuts clear of what the device may ask for
  // next.
  maximo_atomico(c.maior_pedido, quadros);

  std::size_t feito = 0;
  // Each pass copies audio, skips discarded audio or takes one mark. Skipping and taking marks
  // fill nothing, so one request can cross several jumps without a gap.
  while (feito < quadros) {
    receber_marcas();
    const std::size_t prontos = audio_.disponiveis() / std::max<std::size_t>(C, 1);
    std::size_t copiar = 0, pular = 0;
    bool tomou = false;
    if (n_marcas_ == 0) {
      copiar = std::min(quadros - feito, prontos);
    } else {
      MarcaDeSaida& m = marcas_[0];
      // The mark is still ahead: play up to its nearer end and no further.
      if (m.ate > saida_ && m.desde > saida_) {
        copiar = static_cast<std::size_t>(std::min<std::uint64_t>({quadros - feito, prontos, std::min(m.ate, m.desde) - saida_}));
      } else if (m.desde <= saida_ && m.ate > saida_) {
        // Part of the stretch was already played when the discard arrived, so the change came
        // late. Clearing the flag counts it once even if skipping takes several passes.
        if (m.desde < saida_ && m.atrasado) {
          c.pulos_atrasados.fetch_add(1, std::memory_order_relaxed);
          m.atrasado = false;
        }
        pular = static_cast<std::size_t>(std::min<std::uint64_t>(prontos, m.ate - saida_));
      } else {
        // The output has reached the end of the mark: from this frame the plan position is the one
        // it carries.
        posicao_ = m.posicao;
        parado_ = m.parado;
        c.parado.store(m.parado, std::memory_order_relaxed);
        if (m.id != 0) c.ultimo_pulo.store(m.id, std::memory_order_relaxed);
        remover_primeira();
        tomou = true;
      }
    }
    if (copiar > 0) {
      const auto p = audio_.ler(copiar * C);
      std::memcpy(amostras + feito * C, p.primeiro.data(), p.primeiro.size() * sizeof(float));
      if (!p.segundo.empty())
        std::memcpy(amostras + feito * C + p.primeiro.size(), p.segundo.data(), p.segundo.size() * sizeof(float));
      audio_.liberar(copiar * C);
      feito += copiar;
      saida_ += copiar;
      // After a stop the ring carries silence, and the reported position stays where playback
      // ended.
      if (!parado_) posicao_ += copiar;
    } else if (pular > 0) {
      audio_.liberar(pular * C);
      // Skipped frames count too, which keeps saida_ on the same timeline as the frames the thread
      // rendered.
      saida_ += pular;
    } else if (!tomou) {
      // The ring ran dry: the rest of the request is silent and counted as one shortage. A pass
      // that took a mark does not come here, since the next one may find audio.
      std::fill(amostras + feito * C, amostras + quadros * C, 0.0f);
      c.faltas.fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }

  // Three stages: fade to zero, note that silence was reached, then count the silent calls that
  // parar_reproducao waits for.
  if (c.pedir_silencio.load(std::memory_order_acquire)) {
    if (c.silenciada.load(std::memory_order_relaxed)) {
      std::fill(amostras, amostras + quadros * C, 0.0f);
      c.silenciosas.fetch_add(1, std::memory_order_release);
    } else if (passo_ == 0 || ganho_ <= 0) {
      std::fill(amostras, amostras + quadros * C, 0.0f);
      c.silenciada.store(true, std::memory_order_relaxed);
    } else {
      for (std::size_t i = 0; i < quadros; ++i) {
        ganho_ = std::max(ganho_ - passo_, 0.0f);
        for (std::size_t k = 0; k < C; ++k) amostras[i * C + k] *= ganho_;
      }
      if (ganho_ <= 0) c.silenciada.store(true, std::memory_order_relaxed);
    }
  } else if (passo_ != 0 && ganho_ != 1) {
    for (std::size_t i = 0; i < quadros; ++i) {
      ganho_ = std::min(ganho_ + passo_, 1.0f);
      for (std::size_t k = 0; k < C; ++k) amostras[i * C + k] *= ganho_;
    }
  }
  c.posicao.store(posicao_, std::memory_order_relaxed);
  // Stored last with release, so a reader that acquires it sees a position at least as recent.
  c.tocados.store(saida_, std::memory_order_release);
}

void avisar_erro_da_saida(ReproducaoCompartilhada& c, AvisoDaPlaca aviso) {
  if (aviso == AvisoDaPlaca::Sumiu) c.placa_sumiu.store(true, std::memory_order_release);
  else if (aviso == AvisoDaPlaca::Reservado) c.placa_parou.store(true, std::memory_order_release);
}

}  // namespace qz::motor

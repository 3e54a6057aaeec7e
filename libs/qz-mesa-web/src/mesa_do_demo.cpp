/*
 * Mixes the channels' input buffers into two output buffers and measures levels on the way. A
 * successful preparar() has to come first, because it sizes the buffers and sets the sample rate
 * the rest relies on. aplicar() stores raw parameter values and derives the effect settings from
 * them, while gains are worked out in processar(). Each block, a channel passes through one shared
 * work buffer and is added to both sides, and then the master gain and fade scale the sum. Gains
 * reached in one block are kept as the starting point of the next.
 */
#include "qz-mesa-web/mesa_do_demo.hpp"

#include <algorithm>
#include <cmath>

#include "qz-dsp/pecas.hpp"

namespace qz::mesaweb {

namespace {

float pico(std::span<const float> s) {
  // An empty span gives 0, and a NaN sample leaves the peak as it was, since its comparison is
  // false.
  float p = 0;
  for (float x : s) p = std::max(p, std::fabs(x));
  return p;
}

// Takes v[i] into `alvo` when the vector holds it and it is finite.
void ler(std::span<const float> v, std::size_t i, float& alvo) {
  if (i < v.size() && std::isfinite(v[i])) alvo = v[i];
}
void ler(std::span<const float> v, std::size_t i, bool& alvo) {
  if (i < v.size() && std::isfinite(v[i])) alvo = v[i] >= 0.5f;
}

}  // namespace

bool MesaDoDemo::preparar(std::uint32_t canais, float taxa) {
  // The range test is negated as a whole so that a NaN rate fails it too. Refusal comes before any
  // change, so an earlier setup stays usable.
  if (canais == 0 || canais > MAIS_CANAIS || !(taxa >= 8000.0f && taxa <= 384000.0f)) return false;
  taxa_ = taxa;
  // Every channel is rebuilt with default parameters, so pointers from entrada() must be fetched
  // again and parameters applied again.
  canais_.assign(canais, Canal{});
  for (auto& c : canais_) {
    c.entrada.assign(QUANTUM, 0.0f);
    atualizar_efeitos(c);
  }
  esquerda_.assign(QUANTUM, 0.0f);
  direita_.assign(QUANTUM, 0.0f);
  trabalho_.assign(QUANTUM, 0.0f);
  medidores_.assign(canais + 2, 0.0f);
  dinamica_.assign(std::size_t{canais} * 3, 0.0f);
  mestre_db_ = 0;
  mestre_mudo_ = false;
  zerar();
  fade_ = 0;
  passo_do_fade_ = 0;
  return true;
}

// The gains go to 0, so the next block ramps up from silence. The fade position and direction are
// left alone; preparar() resets those itself.
void MesaDoDemo::zerar() {
  for (auto& c : canais_) {
    c.eq = dsp::criar_estado_de_eq();
    c.compressor = dsp::EstadoDoCompressor{};
    c.esquerda = c.direita = c.fader = 0;
  }
  mestre_ = 0;
  std::fill(medidores_.begin(), medidores_.end(), 0.0f);
  std::fill(dinamica_.begin(), dinamica_.end(), 0.0f);
}

// At 48000 Hz the step is -1/480, so a full fade takes about 480 samples.
void MesaDoDemo::sumir() { passo_do_fade_ = -1.0f / (DURACAO_DO_FADE * taxa_); }
void MesaDoDemo::surgir() { passo_do_fade_ = 1.0f / (DURACAO_DO_FADE * taxa_); }
// The step is tested too: right after surgir() the fade is still 0 but already rising, which does
// not count as faded out.
bool MesaDoDemo::sumiu() const { return fade_ <= 0.0f && passo_do_fade_ <= 0.0f; }

void MesaDoDemo::atualizar_efeitos(Canal& c) {
  auto& eq = c.parametros_do_eq;
  // The on flag reads the raw value, because the limiter would turn 0 into 10 Hz.
  eq.hpf = {dsp::limitar(c.hpf_hz, 10.0f, 2000.0f), 12, c.hpf_hz > 0};
  const auto banda = [](dsp::TipoDaBanda tipo, float hz, float db, float q) {
    dsp::BandaDoEq b;
    b.tipo = tipo;
    b.freq_hz = hz;
    b.ganho_db = dsp::limitar(db, -24.0f, 24.0f);
    b.q = q;
    // A band at exactly 0 dB is switched off.
    b.ligada = b.ganho_db != 0.0f;
    return b;
  };
  eq.bandas[0] = banda(dsp::TipoDaBanda::low_shelf, 100.0f, c.grave_db, 0.707f);
  eq.bandas[1] = banda(dsp::TipoDaBanda::bell, dsp::limitar(c.medio_hz, 20.0f, 20000.0f), c.medio_db,
                       dsp::limitar(c.medio_q, 0.1f, 16.0f));
  eq.bandas[2] = banda(dsp::TipoDaBanda::high_shelf, 8000.0f, c.agudo_db, 0.707f);
  auto& comp = c.parametros_do_comp;
  comp.limiar_db = dsp::limitar(c.limiar_db, -60.0f, 0.0f);
  comp.razao = dsp::limitar(c.razao, 1.0f, 20.0f);
  comp.ataque_ms = dsp::limitar(c.ataque_ms, 0.1f, 200.0f);
  comp.solta_ms = dsp::limitar(c.solta_ms, 5.0f, 2000.0f);
  comp.ganho_db = dsp::limitar(c.ganho_db, 0.0f, 24.0f);
}

void MesaDoDemo::aplicar(std::span<const float> v) {
  ler(v, vetor::MESTRE_DB, mestre_db_);
  ler(v, vetor::MESTRE_MUDO, mestre_mudo_);
  for (std::size_t k = 0; k < canais_.size(); ++k) {
    Canal& c = canais_[k];
    // Channel 1 starts at 2 + 1 * 16 = 18, so its pan is v[19].
    const std::size_t b = vetor::CABECALHO + k * vetor::POR_CANAL;
    ler(v, b + vetor::FADER_DB, c.fader_db);
    ler(v, b + vetor::PAN, c.pan);
    ler(v, b + vetor::MUDO, c.mudo);
    ler(v, b + vetor::SOLO, c.solo);
    ler(v, b + vetor::HPF_HZ, c.hpf_hz);
    ler(v, b + vetor::GRAVE_DB, c.grave_db);
    ler(v, b + vetor::MEDIO_HZ, c.medio_hz);
    ler(v, b + vetor::MEDIO_DB, c.medio_db);
    ler(v, b + vetor::MEDIO_Q, c.medio_q);
    ler(v, b + vetor::AGUDO_DB, c.agudo_db);
    ler(v, b + vetor::COMP_LIMIAR_DB, c.limiar_db);
    ler(v, b + vetor::COMP_RAZAO, c.razao);
    ler(v, b + vetor::COMP_ATAQUE_MS, c.ataque_ms);
    ler(v, b + vetor::COMP_SOLTA_MS, c.solta_ms);
    ler(v, b + vetor::COMP_GANHO_DB, c.ganho_db);
    ler(v, b + vetor::ENTRADA_DB, c.entrada_db);
    atualizar_efeitos(c);
  }
}

float* MesaDoDemo::entrada(std::uint32_t canal) {
  return canal < canais_.size() ? canais_[canal].entrada.data() : nullptr;
}

void MesaDoDemo::processar(std::uint32_t quadros) {
  const std::uint32_t n = std::min(quadros, QUANTUM);
  std::fill(esquerda_.begin(), esquerda_.end(), 0.0f);
  std::fill(direita_.begin(), direita_.end(), 0.0f);
  // A soloed channel counts even when muted; it then silences the others and itself.
  const bool algum_solo = std::any_of(canais_.begin(), canais_.end(), [](const Canal& c) { return c.solo; });
  // Gains move linearly across the block from where the last one left them.
  const float rampa = n ? 1.0f / static_cast<float>(n) : 0.0f;
  for (std::size_t k = 0; k < canais_.size(); ++k) {
    Canal& c = canais_[k];
    std::span<float> x(trabalho_.data(), n);
    const float trim = dsp::linear_de_db(dsp::limitar(c.entrada_db, -120.0f, 24.0f));
    // Works on a copy, leaving the caller's input buffer unchanged.
    for (std::uint32_t i = 0; i < n; ++i) x[i] = dsp::entrada_finita(c.entrada[i]) * trim;
    dinamica_[k * 3] = pico(x);
    dsp::processar_eq(c.eq, c.parametros_do_eq, taxa_, x, std::nullopt);
    // The ratio was limited to at least 1, so exactly 1 means off; the compressor state is then
    // not advanced.
    if (c.parametros_do_comp.razao > 1.0f) {
      dsp::comprimir_sem_chave(c.compressor, c.parametros_do_comp, taxa_, x);
      dinamica_[k * 3 + 2] = c.compressor.reducao_db;
    } else {
      dinamica_[k * 3 + 2] = 0;
    }
    dinamica_[k * 3 + 1] = pico(x);

    const bool audivel = !c.mudo && (!algum_solo || c.solo);
    const float fader = audivel ? dsp::linear_de_db(std::min(c.fader_db, 12.0f)) : 0.0f;
    // Pan -1, 0 and 1 give angles 0, pi/4 and pi/2: left gain 1, 0.707, 0 and right gain 0, 0.707,
    // 1.
    const float angulo = (dsp::limitar(c.pan, -1.0f, 1.0f) + 1.0f) * (dsp::pi_f / 4.0f);
    const float alvo_e = fader * std::cos(angulo), alvo_d = fader * std::sin(angulo);
    const float de = (alvo_e - c.esquerda) * rampa, dd = (alvo_d - c.direita) * rampa;
    for (std::uint32_t i = 0; i < n; ++i) {
      // With i + 1, the last frame lands on the target: over 128 frames the ramp goes from 1/128
      // to 128/128 of the change.
      esquerda_[i] += x[i] * (c.esquerda + de * static_cast<float>(i + 1));
      direita_[i] += x[i] * (c.direita + dd * static_cast<float>(i + 1));
    }
    // The channel meter reads the level after the fader, before the pan.
    medidores_[k] = dinamica_[k * 3 + 1] * std::max(fader, c.fader);
    // Updated only after the meter has used the old value, so a channel being muted still shows
    // its level in that block.
    c.fader = fader;
    c.esquerda = alvo_e;
    c.direita = alvo_d;
  }
  const float alvo_mestre = mestre_mudo_ ? 0.0f : dsp::linear_de_db(std::min(mestre_db_, 12.0f));
  const float dm = (alvo_mestre - mestre_) * rampa;
  float pe = 0, pd = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The fade advances per sample and carries over between blocks; the clamp makes it end at
    // exactly 0 or 1.
    fade_ = std::clamp(fade_ + passo_do_fade_, 0.0f, 1.0f);
    const float g = (mestre_ + dm * static_cast<float>(i + 1)) * fade_;
    esquerda_[i] *= g;
    direita_[i] *= g;
    pe = std::max(pe, std::fabs(esquerda_[i]));
    pd = std::max(pd, std::fabs(direita_[i]));
  }
  if (fade_ <= 0.0f && passo_do_fade_ < 0) passo_do_fade_ = 0;
  if (fade_ >= 1.0f && passo_do_fade_ > 0) passo_do_fade_ = 0;
  mestre_ = alvo_mestre;
  // With 3 channels, the master peaks sit at indices 3 and 4.
  medidores_[canais_.size()] = pe;
  medidores_[canais_.size() + 1] = pd;
}

}  // namespace qz::mesaweb

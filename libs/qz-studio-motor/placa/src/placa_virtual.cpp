#include "qz-studio-motor/placa/placa_virtual.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "qz-comum/relogio.hpp"
#include "qz-comum/threads.hpp"

namespace qz::motor {

namespace {

std::uint64_t misturar64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::uint64_t ns_de_quadros(std::uint64_t quadros, std::uint32_t taxa) {
  const unsigned __int128 p = static_cast<unsigned __int128>(quadros) * 1'000'000'000u;
  return static_cast<std::uint64_t>(p / std::max<std::uint32_t>(taxa, 1));
}

}  // namespace

GeradorDeSinal gerador_seno(double hz, float amplitude, std::uint32_t taxa) {
  const double t = std::max<std::uint32_t>(taxa, 1);
  return [=](std::uint32_t canal, std::uint64_t quadro) {
    const double f = hz * (1.0 + 0.01 * canal);
    const double fase = std::fmod(static_cast<double>(quadro) * f / t, 1.0);
    return static_cast<float>(std::sin(2.0 * std::numbers::pi * fase) * amplitude);
  };
}

GeradorDeSinal gerador_ruido(std::uint64_t semente, float amplitude) {
  return [=](std::uint32_t canal, std::uint64_t quadro) {
    const std::uint64_t h = misturar64(semente ^ misturar64((static_cast<std::uint64_t>(canal) << 48) ^ quadro));
    // A 24-bit grid value: exact in f32 and in a 24-bit file at full amplitude.
    const auto v = static_cast<std::int32_t>(h >> 40) - (1 << 23);
    return static_cast<float>(v) / 8388608.0f * amplitude;
  };
}

GeradorDeSinal gerador_impulso(std::uint64_t periodo, float amplitude) {
  const std::uint64_t p = std::max<std::uint64_t>(periodo, 1);
  return [=](std::uint32_t canal, std::uint64_t quadro) { return (quadro + canal) % p == 0 ? amplitude : 0.0f; };
}

std::uint64_t tempo_do_quadro_ns(const AparelhoVirtual& aparelho, std::uint64_t quadro) {
  return aparelho.tempo_inicial_ns + ns_de_quadros(quadro, aparelho.taxa);
}

// One open stream of a virtual device. Steps run under `m_`, so closing waits for a step in
// progress and no callback runs after close() returns.
class EntradaVirtual {
 public:
  EntradaVirtual(AparelhoVirtual aparelho, RetornoDeCaptura captura, RetornoDeAviso aviso)
      : aparelho_(std::move(aparelho)), captura_(std::move(captura)), aviso_(std::move(aviso)) {
    std::size_t maior = 0;
    for (const auto& p : aparelho_.roteiro.passos)
      if (const auto* pacote = std::get_if<PacoteDeCaptura>(&p))
        maior = std::max<std::size_t>(maior, std::size_t{pacote->quadros} * aparelho_.canais + pacote->amostras_a_mais);
    amostras_.assign(maior, 0.0f);
    inicio_ = relogio().agora();
  }

  ~EntradaVirtual() { fechar(); }

  void iniciar_thread_se_preciso() {
    if (aparelho_.roteiro.ritmo == RitmoDaCaptura::manual) return;
    thread_ = iniciar_thread("qz-studio-entrada-virtual", [this] { laco(); });
  }

  void fechar() {
    {
      std::lock_guard l(m_);
      parar_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    RetornoDeCaptura c;
    RetornoDeAviso a;
    {
      std::lock_guard l(m_);
      aberta_ = false;
      c = std::move(captura_);
      a = std::move(aviso_);
    }
    cv_.notify_all();
  }

  bool executar_proximo() {
    std::lock_guard l(m_);
    return passo();
  }

  bool esperar_fim(std::chrono::milliseconds limite) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limite, [&] { return !aberta_ || terminou_ || silenciada_; });
  }

  bool aberta() {
    std::lock_guard l(m_);
    return aberta_;
  }
  std::uint64_t quadro() {
    std::lock_guard l(m_);
    return quadro_;
  }
  std::uint64_t pacotes() {
    std::lock_guard l(m_);
    return pacotes_;
  }

  const AparelhoVirtual& aparelho() const { return aparelho_; }

 private:
  // Runs one step; `m_` is held.
  bool passo() {
    if (!aberta_ || parar_ || terminou_ || silenciada_) return false;
    const auto& passos = aparelho_.roteiro.passos;
    if (indice_ >= passos.size()) {
      if (!aparelho_.roteiro.repetir || passos.empty()) {
        terminou_ = true;
        cv_.notify_all();
        return false;
      }
      indice_ = 0;
    }
    const PassoDeCaptura& p = passos[indice_++];
    if (const auto* pacote = std::get_if<PacoteDeCaptura>(&p)) {
      entregar(*pacote);
    } else if (const auto* salto = std::get_if<SaltoDoRelogio>(&p)) {
      quadro_ += salto->quadros;
    } else if (const auto* aviso = std::get_if<AvisoDoAparelho>(&p)) {
      if (aviso_) aviso_(aviso->aviso);
    } else {
      silenciada_ = true;
      cv_.notify_all();
    }
    return true;
  }

  void entregar(const PacoteDeCaptura& p) {
    const std::uint32_t c = aparelho_.canais;
    std::size_t k = 0;
    for (std::uint32_t f = 0; f < p.quadros; ++f)
      for (std::uint32_t ch = 0; ch < c; ++ch) amostras_[k++] = aparelho_.gerador(ch, quadro_ + f);
    const std::uint32_t a_mais = std::min<std::uint32_t>(p.amostras_a_mais, c > 0 ? c - 1 : 0);
    for (std::uint32_t ch = 0; ch < a_mais; ++ch) amostras_[k++] = aparelho_.gerador(ch, quadro_ + p.quadros);
    if (captura_) captura_(amostras_.data(), k, p.com_tempo, tempo_do_quadro_ns(aparelho_, quadro_));
    quadro_ += p.quadros;
    ++pacotes_;
  }

  void laco() {
    std::unique_lock l(m_);
    while (!parar_) {
      if (terminou_ || silenciada_) {
        cv_.wait(l, [&] { return parar_; });
        break;
      }
      const auto& passos = aparelho_.roteiro.passos;
      if (indice_ >= passos.size() && aparelho_.roteiro.repetir) indice_ = 0;
      if (aparelho_.roteiro.ritmo == RitmoDaCaptura::tempo_real && indice_ < passos.size()) {
        if (const auto* pacote = std::get_if<PacoteDeCaptura>(&passos[indice_])) {
          // A packet is ready once its last frame has arrived.
          const auto prazo = inicio_ + std::chrono::nanoseconds(ns_de_quadros(quadro_ + pacote->quadros, aparelho_.taxa));
          relogio().esperar_ate(cv_, l, prazo, [&] { return parar_; });
          if (parar_) break;
        }
      }
      passo();
      // Let the test's side look in between packets.
      l.unlock();
      std::this_thread::yield();
      l.lock();
    }
  }

  AparelhoVirtual aparelho_;
  RetornoDeCaptura captura_;
  RetornoDeAviso aviso_;
  std::vector<float> amostras_;
  Relogio::Instante inicio_;
  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
  bool aberta_ = true;
  bool parar_ = false;
  bool terminou_ = false;
  bool silenciada_ = false;
  std::size_t indice_ = 0;
  std::uint64_t quadro_ = 0;
  std::uint64_t pacotes_ = 0;
};

namespace {

class FluxoVirtual final : public Fluxo {
 public:
  explicit FluxoVirtual(std::shared_ptr<EntradaVirtual> e) : entrada_(std::move(e)) {}
  ~FluxoVirtual() override { entrada_->fechar(); }
  std::uint16_t canais() const override { return entrada_->aparelho().canais; }
  std::uint32_t taxa() const override { return entrada_->aparelho().taxa; }
  std::uint64_t latencia() const override { return entrada_->aparelho().latencia; }

 private:
  std::shared_ptr<EntradaVirtual> entrada_;
};

}  // namespace

ControleDaEntradaVirtual::ControleDaEntradaVirtual(std::shared_ptr<EntradaVirtual> entrada)
    : entrada_(std::move(entrada)) {}
bool ControleDaEntradaVirtual::executar_proximo() { return entrada_->executar_proximo(); }
std::size_t ControleDaEntradaVirtual::executar_tudo() {
  std::size_t n = 0;
  while (entrada_->executar_proximo()) ++n;
  return n;
}
bool ControleDaEntradaVirtual::esperar_fim_do_roteiro(std::chrono::milliseconds limite) {
  return entrada_->esperar_fim(limite);
}
bool ControleDaEntradaVirtual::aberta() const { return entrada_->aberta(); }
std::uint64_t ControleDaEntradaVirtual::quadro_do_relogio() const { return entrada_->quadro(); }
std::uint64_t ControleDaEntradaVirtual::pacotes_entregues() const { return entrada_->pacotes(); }

void PlacaVirtual::acrescentar_aparelho(AparelhoVirtual aparelho) {
  std::lock_guard l(m_);
  aparelhos_.push_back(std::move(aparelho));
}

void PlacaVirtual::recusar_proxima_abertura(ErroDaPlaca erro) {
  std::lock_guard l(m_);
  recusa_ = std::move(erro);
}

std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> PlacaVirtual::abrir_entrada(
    const ConfiguracaoDaPlaca& configuracao, RetornoDeCaptura captura, RetornoDeAviso aviso) {
  std::shared_ptr<EntradaVirtual> entrada;
  {
    std::lock_guard l(m_);
    if (recusa_) {
      auto e = std::move(*recusa_);
      recusa_.reset();
      return std::unexpected(std::move(e));
    }
    auto it = std::find_if(aparelhos_.begin(), aparelhos_.end(), [&](const AparelhoVirtual& a) {
      return !configuracao.aparelho || a.id == *configuracao.aparelho;
    });
    if (it == aparelhos_.end()) return std::unexpected(ErroDaPlaca::nao_encontrado());
    if (configuracao.canais == 0 || configuracao.canais != it->canais)
      return std::unexpected(ErroDaPlaca::configuracao_recusada("a placa não aceitou nenhum formato com esses canais"));
    if (configuracao.taxa != it->taxa)
      return std::unexpected(
          ErroDaPlaca::configuracao_recusada(fmt::format("a placa não aceitou a taxa de {} Hz", configuracao.taxa)));
    if (auto aberta = abertas_.find(it->id); aberta != abertas_.end() && aberta->second->aberta())
      return std::unexpected(ErroDaPlaca::em_uso());
    entrada = std::make_shared<EntradaVirtual>(*it, std::move(captura), std::move(aviso));
    abertas_[it->id] = entrada;
  }
  entrada->iniciar_thread_se_preciso();
  return std::make_unique<FluxoVirtual>(std::move(entrada));
}

std::optional<ControleDaEntradaVirtual> PlacaVirtual::entrada(std::string_view id) {
  std::lock_guard l(m_);
  auto it = abertas_.find(id);
  if (it == abertas_.end()) return std::nullopt;
  return ControleDaEntradaVirtual(it->second);
}

}  // namespace qz::motor

// The virtual backend of the system audio layer (see placa_virtual.hpp).
#include "qz-studio-motor/placa/placa_virtual.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numbers>

#include "qz-comum/relogio.hpp"

namespace qz::motor {

namespace {

using std::unexpected;

// Simulates the system audio layer in memory, so that PlacaDoSistema runs its device threads
// against scripted devices. Enumerators, endpoints and clients work on copies of the devices held
// by SistemaVirtual, until inicializar creates an EntradaVirtual or SaidaVirtual. That state is
// shared between the CorrenteVirtual driven by the device thread and the control objects held by a
// test. Roteirizado paces the script by request, without pause or by the clock, and a Cabo carries
// played samples to listening captures. Locks are taken in the order system, stream, cable.
std::uint64_t misturar64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The 128-bit product cannot overflow however long the stream has run. 480 frames at 48000 Hz give
// 10,000,000 ns; fractions are cut off, and a rate of 0 counts as 1.
std::uint64_t ns_de_quadros(std::uint64_t quadros, std::uint32_t taxa) {
  const unsigned __int128 p = static_cast<unsigned __int128>(quadros) * 1'000'000'000u;
  return static_cast<std::uint64_t>(p / std::max<std::uint32_t>(taxa, 1));
}

// Converts units of 100 ns to the nearest frame count, never below 1: 100000 units at 44100 Hz
// give 441 frames. The upper bound keeps the cast within 32 bits.
std::uint32_t quadros_de_cem_ns(std::int64_t cem_ns, std::uint32_t taxa) {
  const double q = std::round(static_cast<double>(std::max<std::int64_t>(cem_ns, 0)) * taxa / 1e7);
  return static_cast<std::uint32_t>(std::clamp(q, 1.0, 4294967295.0));
}

// The device's converter: full scale 2^(bits-1), rounded, clamped.
void quantizar(float x, TipoDeAmostra t, std::uint8_t* p) {
  const auto inteiro = [&](double escala, double minimo, double maximo) {
    // The clamp comes after the scaling because positive full scale has no integer of its own: 1.0
    // in 24 bits gives 8388608, which is held at 8388607.
    const double v = std::isfinite(x) ? std::clamp(std::round(double{x} * escala), minimo, maximo) : 0.0;
    return static_cast<std::int64_t>(v);
  };
  // Writes the low n bytes, lowest first, whatever the byte order of the machine.
  const auto guardar = [p](std::uint32_t u, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
  };
  switch (t) {
    case TipoDeAmostra::Pcm24Em32:
      guardar(static_cast<std::uint32_t>(static_cast<std::int32_t>(inteiro(8388608.0, -8388608.0, 8388607.0) * 256)), 4);
      break;
    case TipoDeAmostra::Pcm24:
      guardar(static_cast<std::uint32_t>(static_cast<std::int32_t>(inteiro(8388608.0, -8388608.0, 8388607.0))), 3);
      break;
    case TipoDeAmostra::Pcm32:
      guardar(static_cast<std::uint32_t>(static_cast<std::int32_t>(inteiro(2147483648.0, -2147483648.0, 2147483647.0))), 4);
      break;
    case TipoDeAmostra::Pcm16:
      guardar(static_cast<std::uint32_t>(static_cast<std::int32_t>(inteiro(32768.0, -32768.0, 32767.0))), 2);
      break;
    // The float goes out bit for bit, so values beyond full scale are not clamped here.
    case TipoDeAmostra::Float32: guardar(std::bit_cast<std::uint32_t>(x), 4); break;
  }
}

// Used when the device sets no `aceita` of its own. It takes integer formats only, at exactly the
// device's channel count and rate, with a full or zero mask.
bool aceita_por_padrao(const AparelhoVirtual& a, const FormatoDeOnda& f) {
  return !f.simples && f.amostra != TipoDeAmostra::Float32 && f.canais == a.canais_do_aparelho.value_or(a.canais) &&
         f.taxa == a.taxa && (f.mascara == mascara_cheia(f.canais) || f.mascara == 0);
}

// Lets inicializar size a shared capture buffer so that every scripted packet fits; a script
// without packets gives 0.
std::uint32_t maior_pacote(const AparelhoVirtual& a) {
  std::uint32_t maior = 0;
  for (const auto& p : a.roteiro.passos)
    if (const auto* pacote = std::get_if<PacoteDeCaptura>(&p)) maior = std::max(maior, pacote->quadros);
  return maior;
}

// What both directions share: the handshake of the manual rhythm and the stream's life.
class Roteirizado {
 public:
  explicit Roteirizado(RitmoDaCaptura ritmo) : ritmo_(ritmo) {}

  // Test side: one step, handled before it returns.
  bool executar_proximo() {
    std::unique_lock l(m_);
    // Refuses at once when no step can come, since waiting for one would block the test.
    if (!aberta_ || encerrada_ || silenciada_ || !ha_proximo()) return false;
    // Each request takes a number. The third call gets 3 and waits until feitos_ reaches 3, which
    // happens when the device thread comes back after handling that step. The counters move only
    // in the manual rhythm; in the others this wait lasts until the stream stops.
    const std::uint64_t alvo = ++pedidos_;
    cv_.notify_all();
    cv_.wait(l, [&] { return feitos_ >= alvo || !aberta_ || encerrada_; });
    // A step that had begun counts as run even if the stream closed while handling it; a request
    // that was never picked up returns false.
    return iniciados_ >= alvo;
  }
  bool esperar_fim(std::chrono::milliseconds limite) {
    std::unique_lock l(m_);
    // Measures the limit with the condition variable's own timer, not with relogio(). Returns
    // false when the limit passes first.
    return cv_.wait_for(l, limite, [&] { return !aberta_ || encerrada_ || terminou_ || silenciada_; });
  }
  bool aberta() {
    std::lock_guard l(m_);
    return aberta_;
  }

  // Device side.
  void comecar() {
    std::lock_guard l(m_);
    // The zero point from which the tempo_real rhythm counts the due time of its steps.
    inicio_ = relogio().agora();
  }
  // Completes the current step first, so that a test waiting in executar_proximo is released with
  // its step counted. The device stays in use until fechar clears aberta_.
  void parar() {
    std::lock_guard l(m_);
    concluir();
    encerrada_ = true;
    cv_.notify_all();
  }
  // Called when the CorrenteVirtual is destroyed. From here on em_uso lets the device be opened
  // again, while control objects can still read this state.
  void fechar() {
    std::lock_guard l(m_);
    concluir();
    aberta_ = false;
    encerrada_ = true;
    cv_.notify_all();
  }
  void acordar() {
    std::lock_guard l(m_);
    // The flag stays set until a wait consumes it, so a wake-up that arrives while the device
    // thread is busy is not lost.
    acordado_ = true;
    cv_.notify_all();
  }

 protected:
  virtual ~Roteirizado() = default;
  virtual std::size_t passos() const = 0;
  virtual bool repetir() const = 0;

  // The index of the next step, starting over when the script repeats.
  std::optional<std::size_t> proximo_indice() const {
    // Only looks ahead; avancar_indice is what moves the index back to 0.
    if (indice_ < passos()) return indice_;
    if (repetir() && passos() > 0) return 0;
    return std::nullopt;
  }
  bool ha_proximo() const { return proximo_indice().has_value(); }
  // Moves to the next step's index; false at the end of the script.
  bool avancar_indice() {
    if (indice_ >= passos()) {
      if (!repetir() || passos() == 0) {
        // The end is noted only when something tries to go past the last step, and the
        // notification releases esperar_fim.
        terminou_ = true;
        cv_.notify_all();
        return false;
      }
      indice_ = 0;
    }
    return true;
  }
  // A manual step is handled once the device thread comes back after it.
  void concluir() {
    // Does nothing unless a manual step is open, so each entry point of the device thread can call
    // it first.
    if (em_curso_) {
      em_curso_ = false;
      feitos_ = iniciados_;
      cv_.notify_all();
    }
  }
  bool pedido_pendente() const { return pedidos_ > iniciados_; }
  void iniciar_passo() {
    if (ritmo_ == RitmoDaCaptura::manual) {
      ++iniciados_;
      em_curso_ = true;
    }
  }
  // Waits for silence to end (it never does): until the deadline or a wake-up.
  CorrenteDoSistema::Espera esperar_calado(std::unique_lock<std::mutex>& l, Relogio::Instante prazo) {
    relogio().esperar_ate(cv_, l, prazo, [&] { return acordado_; });
    // Consuming the flag makes a wake-up count once. Without one, the wait ends as esgotada, which
    // the stream loops report as Sumiu.
    if (acordado_) {
      acordado_ = false;
      return CorrenteDoSistema::Espera::pronto;
    }
    return CorrenteDoSistema::Espera::esgotada;
  }

  const RitmoDaCaptura ritmo_;
  std::mutex m_;
  std::condition_variable cv_;
  bool aberta_ = true;
  bool encerrada_ = false;
  bool terminou_ = false;
  bool silenciada_ = false;
  bool acordado_ = false;
  std::size_t indice_ = 0;
  // Requests made, begun and finished, with feitos_ <= iniciados_ <= pedidos_. The test side
  // raises the first and the device side the other two, under m_.
  std::uint64_t pedidos_ = 0, iniciados_ = 0, feitos_ = 0;
  bool em_curso_ = false;
  Relogio::Instante inicio_{};
};

// The cable from a render device's outputs to the capture devices that hear it: the stretch of
// what the device played that the captures may still pick up, by play position (write frame
// plus the render stream's own latency). One per render device, kept across its streams; a new
// render stream starts the positions over.
class Cabo {
 public:
  static constexpr std::size_t FOLGA = 65536;  // frames held beyond the captures' delays

  // A new render stream of `canais` channels whose frames play `atraso` frames after they are written.
  void ligar_saida(std::uint16_t canais, std::uint64_t atraso) {
    std::lock_guard l(m_);
    // At least one channel, so that the ring is never empty once a stream is connected.
    canais_ = std::max<std::uint16_t>(canais, 1);
    atraso_ = atraso;
    fim_ = 0;
    guardados_ = 0;
    // With a capture delay of 480 and a render delay of 256 the ring holds 480 + 256 + 65536 =
    // 66272 frames.
    capacidade_ = minimo_ + atraso_ + FOLGA;
    anel_.assign(capacidade_ * canais_, 0.0f);
  }
  // A capture that hears the cable `atraso` frames after they play: keep that much more.
  void reservar(std::uint64_t atraso) {
    std::lock_guard l(m_);
    // Only ever grows, so a capture that asks for less does not shorten the history another one
    // needs. It also outlives render streams, which lets a capture open first.
    minimo_ = std::max(minimo_, atraso);
    const std::size_t capacidade = minimo_ + atraso_ + FOLGA;
    if (capacidade <= capacidade_) return;
    std::vector<float> novo(capacidade * canais_, 0.0f);
    // A frame's slot is its number modulo the capacity, so a new size moves it: frame 70000 sits
    // at slot 3728 of 66272 but at slot 3000 of 67000. A plain copy of the ring would misplace the
    // history.
    for (std::uint64_t w = fim_ - guardados_; w < fim_; ++w)
      std::copy_n(anel_.begin() + static_cast<std::ptrdiff_t>((w % capacidade_) * canais_), canais_,
                  novo.begin() + static_cast<std::ptrdiff_t>((w % capacidade) * canais_));
    anel_ = std::move(novo);
    capacidade_ = capacidade;
  }
  // The render stream wrote `quadros` frames (interleaved, `canais_` channels).
  void tocar(const float* amostras, std::uint32_t quadros) {
    std::lock_guard l(m_);
    // Without a ring the capacity is 0, and the modulo below would divide by zero.
    if (anel_.empty()) return;
    // fim_ counts frames without wrapping and only the slot wraps, so new frames overwrite the
    // oldest ones.
    for (std::uint32_t f = 0; f < quadros; ++f, ++fim_)
      std::copy_n(amostras + std::size_t{f} * canais_, canais_,
                  anel_.begin() + static_cast<std::ptrdiff_t>((fim_ % capacidade_) * canais_));
    guardados_ = std::min<std::uint64_t>(guardados_ + quadros, capacidade_);
  }
  // Adds to `destino` (interleaved, `canais` channels) what plays at positions [inicio, inicio + quadros).
  void ouvir(std::int64_t inicio, std::uint32_t quadros, std::uint32_t canais, float* destino) {
    std::lock_guard l(m_);
    // Channels are matched by number without mixing down; those that only one side has are left
    // out.
    const std::uint32_t k = std::min<std::uint32_t>(canais, canais_);
    for (std::uint32_t f = 0; f < quadros; ++f) {
      // Turns a play position into the frame written for it: with a render delay of 100, position
      // 480 holds frame 380.
      const std::int64_t w = inicio + f - static_cast<std::int64_t>(atraso_);
      // Positions before the stream began, not yet written or already overwritten add nothing, so
      // the capture hears silence there.
      if (w < 0 || static_cast<std::uint64_t>(w) >= fim_ || static_cast<std::uint64_t>(w) < fim_ - guardados_) continue;
      const float* origem = anel_.data() + (static_cast<std::uint64_t>(w) % capacidade_) * canais_;
      for (std::uint32_t ch = 0; ch < k; ++ch) destino[std::size_t{f} * canais + ch] += origem[ch];
    }
  }

 private:
  std::mutex m_;
  std::vector<float> anel_;
  std::uint16_t canais_ = 1;
  // atraso_ is the delay of the current render stream; minimo_ is the largest delay a capture has
  // asked for.
  std::uint64_t atraso_ = 0, minimo_ = 0;
  // fim_ is the number of frames written by the current render stream. The last guardados_ of them
  // can still be read.
  std::uint64_t fim_ = 0, guardados_ = 0;
  std::size_t capacidade_ = 0;
};

}  // namespace

GeradorDeSinal gerador_seno(double hz, float amplitude, std::uint32_t taxa) {
  const double t = std::max<std::uint32_t>(taxa, 1);
  return [=](std::uint32_t canal, std::uint64_t quadro) {
    // Each channel is tuned 1% of the base above the one before, so that swapped channels can be
    // told apart: at 1000 Hz, channel 2 plays 1020 Hz.
    const double f = hz * (1.0 + 0.01 * canal);
    // Reducing the phase to a fraction of one cycle keeps the argument of the sine small at high
    // frame numbers.
    const double fase = std::fmod(static_cast<double>(quadro) * f / t, 1.0);
    return static_cast<float>(std::sin(2.0 * std::numbers::pi * fase) * amplitude);
  };
}

GeradorDeSinal gerador_ruido(std::uint64_t semente, float amplitude) {
  return [=](std::uint32_t canal, std::uint64_t quadro) {
    // The sample depends only on seed, channel and frame, so it can be computed again in any
    // order. The channel sits above bit 48, apart from frame numbers below 2^48. The top 24 bits
    // of the hash, shifted down by 2^23, run from -8388608 to 8388607.
    const std::uint64_t h = misturar64(semente ^ misturar64((static_cast<std::uint64_t>(canal) << 48) ^ quadro));
    // A 24-bit grid value: exact in f32 and in a 24-bit file at full amplitude.
    const auto v = static_cast<std::int32_t>(h >> 40) - (1 << 23);
    return static_cast<float>(v) / 8388608.0f * amplitude;
  };
}

GeradorDeSinal gerador_impulso(std::uint64_t periodo, float amplitude) {
  const std::uint64_t p = std::max<std::uint64_t>(periodo, 1);
  // Each channel fires one frame before the previous one: with a period of 100, channel 0 fires at
  // 0, 100 and 200, and channel 3 at 97 and 197.
  return [=](std::uint32_t canal, std::uint64_t quadro) { return (quadro + canal) % p == 0 ? amplitude : 0.0f; };
}

// Computed from the total frame count each time, so rounding does not build up from packet to
// packet.
std::uint64_t tempo_do_quadro_ns(const AparelhoVirtual& aparelho, std::uint64_t quadro) {
  return aparelho.tempo_inicial_ns + ns_de_quadros(quadro, aparelho.taxa);
}

// One open capture stream of a virtual device.
class EntradaVirtual final : public Roteirizado {
 public:
  // Reading the rhythm from `a` while also moving `a` works because the base class is initialised
  // before aparelho_.
  EntradaVirtual(AparelhoVirtual a, TipoDeAmostra amostra, bool exclusivo, std::uint32_t frames,
                 std::shared_ptr<Cabo> cabo)
      : Roteirizado(a.roteiro.ritmo), aparelho_(std::move(a)), amostra_(amostra), exclusivo_(exclusivo), frames_(frames),
        cabo_(std::move(cabo)) {
    // What was played reaches this stream after its own latency and buffer.
    if (cabo_) cabo_->reservar(atraso_do_cabo());
  }

  std::uint64_t quadro() {
    std::lock_guard l(m_);
    return quadro_;
  }
  TipoDeAmostra amostra() const { return amostra_; }
  bool exclusivo() const { return exclusivo_; }
  std::uint32_t frames() const { return frames_; }
  const AparelhoVirtual& aparelho() const { return aparelho_; }

  CorrenteDoSistema::Espera esperar(Relogio::Instante prazo) {
    using E = CorrenteDoSistema::Espera;
    std::unique_lock l(m_);
    // Coming back to wait shows that the device thread has finished with the previous step, which
    // releases the test.
    concluir();
    for (;;) {
      // A wake-up is answered as ready, so that the stream loop looks at its stop flag again.
      if (acordado_) {
        acordado_ = false;
        return E::pronto;
      }
      // A silent device, or an ended script outside the manual rhythm, holds the wait until its
      // deadline. The manual rhythm keeps waiting for requests instead.
      if (silenciada_ || (terminou_ && ritmo_ != RitmoDaCaptura::manual)) return esperar_calado(l, prazo);
      switch (ritmo_) {
        case RitmoDaCaptura::manual:
          if (pedido_pendente()) return E::pronto;
          // Ignores the deadline on purpose of the rhythm: a test may pause between steps for as
          // long as it likes without the stream being reported as gone.
          cv_.wait(l);
          break;
        case RitmoDaCaptura::sem_pausa: return E::pronto;
        case RitmoDaCaptura::tempo_real: {
          const auto devido = proximo_devido();
          // Steps other than packets have no due time and are ready at once, as is the end of the
          // script, which ler then records.
          if (!devido || relogio().agora() >= *devido) return E::pronto;
          if (relogio().agora() >= prazo) return E::esgotada;
          // Waits for whichever comes first, the packet or the deadline, and the loop then checks
          // both again.
          relogio().esperar_ate(cv_, l, std::min(*devido, prazo), [&] { return acordado_; });
          break;
        }
      }
    }
  }

  ResultadoDoSistema<PacoteDoAparelho> ler(std::span<std::uint8_t> destino) {
    std::unique_lock l(m_);
    // rodar_captura reads again right after handling a packet, so this call is often what
    // completes the previous manual step.
    concluir();
    for (;;) {
      // A packet of 0 frames tells rodar_captura that nothing is left, and it goes back to
      // esperar.
      if (silenciada_ || terminou_) return PacoteDoAparelho{};
      if (ritmo_ == RitmoDaCaptura::manual && !pedido_pendente()) return PacoteDoAparelho{};
      if (ritmo_ == RitmoDaCaptura::tempo_real) {
        const auto devido = proximo_devido();
        if (devido && relogio().agora() < *devido) return PacoteDoAparelho{};
      }
      if (!avancar_indice()) return PacoteDoAparelho{};
      iniciar_passo();
      // The index moves on before the step is handled, so a step that returns an error is not
      // repeated by the next read.
      const PassoDeCaptura& passo = aparelho_.roteiro.passos[indice_++];
      if (const auto* p = std::get_if<PacoteDeCaptura>(&passo)) return entregar(*p, destino);
      if (const auto* s = std::get_if<SaltoDoRelogio>(&passo)) {
        // Frames pass without being delivered, so the next packet's time jumps forward by them.
        quadro_ += s->quadros;
      } else if (const auto* a = std::get_if<AvisoDoAparelho>(&passo)) {
        // Sumiu and Falha travel as read errors, the first with a code that
        // codigo_de_aparelho_perdido recognises. Other notices ride in a packet of their own.
        if (a->aviso == AvisoDaPlaca::Sumiu) return unexpected(FalhaDoSistema::de_codigo(codigo::aparelho_invalidado));
        if (a->aviso == AvisoDaPlaca::Falha) return unexpected(FalhaDoSistema::de_codigo(codigo::falha_inesperada));
        PacoteDoAparelho p;
        p.aviso = a->aviso;
        return p;
      } else if (const auto* f = std::get_if<FalhaDeLeitura>(&passo)) {
        return unexpected(FalhaDoSistema::de_codigo(f->codigo));
      } else {
        // The remaining kind of step is silence, which lasts for the rest of this stream.
        silenciada_ = true;
        cv_.notify_all();
        return PacoteDoAparelho{};
      }
      // One manual request runs one step. The other rhythms go on to the next step within the same
      // read.
      if (ritmo_ == RitmoDaCaptura::manual) return PacoteDoAparelho{};
    }
  }

 protected:
  std::size_t passos() const override { return aparelho_.roteiro.passos.size(); }
  bool repetir() const override { return aparelho_.roteiro.repetir; }

 private:
  // When the next step may run (tempo_real): a packet once its last frame is due, anything else now.
  std::optional<Relogio::Instante> proximo_devido() {
    const auto i = proximo_indice();
    if (!i) return std::nullopt;
    // quadro_ includes clock jumps, so they delay what follows. With 480-frame packets at 48000 Hz
    // the first is due 10 ms after the start and the second at 20 ms, or at 1020 ms if a jump of
    // 48000 frames lies between them.
    if (const auto* p = std::get_if<PacoteDeCaptura>(&aparelho_.roteiro.passos[*i]))
      return inicio_ + std::chrono::nanoseconds(ns_de_quadros(quadro_ + p->quadros, aparelho_.taxa));
    return std::nullopt;
  }

  PacoteDoAparelho entregar(const PacoteDeCaptura& p, std::span<std::uint8_t> destino) {
    PacoteDoAparelho r;
    r.quadros = p.quadros;
    r.erro_de_tempo = !p.com_tempo;
    // The time is that of the packet's first frame, so it must be taken before quadro_ advances
    // below.
    r.tempo_ns = tempo_do_quadro_ns(aparelho_, quadro_);
    r.descontinuidade = p.descontinuidade;
    r.silencioso = p.silencioso;
    const std::uint32_t c = aparelho_.canais;
    const std::size_t b = bytes_por_amostra(amostra_);
    // Nothing is written when the packet does not fit, but its length is still reported and its
    // frames still pass on the clock.
    if (std::size_t{p.quadros} * c * b > destino.size()) {
      r.nao_coube = true;
    } else if (cabo_) {
      // Cleared for each packet because ouvir adds to what is already there. As a member it keeps
      // its memory between packets.
      ouvido_.assign(std::size_t{p.quadros} * c, 0.0f);
      // A capture hears the past: with a latency of 64 and a buffer of 480, frame 960 picks up
      // play position 416. The first positions are negative, and ouvir treats them as silence,
      // hence the signed arithmetic.
      cabo_->ouvir(static_cast<std::int64_t>(quadro_) - static_cast<std::int64_t>(atraso_do_cabo()), p.quadros, c,
                   ouvido_.data());
      std::uint8_t* o = destino.data();
      for (std::uint32_t f = 0; f < p.quadros; ++f)
        for (std::uint32_t ch = 0; ch < c; ++ch, o += b) {
          const float g = aparelho_.gerador ? aparelho_.gerador(ch, quadro_ + f) : 0.0f;
          // Generator and cable are summed before the one quantisation, so integer formats clip
          // the sum as a whole.
          quantizar(g + ouvido_[std::size_t{f} * c + ch], amostra_, o);
        }
    } else if (aparelho_.gerador) {
      std::uint8_t* o = destino.data();
      for (std::uint32_t f = 0; f < p.quadros; ++f)
        for (std::uint32_t ch = 0; ch < c; ++ch, o += b) quantizar(aparelho_.gerador(ch, quadro_ + f), amostra_, o);
    } else {
      std::fill_n(destino.begin(), std::size_t{p.quadros} * c * b, std::uint8_t{0});
    }
    quadro_ += p.quadros;
    return r;
  }

  // The capture side's share of the cable's delay: its stream latency and its buffer.
  std::uint64_t atraso_do_cabo() const { return aparelho_.latencia + frames_; }

  AparelhoVirtual aparelho_;
  TipoDeAmostra amostra_;
  bool exclusivo_;
  std::uint32_t frames_;
  std::uint64_t quadro_ = 0;
  std::shared_ptr<Cabo> cabo_;
  std::vector<float> ouvido_;
};

// One open render stream of a virtual device.
class SaidaVirtual final : public Roteirizado {
 public:
  SaidaVirtual(AparelhoVirtual a, TipoDeAmostra amostra, bool exclusivo, std::uint32_t frames,
               std::shared_ptr<Cabo> cabo)
      : Roteirizado(a.roteiro_de_saida.ritmo), aparelho_(std::move(a)), amostra_(amostra), exclusivo_(exclusivo),
        frames_(frames), cabo_(std::move(cabo)) {
    // Written frames play after the stream's own latency; the buffer is the writer's lead.
    if (cabo_) cabo_->ligar_saida(aparelho_.canais, aparelho_.latencia);
  }

  TipoDeAmostra amostra() const { return amostra_; }
  bool exclusivo() const { return exclusivo_; }
  std::uint32_t frames() const { return frames_; }
  // Returns a copy made under the lock, so a test can read it while the stream keeps writing.
  std::vector<std::uint8_t> bytes() {
    std::lock_guard l(m_);
    return recebidos_;
  }

  CorrenteDoSistema::Espera esperar(Relogio::Instante prazo) {
    using E = CorrenteDoSistema::Espera;
    std::unique_lock l(m_);
    concluir();
    for (;;) {
      if (acordado_) {
        acordado_ = false;
        return E::pronto;
      }
      // Set by a step further down, which then loops back to here. The script advances inside the
      // wait, unlike in EntradaVirtual, because a render device asks for data by ending the wait.
      if (evento_) {
        evento_ = false;
        return E::pronto;
      }
      if (silenciada_ || (terminou_ && ritmo_ != RitmoDaCaptura::manual)) return esperar_calado(l, prazo);
      if (ritmo_ == RitmoDaCaptura::manual && !pedido_pendente()) {
        cv_.wait(l);
        continue;
      }
      if (ritmo_ == RitmoDaCaptura::tempo_real) {
        const auto devido = proximo_devido();
        if (devido && relogio().agora() < *devido) {
          if (relogio().agora() >= prazo) return E::esgotada;
          relogio().esperar_ate(cv_, l, std::min(*devido, prazo), [&] { return acordado_; });
          continue;
        }
      }
      // At the end of the script the loop starts over with terminou_ set and falls into the silent
      // wait above.
      if (!avancar_indice()) continue;
      iniciar_passo();
      const PassoDeSaida& passo = aparelho_.roteiro_de_saida.passos[indice_++];
      if (const auto* p = std::get_if<PedidoDeSaida>(&passo)) {
        // The level stops at 0: a request for 480 frames with 300 queued empties the buffer.
        // tocados_ still advances by 480, so later due times hold.
        nivel_ -= std::min<std::uint64_t>(nivel_, p->quadros);
        tocados_ += p->quadros;
        evento_ = true;
      } else if (const auto* f = std::get_if<FalhaDeEscrita>(&passo)) {
        // The failure is kept for the next escrever, since the wait itself has no way to return an
        // error.
        falha_ = f->codigo;
        evento_ = true;
      } else {
        silenciada_ = true;
        cv_.notify_all();
      }
    }
  }

  std::uint32_t preenchimento() {
    std::lock_guard l(m_);
    return static_cast<std::uint32_t>(nivel_);
  }

  ResultadoDoSistema<void> escrever(const std::uint8_t* bytes, std::uint32_t quadros) {
    std::lock_guard l(m_);
    // Taking the code out makes the failure happen once. The frames of that write are neither
    // recorded nor sent to the cable.
    if (falha_) return unexpected(FalhaDoSistema::de_codigo(*std::exchange(falha_, std::nullopt)));
    const std::size_t n = std::size_t{quadros} * aparelho_.canais * bytes_por_amostra(amostra_);
    if (aparelho_.guarda_o_que_recebe) recebidos_.insert(recebidos_.end(), bytes, bytes + n);
    // Held at the buffer size, so preenchimento never reports more than frames_ and its cast to 32
    // bits loses nothing.
    nivel_ = std::min<std::uint64_t>(nivel_ + quadros, frames_);
    if (cabo_) {
      tocado_.resize(std::size_t{quadros} * aparelho_.canais);
      // The cable gets the samples decoded from the device's bytes, so a capture hears them with
      // the rounding of the output format.
      converter_do_aparelho(bytes, n, amostra_, tocado_.data(), tocado_.size());
      cabo_->tocar(tocado_.data(), quadros);
    }
    return {};
  }

 protected:
  std::size_t passos() const override { return aparelho_.roteiro_de_saida.passos.size(); }
  bool repetir() const override { return aparelho_.roteiro_de_saida.repetir; }

 private:
  std::optional<Relogio::Instante> proximo_devido() {
    const auto i = proximo_indice();
    if (!i) return std::nullopt;
    // Due once its frames would have played: at 48000 Hz, the first request for 480 comes 10 ms
    // after the start.
    if (const auto* p = std::get_if<PedidoDeSaida>(&aparelho_.roteiro_de_saida.passos[*i]))
      return inicio_ + std::chrono::nanoseconds(ns_de_quadros(tocados_ + p->quadros, aparelho_.taxa));
    return std::nullopt;
  }

  AparelhoVirtual aparelho_;
  TipoDeAmostra amostra_;
  bool exclusivo_;
  std::uint32_t frames_;
  std::uint64_t nivel_ = 0;
  std::uint64_t tocados_ = 0;
  bool evento_ = false;
  std::optional<std::uint32_t> falha_;
  std::vector<std::uint8_t> recebidos_;
  std::shared_ptr<Cabo> cabo_;
  std::vector<float> tocado_;
};

// ---- the layer's objects ----

class SistemaVirtual final : public BackendDeAudio, public std::enable_shared_from_this<SistemaVirtual> {
 public:
  ResultadoDoSistema<std::unique_ptr<EnumeradorDoSistema>> criar_enumerador() override;
  // Makes corpo_do_aparelho skip its request for real-time priority.
  bool prioridade_de_audio() override { return false; }

  // Guards the members below. cabo and em_uso do not lock it themselves, so their caller must
  // already hold it.
  std::mutex m;
  std::vector<AparelhoVirtual> aparelhos;
  std::optional<FalhaDoSistema> falha_do_enumerador;
  // Indexed by the numeric value of Sentido.
  std::optional<FalhaDoSistema> falha_da_lista[2];
  // Entries stay after a stream closes and are replaced by the next open of the same device, so a
  // test can still inspect a finished stream.
  std::map<std::string, std::shared_ptr<EntradaVirtual>, std::less<>> entradas;
  std::map<std::string, std::shared_ptr<SaidaVirtual>, std::less<>> saidas;
  std::map<std::string, std::shared_ptr<Cabo>, std::less<>> cabos;  // by render device

  // The cable of a render device, when some capture device hears it.
  std::shared_ptr<Cabo> cabo(const std::string& saida) {
    const bool ouvido = std::any_of(aparelhos.begin(), aparelhos.end(), [&](const AparelhoVirtual& a) {
      return a.sentido == Sentido::captura && a.escuta == saida;
    });
    if (!ouvido) return nullptr;
    // Created on first use and kept, so that capture and render share one cable whichever of them
    // opens first.
    auto& c = cabos[saida];
    if (!c) c = std::make_shared<Cabo>();
    return c;
  }

  bool em_uso(const std::string& id) {
    if (auto e = entradas.find(id); e != entradas.end() && e->second->aberta()) return true;
    if (auto s = saidas.find(id); s != saidas.end() && s->second->aberta()) return true;
    return false;
  }
};

namespace {

// Adapts a stream state to the system layer's interface. The direction is settled at compile time:
// writing to a capture or reading from a render stream returns an error.
template <class Estado>
class CorrenteVirtual final : public CorrenteDoSistema {
 public:
  CorrenteVirtual(std::shared_ptr<Estado> e, std::int64_t latencia) : e_(std::move(e)), latencia_(latencia) {}
  // Marks the device as free again; the state itself lives on while the system's map or a control
  // object holds it.
  ~CorrenteVirtual() override { e_->fechar(); }
  std::uint32_t frames_do_buffer() override { return e_->frames(); }
  ResultadoDoSistema<std::uint32_t> preenchimento() override {
    if constexpr (std::is_same_v<Estado, SaidaVirtual>) return e_->preenchimento();
    else return 0u;
  }
  ResultadoDoSistema<std::int64_t> latencia() override { return latencia_; }
  ResultadoDoSistema<void> comecar() override {
    e_->comecar();
    return {};
  }
  void parar() override { e_->parar(); }
  Espera esperar(Relogio::Instante prazo) override { return e_->esperar(prazo); }
  void acordar() override { e_->acordar(); }
  ResultadoDoSistema<void> escrever(const std::uint8_t* bytes, std::uint32_t quadros) override {
    if constexpr (std::is_same_v<Estado, SaidaVirtual>) return e_->escrever(bytes, quadros);
    else return unexpected(FalhaDoSistema::de_codigo(codigo::falha_inesperada));
  }
  ResultadoDoSistema<PacoteDoAparelho> ler(std::span<std::uint8_t> destino) override {
    if constexpr (std::is_same_v<Estado, EntradaVirtual>) return e_->ler(destino);
    else return unexpected(FalhaDoSistema::de_codigo(codigo::falha_inesperada));
  }

 private:
  std::shared_ptr<Estado> e_;
  std::int64_t latencia_;
};

class ClienteVirtual final : public ClienteDoSistema {
 public:
  ClienteVirtual(std::shared_ptr<SistemaVirtual> s, AparelhoVirtual a) : s_(std::move(s)), a_(std::move(a)) {}

  ResultadoDoSistema<FormatoDoAparelho> formato_da_mistura() override {
    if (!a_.mistura_legivel) return unexpected(FalhaDoSistema::de_codigo(codigo::falha_inesperada));
    // The mix channel count falls back to the device's count and then to `canais`, so a test sets
    // only what should differ.
    return FormatoDoAparelho{a_.canais_da_mistura.value_or(a_.canais_do_aparelho.value_or(a_.canais)),
                             a_.taxa_da_mistura.value_or(a_.taxa)};
  }
  bool aceita_exclusivo(const FormatoDeOnda& f) override { return a_.aceita ? a_.aceita(f) : aceita_por_padrao(a_, f); }
  ResultadoDoSistema<PeriodosDoAparelho> periodos() override {
    if (!a_.periodos_legiveis) return unexpected(FalhaDoSistema::de_codigo(codigo::falha_inesperada));
    return PeriodosDoAparelho{a_.periodo_padrao, a_.periodo_minimo};
  }
  ResultadoDoSistema<std::uint32_t> tamanho_alinhado() override {
    // Has a value only after inicializar on this same client refused a misaligned buffer.
    if (!alinhado_) return unexpected(FalhaDoSistema::de_codigo(codigo::falha_inesperada));
    return *alinhado_;
  }

  ResultadoDoSistema<std::unique_ptr<CorrenteDoSistema>> inicializar(const PedidoDeInicio& pedido) override {
    // Runs before the system lock is taken, so a callback that blocks does not stop other devices
    // from being listed or opened.
    if (a_.ao_inicializar) a_.ao_inicializar();
    if (pedido.loopback) return unexpected(FalhaDoSistema::descrita("Loopback capture is not available here"));
    const FormatoDeOnda& f = pedido.formato;
    std::uint32_t frames = 0;
    if (pedido.modo == ModoDaPlaca::compartilhado) {
      const auto mix = formato_da_mistura();
      // Shared mode checks the channel count against the mix but not the rate.
      if (!mix || f.canais != mix->canais) return unexpected(FalhaDoSistema::de_codigo(codigo::formato_recusado));
      // Without a set size, a capture uses its largest scripted packet and at least 480 frames:
      // 1024 stays 1024, and 256 becomes 480.
      frames = a_.frames_do_buffer ? a_.frames_do_buffer
                                   : std::max<std::uint32_t>(a_.sentido == Sentido::captura ? maior_pacote(a_) : 0, 480);
    } else {
      if (!aceita_exclusivo(f)) return unexpected(FalhaDoSistema::de_codigo(codigo::formato_recusado));
      frames = quadros_de_cem_ns(pedido.duracao, f.taxa);
      if (a_.alinhamento && *a_.alinhamento && frames % *a_.alinhamento) {
        // Rounds up to the next multiple for the caller to ask for: 1000 frames aligned to 128
        // become (7 + 1) * 128 = 1024.
        alinhado_ = (frames / *a_.alinhamento + 1) * *a_.alinhamento;
        return unexpected(FalhaDoSistema::de_codigo(codigo::buffer_desalinhado));
      }
    }
    // Frames to units of 100 ns: 480 at 48000 Hz give 100000.
    const auto latencia = static_cast<std::int64_t>(static_cast<double>(a_.latencia) * 1e7 / std::max<std::uint32_t>(f.taxa, 1));
    const bool exclusivo = pedido.modo == ModoDaPlaca::exclusivo;
    // Held from the in-use check to the registration, so two opens cannot both take the same
    // device.
    std::lock_guard l(s_->m);
    if (s_->em_uso(a_.id)) return unexpected(FalhaDoSistema::de_codigo(codigo::aparelho_em_uso));
    if (pedido.sentido == Sentido::captura) {
      auto cabo = a_.escuta ? s_->cabo(*a_.escuta) : nullptr;
      auto e = std::make_shared<EntradaVirtual>(a_, f.amostra, exclusivo, frames, std::move(cabo));
      s_->entradas[a_.id] = e;
      return std::make_unique<CorrenteVirtual<EntradaVirtual>>(std::move(e), latencia);
    }
    auto e = std::make_shared<SaidaVirtual>(a_, f.amostra, exclusivo, frames, s_->cabo(a_.id));
    s_->saidas[a_.id] = e;
    return std::make_unique<CorrenteVirtual<SaidaVirtual>>(std::move(e), latencia);
  }

 private:
  std::shared_ptr<SistemaVirtual> s_;
  AparelhoVirtual a_;
  std::optional<std::uint32_t> alinhado_;
};

// Works on a copy of the device taken when the endpoint was handed out, so it needs no lock.
class PontoVirtual final : public PontoDoSistema {
 public:
  PontoVirtual(std::shared_ptr<SistemaVirtual> s, AparelhoVirtual a) : s_(std::move(s)), a_(std::move(a)) {}
  ResultadoDoSistema<std::string> id() override {
    if (a_.id_ilegivel) return unexpected(FalhaDoSistema::de_codigo(codigo::falha_inesperada));
    return a_.id;
  }
  Sentido sentido() override { return a_.sentido; }
  std::optional<std::string> nome() override { return a_.nome; }
  std::optional<std::string> nome_da_interface() override { return a_.nome_da_interface; }
  std::optional<FormatoDoAparelho> formato_do_aparelho() override {
    if (!a_.formato_do_aparelho_legivel) return std::nullopt;
    return FormatoDoAparelho{a_.canais_do_aparelho.value_or(a_.canais), a_.taxa};
  }
  ResultadoDoSistema<std::unique_ptr<ClienteDoSistema>> ativar() override {
    if (a_.falha_ao_ativar) return unexpected(FalhaDoSistema::de_codigo(*a_.falha_ao_ativar));
    return std::make_unique<ClienteVirtual>(s_, a_);
  }

 private:
  std::shared_ptr<SistemaVirtual> s_;
  AparelhoVirtual a_;
};

class ColecaoVirtual final : public ColecaoDePontos {
 public:
  ColecaoVirtual(std::shared_ptr<SistemaVirtual> s, std::vector<AparelhoVirtual> a) : s_(std::move(s)), a_(std::move(a)) {}
  std::uint32_t quantos() override { return static_cast<std::uint32_t>(a_.size()); }
  ResultadoDoSistema<std::unique_ptr<PontoDoSistema>> item(std::uint32_t i) override {
    // An item marked unreadable fails like an index out of range, which lets a test check that the
    // list skips it.
    if (i >= a_.size() || a_[i].item_ilegivel) return unexpected(FalhaDoSistema::de_codigo(codigo::nao_encontrado));
    return std::make_unique<PontoVirtual>(s_, a_[i]);
  }

 private:
  std::shared_ptr<SistemaVirtual> s_;
  std::vector<AparelhoVirtual> a_;
};

class EnumeradorVirtual final : public EnumeradorDoSistema {
 public:
  explicit EnumeradorVirtual(std::shared_ptr<SistemaVirtual> s) : s_(std::move(s)) {}

  ResultadoDoSistema<std::unique_ptr<ColecaoDePontos>> pontos_ativos(Sentido sentido) override {
    std::lock_guard l(s_->m);
    if (const auto& f = s_->falha_da_lista[static_cast<int>(sentido)]) return unexpected(*f);
    std::vector<AparelhoVirtual> v;
    for (const auto& a : s_->aparelhos)
      if (a.sentido == sentido) v.push_back(a);
    return std::make_unique<ColecaoVirtual>(s_, std::move(v));
  }
  ResultadoDoSistema<std::unique_ptr<PontoDoSistema>> ponto_padrao(Sentido sentido) override {
    std::lock_guard l(s_->m);
    // The first device marked as default wins, then the first of that direction. The pointer stays
    // valid because the lock keeps the vector from changing.
    const AparelhoVirtual* primeiro = nullptr;
    for (const auto& a : s_->aparelhos) {
      if (a.sentido != sentido) continue;
      if (a.padrao) return std::make_unique<PontoVirtual>(s_, a);
      if (!primeiro) primeiro = &a;
    }
    if (!primeiro) return unexpected(FalhaDoSistema::de_codigo(codigo::nao_encontrado));
    return std::make_unique<PontoVirtual>(s_, *primeiro);
  }
  ResultadoDoSistema<std::unique_ptr<PontoDoSistema>> ponto(std::string_view id, Sentido) override {
    std::lock_guard l(s_->m);
    // The requested direction is ignored, and captures are searched first if an id appears in
    // both.
    for (Sentido sentido : {Sentido::captura, Sentido::saida})
      for (const auto& a : s_->aparelhos)
        if (a.sentido == sentido && a.id == id) return std::make_unique<PontoVirtual>(s_, a);
    return unexpected(FalhaDoSistema::de_codigo(codigo::nao_encontrado));
  }

 private:
  std::shared_ptr<SistemaVirtual> s_;
};

}  // namespace

ResultadoDoSistema<std::unique_ptr<EnumeradorDoSistema>> SistemaVirtual::criar_enumerador() {
  std::lock_guard l(m);
  if (falha_do_enumerador) return unexpected(*falha_do_enumerador);
  // shared_from_this needs the system to be owned by a shared_ptr, which PlacaVirtual provides.
  // The enumerator then keeps it alive.
  return std::make_unique<EnumeradorVirtual>(shared_from_this());
}

// ---- the test's controls ----

ControleDaEntradaVirtual::ControleDaEntradaVirtual(std::shared_ptr<EntradaVirtual> entrada) : entrada_(std::move(entrada)) {}
bool ControleDaEntradaVirtual::executar_proximo() { return entrada_->executar_proximo(); }
// Returns the number of steps run. With a repeating script there is always a next step, so it ends
// only when the stream stops or falls silent.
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
TipoDeAmostra ControleDaEntradaVirtual::amostra() const { return entrada_->amostra(); }
bool ControleDaEntradaVirtual::exclusivo() const { return entrada_->exclusivo(); }

ControleDaSaidaVirtual::ControleDaSaidaVirtual(std::shared_ptr<SaidaVirtual> saida) : saida_(std::move(saida)) {}
bool ControleDaSaidaVirtual::executar_proximo() { return saida_->executar_proximo(); }
std::size_t ControleDaSaidaVirtual::executar_tudo() {
  std::size_t n = 0;
  while (saida_->executar_proximo()) ++n;
  return n;
}
bool ControleDaSaidaVirtual::esperar_fim_do_roteiro(std::chrono::milliseconds limite) { return saida_->esperar_fim(limite); }
bool ControleDaSaidaVirtual::aberta() const { return saida_->aberta(); }
TipoDeAmostra ControleDaSaidaVirtual::amostra() const { return saida_->amostra(); }
bool ControleDaSaidaVirtual::exclusivo() const { return saida_->exclusivo(); }
std::uint32_t ControleDaSaidaVirtual::frames_do_buffer() const { return saida_->frames(); }
std::vector<std::uint8_t> ControleDaSaidaVirtual::bytes_recebidos() const { return saida_->bytes(); }
std::vector<float> ControleDaSaidaVirtual::amostras_recebidas() const {
  const auto b = saida_->bytes();
  // Sized in whole samples from one copy of the bytes, so writes that arrive meanwhile cannot make
  // the two disagree.
  std::vector<float> v(b.size() / bytes_por_amostra(saida_->amostra()));
  converter_do_aparelho(b.data(), b.size(), saida_->amostra(), v.data(), v.size());
  return v;
}

// ---- the card ----

PlacaVirtual::PlacaVirtual(LimitesDaPlaca limites)
    : sistema_(std::make_shared<SistemaVirtual>()), placa_(std::make_unique<PlacaDoSistema>(sistema_, limites)) {}

PlacaVirtual::~PlacaVirtual() = default;

void PlacaVirtual::acrescentar_aparelho(AparelhoVirtual aparelho) {
  std::lock_guard l(sistema_->m);
  sistema_->aparelhos.push_back(std::move(aparelho));
}

// Reads and clears in one locked step, so a refusal affects a single open even when two run at
// once.
std::optional<ErroDaPlaca> PlacaVirtual::tirar_recusa() {
  std::lock_guard l(m_);
  return std::exchange(recusa_, std::nullopt);
}

// Applies to the next open in either direction. A second call before that open replaces the first
// error.
void PlacaVirtual::recusar_proxima_abertura(ErroDaPlaca erro) {
  std::lock_guard l(m_);
  recusa_ = std::move(erro);
}

// Unlike a refused open, this failure stays in force until it is set again; an empty value lifts
// it.
void PlacaVirtual::falhar_ao_enumerar(std::optional<FalhaDoSistema> falha) {
  std::lock_guard l(sistema_->m);
  sistema_->falha_do_enumerador = std::move(falha);
}

void PlacaVirtual::falhar_lista(Sentido sentido, std::optional<FalhaDoSistema> falha) {
  std::lock_guard l(sistema_->m);
  sistema_->falha_da_lista[static_cast<int>(sentido)] = std::move(falha);
}

std::expected<std::vector<AparelhoDeAudio>, ErroDaPlaca> PlacaVirtual::listar_placas() { return placa_->listar_placas(); }

std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> PlacaVirtual::abrir_entrada(const ConfiguracaoDaPlaca& c,
                                                                               RetornoDeCaptura captura,
                                                                               RetornoDeAviso aviso) {
  // The refusal comes before placa_ is reached, so no device thread starts and the callbacks are
  // never called.
  if (auto e = tirar_recusa()) return unexpected(std::move(*e));
  return placa_->abrir_entrada(c, std::move(captura), std::move(aviso));
}

std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> PlacaVirtual::abrir_saida(const ConfiguracaoDaPlaca& c,
                                                                             RetornoDeSaida saida, RetornoDeAviso aviso) {
  if (auto e = tirar_recusa()) return unexpected(std::move(*e));
  return placa_->abrir_saida(c, std::move(saida), std::move(aviso));
}

// Gives the latest stream opened on the device, even if it has closed, and nothing if none was
// ever opened.
std::optional<ControleDaEntradaVirtual> PlacaVirtual::entrada(std::string_view id) {
  std::lock_guard l(sistema_->m);
  auto it = sistema_->entradas.find(id);
  if (it == sistema_->entradas.end()) return std::nullopt;
  return ControleDaEntradaVirtual(it->second);
}

std::optional<ControleDaSaidaVirtual> PlacaVirtual::saida(std::string_view id) {
  std::lock_guard l(sistema_->m);
  auto it = sistema_->saidas.find(id);
  if (it == sistema_->saidas.end()) return std::nullopt;
  return ControleDaSaidaVirtual(it->second);
}

std::shared_ptr<BackendDeAudio> PlacaVirtual::backend() { return sistema_; }

}  // namespace qz::motor

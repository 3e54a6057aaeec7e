#pragma once
// A scripted capture device for tests, benchmarks and machines without a sound card. Each
// device has its own frame clock: packet times are the clock's frame count in nanoseconds, so
// a clock jump shows up to the capture callback as a gap, as on real hardware. Samples come
// from a generator that is a function of (channel, device frame), so a reader can compute what
// a take must hold.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qz-studio-motor/placa/placa.hpp"

namespace qz::motor {

using GeradorDeSinal = std::function<float(std::uint32_t canal, std::uint64_t quadro)>;

// Sine of `hz`, each channel a little higher than the last so channels never look alike.
GeradorDeSinal gerador_seno(double hz, float amplitude, std::uint32_t taxa);
// White noise in [-amplitude, amplitude), a pure function of (seed, channel, frame).
GeradorDeSinal gerador_ruido(std::uint64_t semente, float amplitude);
// `amplitude` on every frame that is a multiple of `periodo` (offset by the channel), else 0.
GeradorDeSinal gerador_impulso(std::uint64_t periodo, float amplitude);

// Steps of a capture script.
struct PacoteDeCaptura {
  std::uint32_t quadros = 0;
  bool com_tempo = true;              // false: the packet carries no device time
  std::uint32_t amostras_a_mais = 0;  // trailing samples of a partial frame (less than a frame)
};
struct SaltoDoRelogio {  // the device loses frames: its clock moves on, nothing is delivered
  std::uint64_t quadros = 0;
};
struct AvisoDoAparelho {
  AvisoDaPlaca aviso = AvisoDaPlaca::Falha;
};
struct Silenciar {};  // the device stops delivering (a pulled cable) until the stream is dropped
using PassoDeCaptura = std::variant<PacoteDeCaptura, SaltoDoRelogio, AvisoDoAparelho, Silenciar>;

enum class RitmoDaCaptura {
  manual,      // the test runs each step on its own thread through ControleDaEntradaVirtual
  tempo_real,  // a device thread delivers each packet when its last frame is due on qz::relogio()
  sem_pausa,   // a device thread delivers as fast as it can
};

struct RoteiroDeCaptura {
  std::vector<PassoDeCaptura> passos;
  bool repetir = false;  // start over after the last step, for ever
  RitmoDaCaptura ritmo = RitmoDaCaptura::manual;
};

struct AparelhoVirtual {
  std::string id;
  std::uint16_t canais = 2;
  std::uint32_t taxa = 48000;
  GeradorDeSinal gerador;
  RoteiroDeCaptura roteiro;
  std::uint64_t latencia = 0;          // frames, reported by the stream handle
  std::uint64_t tempo_inicial_ns = 1'000'000'000;  // device time of frame 0
};

// Device time of a frame: start + frame x 10^9 / rate, rounded down.
std::uint64_t tempo_do_quadro_ns(const AparelhoVirtual& aparelho, std::uint64_t quadro);

class EntradaVirtual;

// The test's side of an open stream. Keeps working (as a closed stream) after the stream's
// handle is gone.
class ControleDaEntradaVirtual {
 public:
  explicit ControleDaEntradaVirtual(std::shared_ptr<EntradaVirtual> entrada);
  // Manual rhythm: runs the next step on the calling thread. False when the script is over
  // (or stopped at Silenciar) or the stream is closed.
  bool executar_proximo();
  // Manual rhythm: runs steps until the script ends; gives the number of steps run.
  std::size_t executar_tudo();
  // Thread rhythms: waits (real time, up to the limit) until the script ends or stops.
  bool esperar_fim_do_roteiro(std::chrono::milliseconds limite);
  bool aberta() const;
  std::uint64_t quadro_do_relogio() const;  // the device clock's next frame
  std::uint64_t pacotes_entregues() const;

 private:
  std::shared_ptr<EntradaVirtual> entrada_;
};

class PlacaVirtual final : public Placa {
 public:
  void acrescentar_aparelho(AparelhoVirtual aparelho);
  // The next abrir_entrada fails with this error.
  void recusar_proxima_abertura(ErroDaPlaca erro);

  std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> abrir_entrada(
      const ConfiguracaoDaPlaca& configuracao, RetornoDeCaptura captura, RetornoDeAviso aviso) override;

  // The last stream opened on that device (none before the first open).
  std::optional<ControleDaEntradaVirtual> entrada(std::string_view id);

 private:
  std::mutex m_;
  std::vector<AparelhoVirtual> aparelhos_;
  std::optional<ErroDaPlaca> recusa_;
  std::map<std::string, std::shared_ptr<EntradaVirtual>, std::less<>> abertas_;
};

}  // namespace qz::motor

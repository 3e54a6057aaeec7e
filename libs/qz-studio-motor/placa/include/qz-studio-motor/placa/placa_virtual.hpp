#pragma once
// Scripted virtual devices for tests, benchmarks and machines without a sound card: a backend
// of the system audio layer, so that its streams run the same device threads, set-up and
// conversions as a real card's.
//
// A capture device has its own frame clock: packet times are the clock's frame count in
// nanoseconds, so a clock jump shows up to the capture callback as a gap, as on real hardware.
// Samples come from a generator that is a function of (channel, device frame), so a reader can
// compute what a take must hold; the device quantises them to its sample layout exactly (as a
// converter would, full scale 2^(bits-1)). A render device records what it was given, unless
// told not to.
//
// A capture device can hear a render device (`escuta`), as through a cable from its outputs to
// these inputs: the frame a render stream's callback renders at position r (frames since the
// stream's first callback) reaches the capture stream at position r + the two streams' reported
// latencies (each its stream latency plus its buffer), both positions counted from each stream's
// start. What the output has not played by then is heard as silence; the cable holds a bounded
// stretch of what was played. Input channel k hears output channel k, on top of the generator.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qz-studio-motor/placa/placa.hpp"
#include "qz-studio-motor/placa/sistema.hpp"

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
  bool com_tempo = true;  // false: the packet is flagged as having no valid device time
  bool descontinuidade = false;
  bool silencioso = false;  // flagged as silent: read as zeros
};
struct SaltoDoRelogio {  // the device loses frames: its clock moves on, nothing is delivered
  std::uint64_t quadros = 0;
};
// Sumiu: the device goes away (the next read fails with the device-lost code); Falha: one read
// fails; Descontinuidade and Reservado: the device raises them itself.
struct AvisoDoAparelho {
  AvisoDaPlaca aviso = AvisoDaPlaca::Falha;
};
struct FalhaDeLeitura {  // one read fails with this result code
  std::uint32_t codigo = codigo::falha_inesperada;
};
struct Silenciar {};  // the device stops delivering (a pulled cable): no buffer event comes again
using PassoDeCaptura = std::variant<PacoteDeCaptura, SaltoDoRelogio, AvisoDoAparelho, FalhaDeLeitura, Silenciar>;

// Steps of a render script.
struct PedidoDeSaida {  // the device plays `quadros` frames and raises its buffer event
  std::uint32_t quadros = 0;
};
struct FalhaDeEscrita {  // the next write fails with this result code
  std::uint32_t codigo = codigo::falha_inesperada;
};
using PassoDeSaida = std::variant<PedidoDeSaida, FalhaDeEscrita, Silenciar>;

enum class RitmoDaCaptura {
  manual,      // the test runs each step through the device's control, one at a time
  tempo_real,  // each packet (or render request) comes when its last frame is due on qz::relogio()
  sem_pausa,   // as fast as the stream takes them
};

struct RoteiroDeCaptura {
  std::vector<PassoDeCaptura> passos;
  bool repetir = false;  // start over after the last step, for ever
  RitmoDaCaptura ritmo = RitmoDaCaptura::manual;
};

struct RoteiroDeSaida {
  std::vector<PassoDeSaida> passos;
  bool repetir = false;
  RitmoDaCaptura ritmo = RitmoDaCaptura::manual;
};

struct AparelhoVirtual {
  std::string id;
  std::uint16_t canais = 2;
  std::uint32_t taxa = 48000;
  GeradorDeSinal gerador;
  RoteiroDeCaptura roteiro;
  std::uint64_t latencia = 0;                      // stream latency in frames, besides the buffer
  std::uint64_t tempo_inicial_ns = 1'000'000'000;  // device time of frame 0
  std::optional<std::string> escuta;  // capture: the render device whose output it hears

  Sentido sentido = Sentido::captura;
  RoteiroDeSaida roteiro_de_saida;  // render devices
  // A render device keeps everything written to it for its control to read back; a device
  // nobody reads back (a machine without a sound card plays for hours) keeps nothing.
  bool guarda_o_que_recebe = true;
  std::optional<std::string> nome;  // friendly name; none reads as unreadable
  std::optional<std::string> nome_da_interface;
  bool padrao = false;  // the system's default device of its direction
  // The device format (channels default to `canais`) and the mix format of shared mode.
  bool formato_do_aparelho_legivel = true;
  std::optional<std::uint16_t> canais_do_aparelho;
  std::optional<std::uint16_t> canais_da_mistura;  // default: the device's channels
  std::optional<std::uint32_t> taxa_da_mistura;    // default: `taxa`
  bool mistura_legivel = true;
  // Exclusive mode: the forms the device accepts (default: any PCM layout at its channels and
  // rate, in the extensible form), and its periods in 100-ns units.
  std::function<bool(const FormatoDeOnda&)> aceita;
  std::int64_t periodo_padrao = 100000;
  std::int64_t periodo_minimo = 30000;
  bool periodos_legiveis = true;
  std::optional<std::uint32_t> alinhamento;  // exclusive periods must be multiples of this many frames
  // Frames of the device buffer in shared mode (0: room for the largest scripted packet).
  std::uint32_t frames_do_buffer = 0;
  std::optional<std::uint32_t> falha_ao_ativar;  // the audio client cannot be activated (code)
  bool item_ilegivel = false;                    // the enumeration cannot hand this endpoint over
  bool id_ilegivel = false;
  // Runs on the device thread inside the initialisation (a test can make it hang there).
  std::function<void()> ao_inicializar;
};

// Device time of a frame: start + frame x 10^9 / rate, rounded down.
std::uint64_t tempo_do_quadro_ns(const AparelhoVirtual& aparelho, std::uint64_t quadro);

class EntradaVirtual;
class SaidaVirtual;
class SistemaVirtual;

// The test's side of an open capture stream. Keeps working (as a closed stream) after the
// stream's handle is gone.
class ControleDaEntradaVirtual {
 public:
  explicit ControleDaEntradaVirtual(std::shared_ptr<EntradaVirtual> entrada);
  // Manual rhythm: runs the next step and returns once the stream has handled it (its callbacks
  // have run). False when the script is over (or stopped at Silenciar) or the stream has ended.
  bool executar_proximo();
  // Manual rhythm: runs steps until the script ends; gives the number of steps run.
  std::size_t executar_tudo();
  // Other rhythms: waits (real time, up to the limit) until the script ends or stops.
  bool esperar_fim_do_roteiro(std::chrono::milliseconds limite);
  bool aberta() const;
  std::uint64_t quadro_do_relogio() const;  // the device clock's next frame
  TipoDeAmostra amostra() const;  // the layout the stream runs in
  bool exclusivo() const;

 private:
  std::shared_ptr<EntradaVirtual> entrada_;
};

class ControleDaSaidaVirtual {
 public:
  explicit ControleDaSaidaVirtual(std::shared_ptr<SaidaVirtual> saida);
  bool executar_proximo();
  std::size_t executar_tudo();
  bool esperar_fim_do_roteiro(std::chrono::milliseconds limite);
  bool aberta() const;
  TipoDeAmostra amostra() const;
  bool exclusivo() const;
  std::uint32_t frames_do_buffer() const;
  // Everything written to the device, in its layout, and as f32 read back.
  std::vector<std::uint8_t> bytes_recebidos() const;
  std::vector<float> amostras_recebidas() const;

 private:
  std::shared_ptr<SaidaVirtual> saida_;
};

class PlacaVirtual final : public Placa {
 public:
  explicit PlacaVirtual(LimitesDaPlaca limites = {});
  ~PlacaVirtual() override;

  void acrescentar_aparelho(AparelhoVirtual aparelho);
  // The next abrir_entrada or abrir_saida fails with this error.
  void recusar_proxima_abertura(ErroDaPlaca erro);
  // The system's device enumerator cannot be created, or cannot list this direction.
  void falhar_ao_enumerar(std::optional<FalhaDoSistema> falha);
  void falhar_lista(Sentido sentido, std::optional<FalhaDoSistema> falha);

  std::expected<std::vector<AparelhoDeAudio>, ErroDaPlaca> listar_placas() override;
  std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> abrir_entrada(const ConfiguracaoDaPlaca& configuracao,
                                                                   RetornoDeCaptura captura,
                                                                   RetornoDeAviso aviso) override;
  std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> abrir_saida(const ConfiguracaoDaPlaca& configuracao,
                                                                 RetornoDeSaida saida, RetornoDeAviso aviso) override;

  // The last stream opened on that device (none before the first open).
  std::optional<ControleDaEntradaVirtual> entrada(std::string_view id);
  std::optional<ControleDaSaidaVirtual> saida(std::string_view id);
  std::shared_ptr<BackendDeAudio> backend();

 private:
  std::optional<ErroDaPlaca> tirar_recusa();

  std::shared_ptr<SistemaVirtual> sistema_;
  std::unique_ptr<PlacaDoSistema> placa_;
  std::mutex m_;
  std::optional<ErroDaPlaca> recusa_;
};

}  // namespace qz::motor

#pragma once
// The sound-card interface: the device list, capture and render streams with their handles,
// the errors users read and the notifications a running stream sends. Its one implementation,
// PlacaDoSistema (sistema.hpp), runs the list and the streams over a system audio layer whose
// backends are ALSA (alsa.hpp) and the scripted virtual device (placa_virtual.hpp).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::motor {

// What a caller asks of a stream; the open operations copy what they keep.
struct ConfiguracaoDaPlaca {
  std::optional<std::string> aparelho;  // a listed id; absent: the default device of the direction
  std::uint16_t canais = 0;
  std::uint32_t taxa = 0;
  std::optional<std::uint32_t> buffer;  // device period in frames, exclusive mode only
};

struct ErroDaPlaca {
  enum class Tipo { NaoEncontrado, ConfiguracaoRecusada, SemPermissao, EmUso, Outro };
  Tipo tipo = Tipo::Outro;
  std::string detalhe;  // ConfiguracaoRecusada and Outro only

  static ErroDaPlaca nao_encontrado() { return {Tipo::NaoEncontrado, {}}; }
  static ErroDaPlaca configuracao_recusada(std::string t) { return {Tipo::ConfiguracaoRecusada, std::move(t)}; }
  static ErroDaPlaca sem_permissao() { return {Tipo::SemPermissao, {}}; }
  static ErroDaPlaca em_uso() { return {Tipo::EmUso, {}}; }
  static ErroDaPlaca outro(std::string t) { return {Tipo::Outro, std::move(t)}; }
  bool operator==(const ErroDaPlaca&) const = default;
};

// The text users read, also inside the studio's own messages.
std::string mostrar_erro_da_placa(const ErroDaPlaca& erro);

// One-byte notification codes a running stream hands to its caller.
enum class AvisoDaPlaca : std::uint8_t {
  Sumiu = 0,            // the device is gone, or no buffer came within 1000 ms; the stream ended
  Reservado = 1,        // accepted by the holders (the recorder reads it as "format changed")
  Descontinuidade = 2,  // a packet came flagged as a data discontinuity; the stream goes on
  Falha = 3,            // any other device error
};

// One entry of the device list: a capture device, with the outputs of the same interface.
struct AparelhoDeAudio {
  std::string id;
  std::string nome;
  std::uint16_t canais_entrada = 0;
  std::uint16_t canais_saida = 0;  // 0: the interface has no output
  std::vector<std::uint32_t> taxas;  // ascending, no repeats
  bool padrao_do_sistema = false;
  bool e_a_mesa = false;  // the console's own USB audio interface
  std::optional<std::uint32_t> buffer_min;
  std::optional<std::uint32_t> buffer_max;
  bool operator==(const AparelhoDeAudio&) const = default;
};

// Capture callback, run on the device's real-time thread for every packet: interleaved f32
// samples and their count (whole frames), whether the packet carries a device time, that time
// in nanoseconds (of its first frame), and the frames the device lost at this point of the
// stream (a packet too large for the stream's buffer; such a call carries no samples).
using RetornoDeCaptura = std::move_only_function<void(const float* amostras, std::size_t quantidade,
                                                      bool tem_tempo, std::uint64_t tempo_ns,
                                                      std::uint64_t quadros_perdidos)>;
// Render callback: fill exactly `quantidade` interleaved samples (they still hold the last
// call's). Runs on the device's real-time thread.
using RetornoDeSaida = std::move_only_function<void(float* amostras, std::size_t quantidade)>;
using RetornoDeAviso = std::move_only_function<void(AvisoDaPlaca)>;

// A running stream. Destroying the handle stops the stream: no callback runs after the
// destructor returns, and both callbacks have been dropped by then.
class Fluxo {
 public:
  virtual ~Fluxo() = default;
  virtual std::uint16_t canais() const = 0;
  virtual std::uint32_t taxa() const = 0;
  virtual std::uint64_t latencia() const = 0;  // frames
};

class Placa {
 public:
  virtual ~Placa() = default;
  // Blocks the caller until the list is built (or its time limit passes).
  virtual std::expected<std::vector<AparelhoDeAudio>, ErroDaPlaca> listar_placas() = 0;
  virtual std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> abrir_entrada(
      const ConfiguracaoDaPlaca& configuracao, RetornoDeCaptura captura, RetornoDeAviso aviso) = 0;
  virtual std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> abrir_saida(
      const ConfiguracaoDaPlaca& configuracao, RetornoDeSaida saida, RetornoDeAviso aviso) = 0;
};

// This machine's sound cards, through ALSA. It keeps no state; one value serves every caller.
Placa& placa_do_sistema();

// Raises the calling thread's scheduling and tells whether that worked; callers go on either
// way. With `so_acima_do_normal` it only lowers the nice value a little (the recorder's drain and
// disk writer); otherwise it asks for real-time scheduling (SCHED_FIFO, else through rtkit),
// falling back to the highest nice level the process may take.
bool elevar_prioridade_de_audio(bool so_acima_do_normal);
// Real-time scheduling for a device thread, with no fallback.
bool pedir_tempo_real();

}  // namespace qz::motor

#pragma once
// The sound-card interface as the recorder sees it: open a capture stream, get its handle,
// receive the device's notifications. Backends: the virtual device (placa_virtual.hpp) and,
// later, the ALSA layer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qz::motor {

// What a caller asks of a stream; the open operations copy what they keep.
struct ConfiguracaoDaPlaca {
  std::optional<std::string> aparelho;  // absent: the default device of the direction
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

// Capture callback: interleaved f32 samples, their count, whether the packet carries a device
// time, and that time in nanoseconds. It runs on the device's real-time thread.
using RetornoDeCaptura = std::move_only_function<void(const float* amostras, std::size_t quantidade,
                                                      bool tem_tempo, std::uint64_t tempo_ns)>;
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
  virtual std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> abrir_entrada(
      const ConfiguracaoDaPlaca& configuracao, RetornoDeCaptura captura, RetornoDeAviso aviso) = 0;
};

// Raises the calling thread's scheduling. With `so_acima_do_normal` it only lowers the nice
// value a little (the recorder's drain and disk writer); otherwise it asks for real-time
// scheduling with the nice fallback. Tells whether that worked; callers go on either way.
bool elevar_prioridade_de_audio(bool so_acima_do_normal);

}  // namespace qz::motor

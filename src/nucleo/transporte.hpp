#pragma once
// What every link transport shares: why a connection ended (`MotivoDoFechamento`), the slot
// that keeps the first reason, the incoming queue a transport's reader fills for its session,
// and the interface through which a session sends. UDP and the WebSocket plug in by
// implementing `Transporte` and handing what they receive to a `RemetenteDoTransporte`;
// `MesaEmMemoria` is the in-process console end that tests drive.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "nucleo/quadro.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/vigia.hpp"

namespace qz::nucleo {

using Duracao = std::chrono::nanoseconds;
using Instante = Relogio::Instante;

struct MotivoDoFechamento {
  enum class Tipo : std::uint8_t {
    CloseSemCodigo, Handshake1008, Cheia1013, CloseCom, LeituraAcabou, ErroTransporte, VagaUdpPerdida, Mudo,
    SemEntradaDeMusico, AtualizarApp, Regra, PorNos, RecusaPorPendentes, SemVez, QuadroRecusado,
  };
  Tipo tipo = Tipo::CloseSemCodigo;
  std::uint16_t codigo = 0;  // CloseCom
  std::uint8_t regra = 0;    // Regra: 0 silence, 1 clock jump, 2 no answer at all
  std::string texto;         // ErroTransporte

  static MotivoDoFechamento de(Tipo t) { return {t, 0, 0, {}}; }
  static MotivoDoFechamento close_com(std::uint16_t c) { return {Tipo::CloseCom, c, 0, {}}; }
  static MotivoDoFechamento erro(std::string t) { return {Tipo::ErroTransporte, 0, 0, std::move(t)}; }
  static MotivoDoFechamento por_regra(std::uint8_t r) { return {Tipo::Regra, 0, r, {}}; }

  // Same variant and, where it carries one, the same value.
  bool operator==(const MotivoDoFechamento& o) const;
};
// The variant name, with its value in parentheses: CloseCom(1001), Regra(0),
// ErroTransporte("text as an escaped literal").
std::string texto_de_depuracao(const MotivoDoFechamento& m);
std::string literal_escapado(std::string_view texto);

// The end reason of one connection: the first one stored stays.
class SlotDoMotivo {
 public:
  void registrar(const MotivoDoFechamento& m);
  std::optional<MotivoDoFechamento> ler() const;

 private:
  mutable std::mutex m_;
  std::optional<MotivoDoFechamento> motivo_;
};
inline std::optional<MotivoDoFechamento> ler_motivo(const SlotDoMotivo& s) { return s.ler(); }

// A WebSocket close: no close frame, or its code.
MotivoDoFechamento motivo_do_close(std::optional<std::uint16_t> codigo);
// A refusal that comes within 500 ms of the start is the console's slots being taken.
MotivoDoFechamento motivo_precoce(MotivoDoFechamento m, Instante inicio, Instante agora);

struct PrazoEsgotado {};
std::string texto_do_erro(const std::error_code& e);
std::string texto_do_erro(PrazoEsgotado);  // "deadline has elapsed"

// Owned copies of the frames one datagram held.
std::vector<Bytes> quadros_em_buffers(const std::vector<Vista>& quadros);

// ---- the incoming side ----

// One mutex and condition variable shared by the queues of one consumer, so that the session
// waits for whichever of them gets an item first.
struct Sinal {
  std::mutex m;
  std::condition_variable cv;
  // Turns of the consumer's wait and whether it is waiting now; tests read them to know that
  // the consumer has handled everything queued.
  std::uint64_t voltas = 0;
  bool esperando = false;
  Instante ate{};  // the current wait's deadline
};

using MensagemDoTransporte = std::variant<Bytes, MotivoDoFechamento>;

// What one transport hands its session: frames, then at most one end reason. It closes when
// the last `RemetenteDoTransporte` goes away.
class FilaDoTransporte {
 public:
  explicit FilaDoTransporte(std::shared_ptr<Sinal> sinal) : sinal_(std::move(sinal)) {}
  // Consumer side, with the signal's lock held.
  bool tem_item() const { return !itens_.empty() || fechada_; }
  std::optional<MensagemDoTransporte> tirar();  // nothing when empty (closed or not)
  bool fechada() const { return fechada_ && itens_.empty(); }
  Sinal& sinal() { return *sinal_; }

 private:
  friend class RemetenteDoTransporte;
  std::shared_ptr<Sinal> sinal_;
  std::deque<MensagemDoTransporte> itens_;
  bool fechada_ = false;
};

// The transport's (copyable) end of its queue.
class RemetenteDoTransporte {
 public:
  explicit RemetenteDoTransporte(std::shared_ptr<FilaDoTransporte> fila);
  void quadro(Bytes b) const;
  void fim(MotivoDoFechamento m) const;  // nothing follows it

 private:
  struct Vivo;
  std::shared_ptr<Vivo> vivo_;
};

// Waits up to `d` for the next item; a stored reason answers at once, and a closed queue gives
// the stored reason or LeituraAcabou (stored).
std::variant<Bytes, MotivoDoFechamento, TempoEsgotado> receber_com_prazo(FilaDoTransporte& fila, Duracao d,
                                                                        SlotDoMotivo& slot);

// ---- the transport a session sends through ----

enum class TipoDeLigacao : std::uint8_t { udp = 0, websocket = 1 };

class Transporte {
 public:
  virtual ~Transporte() = default;
  virtual TipoDeLigacao tipo() const = 0;
  // One datagram or binary message; the reason when it cannot be sent. Called from the
  // session's thread only.
  virtual std::optional<MotivoDoFechamento> enviar(Vista bytes) = 0;
  // Records the reason and stops the reader (a WebSocket also sends its close).
  virtual void fechar(const MotivoDoFechamento& motivo) = 0;
  // The direct channel: the console accepted an entry (frames are then signed), and whether
  // the entry message went out during the start-up.
  virtual bool vaga_concedida() const { return false; }
  // The key the direct channel agreed with the console, while the entry stands.
  virtual std::optional<std::array<std::uint8_t, 32>> chave_do_canal() const { return std::nullopt; }
  virtual bool resposta_enviada() const { return false; }
  SlotDoMotivo& motivo_guardado() { return *motivo_; }

 protected:
  std::shared_ptr<SlotDoMotivo> motivo_ = std::make_shared<SlotDoMotivo>();
};

using TransporteAberto = std::variant<std::unique_ptr<Transporte>, MotivoDoFechamento>;

// ---- the in-process console end ----

// A console living in the test: it sees every datagram a session sends, may answer each one
// at once through `responder`, and pushes datagrams and ends of its own. It serves one
// connection: an open takes it over and ends the previous one's input; answers go to the
// connection that asked, and a connection that closes lets go of itself only.
class MesaEmMemoria : public std::enable_shared_from_this<MesaEmMemoria> {
 public:
  using Resposta = std::function<std::vector<Bytes>(Vista datagrama)>;
  explicit MesaEmMemoria(TipoDeLigacao tipo = TipoDeLigacao::udp) : tipo_(tipo) {}

  // The next opens fail with this reason (none: they succeed).
  void recusar_aberturas(std::optional<MotivoDoFechamento> m);
  void definir_resposta(Resposta r);
  TransporteAberto abrir(RemetenteDoTransporte entrada);

  // Datagrams the session sent, oldest first (taken out).
  std::vector<Bytes> tirar_enviados();
  std::size_t quantos_enviados();
  // Blocks (real time, up to `limite`) until `n` datagrams were sent since the start.
  bool esperar_enviados(std::size_t n, std::chrono::milliseconds limite = std::chrono::seconds(10));
  std::size_t aberturas();
  bool aberta();

  // One datagram to the session: its valid frames, as a UDP reader hands them on.
  void enviar(Vista datagrama);
  void encerrar(MotivoDoFechamento m);

 private:
  friend class TransporteEmMemoria;
  std::optional<MotivoDoFechamento> ao_enviar(std::size_t ligacao, Vista datagrama);
  void ao_fechar(std::size_t ligacao);
  std::optional<RemetenteDoTransporte> entrada_de(std::size_t ligacao);  // while it is the current one

  TipoDeLigacao tipo_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<MotivoDoFechamento> recusa_;
  Resposta resposta_;
  std::optional<RemetenteDoTransporte> entrada_;
  std::size_t ligacao_ = 0;  // the open entrada_ came with
  std::deque<Bytes> enviados_;
  std::size_t total_enviados_ = 0;
  std::size_t aberturas_ = 0;
};

}  // namespace qz::nucleo

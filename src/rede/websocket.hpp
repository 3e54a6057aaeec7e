#pragma once
// The program's one WebSocket client (ws and wss), behind a small interface so that only
// websocket.cpp includes Beast and its templates compile once. Every operation is
// asynchronous and calls back on the client's executor, one handler at a time; who runs that
// executor is chosen at creation:
//   - `Execucao::chamador`: a private context that the caller runs (`rodar_um_por` and kin),
//     for a short conversation held on one thread;
//   - `Execucao::fio_proprio`: a private context on an I/O thread of the client's own;
//   - `Execucao::runtime`: a strand of the program's runtime.
// Every call but `postar` and `parar` belongs on that executor (with `chamador`, the caller's
// thread).
// Deadlines are the users': each waits for the callback as long as its own rule allows, then
// cancels or cuts the connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::rede {

// A failure of the library, sorted into the kinds the users tell apart; the library's own text
// in `mensagem`, the errno in `valor` when it came from the system.
struct ErroDoWebSocket {
  enum class Tipo : std::uint8_t {
    nenhum,
    fechado,           // the peer's close frame arrived
    fim,               // end of stream
    reset,             // connection reset by the peer
    tls_truncado,      // TLS stream ended without its close_notify
    prazo,             // the stream's own time limit
    cancelado,         // the operation was cancelled
    upgrade_recusado,  // the server answered the upgrade without switching
    grande,            // a message over the read limit
    quadro_grande,     // a frame header over the frame limit (see `excesso_de_quadro`)
    utf8,              // a text message that is not UTF-8
    protocolo,         // any other WebSocket protocol error
    http,              // a malformed handshake response
    tls,               // any other TLS failure
    outro,
  };
  Tipo tipo = Tipo::nenhum;
  bool do_sistema = false;  // system or generic category: `valor` is an errno
  int valor = 0;
  std::string mensagem;
  explicit operator bool() const { return tipo != Tipo::nenhum; }
};

struct OpcoesDoWebSocket {
  enum class Execucao : std::uint8_t { chamador, fio_proprio, runtime };
  Execucao execucao = Execucao::chamador;
  std::string nome_do_fio = "rede-ws";  // of the own I/O thread
  // wss: the system's certificate store and the settings' extra authorities
  // (`autoridades_extras`), host name checked
  bool tls = false;
  std::size_t maior_mensagem = 16u << 20;
  // A frame whose header announces more than this fails the read (the library itself limits
  // only whole messages); nothing when frames are not counted.
  std::optional<std::uint64_t> maior_quadro;
  std::optional<std::size_t> buffer_de_escrita;
  std::size_t reserva_de_leitura = 0;  // room made in the read buffer before each read
  bool texto = false;  // the kind of the data messages written
  // The library's user agent is left out, so that the request carries what the URL gives.
  bool sem_agente = true;
  // Headers of the upgrade request, replacing the generated ones by name.
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  // The end of the connection waits for nothing from the peer: once the library has failed the
  // connection (a protocol violation, a bad payload, a message over the limit) or finished the
  // closing handshake, the read ends at once (our side of TCP shut) instead of waiting for the
  // peer to close TCP (a peer that breaks the protocol and keeps the connection open held the
  // read for ever). The owner then closes the socket.
  bool fim_imediato = false;
};

// Our bytes as TCP counts them: every byte handed to the kernel so far, and how many of them the
// peer's TCP has acknowledged (they are in the peer's hands: nothing on our side can lose them).
struct ContaDoEnvio {
  std::uint64_t escritos = 0;
  std::uint64_t confirmados = 0;
};

// What the server sends, byte by byte: the handshake response up to its blank line, then each
// frame's header and payload. A header that announces more payload than the limit stops it.
class ContadorDeQuadros {
 public:
  void limitar(std::uint64_t maior) { maior_ = maior; }
  std::uint64_t limite() const { return maior_; }
  // False once a frame over the limit was announced (in these bytes or before).
  bool passar(const std::uint8_t* p, std::size_t n);
  // The same, telling how many of these bytes come before the header of that frame: n when
  // none announced it, 0 when it was announced before them or its header began before them.
  std::size_t passar_ate(const std::uint8_t* p, std::size_t n);
  // The length that frame announced.
  std::optional<std::uint64_t> excesso() const { return excesso_; }
  // The server's close frame as its bytes went by: its code, 1005 when it had none. Known here
  // even when the stream fails before the library reads the frame (a reset right after it).
  std::optional<std::uint16_t> close() const { return close_; }
  // Whether a whole close frame went by (its last byte included).
  bool close_inteiro() const { return close_inteiro_; }
  // The payload bytes still to come of the frame in progress (0 between frames).
  std::uint64_t resta_da_carga() const { return fase_ == Fase::carga ? resta_ : 0; }

 private:
  enum class Fase : std::uint8_t { resposta, cabecalho, carga };
  Fase fase_ = Fase::resposta;
  std::uint8_t fim_da_resposta_ = 0;  // bytes of "\r\n\r\n" seen in a row
  std::uint8_t cabecalho_[14]{};
  std::size_t no_cabecalho_ = 0;
  std::uint64_t resta_ = 0;
  std::uint64_t maior_ = UINT64_MAX;
  std::optional<std::uint64_t> excesso_;
  // The payload of a close frame in progress: its mask, and the code bytes seen so far.
  bool em_close_ = false;
  bool quadro_de_close_ = false;  // the frame in progress is a close frame
  bool close_inteiro_ = false;
  std::uint8_t mascara_[4]{};
  std::uint8_t codigo_[2]{};
  std::size_t no_codigo_ = 0;
  std::optional<std::uint16_t> close_;
};

class ClienteWebSocket {
 public:
  using Concluir = std::function<void(const ErroDoWebSocket&)>;

  // Nothing when the own I/O thread cannot start.
  static std::unique_ptr<ClienteWebSocket> criar(OpcoesDoWebSocket opcoes);
  virtual ~ClienteWebSocket() = default;

  // Connects over TCP to a literal address (IPv4 in 4 bytes, IPv6 in 16 with its scope).
  virtual void conectar(const std::vector<std::uint8_t>& ip, std::uint32_t escopo, std::uint16_t porta,
                        Concluir fim) = 0;
  // Resolves the name and connects to the first address that answers.
  virtual void resolver_e_conectar(const std::string& host, std::uint16_t porta, Concluir fim) = 0;
  // Switches Nagle off (errors ignored).
  virtual void sem_atraso() = 0;
  // TLS (for wss, checking `host_tls`) and then the upgrade request for `autoridade` and `alvo`.
  virtual void negociar(const std::string& autoridade, const std::string& alvo, const std::string& host_tls,
                        Concluir fim) = 0;
  // The status line of the answer to a refused upgrade: "404 Not Found".
  virtual std::string status_da_resposta() const = 0;

  // One whole message; `mensagem()` holds it until the next read or `soltar_mensagem()`.
  virtual void ler(Concluir fim) = 0;
  // Drops the message read last (a large one gives its room back).
  virtual void soltar_mensagem() = 0;
  virtual bool recebeu_texto() const = 0;
  virtual std::string_view mensagem() const = 0;
  // The peer's close frame once a read ended with `fechado`: its code and reason, if it had one.
  // Also after a read that failed once the frame had arrived (the peer cut TCP before the
  // answer to its close, or reset it): then the code alone.
  virtual std::optional<std::pair<std::uint16_t, std::string>> close_recebido() const = 0;
  // Whether the peer's close frame arrived, with a code or without one.
  virtual bool recebeu_close() const = 0;
  // The length the over-limit frame announced, after `quadro_grande`.
  virtual std::optional<std::uint64_t> excesso_de_quadro() const = 0;
  // Ping and pong frames as they arrive while a read is pending.
  virtual void ao_controle(std::function<void(bool ping, std::string_view dados)> f) = 0;

  // One data message of the kind the options name (or `texto` when given); the bytes are copied.
  virtual void escrever(std::string_view dados, Concluir fim) = 0;
  virtual void escrever(std::string_view dados, bool texto, Concluir fim) = 0;
  virtual void ping(std::string_view dados, Concluir fim) = 0;
  virtual void pong(std::string_view dados, Concluir fim) = 0;
  // A close frame (none: without a status code) and the wait for the peer's.
  virtual void fechar(std::optional<std::pair<std::uint16_t, std::string>> motivo, Concluir fim) = 0;
  // A close frame, done once its last byte has gone to the socket: `fim` does not wait for the
  // peer's answer, which then ends the read in progress as `fechado`.
  virtual void enviar_close(std::optional<std::pair<std::uint16_t, std::string>> motivo, Concluir fim) = 0;

  // None once the socket is closed or cannot tell.
  virtual std::optional<ContaDoEnvio> conta_do_envio() const = 0;
  // The next close drops what the kernel still holds unacknowledged (a reset): nothing written
  // before it can arrive later.
  virtual void descartar_ao_fechar() = 0;
  // While `pode_ler` answers false nothing more is read from the socket (asked before each read
  // of it, and again every few milliseconds while it holds): pings and every frame wait, and
  // the socket's flow control holds the peer back. A closed socket is read at once (the read
  // fails), so a cut still ends a held read.
  virtual void segurar_leitura(std::function<bool()> pode_ler) = 0;
  // Runs `f` on the client's executor after `d`.
  virtual void agendar(std::chrono::nanoseconds d, std::function<void()> f) = 0;

  // Cancels what is pending on the socket; the handlers run with `cancelado`.
  virtual void cancelar() = 0;
  // Closes the socket at once (no close frame); pending handlers run with their error.
  virtual void cortar() = 0;
  // Runs `f` on the client's executor.
  virtual void postar(std::function<void()> f) = 0;
  // Only with `Execucao::fio_proprio`: ends the I/O thread; no handler runs after it returns.
  // The destructor does it too, but the owner's state that handlers touch may go first.
  virtual void parar() = 0;

  // Only with `Execucao::chamador`: the caller runs the private context.
  virtual std::size_t rodar_um_por(std::chrono::nanoseconds d) = 0;
  virtual std::size_t rodar_um_ate(std::chrono::steady_clock::time_point t) = 0;
  virtual std::size_t rodar_pendentes() = 0;  // what is ready, without waiting
  virtual bool parado() const = 0;
  virtual void reiniciar() = 0;
};

}  // namespace qz::rede

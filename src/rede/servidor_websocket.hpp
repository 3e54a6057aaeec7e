#pragma once
// The program's one WebSocket server connection (RFC 6455, server side), on one accepted TCP
// socket, behind a small interface so that only servidor_websocket.cpp includes Beast. The
// in-ear-monitor host's phones and the studio remote's tablets are served by it, each with its
// own settings (OpcoesDoServidorWebSocket), after the one listener (rede/escuta.hpp) let them
// in; their sessions stay in their rooms.
//
// The connection runs its I/O on the thread that calls it, one call at a time, and every call
// waits at most the time it is given: a read that has not finished stays pending across calls
// (`ler` returns `nada`), so that a session polls its own flags between reads.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qz::rede {

struct OpcoesDoServidorWebSocket {
  // Every incoming message, and so every frame, at most this long; a longer one ends the
  // connection.
  std::size_t maior_mensagem = 4096;
  // Outgoing messages are cut in frames of the write buffer's size (the library's default
  // without one); without `fragmentar` each message is one frame whatever its length.
  std::optional<std::size_t> buffer_de_escrita;
  bool fragmentar = true;
  // The strict form (the studio remote's): the upgrade is read and checked here (a GET with
  // HTTP/1.1 on any path, "Upgrade: websocket", "Connection: Upgrade", version 13 and a key of
  // 16 bytes; the request at most `maior_pedido` bytes), a refusal sends nothing, and the
  // answer carries exactly Upgrade, Connection and Sec-WebSocket-Accept. The connection then
  // sends no close frame but the one `fechar` asks for: the peer's close, a protocol fault or a
  // message over the limit end TCP without one. Otherwise the library reads the upgrade and
  // answers a bad one with its HTTP error, and answers closes and faults with close frames.
  bool estrito = false;
  std::size_t maior_pedido = 8192;
  // How long the end waits for the operations still on the socket once it is closed (they
  // finish at once; this only bounds the wait).
  std::chrono::milliseconds limite_da_drenagem{2000};
};

class ConexaoDoServidorWebSocket {
 public:
  enum class Leitura { mensagem, nada, fim };

  // Takes the accepted socket (blocking or not); it is closed with the connection.
  static std::unique_ptr<ConexaoDoServidorWebSocket> criar(int fd, OpcoesDoServidorWebSocket opcoes);
  virtual ~ConexaoDoServidorWebSocket() = default;

  // False when the socket could not be taken (it is closed then).
  virtual bool aberta() const = 0;
  // The peer's address without its port, when the socket can tell.
  virtual std::optional<std::string> endereco_remoto() const = 0;

  // The upgrade within `prazo`; `desistir`, asked at every step (about every 50 ms), gives up.
  virtual bool aceitar(std::chrono::milliseconds prazo, const std::function<bool()>& desistir) = 0;
  // Waits at most `espera` for a whole message (`mensagem`, its kind in `texto`), or until the
  // waker is called (`nada` then too). Pings are answered meanwhile. `fim`: the peer's close,
  // end of stream, a fault, a message over the limit; nothing more is read then.
  virtual Leitura ler(std::chrono::milliseconds espera, std::string& mensagem, bool& texto) = 0;
  // Callable from any thread while the connection lives: wakes a `ler` in progress.
  virtual std::function<void()> acordador() = 0;
  // Ping and pong frames as they arrive while a read is pending.
  virtual void ao_controle(std::function<void()> f) = 0;

  // One text message within `prazo`; a peer that does not take it in time is cut off (false,
  // and every later write fails too).
  virtual bool enviar_texto(std::string_view texto, std::chrono::milliseconds prazo) = 0;
  // An empty ping, the same way.
  virtual bool ping(std::chrono::milliseconds prazo) = 0;
  // A close frame without a status code and the wait, at most `prazo`, for the peer's answer;
  // nothing once a write failed or a close was sent.
  virtual void fechar(std::chrono::milliseconds prazo) = 0;
  // Closes the socket at once and waits for what was pending on it.
  virtual void cortar() = 0;
};

}  // namespace qz::rede

#pragma once
// The server side of a WebSocket (RFC 6455) on one blocking TCP socket, small enough for the
// studio remote's sessions: the upgrade on any path, masked frames from the client, every
// incoming frame and message held to a limit, pings answered, and reads that wait at most a
// given time so that the session can poll.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qz::studio::remoto {

class WebSocketDoServidor {
 public:
  enum class Leitura { texto, nada, fim };

  WebSocketDoServidor(int fd, std::size_t limite) : fd_(fd), limite_(limite) {}
  WebSocketDoServidor(const WebSocketDoServidor&) = delete;
  WebSocketDoServidor& operator=(const WebSocketDoServidor&) = delete;
  ~WebSocketDoServidor();

  // Reads the upgrade request within `prazo` in all (a client that dribbles its bytes does
  // not hold the place longer) and answers it; false when it is not a WebSocket upgrade.
  bool aceitar(std::chrono::milliseconds prazo);
  // One read that waits at most `espera`: a whole text message (in `texto`), nothing (time
  // out, a partial frame, a binary, ping or pong message), or the end (close, error, a frame
  // or message above the limit, a protocol fault).
  Leitura ler(std::chrono::milliseconds espera, std::string& texto);
  // One text message, written within `prazo`; false when it could not be.
  bool enviar_texto(std::string_view texto, std::chrono::milliseconds prazo);
  // A close frame without a status code; errors ignored.
  void fechar();

 private:
  bool escrever(std::string_view bytes, std::chrono::milliseconds prazo);
  // A whole frame from the buffer: true with the message done, false for nothing yet.
  std::optional<Leitura> quadro_do_buffer(std::string& texto);

  int fd_;
  std::size_t limite_;
  bool quebrado_ = false;
  std::string buffer_;
  std::string mensagem_;
  bool em_mensagem_ = false;
  bool mensagem_de_texto_ = false;
};

}  // namespace qz::studio::remoto

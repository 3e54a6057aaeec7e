#pragma once
// A tablet's WebSocket: the program's server connection (rede/servidor_websocket.hpp) with the
// remote's bounds, every incoming frame and message at most `limite` bytes, and the strict
// form of its upgrade and of its end; reads that wait at most a given time so that the session
// can poll.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "rede/servidor_websocket.hpp"

namespace qz::studio::remoto {

class WebSocketDoServidor {
 public:
  enum class Leitura { texto, nada, fim };

  WebSocketDoServidor(int fd, std::size_t limite);
  WebSocketDoServidor(const WebSocketDoServidor&) = delete;
  WebSocketDoServidor& operator=(const WebSocketDoServidor&) = delete;

  // Reads the upgrade request within `prazo` in all (a client that dribbles its bytes does
  // not hold the place longer) and answers it; false when it is not a WebSocket upgrade.
  bool aceitar(std::chrono::milliseconds prazo);
  // One read that waits at most `espera`: a whole text message (in `texto`), nothing (time
  // out, a partial message, a binary message), or the end (close, error, a frame or message
  // above the limit, a protocol fault).
  Leitura ler(std::chrono::milliseconds espera, std::string& texto);
  // One text message, written within `prazo`; false when it could not be.
  bool enviar_texto(std::string_view texto, std::chrono::milliseconds prazo);
  // A close frame without a status code; errors ignored.
  void fechar();

 private:
  std::unique_ptr<rede::ConexaoDoServidorWebSocket> ws_;
};

}  // namespace qz::studio::remoto

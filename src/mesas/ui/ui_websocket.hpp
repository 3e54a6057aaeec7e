#pragma once
// The WebSocket client of the Ui driver: one place that connects, reads one message with a
// short wait, sends one text frame with a time limit and closes. The session and the search
// both use it; the session's tests put their own `TransporteUi` in its place.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qz-comum/resultado.hpp"

namespace qz::mesas {

class TransporteUi {
 public:
  virtual ~TransporteUi() = default;

  struct Leitura {
    enum class Tipo : std::uint8_t {
      nada,     // nothing within the wait
      texto,    // a text message (in `texto`)
      outra,    // a binary message: ignored, and it does not count as hearing the console
      fechada,  // the console closed the connection (close frame or end of stream)
      erro,     // any other failure (`texto` says which); the connection is unusable
    };
    Tipo tipo = Tipo::nada;
    std::string texto;
  };
  // Waits at most one tick for one whole message.
  virtual Leitura ler() = 0;
  // One text frame. A frame the console does not take within the send limit fails, and the
  // connection is unusable afterwards.
  virtual Resultado<void> enviar(std::string_view texto) = 0;
  // A close frame without status code, then the end of the connection; bounded, errors
  // ignored. Later calls do nothing.
  virtual void fechar() = 0;
};

struct LimitesDoWebSocketUi {
  std::chrono::nanoseconds tique{std::chrono::milliseconds(15)};  // the wait of one read
  // A console that takes no frame for this long is not reading any more. Far above what a
  // frame needs on a LAN, below the 3 s after which a silent console is late.
  std::chrono::nanoseconds envio{std::chrono::seconds(2)};
  std::chrono::nanoseconds fechamento{std::chrono::milliseconds(300)};  // close frame and answer
  std::size_t maior_mensagem = std::size_t{4} << 20;  // incoming messages above this end the link
};

// Resolves the host (first IPv4 address), connects within `prazo`, switches Nagle off and
// performs the WebSocket handshake within `prazo` on "ws://{host}" (":{porta}" unless 80).
// Errors: "endereço da mesa inválido: {}", "endereço da mesa sem IPv4", "não conectou na
// mesa: {}", "a mesa recusou o WebSocket: {}".
Resultado<std::unique_ptr<TransporteUi>> conectar_ui(const std::string& host, std::uint16_t porta,
                                                     std::chrono::nanoseconds prazo, LimitesDoWebSocketUi limites = {});

// The URL of the handshake.
std::string url_da_mesa_ui(const std::string& host, std::uint16_t porta);

}  // namespace qz::mesas

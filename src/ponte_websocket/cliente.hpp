#pragma once
// The bridge's WebSocket client (ws and wss), on the program's one WebSocket client
// (rede/websocket.hpp). Every operation is asynchronous on the runtime, except the
// connect, which waits (on the caller's thread, never a runtime worker) under its deadline.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ponte_websocket/mensagens.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/resultado.hpp"
#include "rede/websocket.hpp"

namespace qz::ponte_ws {

using rede::ContadorDeQuadros;

struct OpcoesDoSocket {
  std::size_t buffer_de_leitura = 131072;
  std::size_t buffer_de_escrita = 131072;
  std::optional<std::size_t> teto_de_escrita;
  std::size_t maior_mensagem = 64u << 20;
  std::size_t maior_quadro = 16u << 20;
  bool aceitar_sem_mascara = false;
};

// The handshake request: from the address, then the page's extra headers.
struct PedidoDeConexao {
  bool seguro = false;   // wss
  std::string host;      // name or address, without brackets
  std::uint16_t porta = 0;
  std::string autoridade;  // the Host header the client generates
  std::string alvo;        // path and query
  std::vector<std::pair<std::string, std::string>> cabecalhos;  // replace the generated ones
};

// Step 2 of connect: the address as a handshake request, or the client's URL error text.
Resultado<PedidoDeConexao> preparar_pedido(std::string_view url);

// An open WebSocket. Callbacks run on the runtime, one at a time per socket.
class SocketWs {
 public:
  virtual ~SocketWs() = default;
  // Starts reading: `item` for each message or read error, in order; `fim` once when the stream
  // has ended. Neither is called after abortar(). While `pode_ler` answers false the next
  // message is not read (the socket's own flow control then holds the server back); it is asked
  // again every few milliseconds.
  virtual void ler(std::function<void(ItemRecebido)> item, std::function<void()> fim,
                   std::function<bool()> pode_ler = {}) = 0;
  // One write. `escrito` once all of its bytes are in the kernel (the caller may start the next
  // write then); `pronto` once, after it: success when the server's TCP has acknowledged every
  // byte of it (nothing on this side can lose it any more), failure when the write failed or the
  // connection ended first. A close message is done once its frame has been acknowledged: the
  // server's answer ends the reading.
  virtual void escrever(WebSocketMessage m, std::function<void()> escrito,
                        std::function<void(Resultado<void>)> pronto) = 0;
  // A close frame without a status code, waited for up to `limite`; then the socket is dropped.
  // Blocks the caller.
  virtual void fechar_sem_codigo(Relogio::Duracao limite) = 0;
  // Closes the socket at once: no close frame. Writes not yet acknowledged fail, and what the
  // kernel still held of them is dropped with a reset, so that none arrives later.
  virtual void abortar() = 0;
  // Ends the connection at once (no close frame) in the middle of a write, as abortar does: a
  // message cut short never arrives whole, and every write not yet acknowledged fails. The
  // reading ends with `motivo` as its last item.
  virtual void interromper(std::string motivo) = 0;
};

// The failure of a write whose connection ended before the server acknowledged it.
inline constexpr std::string_view TEXTO_FIM_ANTES_DA_CONFIRMACAO =
    "IO error: the connection ended before the server acknowledged the message";

struct PrazoPassou {};
using ResultadoDaConexao = std::variant<std::shared_ptr<SocketWs>, std::string, PrazoPassou>;

// Resolves, connects over TCP, does TLS for wss (the system's certificate store and the extra
// authorities of the settings) and the handshake, all under `prazo` when there is one. Blocks
// the caller.
ResultadoDaConexao conectar_socket(const PedidoDeConexao& pedido, const OpcoesDoSocket& opcoes,
                                   std::optional<Relogio::Instante> prazo);

}  // namespace qz::ponte_ws

#pragma once
// The bridge's WebSocket client (ws and wss), kept behind this small interface so that only
// cliente.cpp includes Beast. Every operation is asynchronous on the runtime, except the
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

namespace qz::ponte_ws {

struct OpcoesDoSocket {
  std::size_t buffer_de_leitura = 131072;
  std::size_t buffer_de_escrita = 131072;
  std::optional<std::size_t> teto_de_escrita;
  std::size_t maior_mensagem = 64u << 20;
  std::size_t maior_quadro = 16u << 20;
  bool aceitar_sem_mascara = false;
};

// What the server sends, byte by byte: the handshake response up to its blank line, then each
// frame's header and payload. A header that announces more payload than the limit stops it.
class ContadorDeQuadros {
 public:
  void limitar(std::uint64_t maior) { maior_ = maior; }
  std::uint64_t limite() const { return maior_; }
  // False once a frame over the limit was announced (in these bytes or before).
  bool passar(const std::uint8_t* p, std::size_t n);
  // The length that frame announced.
  std::optional<std::uint64_t> excesso() const { return excesso_; }

 private:
  enum class Fase : std::uint8_t { resposta, cabecalho, carga };
  Fase fase_ = Fase::resposta;
  std::uint8_t fim_da_resposta_ = 0;  // bytes of "\r\n\r\n" seen in a row
  std::uint8_t cabecalho_[14]{};
  std::size_t no_cabecalho_ = 0;
  std::uint64_t resta_ = 0;
  std::uint64_t maior_ = 16u << 20;
  std::optional<std::uint64_t> excesso_;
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
  // has ended. Neither is called after abortar().
  virtual void ler(std::function<void(ItemRecebido)> item, std::function<void()> fim) = 0;
  // One write (and its flush); the caller starts the next only after `pronto`.
  virtual void escrever(WebSocketMessage m, std::function<void(Resultado<void>)> pronto) = 0;
  // A close frame without a status code, waited for up to `limite`; then the socket is dropped.
  // Blocks the caller.
  virtual void fechar_sem_codigo(Relogio::Duracao limite) = 0;
  // Closes the socket at once: no close frame.
  virtual void abortar() = 0;
};

struct PrazoPassou {};
using ResultadoDaConexao = std::variant<std::shared_ptr<SocketWs>, std::string, PrazoPassou>;

// Resolves, connects over TCP, does TLS for wss (the system's certificate store) and the
// handshake, all under `prazo` when there is one. Blocks the caller.
ResultadoDaConexao conectar_socket(const PedidoDeConexao& pedido, const OpcoesDoSocket& opcoes,
                                   std::optional<Relogio::Instante> prazo);

}  // namespace qz::ponte_ws

#pragma once
// What crosses between the page and the WebSocket bridge as data: the messages in both
// directions, the connect options, and the bridge's error texts.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::ponte_ws {

using json::Json;

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// One WebSocket message. `dados` is the text of a Text message and the bytes of the others;
// `close` is used by Close only.
struct WebSocketMessage {
  enum class Tipo { Text, Binary, Ping, Pong, Close };
  Tipo tipo = Tipo::Text;
  std::string dados;
  std::optional<CloseFrame> close;

  static WebSocketMessage texto(std::string t) { return {Tipo::Text, std::move(t), {}}; }
  static WebSocketMessage binario(std::string b) { return {Tipo::Binary, std::move(b), {}}; }
};

// The connect options, every field optional (none: the connection's default).
struct ConnectionConfig {
  std::optional<std::uint64_t> readBufferSize;
  std::optional<std::uint64_t> writeBufferSize;
  std::optional<std::uint64_t> maxWriteBufferSize;
  std::optional<std::uint64_t> maxMessageSize;
  std::optional<std::uint64_t> maxFrameSize;
  bool acceptUnmaskedFrames = false;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  std::optional<std::uint64_t> prazoMs;
};

// One item of the client's receiving half: a message, or the text of a read error.
using ItemRecebido = std::variant<WebSocketMessage, std::string>;

// ---- the bridge's own error texts ----
std::string texto_conexao_nao_encontrada(std::uint32_t id);
inline constexpr const char* TEXTO_VALOR_DE_CABECALHO = "failed to parse header value";
inline constexpr const char* TEXTO_NOME_DE_CABECALHO = "invalid HTTP header name";
std::string texto_prazo_de_conexao(std::uint64_t prazo_ms);
inline constexpr const char* TEXTO_PAGINA_RECARREGOU = "QZ_E33: a página recarregou durante a conexão";
inline constexpr const char* TEXTO_ENVIO_DEMOROU = "QZ_E35: o envio à mesa passou de 1 s";
inline constexpr const char* TEXTO_MAX_INVALIDO = "data did not match any variant of untagged enum Max";

// {"data": ..., "type": ...}: the message as the page receives it.
Json mensagem_em_json(const WebSocketMessage& m);
// A message as the page receives it, or the bare text of a read error.
Json mensagem_recebida_em_json(const ItemRecebido& item);
// The same value already written as compact JSON text, byte for byte what json::escrever makes
// of it. The bytes of a binary, ping or pong message are written straight into the text, never
// as one JSON value each, so that a large message costs about its text and no more.
std::string mensagem_recebida_em_texto(const ItemRecebido& item);

}  // namespace qz::ponte_ws

template <>
struct qz::json::Leitor<qz::ponte_ws::WebSocketMessage> {
  static Resultado<qz::ponte_ws::WebSocketMessage> ler(const Json& v);
  static std::string esperado() { return "enum WebSocketMessage"; }
};

template <>
struct qz::json::Leitor<qz::ponte_ws::ConnectionConfig> {
  static Resultado<qz::ponte_ws::ConnectionConfig> ler(const Json& v);
  static std::string esperado() { return "struct ConnectionConfig"; }
};

/*
 * Translates WebSocket messages and connect options between JSON and the bridge's structs. Coming
 * in, the two Leitor readers at the end accept an object or a positional array, pick out the parts
 * and hand them to montar or ler_campo; the first error stops the reading and is returned as text.
 * Going out, a message becomes either a Json value or finished text, and both routes must produce
 * the same characters, so a change to one format needs the same change in the other. No function
 * keeps state between calls.
 */
#include "ponte_websocket/mensagens.hpp"

#include <array>
#include <cstring>
#include <string_view>

namespace qz::ponte_ws {

namespace {

using Tipo = WebSocketMessage::Tipo;

// Searched in both directions, by name when reading and by kind when writing. Its order is also
// the order in which the unknown-variant error receives the names.
constexpr std::array<std::pair<std::string_view, Tipo>, 5> VARIANTES = {{
    {"Text", Tipo::Text}, {"Binary", Tipo::Binary}, {"Ping", Tipo::Ping}, {"Pong", Tipo::Pong}, {"Close", Tipo::Close}}};

std::string_view nome_do_tipo(Tipo t) {
  for (const auto& [nome, tipo] : VARIANTES)
    if (tipo == t) return nome;
  return "Text";
}

// The loop variable is unsigned so that byte 0xFF becomes 255 and not -1 where char is signed.
Json bytes_em_json(const std::string& b) {
  Json a = Json::array();
  for (unsigned char c : b) a.push_back(static_cast<unsigned>(c));
  return a;
}

// All or nothing: the first element refused as a std::uint8_t fails the whole read, and the bytes
// gathered so far are dropped.
Resultado<std::string> ler_bytes(const Json& v) {
  if (!v.is_array()) return falha(json::texto_tipo_invalido(v, "a sequence"));
  std::string b;
  for (const auto& e : v) {
    auto x = json::ler<std::uint8_t>(e);
    if (!x) return falha(std::move(x).error());
    b.push_back(static_cast<char>(*x));
  }
  return b;
}

// Null is a success holding no frame, which is distinct from a failure. An object must carry both
// fields; other keys are ignored.
Resultado<std::optional<CloseFrame>> ler_close(const Json& v) {
  if (v.is_null()) return std::optional<CloseFrame>{};
  if (!v.is_object()) return falha(json::texto_tipo_invalido(v, "struct CloseFrame"));
  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;
  for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
    if (k == "code") {
      if (code) return falha(json::texto_campo_duplicado("code"));
      auto c = json::ler<std::uint16_t>(e);
      if (!c) return falha(std::move(c).error());
      code = *c;
    } else if (k == "reason") {
      if (reason) return falha(json::texto_campo_duplicado("reason"));
      auto r = json::ler<std::string>(e);
      if (!r) return falha(std::move(r).error());
      reason = std::move(*r);
    }
  }
  if (!code) return falha(json::texto_campo_faltando("code"));
  if (!reason) return falha(json::texto_campo_faltando("reason"));
  return std::optional<CloseFrame>(CloseFrame{*code, std::move(*reason)});
}

// Shared by the array and object forms. A null `dados` pointer means that the key was absent,
// while a JSON null arrives as a valid pointer and is judged by the kind's own reader.
Resultado<WebSocketMessage> montar(const Json& tipo, const Json* dados) {
  if (!tipo.is_string()) return falha(json::texto_tipo_invalido(tipo, "variant identifier"));
  const auto& s = tipo.get_ref<const std::string&>();
  std::optional<Tipo> t;
  for (const auto& [nome, v] : VARIANTES)
    if (nome == s) t = v;
  if (!t) {
    std::vector<std::string_view> nomes;
    for (const auto& [nome, v] : VARIANTES) nomes.push_back(nome);
    return falha(json::texto_variante_desconhecida(s, nomes));
  }
  WebSocketMessage m;
  m.tipo = *t;
  if (!dados) {
    // Leaves `close` empty, the same result as an explicit null.
    if (*t == Tipo::Close) return m;
    return falha(json::texto_campo_faltando("data"));
  }
  switch (*t) {
    case Tipo::Text: {
      auto x = json::ler<std::string>(*dados);
      if (!x) return falha(std::move(x).error());
      m.dados = std::move(*x);
      return m;
    }
    case Tipo::Close: {
      auto c = ler_close(*dados);
      if (!c) return falha(std::move(c).error());
      m.close = std::move(*c);
      return m;
    }
    // Binary, Ping and Pong all carry their payload as an array of byte values.
    default: {
      auto b = ler_bytes(*dados);
      if (!b) return falha(std::move(b).error());
      m.dados = std::move(*b);
      return m;
    }
  }
}

// "prazoMs" and friends: null is absent, otherwise a whole number that fits 64 bits.
Resultado<std::optional<std::uint64_t>> ler_tamanho(const Json& v) { return json::ler<std::optional<std::uint64_t>>(v); }

// The unsigned test comes first because 2^63 and above would turn negative as std::int64_t and be
// refused. Negative numbers, fractions and other types all get the same fixed text.
Resultado<std::optional<std::uint64_t>> ler_max(const Json& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0))
    return std::optional<std::uint64_t>(v.get<std::uint64_t>());
  return falha(TEXTO_MAX_INVALIDO);
}

Resultado<std::optional<std::vector<std::pair<std::string, std::string>>>> ler_cabecalhos(const Json& v) {
  using Lista = std::vector<std::pair<std::string, std::string>>;
  if (v.is_null()) return std::optional<Lista>{};
  auto l = json::ler<Lista>(v);
  if (!l) return falha(std::move(l).error());
  return std::optional<Lista>(std::move(*l));
}

// The eight fields in declaration order, by position; "prazo_ms" is the second spelling of the
// last one.
Resultado<void> ler_campo(ConnectionConfig& c, std::size_t i, const Json& v) {
  // The case numbers are positions in CHAVES_DA_CONFIG and in the array form, so a field moved in
  // one place must move in all of them. Callers keep `i` below 8, which leaves only 7 for the
  // default.
  switch (i) {
    case 0: { QZ_TENTAR(c.readBufferSize, ler_tamanho(v)); return {}; }
    case 1: { QZ_TENTAR(c.writeBufferSize, ler_tamanho(v)); return {}; }
    case 2: { QZ_TENTAR(c.maxWriteBufferSize, ler_tamanho(v)); return {}; }
    case 3: { QZ_TENTAR(c.maxMessageSize, ler_max(v)); return {}; }
    case 4: { QZ_TENTAR(c.maxFrameSize, ler_max(v)); return {}; }
    case 5: { QZ_TENTAR(c.acceptUnmaskedFrames, json::ler<bool>(v)); return {}; }
    case 6: { QZ_TENTAR(c.headers, ler_cabecalhos(v)); return {}; }
    default: { QZ_TENTAR(c.prazoMs, ler_tamanho(v)); return {}; }
  }
}

constexpr std::array<std::string_view, 8> CHAVES_DA_CONFIG = {
    "readBufferSize", "writeBufferSize", "maxWriteBufferSize", "maxMessageSize",
    "maxFrameSize",   "acceptUnmaskedFrames", "headers",       "prazoMs"};

}  // namespace

std::string texto_conexao_nao_encontrada(std::uint32_t id) {
  return "connection not found for the given id: " + std::to_string(id);
}

// The connect passes its clamped deadline here, so a page that asked for 100 ms reads 500 ms in
// the text.
std::string texto_prazo_de_conexao(std::uint64_t prazo_ms) {
  return "timeout ao conectar (QZ_E31, prazo de " + std::to_string(prazo_ms) + " ms)";
}

Json mensagem_em_json(const WebSocketMessage& m) {
  Json o = Json::object();
  switch (m.tipo) {
    case Tipo::Text: o["data"] = m.dados; break;
    case Tipo::Close:
      // A frame gives {"code":1000,"reason":"bye"} as data; a Close without one gives null, so the
      // key is present either way.
      if (m.close) o["data"] = Json{{"code", m.close->code}, {"reason", m.close->reason}};
      else o["data"] = nullptr;
      break;
    default: o["data"] = bytes_em_json(m.dados); break;
  }
  o["type"] = std::string(nome_do_tipo(m.tipo));
  return o;
}

Json mensagem_recebida_em_json(const ItemRecebido& item) {
  if (const auto* erro = std::get_if<std::string>(&item)) return Json(*erro);
  return mensagem_em_json(std::get<WebSocketMessage>(item));
}

// Text, Close and read errors hold strings that need JSON escaping, so they take the Json route.
// The rest is only digits and commas: one pass adds up the exact length, a second copies. Bytes 7
// and 255 in a Binary need 9 + 4 + 1 + 18 = 32 characters.
std::string mensagem_recebida_em_texto(const ItemRecebido& item) {
  const auto* m = std::get_if<WebSocketMessage>(&item);
  if (!m || m->tipo == Tipo::Text || m->tipo == Tipo::Close) return json::escrever(mensagem_recebida_em_json(item));
  // Each byte's decimal digits and a comma, four bytes apart; the digits' count beside them.
  struct Numeros {
    char texto[256][4];
    std::uint8_t tamanho[256];
    constexpr Numeros() : texto{}, tamanho{} {
      for (unsigned b = 0; b < 256; ++b) {
        char d[3];
        std::uint8_t n = 0;
        // Digits come out lowest first, so 205 is gathered as 5, 0, 2 and reversed below. Testing
        // after the store lets 0 still yield one digit.
        for (unsigned v = b;; v /= 10) {
          d[n++] = static_cast<char>('0' + v % 10);
          if (v < 10) break;
        }
        for (std::uint8_t k = 0; k < n; ++k) texto[b][k] = d[n - 1 - k];
        texto[b][n] = ',';
        tamanho[b] = n;
      }
    }
  };
  static constexpr Numeros NUMEROS;
  const std::string_view antes = "{\"data\":[";
  const std::string tipo = std::string("],\"type\":\"") + std::string(nome_do_tipo(m->tipo)) + "\"}";
  std::size_t digitos = 0;
  for (unsigned char c : m->dados) digitos += NUMEROS.tamanho[c];
  // Without the empty case, 0 - 1 would wrap to a huge size.
  const std::size_t virgulas = m->dados.empty() ? 0 : m->dados.size() - 1;
  std::string r;
  // Room for the whole text at once (a growing text would hold two copies while it moves), and
  // three bytes more, so that every number is copied as four bytes and its comma overwritten by
  // the next one.
  r.resize(antes.size() + digitos + virgulas + tipo.size() + 3);
  auto* p = r.data();
  std::memcpy(p, antes.data(), antes.size());
  p += antes.size();
  for (unsigned char c : m->dados) {
    // Byte 7 copies "7," and two zero bytes but advances by two, so the next copy covers the
    // zeros.
    std::memcpy(p, NUMEROS.texto[c], 4);
    p += NUMEROS.tamanho[c] + 1;
  }
  // The closing bracket then lands on that comma. With no bytes, stepping back would overwrite the
  // opening bracket instead.
  if (!m->dados.empty()) --p;  // the last comma
  std::memcpy(p, tipo.data(), tipo.size());
  p += tipo.size();
  r.resize(static_cast<std::size_t>(p - r.data()));
  return r;
}

}  // namespace qz::ponte_ws

namespace qz::json {

Resultado<ponte_ws::WebSocketMessage> Leitor<ponte_ws::WebSocketMessage>::ler(const Json& v) {
  if (v.is_array()) {
    // The array form is [type, data], such as ["Text","hi"]. Even a Close needs its second element
    // here, null if it has no frame.
    if (v.size() != 2) return falha(texto_comprimento_invalido(v.size(), "tuple variant with 2 elements"));
    return ponte_ws::montar(v[0], &v[1]);
  }
  if (!v.is_object()) return falha(texto_tipo_invalido(v, esperado()));
  // These point into `v` and copy nothing. Collecting both before building lets "data" come before
  // "type".
  const Json* tipo = nullptr;
  const Json* dados = nullptr;
  for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
    if (k == "type") {
      if (tipo) return falha(texto_campo_duplicado("type"));
      tipo = &e;
    } else if (k == "data") {
      if (dados) return falha(texto_campo_duplicado("data"));
      dados = &e;
    }
  }
  if (!tipo) return falha(texto_campo_faltando("type"));
  return ponte_ws::montar(*tipo, dados);
}

Resultado<ponte_ws::ConnectionConfig> Leitor<ponte_ws::ConnectionConfig>::ler(const Json& v) {
  ponte_ws::ConnectionConfig c;
  if (v.is_array()) {
    // Fewer than eight values: the missing ones are absent.
    if (v.size() > ponte_ws::CHAVES_DA_CONFIG.size())
      return falha(texto_comprimento_invalido(v.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < v.size(); ++i) QZ_VERIFICAR(ponte_ws::ler_campo(c, i, v[i]));
    return c;
  }
  if (!v.is_object()) return falha(texto_tipo_invalido(v, esperado()));
  std::array<bool, 8> vistos{};
  for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
    std::size_t i = 0;
    while (i < vistos.size() && ponte_ws::CHAVES_DA_CONFIG[i] != k) ++i;
    // Both spellings share slot 7, so an object holding both fails as a duplicate of "prazoMs".
    if (k == "prazo_ms") i = 7;
    // An index equal to the size means no key matched: unknown options are skipped without an
    // error.
    if (i == vistos.size()) continue;
    if (vistos[i]) return falha(texto_campo_duplicado(ponte_ws::CHAVES_DA_CONFIG[i]));
    vistos[i] = true;
    QZ_VERIFICAR(ponte_ws::ler_campo(c, i, e));
  }
  return c;
}

}  // namespace qz::json

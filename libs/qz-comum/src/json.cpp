/*
 * Parses, writes and reshapes JSON, and builds the texts that describe mismatched values. analisar
 * screens the input, then feeds nlohmann's SAX events to Construtor, which assembles the tree and
 * keeps the reason for a failure; that reason becomes a short message with line and column. Parsed
 * objects keep repeated keys in document order until normalizar sorts them and merges duplicates.
 * The texto_ functions at the end share descrever and lista_de_nomes for their wording.
 */
#include "qz-comum/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qz::json {

namespace {

// Builds the value from nlohmann's SAX events, keeping every member of an object in document
// order (repeated keys too) and refusing nesting beyond the limit.
class Construtor final : public nlohmann::json_sax<Json> {
 public:
  // limite counts the containers open at once: with 2, "[[" is accepted and a third bracket is
  // refused.
  explicit Construtor(std::size_t limite) : limite_(limite) {}

  bool null() override { return valor(Json(nullptr)); }
  bool boolean(bool b) override { return valor(Json(b)); }
  bool number_integer(number_integer_t n) override { return valor(Json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return valor(Json(n)); }
  // Returning false from a handler stops the parse, and erro_ then holds the reason that analisar
  // reports.
  bool number_float(number_float_t f, const string_t&) override {
    if (!std::isfinite(f)) {
      erro_ = "number out of range";
      return false;
    }
    return valor(Json(f));
  }
  bool string(string_t& s) override { return valor(Json(std::move(s))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (!abrir()) return false;
    Json* novo = valor_ptr(Json::object());
    pilha_.push_back(novo);
    return true;
  }
  // Held until the value arrives. valor_ptr moves it into the member before an inner object can
  // bring keys of its own.
  bool key(string_t& k) override {
    chave_ = std::move(k);
    return true;
  }
  bool end_object() override {
    pilha_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!abrir()) return false;
    Json* novo = valor_ptr(Json::array());
    pilha_.push_back(novo);
    return true;
  }
  bool end_array() override {
    pilha_.pop_back();
    return true;
  }
  bool parse_error(std::size_t posicao, const std::string& ultimo,
                   const nlohmann::detail::exception& ex) override {
    posicao_ = posicao;
    ultimo_ = ultimo;
    // A number past the range of a double (406) is told in our words, as a non-finite one is.
    if (erro_.empty()) erro_ = ex.id == 406 ? "number out of range" : ex.what();
    return false;
  }

  // Moves the tree out, so it can be taken only once, after a successful parse.
  Json resultado() { return std::move(raiz_); }
  const std::string& erro() const { return erro_; }
  std::size_t posicao() const { return posicao_; }

 private:
  bool abrir() {
    if (pilha_.size() >= limite_) {
      erro_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }
  bool valor(Json v) {
    valor_ptr(std::move(v));
    return true;
  }
  // Puts v at the root or into the innermost open container and returns its address. Those
  // addresses can stay in pilha_ because a container grows only while it is on top, when no
  // pointer to one of its elements is on the stack.
  Json* valor_ptr(Json v) {
    if (pilha_.empty()) {
      raiz_ = std::move(v);
      return &raiz_;
    }
    Json* topo = pilha_.back();
    if (topo->is_array()) {
      auto& arr = topo->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = topo->get_ref<Json::object_t&>();
    // Appends through the underlying vector, because the ordered map's own emplace looks for the
    // key and would drop a repeated one.
    auto& vec = static_cast<std::vector<std::pair<const std::string, Json>>&>(obj);
    vec.emplace_back(std::move(chave_), std::move(v));
    return &vec.back().second;
  }

  std::size_t limite_;
  Json raiz_;
  // Containers still open, outermost first; the pointers lead into raiz_ and own nothing.
  std::vector<Json*> pilha_;
  std::string chave_;
  std::string erro_;
  std::string ultimo_;
  std::size_t posicao_ = 0;
};

// nlohmann's message has the form "[json.exception.parse_error.101] parse error at line 1,
// column 2: syntax error while parsing value - invalid literal; last read: 'x'". Keep the
// reason after the last " - " (or after ": ") for a short text of our own.
std::string razao_curta(const std::string& w) {
  auto p = w.rfind(" - ");
  std::string r = p == std::string::npos ? w : w.substr(p + 3);
  auto q = r.find("; last read");
  if (q != std::string::npos) r.resize(q);
  if (r.rfind("[json.exception", 0) == 0) {
    auto d = r.find(": ");
    if (d == std::string::npos) d = r.find("] ");
    if (d != std::string::npos) r = r.substr(d + 2);
  }
  return r;
}

void linha_e_coluna(std::string_view texto, std::size_t posicao, std::size_t& linha,
                    std::size_t& coluna) {
  linha = 1;
  coluna = 0;
  std::size_t fim = std::min(posicao, texto.size());
  for (std::size_t i = 0; i < fim; ++i) {
    if (texto[i] == '\n') {
      ++linha;
      coluna = 0;
    } else {
      ++coluna;
    }
  }
}

bool eh_bom(std::string_view t) { return t.size() >= 3 && t.substr(0, 3) == "\xEF\xBB\xBF"; }

std::string depurar_texto(std::string_view s) {
  std::string r = "\"";
  // With a signed char, bytes from 0x80 up would be negative and fall into the control character
  // branch.
  for (unsigned char c : s) {
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      case 0: r += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) r += fmt::format("\\u{{{:x}}}", c);
        else r += static_cast<char>(c);
    }
  }
  r += '"';
  return r;
}

std::string lista_de_nomes(const std::vector<std::string_view>& nomes) {
  if (nomes.empty()) return "there are no fields";
  std::string r;
  if (nomes.size() == 1) return fmt::format("`{}`", nomes[0]);
  if (nomes.size() == 2) return fmt::format("`{}` or `{}`", nomes[0], nomes[1]);
  r = "one of ";
  for (std::size_t i = 0; i < nomes.size(); ++i) {
    if (i) r += ", ";
    r += fmt::format("`{}`", nomes[i]);
  }
  return r;
}

}  // namespace

// Failures are returned as text, including exceptions from the library. Positions are counted
// after a skipped byte order mark.
Resultado<Json> analisar(std::string_view texto, const OpcoesDeAnalise& opcoes) {
  std::size_t inicio = 0;
  if (eh_bom(texto)) {
    if (!opcoes.aceitar_bom) return falha("expected value at line 1 column 1");
    inicio = 3;
  }
  std::string_view corpo = texto.substr(inicio);
  // nlohmann's lexer takes a NUL byte for the end of input; no JSON text may hold one.
  if (auto nul = corpo.find('\0'); nul != std::string_view::npos) {
    std::size_t linha, coluna;
    // One past the index, so that the column counts the NUL itself: at index 2 of the first line
    // it is column 3.
    linha_e_coluna(corpo, nul + 1, linha, coluna);
    return falha(fmt::format("invalid character at line {} column {}", linha, coluna));
  }
  Construtor c(opcoes.profundidade_maxima);
  bool ok = false;
  try {
    // The two flags demand that nothing but whitespace follow the value and refuse comments.
    ok = Json::sax_parse(corpo.begin(), corpo.end(), &c, nlohmann::json::input_format_t::json,
                         true, false);
  } catch (const std::exception& e) {
    return falha(razao_curta(e.what()));
  }
  if (!ok) {
    std::size_t linha, coluna;
    linha_e_coluna(corpo, c.posicao(), linha, coluna);
    // Only the library's own messages start with "[json" and need shortening; the others are used
    // as they are.
    std::string razao = c.erro().rfind("[json", 0) == 0 ? razao_curta(c.erro()) : c.erro();
    if (razao.empty()) razao = "invalid JSON";
    return falha(fmt::format("{} at line {} column {}", razao, linha, coluna));
  }
  return c.resultado();
}

// Compact output with non-ASCII characters left as they are. Invalid UTF-8 is replaced by U+FFFD,
// where the default handler would throw.
std::string escrever(const Json& valor) {
  return valor.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Sorts keys bytewise at every level, and the last of several equal keys wins: {"b":1,"a":2,"b":3}
// becomes {"a":2,"b":3}. Array order is kept.
Json normalizar(const Json& valor) {
  if (valor.is_array()) {
    Json r = Json::array();
    for (const auto& e : valor) r.push_back(normalizar(e));
    return r;
  }
  if (valor.is_object()) {
    std::map<std::string, Json> ordenado;
    for (const auto& m : valor.get_ref<const Json::object_t&>())
      ordenado.insert_or_assign(m.first, normalizar(m.second));
    Json r = Json::object();
    for (auto& [k, v] : ordenado) r.emplace(k, std::move(v));
    return r;
  }
  if (valor.is_number_float() && !std::isfinite(valor.get<double>())) return nullptr;
  return valor;
}

// Goes through the float's shortest decimal text, so 0.1f is stored as 0.1; a direct conversion to
// double would show 0.10000000149011612.
Json f32(float valor) {
  if (!std::isfinite(valor)) return nullptr;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, valor);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return Json(d);
}

Json f64(double valor) {
  if (!std::isfinite(valor)) return nullptr;
  return Json(valor);
}

// Appends without looking for the key, so a repeated one stays twice. A value that is not an
// object is replaced by an empty object first, losing its content.
void acrescentar_membro(Json& objeto, std::string chave, Json valor) {
  if (!objeto.is_object()) objeto = Json::object();
  auto& obj = objeto.get_ref<Json::object_t&>();
  static_cast<std::vector<std::pair<const std::string, Json>>&>(obj).emplace_back(std::move(chave),
                                                                                  std::move(valor));
}

// Keeps a ".0" on whole numbers so that they still read as floating point: 1500 gives "1500.0" and
// zero gives "0.0".
std::string texto_de_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest digits, then laid out as a decimal when the point falls near them.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  bool negativo = !s.empty() && s[0] == '-';
  if (negativo) s.erase(0, 1);
  auto e = s.find('e');
  int expoente = std::stoi(s.substr(e + 1));
  std::string digitos;
  for (char ch : s.substr(0, e))
    if (ch != '.') digitos += ch;
  int n = static_cast<int>(digitos.size());
  int kk = expoente + 1;  // position of the decimal point after the first digit
  std::string r;
  // The number is 0.digits times ten to the power kk. For 1500, digits "15" and kk 4 add two
  // zeros; for 12.5, "125" and kk 2 put the point inside; for 0.00012, "12" and kk -3 put three
  // zeros in front. Beyond these ranges an exponent is used: 1e16 has kk 17 and 1e-6 has kk -5.
  if (n <= kk && kk <= 16) {
    r = digitos + std::string(kk - n, '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    r = digitos.substr(0, kk) + "." + digitos.substr(kk);
  } else if (-5 < kk && kk <= 0) {
    r = "0." + std::string(-kk, '0') + digitos;
  } else if (n == 1) {
    r = digitos + "e" + std::to_string(kk - 1);
  } else {
    r = digitos.substr(0, 1) + "." + digitos.substr(1) + "e" + std::to_string(kk - 1);
  }
  return negativo ? "-" + r : r;
}

// Names the kind of a value, with its content for scalars other than null; arrays and objects are
// named only by kind, which keeps messages short.
std::string descrever(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    // Read in its own type, since an unsigned value may exceed the signed range.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", texto_de_double(v.get<double>()));
    case Json::value_t::string: return "string " + depurar_texto(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string texto_tipo_invalido(const Json& v, std::string_view esperado) {
  return fmt::format("invalid type: {}, expected {}", descrever(v), esperado);
}
std::string texto_valor_invalido(const Json& v, std::string_view esperado) {
  return fmt::format("invalid value: {}, expected {}", descrever(v), esperado);
}
std::string texto_comprimento_invalido(std::size_t n, std::string_view esperado) {
  return fmt::format("invalid length {}, expected {}", n, esperado);
}
std::string texto_campo_faltando(std::string_view campo) {
  return fmt::format("missing field `{}`", campo);
}
std::string texto_campo_duplicado(std::string_view campo) {
  return fmt::format("duplicate field `{}`", campo);
}
std::string texto_campo_desconhecido(std::string_view campo,
                                     const std::vector<std::string_view>& esperados) {
  return fmt::format("unknown field `{}`, expected {}", campo, lista_de_nomes(esperados));
}
std::string texto_variante_desconhecida(std::string_view variante,
                                        const std::vector<std::string_view>& esperadas) {
  // Handled here because lista_de_nomes words an empty list in terms of fields.
  if (esperadas.empty()) return fmt::format("unknown variant `{}`, there are no variants", variante);
  return fmt::format("unknown variant `{}`, expected {}", variante, lista_de_nomes(esperadas));
}

}  // namespace qz::json

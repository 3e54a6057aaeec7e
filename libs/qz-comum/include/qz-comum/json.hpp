#pragma once
// The one strict JSON reader of the program, and the writing conventions.
//
// Parsing keeps an object's members in document order, duplicates included, so that each
// record reader decides what a repeated key means. Typed reading (`ler<T>`) follows one
// vocabulary of refusals for every record and argument:
//   invalid type: integer `5`, expected a string
//   invalid value: integer `-1`, expected u32
//   invalid length 2, expected struct TrechoDaTela with 3 elements
//   invalid length 4, expected fewer elements in array
//   missing field `x` / duplicate field `x` / unknown variant `x`, expected one of `a`, `b`
//
// Writing: records are built in their field order; a free JSON value is normalised (keys in
// ascending byte order, the last of repeated keys kept); a 32-bit float is written as its
// shortest 32-bit text (`f32`); non-finite numbers become null.
#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qz-comum/resultado.hpp"

namespace qz::json {

using Json = nlohmann::ordered_json;

struct OpcoesDeAnalise {
  std::size_t profundidade_maxima = 128;  // nesting of arrays and objects
  bool aceitar_bom = false;               // a leading UTF-8 byte-order mark
};

// Strict parse of a whole text: exactly one value, optional surrounding white space.
Resultado<Json> analisar(std::string_view texto, const OpcoesDeAnalise& opcoes = {});

// Compact text; invalid UTF-8 inside strings is replaced by U+FFFD.
std::string escrever(const Json& valor);

// A free value as the program writes it: object keys sorted byte-wise, last duplicate wins.
Json normalizar(const Json& valor);

// A number that is written as the shortest text of a 32-bit float (0.1f gives 0.1).
Json f32(float valor);
// A number written as the shortest text of a double; non-finite gives null.
Json f64(double valor);

// Adds a member at the end of an object even when the key is already there (tests and
// builders that must reproduce a repeated key).
void acrescentar_membro(Json& objeto, std::string chave, Json valor);

// ---- refusal texts ----
std::string descrever(const Json& valor);  // integer `5`, floating point `2.5`, string "x", ...
std::string texto_tipo_invalido(const Json& valor, std::string_view esperado);
std::string texto_valor_invalido(const Json& valor, std::string_view esperado);
std::string texto_comprimento_invalido(std::size_t n, std::string_view esperado);
std::string texto_campo_faltando(std::string_view campo);
std::string texto_campo_duplicado(std::string_view campo);
std::string texto_campo_desconhecido(std::string_view campo, const std::vector<std::string_view>& esperados);
std::string texto_variante_desconhecida(std::string_view variante, const std::vector<std::string_view>& esperadas);
// Shortest text of a double in the form the refusals use (5.0, 2.5, 1e300).
std::string texto_de_double(double valor);

// ---- typed reading ----
template <class T, class = void>
struct Leitor;

template <class T>
Resultado<T> ler(const Json& valor) {
  return Leitor<T>::ler(valor);
}

// What `T` is called after "expected" in refusals.
template <class T>
std::string esperado() {
  return Leitor<T>::esperado();
}

template <>
struct Leitor<Json> {
  static Resultado<Json> ler(const Json& v) { return v; }
  static std::string esperado() { return "any valid JSON value"; }
};

template <>
struct Leitor<bool> {
  static Resultado<bool> ler(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return falha(texto_tipo_invalido(v, esperado()));
  }
  static std::string esperado() { return "a boolean"; }
};

template <>
struct Leitor<std::string> {
  static Resultado<std::string> ler(const Json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>();
    return falha(texto_tipo_invalido(v, esperado()));
  }
  static std::string esperado() { return "a string"; }
};

template <class T>
constexpr const char* nome_do_inteiro() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

// Whole numbers: a number written with a fraction or exponent is a floating point and is
// refused; a value outside the type's range is an invalid value.
template <class T>
struct Leitor<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                  !std::is_same_v<T, char>>> {
  static Resultado<T> ler(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
      return falha(texto_valor_invalido(v, esperado()));
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max())
          return static_cast<T>(i);
      } else {
        if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max())
          return static_cast<T>(i);
      }
      return falha(texto_valor_invalido(v, esperado()));
    }
    return falha(texto_tipo_invalido(v, esperado()));
  }
  static std::string esperado() { return nome_do_inteiro<T>(); }
};

// Floating point: any JSON number, kept as the nearest value of the type.
template <class T>
struct Leitor<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Resultado<T> ler(const Json& v) {
    if (v.is_number_float()) return para_o_tipo(v.get<double>());
    if (v.is_number_unsigned()) return static_cast<T>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<T>(v.get<std::int64_t>());
    return falha(texto_tipo_invalido(v, esperado()));
  }
  static std::string esperado() { return std::is_same_v<T, float> ? "f32" : "f64"; }

  // Nearest value of the type; beyond the largest finite float it is an infinity (a plain cast
  // of such a double to float is undefined).
  static T para_o_tipo(double d) {
    if constexpr (std::is_same_v<T, float>) {
      constexpr double maximo = std::numeric_limits<float>::max();
      constexpr double arredonda_para_infinito = 0x1.ffffffp127;  // halfway past the largest float
      if (d > maximo) return d >= arredonda_para_infinito ? std::numeric_limits<float>::infinity()
                                                          : std::numeric_limits<float>::max();
      if (d < -maximo) return d <= -arredonda_para_infinito ? -std::numeric_limits<float>::infinity()
                                                            : std::numeric_limits<float>::lowest();
    }
    return static_cast<T>(d);
  }
};

// Optional: null is none; otherwise the inner reading.
template <class T>
struct Leitor<std::optional<T>> {
  static Resultado<std::optional<T>> ler(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Leitor<T>::ler(v);
    if (!r) return falha(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
  static std::string esperado() { return Leitor<T>::esperado(); }
};

// A JSON array read element by element with `ler_elemento`; the first refusal refuses the
// list. The list grows with what has been read, never by the array's own length, so a huge
// array of bad elements is refused before room for its records is asked for.
template <class T, class LerElemento>
Resultado<std::vector<T>> ler_sequencia(const Json& v, LerElemento&& ler_elemento) {
  if (!v.is_array()) return falha(texto_tipo_invalido(v, "a sequence"));
  std::vector<T> saida;
  for (const auto& e : v) {
    Resultado<T> r = ler_elemento(e);
    if (!r) return falha(std::move(r).error());
    saida.push_back(std::move(*r));
  }
  return saida;
}

template <class T>
struct Leitor<std::vector<T>> {
  static Resultado<std::vector<T>> ler(const Json& v) { return ler_sequencia<T>(v, Leitor<T>::ler); }
  static std::string esperado() { return "a sequence"; }
};

// Fixed pairs such as [uint64, uint64]: an array of exactly two elements.
template <class A, class B>
struct Leitor<std::pair<A, B>> {
  static Resultado<std::pair<A, B>> ler(const Json& v) {
    if (!v.is_array()) return falha(texto_tipo_invalido(v, esperado()));
    if (v.size() < 2) return falha(texto_comprimento_invalido(v.size(), esperado()));
    auto a = Leitor<A>::ler(v[0]);
    if (!a) return falha(std::move(a).error());
    auto b = Leitor<B>::ler(v[1]);
    if (!b) return falha(std::move(b).error());
    if (v.size() > 2) return falha(texto_comprimento_invalido(v.size(), "fewer elements in array"));
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }
  static std::string esperado() { return "a tuple of size 2"; }
};

// Maps keyed by text, read from a JSON object (a repeated key: the last one wins).
template <class T>
struct Leitor<std::map<std::string, T>> {
  static Resultado<std::map<std::string, T>> ler(const Json& v) {
    if (!v.is_object()) return falha(texto_tipo_invalido(v, esperado()));
    std::map<std::string, T> saida;
    for (const auto& [k, e] : v.items()) {
      auto r = Leitor<T>::ler(e);
      if (!r) return falha(std::move(r).error());
      saida.insert_or_assign(k, std::move(*r));
    }
    return saida;
  }
  static std::string esperado() { return "a map"; }
};

// ---- records ----
//
// A record type R describes itself with a specialisation of DescricaoDoRegistro:
//
//   template <> struct qz::json::DescricaoDoRegistro<Ancora> {
//     static constexpr std::string_view nome = "AncoraDaTela";
//     static constexpr auto campos = std::tuple(campo("origem", &Ancora::origem),
//                                               campo("destino", &Ancora::destino));
//     static constexpr OpcoesDoRegistro opcoes{};   // optional
//   };
//
// and then reads with ler<R>(valor). The object form reads keys in document order (unknown
// keys skipped unless refused, a repeated known key refused unless allowed); the array form
// reads by position in field order. A field of optional type may be missing; a field made
// with `campo_com_padrao` takes its default when missing.

struct OpcoesDoRegistro {
  bool aceita_array = true;
  bool recusa_duplicados = true;
  bool recusa_desconhecidos = false;
};

template <class R, class T>
struct Campo {
  std::string_view nome;
  T R::*membro;
  bool tem_padrao = false;
};

template <class R, class T>
constexpr Campo<R, T> campo(std::string_view nome, T R::*membro) {
  return Campo<R, T>{nome, membro, false};
}

// The field keeps the value the record was built with when the key is missing.
template <class R, class T>
constexpr Campo<R, T> campo_com_padrao(std::string_view nome, T R::*membro) {
  return Campo<R, T>{nome, membro, true};
}

template <class R>
struct DescricaoDoRegistro;

template <class T>
struct eh_opcional : std::false_type {};
template <class T>
struct eh_opcional<std::optional<T>> : std::true_type {};

namespace detalhe {

template <class D>
constexpr OpcoesDoRegistro opcoes_de() {
  if constexpr (requires { D::opcoes; }) return D::opcoes;
  else return OpcoesDoRegistro{};
}

// Each field of R as a row of plain data with a reading function, built once per type.
template <class R>
struct LinhaDoCampo {
  std::string_view nome;
  bool obrigatorio;  // missing key refused in the object form
  bool tem_padrao;   // missing element accepted in the array form
  std::string (*ler)(R& r, const Json& v);  // empty text: read
};

template <class R, std::size_t I>
std::string ler_campo(R& r, const Json& v) {
  const auto& c = std::get<I>(DescricaoDoRegistro<R>::campos);
  using Tipo = std::remove_cvref_t<decltype(r.*(c.membro))>;
  auto lido = Leitor<Tipo>::ler(v);
  if (!lido) return std::move(lido).error();
  r.*(c.membro) = std::move(*lido);
  return {};
}

template <class R, std::size_t I>
LinhaDoCampo<R> linha_do_campo() {
  const auto& c = std::get<I>(DescricaoDoRegistro<R>::campos);
  using Tipo = std::remove_cvref_t<decltype(std::declval<R&>().*(c.membro))>;
  return LinhaDoCampo<R>{c.nome, !eh_opcional<Tipo>::value && !c.tem_padrao, c.tem_padrao,
                         &ler_campo<R, I>};
}

template <class R, std::size_t... I>
std::vector<LinhaDoCampo<R>> linhas_do_registro(std::index_sequence<I...>) {
  return {linha_do_campo<R, I>()...};
}

template <class R>
const std::vector<LinhaDoCampo<R>>& linhas() {
  using D = DescricaoDoRegistro<R>;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(D::campos)>>;
  static const std::vector<LinhaDoCampo<R>> l = linhas_do_registro<R>(std::make_index_sequence<n>{});
  return l;
}

template <class R>
Resultado<R> ler_registro(const Json& v) {
  using D = DescricaoDoRegistro<R>;
  const OpcoesDoRegistro op = opcoes_de<D>();
  const auto& campos = linhas<R>();
  const std::size_t n = campos.size();
  R r{};

  if (v.is_object()) {
    std::vector<bool> vistos(n, false);
    for (const auto& membro : v.get_ref<const Json::object_t&>()) {
      std::size_t i = 0;
      while (i < n && campos[i].nome != membro.first) ++i;
      if (i == n) {
        if (op.recusa_desconhecidos) {
          std::vector<std::string_view> nomes;
          for (const auto& c : campos) nomes.push_back(c.nome);
          return falha(texto_campo_desconhecido(membro.first, nomes));
        }
        continue;
      }
      if (vistos[i] && op.recusa_duplicados) return falha(texto_campo_duplicado(membro.first));
      if (auto e = campos[i].ler(r, membro.second); !e.empty()) return falha(std::move(e));
      vistos[i] = true;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!vistos[i] && campos[i].obrigatorio) return falha(texto_campo_faltando(campos[i].nome));
    return r;
  }

  if (v.is_array() && op.aceita_array) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i < v.size()) {
        if (auto e = campos[i].ler(r, v[i]); !e.empty()) return falha(std::move(e));
      } else if (!campos[i].tem_padrao) {
        return falha(texto_comprimento_invalido(
            i, "struct " + std::string(D::nome) + " with " + std::to_string(n) +
                   (n == 1 ? " element" : " elements")));
      }
    }
    if (v.size() > n) return falha(texto_comprimento_invalido(v.size(), "fewer elements in array"));
    return r;
  }
  return falha(texto_tipo_invalido(v, "struct " + std::string(D::nome)));
}

}  // namespace detalhe

template <class R>
concept Registro = requires { DescricaoDoRegistro<R>::campos; };

template <Registro R>
struct Leitor<R> {
  static Resultado<R> ler(const Json& v) { return detalhe::ler_registro<R>(v); }
  static std::string esperado() { return "struct " + std::string(DescricaoDoRegistro<R>::nome); }
};

// Enumerations carried as lower-case texts: one entry per variant, in declaration order.
template <class E>
struct VariantesDoEnum;  // static constexpr std::string_view nome; static constexpr std::array<std::pair<std::string_view, E>, N> variantes;

template <class E>
concept EnumDeTexto = requires { VariantesDoEnum<E>::variantes; };

template <EnumDeTexto E>
struct Leitor<E> {
  static Resultado<E> ler(const Json& v) {
    if (!v.is_string()) return falha(texto_tipo_invalido(v, esperado()));
    const auto& s = v.get_ref<const std::string&>();
    for (const auto& [nome, valor] : VariantesDoEnum<E>::variantes)
      if (nome == s) return valor;
    std::vector<std::string_view> nomes;
    for (const auto& par : VariantesDoEnum<E>::variantes) nomes.push_back(par.first);
    return falha(texto_variante_desconhecida(s, nomes));
  }
  static std::string esperado() { return "enum " + std::string(VariantesDoEnum<E>::nome); }
};

template <EnumDeTexto E>
std::string_view nome_da_variante(E valor) {
  for (const auto& [nome, v] : VariantesDoEnum<E>::variantes)
    if (v == valor) return nome;
  return {};
}

}  // namespace qz::json

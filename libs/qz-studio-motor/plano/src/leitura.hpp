#pragma once
// Typed reading of the plan's records from a parsed JSON value.
//
// It keeps the value kinds and refusal texts of qz::json (whose scalar readers it calls) and
// adds what the plan's forms need on top:
// - a key written twice in one object counts once, with the value written last (the shared
//   parser keeps repeated members; the plan's rules read the value as a parsed map would);
// - a field is required unless it is optional or has a default, in both forms;
// - unions tagged by "tipo", whose kind's fields stand beside the tag (object form) or after
//   it (array form);
// - enumerations also in the single-key object form {"name": null};
// - 32-bit floats rounded to the nearest value without undefined behaviour past FLT_MAX.
//
// Private to the plan library: only its sources include it, so that the templates are
// compiled here and nowhere else.
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::plano::leitura {

using json::Json;

// Records: Descricao<R> holds `nome` and `campos`, a tuple of json::campo / json::campo_com_padrao.
template <class R>
struct Descricao;
// Unions tagged by "tipo": DescricaoDaUniao<U> holds `nome`, `membro` (the variant member of
// U) and `tipos` (the tag texts in the order of the variant's alternatives).
template <class U>
struct DescricaoDaUniao;
// Enumerations: NomesDoEnum<E> holds `nome` and `nomes` (the texts in declared order; the
// position is the enumerator's value).
template <class E>
struct NomesDoEnum;

template <class R>
concept RegistroDoPlano = requires { Descricao<R>::campos; };
template <class U>
concept UniaoDoPlano = requires { DescricaoDaUniao<U>::tipos; };
template <class E>
concept EnumDoPlano = std::is_enum_v<E> && requires { NomesDoEnum<E>::nomes; };

template <class T, class = void>
struct Leitura;

template <class T>
Resultado<T> ler(const Json& v) {
  return Leitura<T>::ler(v);
}

// ---- scalars ----

// The nearest 32-bit float to a double (ties to even). Past the largest finite float the
// nearest value is infinity from FLT_MAX + half an ulp on; a plain conversion there would be
// undefined behaviour.
inline float para_f32(double d) {
  constexpr double maximo = std::numeric_limits<float>::max();
  const double arredonda_para_infinito = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  const double a = std::fabs(d);
  const float sinal = std::signbit(d) ? -1.0f : 1.0f;
  if (a >= arredonda_para_infinito) return sinal * std::numeric_limits<float>::infinity();
  if (a > maximo) return sinal * std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

template <>
struct Leitura<float> {
  static Resultado<float> ler(const Json& v) {
    if (v.is_number_float()) return para_f32(v.get<double>());
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
    return falha(json::texto_tipo_invalido(v, "f32"));
  }
};

// Texts, booleans, whole numbers of every width and 64-bit floats read as everywhere else.
template <class T>
struct Leitura<T, std::enable_if_t<std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                                   std::is_same_v<T, double> ||
                                   (std::is_integral_v<T> && !std::is_same_v<T, char>)>> {
  static Resultado<T> ler(const Json& v) { return json::ler<T>(v); }
};

template <class T>
struct Leitura<std::optional<T>> {
  static Resultado<std::optional<T>> ler(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Leitura<T>::ler(v);
    if (!r) return falha(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct Leitura<std::vector<T>> {
  static Resultado<std::vector<T>> ler(const Json& v) { return json::ler_sequencia<T>(v, Leitura<T>::ler); }
};

// A JSON array of exactly N elements.
template <class T, std::size_t N>
struct Leitura<std::array<T, N>> {
  static Resultado<std::array<T, N>> ler(const Json& v) {
    if (!v.is_array()) return falha(json::texto_tipo_invalido(v, esperado()));
    if (v.size() < N) return falha(json::texto_comprimento_invalido(v.size(), esperado()));
    std::array<T, N> saida{};
    for (std::size_t i = 0; i < N; ++i) {
      auto r = Leitura<T>::ler(v[i]);
      if (!r) return falha(std::move(r).error());
      saida[i] = std::move(*r);
    }
    if (v.size() > N)
      return falha(json::texto_comprimento_invalido(v.size(), "fewer elements in array"));
    return saida;
  }
  static std::string esperado() { return "an array of length " + std::to_string(N); }
};

template <class A, class B>
struct Leitura<std::pair<A, B>> {
  static Resultado<std::pair<A, B>> ler(const Json& v) {
    if (!v.is_array()) return falha(json::texto_tipo_invalido(v, "a tuple of size 2"));
    if (v.size() < 2) return falha(json::texto_comprimento_invalido(v.size(), "a tuple of size 2"));
    auto a = Leitura<A>::ler(v[0]);
    if (!a) return falha(std::move(a).error());
    auto b = Leitura<B>::ler(v[1]);
    if (!b) return falha(std::move(b).error());
    if (v.size() > 2)
      return falha(json::texto_comprimento_invalido(v.size(), "fewer elements in array"));
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }
};

// ---- enumerations ----

template <EnumDoPlano E>
struct Leitura<E> {
  static constexpr const auto& nomes = NomesDoEnum<E>::nomes;

  static Resultado<E> pelo_nome(std::string_view s) {
    for (std::size_t i = 0; i < nomes.size(); ++i)
      if (nomes[i] == s) return static_cast<E>(i);
    return falha(json::texto_variante_desconhecida(s, {nomes.begin(), nomes.end()}));
  }

  static Resultado<E> ler(const Json& v) {
    if (v.is_string()) return pelo_nome(v.get_ref<const std::string&>());
    if (v.is_object()) {
      // {"name": null}. Repeated members of one key are one key, the last value counting.
      const auto& membros = v.get_ref<const Json::object_t&>();
      if (membros.empty())
        return falha(json::texto_valor_invalido(v, "map with a single key"));
      const std::string& chave = membros.front().first;
      for (const auto& m : membros)
        if (m.first != chave) return falha(json::texto_valor_invalido(v, "map with a single key"));
      QZ_TENTAR(E e, pelo_nome(chave));
      const Json& valor = membros.back().second;
      if (!valor.is_null()) return falha(json::texto_tipo_invalido(valor, "unit variant"));
      return e;
    }
    return falha(json::texto_tipo_invalido(v, "enum " + std::string(NomesDoEnum<E>::nome)));
  }
};

// ---- records ----

namespace detalhe {

template <class R>
constexpr std::size_t numero_de_campos =
    std::tuple_size_v<std::remove_cvref_t<decltype(Descricao<R>::campos)>>;

template <class R, std::size_t I>
constexpr const auto& campo_n() {
  return std::get<I>(Descricao<R>::campos);
}

template <class R, std::size_t I>
using TipoDoCampo =
    std::remove_cvref_t<decltype(std::declval<R&>().*(campo_n<R, I>().membro))>;

template <class R, std::size_t I>
constexpr bool obrigatorio() {
  return !json::eh_opcional<TipoDoCampo<R, I>>::value && !campo_n<R, I>().tem_padrao;
}

template <class R>
constexpr auto nomes_dos_campos() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{campo_n<R, I>().nome...};
  }(std::make_index_sequence<numero_de_campos<R>>{});
}

template <class R, std::size_t I>
bool ler_campo(R& r, const Json& v, std::string& erro) {
  auto lido = Leitura<TipoDoCampo<R, I>>::ler(v);
  if (!lido) {
    erro = std::move(lido).error();
    return false;
  }
  r.*(campo_n<R, I>().membro) = std::move(*lido);
  return true;
}

template <class R>
std::string esperado_do_registro() {
  // Appended rather than `"struct " + std::string(...)`: GCC 12 at -O3 reads that operator's
  // inlined copy as running past the temporary (-Warray-bounds), which it does not.
  std::string s = "struct ";
  s += Descricao<R>::nome;
  return s;
}

}  // namespace detalhe

// Object form, by key. `ignorar` names a key that is not a field (the tag of a union).
template <RegistroDoPlano R>
Resultado<R> ler_de_objeto(const Json::object_t& membros, std::string_view ignorar = {}) {
  constexpr std::size_t n = detalhe::numero_de_campos<R>;
  static constexpr auto nomes = detalhe::nomes_dos_campos<R>();
  std::array<const Json*, n> ultimo{};
  for (const auto& [chave, valor] : membros) {
    if (!ignorar.empty() && chave == ignorar) continue;
    for (std::size_t i = 0; i < n; ++i) {
      if (nomes[i] == chave) {
        ultimo[i] = &valor;
        break;
      }
    }
  }
  R r{};
  std::string erro;
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&]() -> bool {
      if (ultimo[I]) return detalhe::ler_campo<R, I>(r, *ultimo[I], erro);
      if constexpr (detalhe::obrigatorio<R, I>()) {
        erro = json::texto_campo_faltando(nomes[I]);
        return false;
      }
      return true;
    }() && ...);
  }(std::make_index_sequence<n>{});
  if (!ok) return falha(std::move(erro));
  return r;
}

// Array form, by position: trailing fields that are optional or have a default may be left
// out; more elements than fields are refused.
template <RegistroDoPlano R>
Resultado<R> ler_de_posicoes(std::span<const Json> elementos) {
  constexpr std::size_t n = detalhe::numero_de_campos<R>;
  R r{};
  std::string erro;
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&]() -> bool {
      if (I < elementos.size()) return detalhe::ler_campo<R, I>(r, elementos[I], erro);
      if constexpr (detalhe::obrigatorio<R, I>()) {
        erro = json::texto_comprimento_invalido(
            elementos.size(), detalhe::esperado_do_registro<R>() + " with " + std::to_string(n) +
                   (n == 1 ? " element" : " elements"));
        return false;
      }
      return true;
    }() && ...);
  }(std::make_index_sequence<n>{});
  if (!ok) return falha(std::move(erro));
  if (elementos.size() > n)
    return falha(json::texto_comprimento_invalido(elementos.size(), "fewer elements in array"));
  return r;
}

template <RegistroDoPlano R>
struct Leitura<R> {
  static Resultado<R> ler(const Json& v) {
    if (v.is_object()) return ler_de_objeto<R>(v.get_ref<const Json::object_t&>());
    if (v.is_array()) return ler_de_posicoes<R>(v.get_ref<const Json::array_t&>());
    return falha(json::texto_tipo_invalido(v, detalhe::esperado_do_registro<R>()));
  }
};

// ---- unions tagged by "tipo" ----

inline constexpr std::string_view CHAVE_DO_TIPO = "tipo";

template <UniaoDoPlano U>
struct Leitura<U> {
  using D = DescricaoDaUniao<U>;
  using Variante = std::remove_cvref_t<decltype(std::declval<U&>().*(D::membro))>;
  static constexpr std::size_t k = std::variant_size_v<Variante>;
  static_assert(D::tipos.size() == k, "one tag text per alternative");

  static Resultado<std::size_t> tipo(const Json& v) {
    if (!v.is_string()) return falha(json::texto_tipo_invalido(v, "variant identifier"));
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < k; ++i)
      if (D::tipos[i] == s) return i;
    return falha(json::texto_variante_desconhecida(s, {D::tipos.begin(), D::tipos.end()}));
  }

  // Reads the content as the alternative of index `i`, from an object or from positions.
  template <class Fonte>
  static Resultado<U> conteudo(std::size_t i, const Fonte& fonte) {
    Resultado<U> saida = falha(std::string());
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((i == I ? (saida = alternativa<I>(fonte), true) : false) || ...);
    }(std::make_index_sequence<k>{});
    return saida;
  }

  template <std::size_t I, class Fonte>
  static Resultado<U> alternativa(const Fonte& fonte) {
    using A = std::variant_alternative_t<I, Variante>;
    Resultado<A> lido = [&] {
      if constexpr (std::is_same_v<Fonte, Json::object_t>) return ler_de_objeto<A>(fonte, CHAVE_DO_TIPO);
      else return ler_de_posicoes<A>(fonte);
    }();
    if (!lido) return falha(std::move(lido).error());
    U u{};
    u.*(D::membro) = Variante(std::in_place_index<I>, std::move(*lido));
    return u;
  }

  static Resultado<U> ler(const Json& v) {
    if (v.is_object()) {
      const auto& membros = v.get_ref<const Json::object_t&>();
      const Json* marca = nullptr;
      for (const auto& [chave, valor] : membros)
        if (chave == CHAVE_DO_TIPO) marca = &valor;
      if (!marca) return falha(json::texto_campo_faltando(CHAVE_DO_TIPO));
      QZ_TENTAR(std::size_t i, tipo(*marca));
      return conteudo(i, membros);
    }
    if (v.is_array()) {
      const auto& elementos = v.get_ref<const Json::array_t&>();
      if (elementos.empty()) return falha(json::texto_campo_faltando(CHAVE_DO_TIPO));
      QZ_TENTAR(std::size_t i, tipo(elementos.front()));
      return conteudo(i, std::span<const Json>(elementos).subspan(1));
    }
    return falha(json::texto_tipo_invalido(v, "internally tagged enum " + std::string(D::nome)));
  }
};

}  // namespace qz::plano::leitura

#pragma once
// Reading a command's arguments: one parameter at a time in the command's order, with exact
// types, and the texts the page expects on the first failure.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "plataforma/janela.hpp"
#include "qz-comum/json.hpp"

namespace qz::contrato {

using plataforma::Chamada;
using json::Json;

// A text usable as a template argument (keys and command names).
template <std::size_t N>
struct Chave {
  char s[N]{};
  constexpr Chave(const char (&t)[N]) { std::copy_n(t, N, s); }
  constexpr std::string_view v() const { return {s, N - 1}; }
};

// The application handle (the page sends nothing for it; whatever it sends is ignored).
struct App {
  plataforma::Janela* casca = nullptr;
};

// The label of the calling window (for `nucleo_abrir`, `nucleo_conexoes_vivas`) or web view
// (`mesa_abrir`).
struct JanelaQueChama {
  std::string label;
};

// A record whose reader belongs to a later part of the program: accepted as an object or an
// array and handed on as JSON.
template <Chave Nome>
struct RegistroAdiado {
  Json valor;
};

// A list with a length limit of the command's own: the page's array is counted before any
// element is read, and a longer one is handed on as `demais`, empty, for the body to refuse in
// its own words. Built from a vector too (the body's callers in the program and its tests).
template <class T, std::size_t Maximo>
struct ListaLimitada {
  std::vector<T> itens;
  bool demais = false;

  ListaLimitada() = default;
  ListaLimitada(std::vector<T> v) : itens(std::move(v)), demais(itens.size() > Maximo) {}
  ListaLimitada(std::initializer_list<T> l) : ListaLimitada(std::vector<T>(l)) {}
};

// Addresses one search call may name in a list ("preferredIps", "listedIps", "ips",
// "conhecidos"): far above what a user types or keeps, it bounds the datagrams, probes and time
// one call costs. A longer list is refused with texto_de_enderecos_demais before the search
// starts.
inline constexpr std::size_t MAXIMO_DE_ENDERECOS_DA_BUSCA = 256;
using EnderecosDaBusca = ListaLimitada<std::string, MAXIMO_DE_ENDERECOS_DA_BUSCA>;
// "Uma busca de mesas aceita no máximo 256 endereços em preferredIps." (`busca`: "mesas").
std::string texto_de_enderecos_demais(std::string_view busca, std::string_view chave);

namespace arg {

template <class T, Chave K>
struct Req {
  using Tipo = T;
  static constexpr std::string_view chave = K.v();
};
template <class T, Chave K>
struct Opt {
  using Tipo = std::optional<T>;
  static constexpr std::string_view chave = K.v();
};
template <Chave K>
struct Canal {
  using Tipo = plataforma::Canal;
  static constexpr std::string_view chave = K.v();
};
struct AppP {
  using Tipo = App;
};
struct JanelaP {
  using Tipo = JanelaQueChama;
};

}  // namespace arg

std::string texto_argumento_invalido(std::string_view chave, std::string_view comando,
                                     std::string_view razao);
std::string texto_canal_invalido(std::string_view valor);
// The page value under a key (the last one when repeated), or nothing.
const Json* valor_da_chave(const Chamada& c, std::string_view chave);
// Reads "__CHANNEL__:N".
std::optional<std::uint32_t> ler_referencia_de_canal(std::string_view texto);
plataforma::Canal abrir_canal(const Chamada& c, std::uint32_t id);

// Reads one parameter; on failure `erro` receives the whole rejection text.
template <class P>
bool ler_parametro(const Chamada& c, std::optional<typename P::Tipo>& saida, std::string& erro) {
  if constexpr (std::is_same_v<P, arg::AppP>) {
    saida = App{plataforma::atual()};
    return true;
  } else if constexpr (std::is_same_v<P, arg::JanelaP>) {
    saida = JanelaQueChama{c.janela};
    return true;
  } else {
    const std::string_view chave = P::chave;
    auto falhar = [&](std::string razao) {
      erro = texto_argumento_invalido(chave, c.nome, razao);
      return false;
    };
    if (!c.argumentos)
      return falhar("command " + c.nome + " expected a value for key " + std::string(chave) +
                    " but the IPC call used a bytes payload");
    const Json* v = valor_da_chave(c, chave);
    if constexpr (std::is_same_v<typename P::Tipo, plataforma::Canal>) {
      if (!v) return falhar("command " + c.nome + " missing required key " + std::string(chave));
      auto texto = json::ler<std::string>(*v);
      if (!texto) return falhar(texto.error());
      auto id = ler_referencia_de_canal(*texto);
      if (!id) {
        erro = texto_canal_invalido(*texto);
        return false;
      }
      saida = abrir_canal(c, *id);
      return true;
    } else {
      using Tipo = typename P::Tipo;
      if (!v) {
        if constexpr (json::eh_opcional<Tipo>::value) {
          saida = Tipo{};
          return true;
        } else {
          return falhar("command " + c.nome + " missing required key " + std::string(chave));
        }
      }
      auto lido = json::ler<Tipo>(*v);
      if (!lido) return falhar(lido.error());
      saida = std::move(*lido);
      return true;
    }
  }
}

// Reads every parameter in order; stops at the first failure.
template <class... P>
std::optional<std::tuple<typename P::Tipo...>> ler_argumentos(const Chamada& c, std::string& erro) {
  std::tuple<std::optional<typename P::Tipo>...> lidos;
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (ler_parametro<P>(c, std::get<I>(lidos), erro) && ...);
  }(std::index_sequence_for<P...>{});
  if (!ok) return std::nullopt;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<typename P::Tipo...>(std::move(*std::get<I>(lidos))...);
  }(std::index_sequence_for<P...>{});
}

}  // namespace qz::contrato

template <class T, std::size_t Maximo>
struct qz::json::Leitor<qz::contrato::ListaLimitada<T, Maximo>> {
  static Resultado<qz::contrato::ListaLimitada<T, Maximo>> ler(const Json& v) {
    qz::contrato::ListaLimitada<T, Maximo> lista;
    if (v.is_array() && v.size() > Maximo) {
      lista.demais = true;
      return lista;
    }
    auto itens = Leitor<std::vector<T>>::ler(v);
    if (!itens) return falha(std::move(itens).error());
    lista.itens = std::move(*itens);
    return lista;
  }
  static std::string esperado() { return Leitor<std::vector<T>>::esperado(); }
};

template <qz::contrato::Chave Nome>
struct qz::json::Leitor<qz::contrato::RegistroAdiado<Nome>> {
  static Resultado<qz::contrato::RegistroAdiado<Nome>> ler(const Json& v) {
    if (v.is_object() || v.is_array()) return qz::contrato::RegistroAdiado<Nome>{v};
    return falha(texto_tipo_invalido(v, esperado()));
  }
  static std::string esperado() { return "struct " + std::string(Nome.v()); }
};

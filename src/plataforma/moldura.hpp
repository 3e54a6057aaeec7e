#pragma once
// Pieces every framework plug-in uses: reading a call's arguments and answering it from a table
// of operations.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "plataforma/janelas.hpp"
#include "qz-comum/json.hpp"

namespace qz::plataforma {

using Operacao = std::function<Resultado<json::Json>(plataforma::Chamada&)>;

// A plug-in whose operations answer at once (each runs where the call arrived).
Plugin plugin_de_operacoes(std::string nome, std::map<std::string, Operacao, std::less<>> operacoes);

// The argument under `chave` read as T; "missing argument `chave`" or the reader's text.
template <class T>
Resultado<T> argumento(const plataforma::Chamada& c, std::string_view chave) {
  const json::Json* v = nullptr;
  if (c.argumentos && c.argumentos->is_object()) {
    auto it = c.argumentos->find(chave);
    if (it != c.argumentos->end()) v = &*it;
  }
  if (!v) {
    if constexpr (json::eh_opcional<T>::value) return T{};
    else return falha("missing argument `" + std::string(chave) + "`");
  }
  auto r = json::ler<T>(*v);
  if (!r) return falha("invalid argument `" + std::string(chave) + "`: " + r.error());
  return r;
}

// The window a call acts on: its `label` argument, else the calling window.
std::string janela_alvo(const plataforma::Chamada& c);

// A folder by the name the page uses ("appLocalData", "appData", "appConfig", "audio",
// "download", "home", "data", "config", "cache", "temp").
Resultado<std::filesystem::path> pasta_conhecida(std::string_view nome);

json::Json monitor_em_json(const plataforma::Monitor& m);

}  // namespace qz::plataforma

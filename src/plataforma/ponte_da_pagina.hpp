#pragma once
// The page's side of the window's IPC: a script put into every page of the program's windows at
// document start. It gives the page window.__qz with invoke(name, args), Channel, listen, emit
// and emitTo, and hands link clicks that leave the program to the URL opener.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz-comum/json.hpp"

namespace qz::ponte {

// The longest call the page may send, as the line or the posted text that carries it: far above
// any real call (a scene for every aux, a project document, a 2 MiB black box), it bounds what
// one call makes the program keep, read and build. A longer one is answered with the text below
// under its id when that can be found, and runs nothing.
inline constexpr std::size_t MAXIMO_DA_CHAMADA = std::size_t{64} << 20;
std::string texto_da_chamada_longa_demais();

// Name of the script-message channel the page posts its calls on.
inline constexpr std::string_view CANAL_DE_MENSAGENS = "qz";
// The scheme and origin the embedded front-end is served under.
inline constexpr std::string_view ESQUEMA = "qz";
inline constexpr std::string_view ORIGEM = "qz://localhost";

// A fresh invocation key for this run (32 hex characters from the system's random source).
std::string nova_chave();
// The script, carrying the key; every call it posts carries the key too.
std::string script(std::string_view chave);
// The page function that takes a batch of deliveries (answers, channel messages, events).
std::string receptor(std::string_view chave);

// The delivery that answers call `id`: {"t":"r","id","ok","v"}; a raw byte reply carries its
// bytes as {"t":"r","id","ok":true,"b":BASE64} instead, and the page resolves with an ArrayBuffer.
json::Json entrega_da_resposta(json::Json id, bool ok, json::Json valor);

// A call as the page posted it, once the key matched.
struct Mensagem {
  json::Json id;
  std::string comando;
  std::optional<json::Json> argumentos;  // none for a raw byte payload
  // The strict reader's refusal of the call's text (its arguments, or the name): the call is
  // answered with it and runs nothing.
  std::optional<std::string> ilegivel;
};
// Reads a posted text; nothing when it carries no call or its key differs (the call is dropped).
std::optional<Mensagem> ler_mensagem(std::string_view texto, std::string_view chave);

// The members of a top-level JSON object as raw texts, found without checking the values, so that
// a call whose text the strict reader refuses can still be answered under its id. Stops at the
// first place the object's shape breaks; nothing when the text does not open an object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> membros_sem_validar(std::string_view texto);
// The raw text of the first member named `chave`.
std::optional<std::string_view> membro_sem_validar(
    const std::vector<std::pair<std::string, std::string_view>>& membros, std::string_view chave);

// The same search over a text read in pieces and never kept whole (a call past the limit): the
// raw texts of the first top-level members with the given names, each kept up to
// MAXIMO_DO_MEMBRO bytes (a longer one is dropped, and a later one of the same name not taken).
class MembrosEmPedacos {
 public:
  static constexpr std::size_t MAXIMO_DO_MEMBRO = 4096;
  explicit MembrosEmPedacos(std::vector<std::string> nomes);
  void ler(std::string_view pedaco);
  // After the last piece.
  std::optional<std::string> membro(std::string_view nome) const;

 private:
  enum class Onde { antes, chave, texto_da_chave, dois_pontos, valor, depois };
  void fechar_valor();

  std::vector<std::string> nomes_;
  std::vector<std::optional<std::string>> achados_;
  std::vector<bool> vistos_;
  Onde onde_ = Onde::antes;
  std::size_t nivel_ = 0;  // brackets open inside the current value
  bool no_texto_ = false, escape_ = false;
  std::string chave_;
  std::optional<std::size_t> guardando_;  // the name whose value is being kept
  std::string valor_;
  bool valor_longo_ = false;
};

}  // namespace qz::ponte

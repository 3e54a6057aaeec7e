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
#include "qz-comum/resultado.hpp"

namespace qz::plataforma {

// The longest call the page may send, as the line or the posted text that carries it: above any
// real call (a project's mix plan, a text file the page writes, whose reads stop at 16 MiB, a
// 2 MiB black box), it bounds what one call makes the program keep and read. A longer one is
// answered with the text below under its id when that can be found, and runs nothing.
inline constexpr std::size_t MAXIMO_DA_CHAMADA = std::size_t{32} << 20;
std::string texto_da_chamada_longa_demais();
// The most values (each scalar, array and object, and each member of an object) one call may build,
// and so what its tree may cost before it exists (about 100 bytes each at the worst): far above a
// plan of 30,000 regions or a list of 200,000 names. A call past it is answered with the text below
// under its id, and runs nothing.
inline constexpr std::size_t MAXIMO_DE_VALORES_DA_CHAMADA = std::size_t{1} << 20;
std::string texto_da_chamada_grande_demais();

// Parses the text of a call (or of its arguments) within the bounds above and the strict reader's
// nesting limit.
Resultado<json::Json> analisar_chamada(std::string_view texto);
// The first key an object holds twice: a call's own members are refused as the strict readers
// refuse a record's (json::texto_campo_duplicado).
std::optional<std::string> chave_repetida(const json::Json& objeto);
// The id of a call as the page wrote it, from its raw text: a number that a double does not hold
// exactly (past 2^64, or with a fraction or exponent) is kept as that text, so that the answer
// carries it back unchanged (see texto_no_canal.hpp); any other value as read; null when the text
// holds no JSON value.
json::Json id_do_texto(std::string_view bruto);
// The same for an id already read, its raw text found again in the call's text when needed.
json::Json id_da_chamada(json::Json lido, std::string_view texto_da_chamada);
// The id as it goes out, written as JSON.
std::string texto_do_id(const json::Json& id);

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

// The delivery that answers call `id`, as JSON text: {"t":"r","id","ok","v"}; a raw byte reply
// carries its bytes as {"t":"r","id","ok":true,"b":BASE64} instead, and the page resolves with an
// ArrayBuffer.
std::string entrega_da_resposta(const json::Json& id, bool ok, const json::Json& valor);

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
// A posted text refused unread (`erro`): still answered, as a call with that error, when its key,
// its id and its command can be found.
std::optional<Mensagem> mensagem_recusada(std::string_view texto, std::string_view chave, std::string erro);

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

}  // namespace qz::plataforma

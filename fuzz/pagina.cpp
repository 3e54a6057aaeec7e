// What the page sends: one input read both as a line of the headless shell (src/plataforma/
// sem_janela.cpp: a call, the virtual monitor list, or a line the strict reader refuses but whose
// id and command are still found) and as a message the window's web view posts
// (src/plataforma/ponte_da_pagina), and a call's arguments read by the command table's reader
// (src/comandos/argumentos.hpp) in a few shapes of parameters, a channel among them. Every
// reading answers a value or a refusal with a text; the raw members found without checking lie
// inside the text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alocacoes.hpp"
#include "apoio.hpp"
#include "contrato/argumentos.hpp"
#include "plataforma/ipc_da_pagina.hpp"
#include "qz-comum/json.hpp"

// The monitor list's reader lives in the headless shell's own translation unit, out of reach of
// any header; the harness takes that unit whole so that it runs the very code (the rest of it is
// never called, and the linker drops it).
#include "plataforma/sem_janela.cpp"  // NOLINT(bugprone-suspicious-include)

using namespace qz;

namespace {

// The key a window's script carries in this harness (any fixed text will do).
constexpr std::string_view CHAVE = "00112233445566778899aabbccddeeff";

bool dentro(std::string_view parte, std::string_view todo) {
  return parte.data() >= todo.data() && parte.data() + parte.size() <= todo.data() + todo.size();
}

template <class... P>
void ler_com(const plataforma::Chamada& c) {
  std::string erro;
  auto r = contrato::ler_argumentos<P...>(c, erro);
  if (!r) QZ_EXIGIR(erro.starts_with("invalid args `") || erro.starts_with("invalid channel value `"));
}

// The shapes of parameters the table's commands use, read from one call.
void ler_argumentos(std::string nome, std::optional<json::Json> argumentos) {
  plataforma::Chamada c;
  c.nome = std::move(nome);
  c.argumentos = std::move(argumentos);
  using namespace contrato::arg;
  ler_com<Req<std::string, "id">, Opt<std::uint32_t, "numero">, Req<bool, "ligado">>(c);
  ler_com<Canal<"canal">, Opt<std::vector<float>, "valores">>(c);
  ler_com<Req<std::int32_t, "x">, Req<double, "y">, Opt<std::map<std::string, std::uint16_t>, "mapa">>(c);
  ler_com<JanelaP, Req<std::vector<std::string>, "nomes">, Opt<std::uint64_t, "tamanho">>(c);
  ler_com<Req<contrato::RegistroAdiado<"Plano">, "plano">>(c);
}

void conferir_membros(std::string_view texto) {
  auto membros = plataforma::membros_sem_validar(texto);
  if (!membros) return;
  for (const auto& [nome, valor] : *membros) QZ_EXIGIR(dentro(valor, texto));
  (void)plataforma::membro_sem_validar(*membros, "cmd");
}

// A monitor that was read holds the very numbers its line gave: none converted into its
// field's type.
void conferir_monitor(const json::Json& dado, const plataforma::Monitor& lido) {
  auto igual = [&](const char* chave, const auto& campo) {
    if (auto it = dado.find(chave); it != dado.end()) QZ_EXIGIR(json::Json(campo) == *it);
  };
  igual("nome", lido.nome);
  igual("x", lido.x);
  igual("y", lido.y);
  igual("largura", lido.largura);
  igual("altura", lido.altura);
  igual("area_x", lido.area_x);
  igual("area_y", lido.area_y);
  igual("area_largura", lido.area_largura);
  igual("area_altura", lido.area_altura);
  igual("escala", lido.escala);
  QZ_EXIGIR(lido.escala > 0);
}

// One line of the headless shell.
void como_linha(std::string_view linha) {
  auto v = json::analisar(linha);
  if (!v) {
    conferir_membros(linha);
    return;
  }
  if (!v->is_object()) return;
  if (v->contains("monitores")) {
    auto m = plataforma::ler_monitores(*v);
    if (!m) {
      QZ_EXIGIR(!m.error().empty());
    } else if (m->first) {
      const json::Json& lista = (*v)["monitores"];
      QZ_EXIGIR(lista.size() == m->first->size());
      for (std::size_t i = 0; i < lista.size(); ++i) conferir_monitor(lista[i], (*m->first)[i]);
    }
  }
  if (auto cmd = v->find("cmd"); cmd != v->end() && cmd->is_string()) {
    std::optional<json::Json> argumentos = json::Json::object();
    if (v->contains("bytes")) argumentos.reset();
    else if (auto a = v->find("args"); a != v->end()) argumentos = *a;
    ler_argumentos(cmd->get<std::string>(), std::move(argumentos));
  }
}

// One message the window's web view posts.
void como_mensagem(std::string_view texto) {
  auto m = plataforma::ler_mensagem(texto, CHAVE);
  if (!m) return;
  if (m->ilegivel) {
    QZ_EXIGIR(!m->ilegivel->empty());
    return;
  }
  ler_argumentos(m->comando, m->argumentos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  qz::fuzz::limitar_alocacoes(tamanho);
  const std::string_view texto(reinterpret_cast<const char*>(dados), tamanho);
  como_linha(texto);
  como_mensagem(texto);
  if (auto id = contrato::ler_referencia_de_canal(texto)) QZ_EXIGIR(texto.starts_with("__CHANNEL__:"));
  qz::fuzz::sem_limite_de_alocacao();
  return 0;
}

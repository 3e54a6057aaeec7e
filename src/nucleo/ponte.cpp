/*
 * Keeps the live connections under numeric ids in one locked map and carries out the page's
 * commands on them. A command aimed at one id copies the handles it needs under the lock, lets go,
 * stamps the presence time and then works on the session, so a slow session call does not hold up
 * the registry. Page generations and background marks have containers and locks of their own, and
 * no function here holds two of these locks at once. The last functions turn table values and
 * closing reasons into the JSON and texts that the page receives.
 */
#include "nucleo/ponte.hpp"

#include <fmt/format.h>

#include <mutex>

#include "mesas/caminho.hpp"
#include "qz-comum/aleatorio.hpp"
#include "qz-comum/bytes.hpp"

namespace qz::nucleo {

using json::Json;
using T = MotivoDoFechamento::Tipo;

namespace {

// Allocated once and never deleted, like the other shared containers here, so a thread still
// running while the process exits does not find it destroyed.
TravaEnvenenavel<std::set<std::uint32_t>>& ids_em_segundo_plano() {
  static auto* s = new TravaEnvenenavel<std::set<std::uint32_t>>();
  return *s;
}

TravaEnvenenavel<std::map<std::string, std::uint64_t>>& geracoes_das_paginas() {
  static auto* g = new TravaEnvenenavel<std::map<std::string, std::uint64_t>>();
  return *g;
}

// The first id is drawn at random from 1 to 0x7FFFFFFF: the mask clears the top bit and a drawn 0
// becomes 1. Initialising the local static runs the lambda once, even when several threads arrive
// together.
std::atomic<std::uint32_t>& contador_de_ids() {
  static std::atomic<std::uint32_t>* c = [] {
    std::uint8_t b[4];
    aleatorio().preencher(b);
    const std::uint32_t v = ler_u32_be(b) & 0x7FFFFFFFu;
    return new std::atomic<std::uint32_t>(v == 0 ? 1 : v);
  }();
  return *c;
}

void tocar(const std::shared_ptr<std::atomic<std::uint64_t>>& p) { p->store(agora_ms()); }

}  // namespace

TravaEnvenenavel<std::map<std::uint32_t, ConexaoDoNucleo>>& conexoes_do_nucleo() {
  static auto* r = new TravaEnvenenavel<std::map<std::uint32_t, ConexaoDoNucleo>>();
  return *r;
}

// Draws without a lock. 0 is never handed out, even when the 32-bit counter wraps.
std::uint32_t proximo_id() {
  const std::uint32_t v = contador_de_ids().fetch_add(1);
  return v == 0 ? 1 : v;
}

std::uint64_t agora_ms() {
  // Counted from the monotonic clock's own origin rather than from a first use: only
  // differences matter, and a value never runs backwards past its start when tests put in
  // another clock.
  const auto d = relogio().agora().time_since_epoch();
  // A negative count is raised to 0 first, since the unsigned cast would otherwise turn it into a
  // huge time.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 0));
}

void registrar_conexao(std::uint32_t id, ConexaoDoNucleo c) {
  ConexaoDoNucleo antiga;  // a replaced entry is dropped outside the lock
  if (auto g = conexoes_do_nucleo().travar()) {
    // When the id is taken, try_emplace leaves its argument unmoved, so `c` is still whole for the
    // assignment below. `antiga` is declared before the guard and therefore destroyed after it,
    // once the lock is free.
    auto [it, novo] = (*g)->try_emplace(id, std::move(c));
    if (!novo) {
      antiga = std::move(it->second);
      it->second = std::move(c);
    }
  }
}

// Returns copies, because another thread may erase the entry as soon as the lock is released. An
// unknown id and a broken lock look the same to the caller.
std::optional<std::pair<SessaoDoNucleo, std::shared_ptr<std::atomic<std::uint64_t>>>> buscar_conexao(std::uint32_t id) {
  auto g = conexoes_do_nucleo().travar();
  if (!g) return std::nullopt;
  auto it = (*g)->find(id);
  if (it == (*g)->end()) return std::nullopt;
  return std::pair(it->second.sessao, it->second.presenca);
}

std::optional<SessaoDoNucleo> tocar_conexao(std::uint32_t id) {
  auto c = buscar_conexao(id);
  if (!c) return std::nullopt;
  tocar(c->second);
  return c->first;
}

// Hands the record over without closing its session, which is left to the caller. If two threads
// remove the same id, one gets the record and the other gets nothing.
std::optional<ConexaoDoNucleo> remover_conexao(std::uint32_t id) {
  auto g = conexoes_do_nucleo().travar();
  if (!g) return std::nullopt;
  auto it = (*g)->find(id);
  if (it == (*g)->end()) return std::nullopt;
  ConexaoDoNucleo c = std::move(it->second);
  (*g)->erase(it);
  return c;
}

void fechar_conexoes_da_pagina(const std::string& label) {
  // Goes up even when the page has no connections, so a caller that noted geracao_da_pagina
  // earlier can tell that this hook has run since.
  if (auto g = geracoes_das_paginas().travar()) ++(**g)[label];
  std::vector<ConexaoDoNucleo> removidas;
  if (auto g = conexoes_do_nucleo().travar()) {
    for (auto it = (*g)->begin(); it != (*g)->end();) {
      if (it->second.janela == label) {
        removidas.push_back(std::move(it->second));
        it = (*g)->erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closing waits until the registry lock is released, so other threads can look up connections
  // meanwhile.
  for (const auto& c : removidas) fechar_sessao(c.sessao);
}

// A label that was never closed reads 0, as does a broken lock; the first
// fechar_conexoes_da_pagina for it makes the value 1.
std::uint64_t geracao_da_pagina(const std::string& label) {
  auto g = geracoes_das_paginas().travar();
  if (!g) return 0;
  auto it = (*g)->find(label);
  return it == (*g)->end() ? 0 : it->second;
}

void marcar_segundo_plano(std::uint32_t id, bool ligado) {
  auto g = ids_em_segundo_plano().travar();
  if (!g) return;
  if (ligado) (*g)->insert(id);
  else (*g)->erase(id);
}

bool esta_em_segundo_plano(std::uint32_t id) {
  auto g = ids_em_segundo_plano().travar();
  return g && (*g)->contains(id);
}

bool conhece_parametro(const SessaoDoNucleo& s, std::uint16_t id) { return tem_valor(s, id); }

std::optional<std::array<std::uint8_t, 32>> chave_do_canal(std::uint32_t id) {
  auto c = buscar_conexao(id);
  if (!c || !c->first.chave_do_canal) return std::nullopt;
  return c->first.chave_do_canal->ler();
}

void enfileirar_escrita(const SessaoDoNucleo& s, const EscritaDireta& e) {
  escrever_na_sessao(s, EscritaNativa{e.id, e.valor, e.mascara, e.booleana, 0});
}

std::string texto_conexao_nao_encontrada(std::uint32_t id) {
  return fmt::format("connection not found for the given id: {}", id);
}

// ---- commands ----

namespace {

// The shared handles keep both drivers alive for the whole command, even if the connection is
// removed halfway through.
struct Achada {
  SessaoDoNucleo sessao;
  std::shared_ptr<std::atomic<std::uint64_t>> presenca;
  std::shared_ptr<const mesas::Driver> escrita;
  std::shared_ptr<const mesas::Driver> tabela;
};

// Shared copies taken under the registry lock; a broken lock finds nothing.
std::optional<Achada> achar(std::uint32_t id) {
  auto g = conexoes_do_nucleo().travar();
  if (!g) return std::nullopt;
  auto it = (*g)->find(id);
  if (it == (*g)->end()) return std::nullopt;
  const auto& c = it->second;
  return Achada{c.sessao, c.presenca, c.driver_de_escrita, c.driver_da_tabela};
}

std::vector<std::uint16_t> ids_ate(std::uint16_t n) {
  std::vector<std::uint16_t> ids(n);
  for (std::uint16_t i = 0; i < n; ++i) ids[i] = i;
  return ids;
}

}  // namespace

Resultado<Json> nucleo_escrever(std::uint32_t id, std::string caminho, Json valor) {
  // Checked apart because achar also finds nothing on a broken lock. A broken lock is answered as
  // an error, an unknown id as the ordinary result sem_conexao. The temporary guard is gone by the
  // end of this condition, so achar can lock again.
  if (!conexoes_do_nucleo().travar()) return falha(texto_conexao_nao_encontrada(id));
  auto c = achar(id);
  if (!c) return mesas::resultado_em_json(mesas::ResultadoDaEscrita::sem_conexao);
  tocar(c->presenca);
  auto cam = mesas::analisar_caminho(caminho);
  const auto v = mesas::ler_valor(valor);
  if (!c->escrita || !cam) return mesas::resultado_em_json(mesas::ResultadoDaEscrita::recusada);
  const SessaoDoNucleo& s = c->sessao;
  // The driver can look up current values through the callback while it translates. The whole list
  // is ready before the first write goes out, so a refused value sends nothing.
  auto escritas = c->escrita->traduzir_com_estado(*cam, v, [&s](std::uint16_t n) { return valor_atual(s, n); });
  if (!escritas) return mesas::resultado_em_json(mesas::ResultadoDaEscrita::recusada);
  for (const auto& e : *escritas) escrever_na_sessao(s, e);
  return mesas::resultado_em_json(mesas::ResultadoDaEscrita::ok);
}

Resultado<Json> nucleo_tabela(std::uint32_t id) {
  auto c = achar(id);
  if (!c) return falha(texto_conexao_nao_encontrada(id));
  tocar(c->presenca);
  // A connection without a raw table is a normal case and answers false; true says that the table
  // was requested.
  if (!c->tabela) return Json(false);
  pedir_tabela(c->sessao, ids_ate(c->tabela->tamanho_da_tabela()));
  return Json(true);
}

Resultado<void> nucleo_bomba(std::uint32_t id, std::vector<LeituraDaBomba> leituras, std::uint64_t entrega_ms,
                             std::uint64_t limite_ms) {
  auto c = buscar_conexao(id);
  if (!c) return falha(texto_conexao_nao_encontrada(id));
  tocar(c->second);
  auto entradas = converter_leituras(leituras, id);
  // Stays empty when no reading converts, which makes this the same request as nucleo_bomba_parar.
  std::optional<ListaDaBomba> lista;
  if (!entradas.empty()) {
    // Kept within a range a duration holds; beyond it a delivery is as good as never.
    constexpr std::uint64_t TETO_MS = std::uint64_t{1} << 40;
    // Short times are raised: an entrega_ms of 0 becomes 10 and a limite_ms of 5 becomes 20. The
    // ceiling of 2^40 ms is about 35 years.
    lista = ListaDaBomba{std::move(entradas), std::chrono::milliseconds(std::clamp<std::uint64_t>(entrega_ms, 10, TETO_MS)),
                         std::chrono::milliseconds(std::clamp<std::uint64_t>(limite_ms, 20, TETO_MS)), id};
  }
  if (!pedir_bomba(c->first, std::move(lista))) return falha(texto_conexao_nao_encontrada(id));
  return {};
}

Json nucleo_bomba_parar(std::uint32_t id) {
  if (auto c = buscar_conexao(id)) {
    tocar(c->second);
    pedir_bomba(c->first, std::nullopt);
  }
  return nullptr;
}

Resultado<void> nucleo_presenca(std::uint32_t id, std::optional<bool> segundo_plano) {
  auto c = buscar_conexao(id);
  if (!c) return falha(texto_conexao_nao_encontrada(id));
  tocar(c->second);
  // Without a value the call just refreshes the presence time and leaves the background mark as it
  // was.
  if (segundo_plano) marcar_segundo_plano(id, *segundo_plano);
  return {};
}

// Both numbers come from one hold of the lock, so they agree with each other; a broken lock gives
// 0 and 0.
Json nucleo_conexoes_vivas(contrato::JanelaQueChama janela) {
  std::uint64_t total = 0, da_janela = 0;
  if (auto g = conexoes_do_nucleo().travar()) {
    total = (*g)->size();
    for (const auto& [_, c] : **g)
      if (c.janela == janela.label) ++da_janela;
  }
  Json r = Json::object();
  r["total"] = total;
  r["janela"] = da_janela;
  return r;
}

// ---- records ----

void ler_tabela_em_lotes(const SessaoDoNucleo& s, const mesas::Driver& d) {
  const auto ids = ids_ate(d.tamanho_da_tabela());
  // The min shortens the last batch: if a batch held 100 ids, 250 ids would go out as 100, 100 and
  // 50. An empty table requests nothing.
  for (std::size_t i = 0; i < ids.size(); i += IDS_POR_LEITURA)
    pedir_leitura(s, std::span(ids).subspan(i, std::min(IDS_POR_LEITURA, ids.size() - i)));
}

void ler_tabela_inteira(const SessaoDoNucleo& s, const mesas::Driver& d) {
  pedir_tabela(s, ids_ate(d.tamanho_da_tabela()));
}

Json evento_do_nucleo(Json dados) {
  Json r = Json::object();
  r["data"] = std::move(dados);
  r["type"] = "Nucleo";
  return r;
}

Json evento_da_tabela(std::uint16_t n, std::uint64_t ms, std::uint64_t sem_resposta, const SessaoDoNucleo& s) {
  // A flat list of id and value in turn. Ids without a value are left out: with n = 3 and nothing
  // known for id 1, it holds 0, its value, 2, its value.
  Json valores = Json::array();
  for (std::uint16_t id = 0; id < n; ++id) {
    if (auto v = valor_na_tela(s, id)) {
      valores.push_back(id);
      valores.push_back(*v);
    }
  }
  Json t = Json::object();
  t["ids"] = n;
  t["ms"] = ms;
  t["semResposta"] = sem_resposta;
  t["valores"] = std::move(valores);
  Json d = Json::object();
  d["tabela"] = std::move(t);
  return evento_do_nucleo(std::move(d));
}

Json evento_de_fechamento(std::uint16_t codigo, const std::string& razao) {
  Json d = Json::object();
  d["code"] = codigo;
  d["reason"] = razao;
  Json r = Json::object();
  r["data"] = std::move(d);
  r["type"] = "Close";
  return r;
}

// Picks the code and text for the page's Close record. CloseCom passes on its own code with an
// empty text, and a reason without a case falls back to 1006 with its debug text.
std::pair<std::uint16_t, std::string> motivo_para_fechar(const MotivoDoFechamento& m) {
  switch (m.tipo) {
    case T::CloseSemCodigo: return {1005, ""};
    case T::Handshake1008: return {1008, "QZ_E08"};
    case T::Cheia1013: return {1013, "QZ_E13"};
    case T::CloseCom: return {m.codigo, ""};
    case T::VagaUdpPerdida: return {1006, "núcleo: a mesa esqueceu a vaga UDP"};
    case T::AtualizarApp: return {1008, "QZ_E21"};
    case T::Regra:
      if (m.regra == 0) return {1006, "núcleo: 6 s sem quadro da mesa"};
      if (m.regra == 1) return {1006, "núcleo: salto de relógio (suspensão)"};
      return {1006, "núcleo: a mesa não respondeu nada (vagas cheias?)"};
    default: return {1006, "núcleo: " + texto_de_depuracao(m)};
  }
}

// Words a failed attempt to connect, so the same reason can read differently than in
// motivo_para_fechar: Mudo has a text of its own here but takes the default there.
std::string texto_do_erro_de_conexao(const MotivoDoFechamento& m) {
  switch (m.tipo) {
    case T::Handshake1008: return "QZ_E08";
    case T::Cheia1013: return "QZ_E13";
    case T::ErroTransporte: return "IO error: " + m.texto;
    case T::Mudo: return "timeout ao conectar (QZ_E31, a mesa não respondeu)";
    case T::AtualizarApp: return "QZ_E21";
    case T::RecusaPorPendentes:
    case T::SemVez: return "QZ_E14";
    default: return "QZ_E10";
  }
}

}  // namespace qz::nucleo

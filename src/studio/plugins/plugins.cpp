/*
 * Carries out the plug-in commands and builds the plug-in catalogue. The instance commands take
 * the host from the shared slot and exchange a JSON request with it; creation alone starts a host
 * when none is alive. They also keep the host's instance records current, because a replacement
 * host is filled from those. The catalogue goes another way: a separate child prints JSON lines,
 * which are gathered under one deadline, parsed, filtered, sorted by name and then cached.
 */
#include "studio/plugins/plugins.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mesas/busca.hpp"
#include "qz-comum/trava.hpp"
#include "qz-comum/utf8.hpp"
#include "studio/plugins/host.hpp"
#include "studio/plugins/processo_filho.hpp"
#include "studio/plugins/protocolo.hpp"

namespace qz::studio {

using json::Json;
using namespace plugins;

namespace {

constexpr const char* TEXTO_CATALOGO_DEMOROU = "O módulo de plugins demorou demais para listar os plugins.";
constexpr std::size_t MAIOR_CATALOGO = 16u << 20;  // catalogue output kept
constexpr const char* TEXTO_PLUGIN_SUSPEITO =
    "Este plugin travou o módulo de plugins nesta sessão; confirme para tentar de novo.";

}  // namespace

// ---- command bodies ----

Resultado<Json> criar_plugin(contrato::App, std::string inst, std::string bundle, std::optional<std::uint32_t> classe,
                             std::optional<std::string> estado, std::optional<bool> insistir) {
  const bool insiste = insistir == true;
  // Checked before the host is started or touched, so a refusal leaves an existing instance with
  // this id as it was.
  if (!insiste && bundle_suspeito(bundle)) return falha(TEXTO_PLUGIN_SUSPEITO);
  auto host = ligar_host_de_plugins();
  if (!host) return falha(host.error());
  auto r = criar_no_host(**host, inst, CriacaoDeInstancia{bundle, classe, std::move(estado)});
  // The bundle is forgiven only once the creation succeeded; after a failed attempt the next call
  // must insist again.
  if (r && insiste) perdoar_bundle(bundle);
  return r;
}

Resultado<void> abrir_plugin(std::string inst, std::string titulo, std::optional<Json> barra) {
  Json p = pedido("abrir", inst);
  p["titulo"] = titulo;
  p["barra"] = barra ? std::move(*barra) : Json(nullptr);
  auto r = pedir_ao_host(std::move(p));
  if (!r) return falha(r.error());
  return {};
}

Resultado<void> barra_do_plugin(std::string inst, bool ligado) {
  auto host = clonar_host();
  // With an empty or poisoned slot there is no window bar to change, so this counts as success,
  // unlike opening, which reports an error.
  if (!host || !*host) return {};
  Json p = pedido("barra", inst);
  p["ligado"] = ligado;
  auto r = trocar_linha_com_host(**host, std::move(p), prazos_do_host().pedido);
  if (!r) return falha(r.error());
  return {};
}

Resultado<Json> estado_do_plugin(std::string inst) {
  auto host = clonar_host();
  if (!host) return falha(TEXTO_TRAVOU);
  auto r = pedir_ao_host(pedido("estado", inst));
  if (!r) return r;
  auto e = r->find("estado");
  // A missing or non-string state becomes an empty string. The caller still gets it, but it is not
  // recorded, so the last useful state is kept for a re-creation.
  std::string estado = e != r->end() && e->is_string() ? e->get<std::string>() : std::string();
  // The latest state the page has seen is the one a lost host's instance comes back with.
  if (*host && !estado.empty()) anotar_estado_do_plugin(**host, inst, estado);
  return Json(std::move(estado));
}

Resultado<void> remover_plugin(std::string inst) {
  auto host = clonar_host();
  if (!host || !*host) return {};
  anotar_latencia_do_plugin(**host, inst, std::nullopt);
  {
    // The record goes before the request is sent: a restart looks each instance up here before
    // making it again, so a removed one stays gone even if the host dies during the request.
    std::lock_guard l((*host)->trava_instancias);
    (*host)->instancias.erase(inst);
  }
  auto r = trocar_linha_com_host(**host, pedido("remover", inst), prazos_do_host().pedido);
  if (!r) return falha(r.error());
  return {};
}

Resultado<std::string> catalogo_de_plugins() {
  auto programa = achar_host_de_plugins();
  if (!programa) return falha(programa.error());
  auto filho = lancar(*programa, {"catalogo"}, nullptr, false);
  if (!filho) return falha(filho.error());
  std::string saida;
  std::vector<char> buffer(BUFFER_DE_LEITURA);
  // One deadline for the whole run: output that keeps arriving does not extend it.
  const auto limite = std::chrono::steady_clock::now() + prazos_do_host().catalogo;
  bool estourou = false;
  for (;;) {
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
    if (resta.count() <= 0) {
      estourou = true;
      break;
    }
    pollfd p{filho->saida, POLLIN, 0};
    // Waits at most a second per turn, then the time left is worked out again: with 600000 ms left
    // it polls for 1000, with 300 left for 300.
    const int k = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(resta.count(), 1000)));
    if (k < 0 && errno == EINTR) continue;
    if (k == 0) continue;
    const ssize_t r = ::read(filho->saida, buffer.data(), buffer.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // Past the cap the output is still read but thrown away, so the child does not block on a full
    // pipe. The cut may fall inside a line, which the parser then skips.
    if (saida.size() < MAIOR_CATALOGO) saida.append(buffer.data(), std::min<std::size_t>(r, MAIOR_CATALOGO - saida.size()));
  }
  ::close(filho->saida);
  // The run's group goes at the end: at the limit the probe still running goes with it.
  ::kill(-filho->pid, SIGKILL);
  // Must follow the kill: once the child is collected its id may be reused, and the signal could
  // reach another group.
  recolher(filho->pid);
  if (estourou) {
    // The bundles that answered before the limit are the listing; a half line is dropped.
    const auto fim = saida.rfind('\n');
    if (fim == std::string::npos) return falha(TEXTO_CATALOGO_DEMOROU);
    // With "ab\ncd\nef" the last line break is at index 5, so six characters stay and "ef" goes.
    saida.resize(fim + 1);
  }
  return saida;
}

std::vector<Json> ler_catalogo_de_plugins(std::string_view texto) {
  std::vector<Json> lista;
  while (!texto.empty()) {
    const auto q = texto.find('\n');
    std::string_view linha = texto.substr(0, q);
    // A last line without a line break takes all that is left, which empties the text and ends the
    // loop.
    texto.remove_prefix(q == std::string_view::npos ? texto.size() : q + 1);
    auto v = json::analisar(linha);
    if (!v || !v->is_object()) continue;
    auto b = v->find("bundle");
    const std::string bundle = b != v->end() && b->is_string() ? b->get<std::string>() : std::string();
    auto classes = v->find("classes");
    if (classes == v->end() || !classes->is_array()) continue;
    for (const auto& c : *classes) {
      if (!c.is_object()) continue;
      auto e = c.find("entradas");
      // Only classes with at least one input are listed. Negative values are refused while still
      // signed, since -1 read as unsigned would be huge and pass the second test.
      if (e == c.end() || !e->is_number_integer() || (!e->is_number_unsigned() && e->get<std::int64_t>() < 1) ||
          e->get<std::uint64_t>() < 1)
        continue;
      Json item = Json::object();
      item["bundle"] = bundle;
      // Absent keys become null, so every item has the same four keys.
      for (const char* k : {"classe", "latencia", "nome"}) {
        auto x = c.find(k);
        item[k] = x == c.end() ? Json(nullptr) : *x;
      }
      lista.push_back(std::move(item));
    }
  }
  // Stable, so items that compare equal keep the order in which the host printed them.
  std::stable_sort(lista.begin(), lista.end(), mesas::comparar_por_nome);
  return lista;
}

namespace {
// An empty optional means nothing was cached yet; an empty list is a valid cached result and is
// not fetched again.
TravaEnvenenavel<std::optional<std::vector<Json>>>& catalogo_guardado() {
  static TravaEnvenenavel<std::optional<std::vector<Json>>> c;
  return c;
}
}  // namespace

Resultado<Json> catalogo_do_studio(std::optional<bool> recarregar) {
  if (recarregar != true) {
    // The lock is held only for this look, not during the run below, which may take minutes. Two
    // callers may therefore both run the child, and the later one to finish sets the cache.
    auto g = catalogo_guardado().travar();
    if (!g) return falha(TEXTO_TRAVOU);
    if (**g) return Json(***g);
  }
  auto saida = catalogo_de_plugins();
  // A failed reload returns here and leaves the earlier list cached.
  if (!saida) return falha(saida.error());
  auto lista = ler_catalogo_de_plugins(utf8::decodificar_com_perdas(*saida));
  auto g = catalogo_guardado().travar();
  if (!g) return falha(TEXTO_TRAVOU);
  **g = lista;
  return Json(std::move(lista));
}

void envenenar_catalogo_para_teste(bool e) {
  if (e) catalogo_guardado().envenenar_para_teste();
  else catalogo_guardado().curar_para_teste();
}

void esquecer_catalogo_para_teste() {
  if (auto g = catalogo_guardado().travar()) (**g).reset();
}

}  // namespace qz::studio

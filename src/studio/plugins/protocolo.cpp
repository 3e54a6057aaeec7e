#include "studio/plugins/protocolo.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <map>
#include <string>

#include "plataforma/janela.hpp"
#include "qz-comum/utf8.hpp"
#include "studio/plugins/host.hpp"
#include "studio/plugins/processo_filho.hpp"

namespace qz::studio::plugins {

using json::Json;

namespace {

constexpr const char* TEXTO_FECHOU = "O módulo de plugins fechou.";
constexpr const char* TEXTO_DEMOROU = "O plugin demorou demais para responder.";
constexpr const char* TEXTO_PLUGIN_NAO_ABRIU = "O plugin não abriu.";

using Promessa = std::promise<Json>;

void tratar_linha(LadoDoLeitor& lado, std::string_view linha) {
  auto v = json::analisar(linha);
  if (!v || !v->is_object()) return;
  const Json& o = *v;
  if (auto n = o.find("n"); n != o.end() && n->is_number_integer() && (n->is_number_unsigned() || n->get<std::int64_t>() >= 0)) {
    std::shared_ptr<void> espera;
    {
      std::lock_guard l(lado.trava_pendentes);
      auto it = lado.pendentes.find(n->get<std::uint64_t>());
      if (it == lado.pendentes.end()) return;  // late or unknown: dropped
      espera = std::move(it->second.espera);
      lado.pendentes.erase(it);
    }
    static_cast<Promessa*>(espera.get())->set_value(o);
    return;
  }
  auto ev = o.find("evento");
  if (ev == o.end() || !ev->is_string()) return;
  if (*ev == "pronto") {
    {
      std::lock_guard l(lado.trava_pronto);
      if (!lado.pronto) lado.pronto = o;
    }
    lado.cv_pronto.notify_all();
    return;
  }
  if (*ev == "latencia") {
    auto inst = o.find("inst");
    auto lat = o.find("latencia");
    if (inst != o.end() && inst->is_string() && lat != o.end() && lat->is_number_integer() &&
        (lat->is_number_unsigned() || lat->get<std::int64_t>() >= 0)) {
      std::lock_guard l(lado.trava_latencias);
      lado.latencias[inst->get<std::string>()] =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(lat->get<std::uint64_t>(), UINT32_MAX));
    }
  }
  // A render's copies are the client's own business.
  if (auto inst = o.find("inst"); inst != o.end() && inst->is_string() &&
                                  eh_copia_de_renderizacao(inst->get_ref<const std::string&>()))
    return;
  plataforma::emitir("studio-vst", o);
}

}  // namespace

bool LinhasDoHost::tomar(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto q = bytes.find('\n');
    if (q == std::string_view::npos) {
      if (!descartando_) linha_.append(bytes);
      if (linha_.size() > MAIOR_LINHA) {
        linha_.clear();
        descartando_ = true;
      }
      return true;
    }
    if (!descartando_) linha_.append(bytes.substr(0, q));
    bytes.remove_prefix(q + 1);
    if (descartando_) {
      descartando_ = false;
      linha_.clear();
      continue;
    }
    if (!linha_.empty() && linha_.back() == '\r') linha_.pop_back();
    if (!utf8::valido(linha_)) return false;
    tratar_linha(lado_, linha_);
    linha_.clear();
  }
  return true;
}

void ler_linhas_do_host(std::shared_ptr<LadoDoLeitor> lado, int fd) {
  std::vector<char> buffer(BUFFER_DE_LEITURA);
  LinhasDoHost linhas(*lado);
  for (;;) {
    const ssize_t r = ::read(fd, buffer.data(), buffer.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !linhas.tomar(std::string_view(buffer.data(), static_cast<std::size_t>(r)))) break;
  }
  ::close(fd);
  lado->vivo.store(false);
  contar_perda_de_plugins();
  // Its output ended (or broke): the host is gone for us. Whatever is left of its group goes
  // too, and the child is collected.
  {
    std::lock_guard l(lado->trava_filho);
    if (lado->pid > 0) ::kill(-lado->pid, SIGKILL);
    recolher(lado->pid);
    lado->recolhido = true;
  }
  std::map<std::uint64_t, LadoDoLeitor::Pendente> soltos;
  std::string suspeito;
  {
    std::lock_guard l(lado->trava_pendentes);
    soltos.swap(lado->pendentes);
    suspeito = lado->suspeito;
  }
  // The host runs one request at a time, in order: the oldest one waiting is the one it was in.
  if (suspeito.empty() && !soltos.empty() && soltos.begin()->second.culpado_se_cair) suspeito = soltos.begin()->second.bundle;
  soltos.clear();  // every waiting request wakes without a reply
  {
    std::lock_guard l(lado->trava_pronto);
    lado->terminou = true;
  }
  lado->cv_pronto.notify_all();
  if (!lado->substituido.load()) {
    Json caiu = Json::object();
    caiu["evento"] = "caiu";
    plataforma::emitir("studio-vst", caiu);
    quando_o_host_cai(lado, suspeito);
  }
}

Json pedido(std::string_view cmd, std::string_view inst) {
  Json p = Json::object();
  p["cmd"] = cmd;
  p["inst"] = inst;
  return p;
}

std::uint32_t latencia_da_resposta(const Json& r) {
  if (auto l = r.find("latencia"); l != r.end() && l->is_number_integer() &&
                                   (l->is_number_unsigned() || l->get<std::int64_t>() >= 0))
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(l->get<std::uint64_t>(), UINT32_MAX));
  return 0;
}

}  // namespace qz::studio::plugins

namespace qz::studio {

using namespace plugins;

namespace {

// The bundle a request concerns: the one a "criar" names, else its instance's.
std::string bundle_do_pedido(HostDePlugins& host, const Json& p) {
  if (auto b = p.find("bundle"); b != p.end() && b->is_string()) return b->get<std::string>();
  auto inst = p.find("inst");
  if (inst == p.end() || !inst->is_string()) return {};
  std::lock_guard l(host.trava_instancias);
  auto it = host.instancias.find(inst->get_ref<const std::string&>());
  return it == host.instancias.end() ? std::string() : it->second.bundle;
}

}  // namespace

Resultado<Json> trocar_linha_com_host(HostDePlugins& host, Json pedido, std::chrono::milliseconds prazo) {
  auto& lado = *host.lado;
  if (!lado.vivo.load()) return falha(TEXTO_FECHOU);
  const std::uint64_t n = host.proximo_n.fetch_add(1) + 1;
  pedido["n"] = n;
  auto promessa = std::make_shared<Promessa>();
  auto futuro = promessa->get_future();
  LadoDoLeitor::Pendente pendente{promessa, bundle_do_pedido(host, pedido), false};
  if (auto cmd = pedido.find("cmd"); cmd != pedido.end()) pendente.culpado_se_cair = *cmd == "criar" || *cmd == "abrir";
  const std::string bundle = pendente.bundle;
  {
    std::lock_guard l(lado.trava_pendentes);
    lado.pendentes[n] = std::move(pendente);
  }
  // The reader marks the end before it releases the waiting requests: one recorded after
  // that release would wait for nothing.
  if (!lado.vivo.load()) {
    std::lock_guard l(lado.trava_pendentes);
    lado.pendentes.erase(n);
    return falha(TEXTO_FECHOU);
  }
  promessa.reset();
  auto esquecer = [&] {
    std::lock_guard l(lado.trava_pendentes);
    lado.pendentes.erase(n);
  };
  const std::string linha = json::escrever(json::normalizar(pedido)) + "\n";
  const auto limite = std::chrono::steady_clock::now() + prazo;
  {
    // A host that stops reading cannot hold the writer for longer than the request's limit.
    std::lock_guard l(host.trava_entrada);
    const auto e = host.entrada_do_filho < 0 ? Escrita::fechada : escrever_no_filho(host.entrada_do_filho, linha, limite);
    if (e != Escrita::feita) {
      esquecer();
      if (e == Escrita::demorou) matar_grupo_do_host(lado);
      return falha(e == Escrita::demorou ? TEXTO_DEMOROU : TEXTO_FECHOU);
    }
  }
  if (futuro.wait_until(limite) != std::future_status::ready) {
    // A host past a request's limit is stuck (a hanging factory, a plug-in in a loop): it is
    // ended with its group, so that later requests fail at once, and a fresh one takes its
    // instances, without the plug-in that hung.
    {
      std::lock_guard l(lado.trava_pendentes);
      lado.pendentes.erase(n);
      if (lado.suspeito.empty()) lado.suspeito = bundle;
    }
    matar_grupo_do_host(lado);
    return falha(TEXTO_DEMOROU);
  }
  Json resposta;
  try {
    resposta = futuro.get();
  } catch (const std::future_error&) {
    return falha(TEXTO_FECHOU);  // the host ended while we waited
  }
  if (auto ok = resposta.find("ok"); ok != resposta.end() && *ok == true) return resposta;
  if (auto e = resposta.find("erro"); e != resposta.end() && e->is_string()) return falha(e->get<std::string>());
  return falha(TEXTO_PLUGIN_NAO_ABRIU);
}

void anotar_latencia_do_plugin(HostDePlugins& host, std::string_view inst, std::optional<std::uint32_t> latencia) {
  std::lock_guard l(host.lado->trava_latencias);
  if (latencia) host.lado->latencias[std::string(inst)] = *latencia;
  else if (auto it = host.lado->latencias.find(inst); it != host.lado->latencias.end()) host.lado->latencias.erase(it);
}

}  // namespace qz::studio

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>

#include "studio/plugins/canal_de_audio.hpp"
#include "studio/plugins/host.hpp"
#include "studio/plugins/plugins.hpp"
#include "studio/plugins/protocolo.hpp"

namespace qz::studio {

using json::Json;
using namespace plugins;

namespace {

// A copy's id: a control character no screen puts in a name of its own, the render's number,
// and the original's id.
constexpr char MARCA_DA_COPIA = '\x1f';

std::atomic<std::uint64_t> RENDERIZACOES{0};

}  // namespace

struct PluginsDaRenderizacao::Copia {
  std::string id;
  CriacaoDeInstancia criacao;  // the original's bundle and class, with its state of now
  std::uint32_t latencia = 0;
  bool viva = false;   // made on the host and not lost
  bool usada = false;  // a block went through it since it was made
  bool refazer = false;
};

bool eh_copia_de_renderizacao(std::string_view inst) { return !inst.empty() && inst.front() == MARCA_DA_COPIA; }

namespace {

// Makes `c` on `host` and holds it for the render; its latency is the one the hold answers.
bool fazer_copia(HostDePlugins& host, PluginsDaRenderizacao::Copia& c) {
  c.viva = false;
  auto r = pedir_criar(host, c.id, c.criacao);
  if (!r) return false;
  c.latencia = latencia_da_resposta(*r);
  Json p = pedido("renderizar", c.id);
  p["ligado"] = true;
  if (auto h = trocar_linha_com_host(host, std::move(p), prazos_do_host().pedido)) {
    if (h->contains("latencia")) c.latencia = latencia_da_resposta(*h);
  } else if (!host.lado->vivo.load()) {
    return false;
  }
  c.viva = true;
  c.usada = false;
  return true;
}

}  // namespace

PluginsDaRenderizacao::PluginsDaRenderizacao() = default;

std::shared_ptr<PluginsDaRenderizacao> PluginsDaRenderizacao::abrir(const std::vector<std::string>& ids,
                                                                     std::vector<std::string>& ausentes) {
  ausentes.clear();
  std::shared_ptr<PluginsDaRenderizacao> r(new PluginsDaRenderizacao());
  auto host = clonar_host();
  if (host && *host && (*host)->lado->vivo.load()) r->host_ = *host;
  const std::string numero = std::to_string(RENDERIZACOES.fetch_add(1) + 1);
  for (const auto& id : ids) {
    if (r->copias_.contains(id) || std::find(ausentes.begin(), ausentes.end(), id) != ausentes.end()) continue;
    if (!r->host_) {
      ausentes.push_back(id);
      continue;
    }
    std::optional<CriacaoDeInstancia> criacao;
    {
      std::lock_guard l(r->host_->trava_instancias);
      if (auto it = r->host_->instancias.find(id); it != r->host_->instancias.end()) criacao = it->second;
    }
    // The state the instance has now: what the render starts from.
    auto estado = criacao ? trocar_linha_com_host(*r->host_, pedido("estado", id), prazos_do_host().pedido)
                          : Resultado<Json>(falha(std::string()));
    if (!estado) {
      ausentes.push_back(id);
      continue;
    }
    if (auto e = estado->find("estado"); e != estado->end() && e->is_string()) {
      criacao->estado = e->get<std::string>();
      anotar_estado_do_plugin(*r->host_, id, *criacao->estado);
    }
    auto c = std::make_unique<Copia>();
    c->id = std::string(1, MARCA_DA_COPIA) + numero + MARCA_DA_COPIA + id;
    c->criacao = std::move(*criacao);
    if (!fazer_copia(*r->host_, *c)) {
      ausentes.push_back(id);
      continue;
    }
    r->copias_.emplace(id, std::move(c));
    r->ordem_.push_back(id);
  }
  if (!ausentes.empty()) return nullptr;  // the copies made go with `r`
  if (!r->copias_.empty()) {
    auto canal = conectar_audio(r->host_->porta, r->host_->token);
    if (!canal) {
      for (const auto& [id, c] : r->copias_) ausentes.push_back(id);
      return nullptr;
    }
    r->canal_ = std::move(*canal);
  }
  return r;
}

PluginsDaRenderizacao::~PluginsDaRenderizacao() {
  canal_.reset();
  if (!host_) return;
  for (const auto& [id, c] : copias_) {
    if (!host_->lado->vivo.load()) return;
    (void)trocar_linha_com_host(*host_, pedido("remover", c->id), prazos_do_host().pedido);
  }
}

void PluginsDaRenderizacao::recomecar() {
  for (auto& [id, c] : copias_)
    if (c->usada) c->refazer = true;
}

PluginsDaRenderizacao::Copia* PluginsDaRenderizacao::pronta(std::string_view id) {
  auto it = copias_.find(id);
  if (it == copias_.end()) return nullptr;
  Copia& c = *it->second;
  if (c.refazer) {
    // What the last file left in it (delay lines, tails, an LFO's phase) goes with it.
    c.refazer = false;
    if (c.viva && !fazer_copia(*host_, c)) {
      perder(id);
      contar_perda_de_plugins();
    }
  }
  return c.viva ? &c : nullptr;
}

bool PluginsDaRenderizacao::processar(std::string_view id, std::span<float> esquerdo, std::span<float> direito) {
  Copia* c = pronta(id);
  if (!c || !canal_) {
    if (copias_.contains(id)) perder(id);  // lost on the way: its blocks go dry from here
    return false;
  }
  c->usada = true;
  const Troca t = trocar_blocos(*canal_, c->id, esquerdo, direito);
  if (t == Troca::falhou) {
    // Every copy goes dry with the connection they share.
    canal_.reset();
    for (const auto& o : ordem_) perder(o);
    contar_perda_de_plugins();
    quando_o_audio_para(host_, c->id, c->criacao.bundle);
  }
  return t == Troca::processado;
}

void PluginsDaRenderizacao::perder(std::string_view id) {
  if (std::find(perdidos_.begin(), perdidos_.end(), id) == perdidos_.end()) perdidos_.emplace_back(id);
}

std::uint32_t PluginsDaRenderizacao::latencia(std::string_view id) {
  Copia* c = pronta(id);
  return c && canal_ ? c->latencia : 0;
}

}  // namespace qz::studio

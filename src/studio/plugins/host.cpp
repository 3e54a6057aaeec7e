#include "studio/plugins/host.hpp"

#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "plataforma/janela.hpp"
#include "qz-comum/aleatorio.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/threads.hpp"
#include "studio/em_curso/motor_em_curso.hpp"
#include "studio/plugins/canal_de_audio.hpp"
#include "studio/plugins/processo_filho.hpp"
#include "studio/plugins/protocolo.hpp"

namespace qz::studio::plugins {

using json::Json;

namespace {

constexpr const char* TEXTO_NAO_ABRIU_MODULO = "Não deu para abrir o módulo de plugins.";
constexpr const char* TEXTO_NAO_LANCOU_MODULO = "Não deu para abrir o módulo de plugins: ";
constexpr const char* TEXTO_NAO_RESPONDEU = "O módulo de plugins não respondeu.";
constexpr const char* TEXTO_NAO_CARREGADO = "O plugin não está carregado.";

std::atomic<std::uint32_t> TAXA_DO_PROJETO{48000};
std::atomic<std::uint64_t> PERDAS{0};

PrazosDoHost PRAZOS;

// Marks the slot poisoned when its holder leaves by an exception.
struct GuardaDoSlot {
  std::unique_lock<std::mutex> l;
  int excecoes = std::uncaught_exceptions();
  ~GuardaDoSlot() {
    if (l.owns_lock() && std::uncaught_exceptions() > excecoes) slot().envenenado.store(true);
  }
};

}  // namespace

SlotDoHost& slot() {
  static SlotDoHost s;
  return s;
}

std::optional<std::shared_ptr<HostDePlugins>> clonar_host() {
  std::lock_guard l(slot().m);
  if (slot().envenenado.load()) return std::nullopt;
  return slot().host;
}

std::shared_ptr<HostDePlugins> host_sem_esperar(bool& ocupado) {
  ocupado = false;
  std::unique_lock l(slot().m, std::try_to_lock);
  if (!l.owns_lock()) {
    ocupado = true;
    return nullptr;
  }
  if (slot().envenenado.load()) return nullptr;
  return slot().host;
}

void contar_perda_de_plugins() { PERDAS.fetch_add(1); }

Resultado<Json> criar_no_host(HostDePlugins& host, const std::string& inst, const CriacaoDeInstancia& c) {
  Json p = pedido("criar", inst);
  p["bundle"] = c.bundle;
  p["classe"] = c.classe ? Json(*c.classe) : Json(nullptr);
  p["estado"] = c.estado ? Json(*c.estado) : Json(nullptr);
  auto r = trocar_linha_com_host(host, std::move(p), prazos_do_host().criar);
  if (!r) {
    // The host drops an instance whose "criar" failed.
    std::lock_guard l(host.trava_instancias);
    host.instancias.erase(inst);
    return r;
  }
  anotar_latencia_do_plugin(host, inst, latencia_da_resposta(*r));
  std::lock_guard l(host.trava_instancias);
  host.instancias[inst] = c;
  return r;
}

}  // namespace qz::studio::plugins

namespace qz::studio {

using namespace plugins;

namespace {

void seguir_a_taxa(std::uint32_t taxa);

// Playback, the monitor and takes tell the project's rate through the studio's hook.
const bool g_segue_a_taxa = (ao_saber_a_taxa_do_projeto(&anotar_taxa_do_projeto), true);

// No host outlives the program: at its end the current host's group is killed.
void garantir_fim_dos_hosts_na_saida() {
  static std::once_flag uma;
  std::call_once(uma, [] {
    std::atexit([] {
      std::unique_lock l(slot().m, std::try_to_lock);
      if (l.owns_lock() && slot().host) matar_grupo_do_host(*slot().host->lado);
    });
  });
}

}  // namespace

PrazosDoHost& prazos_do_host() { return PRAZOS; }

void anotar_taxa_do_projeto(std::uint32_t taxa) {
  if (taxa == 0) return;
  TAXA_DO_PROJETO.store(taxa);
  seguir_a_taxa(taxa);
}

namespace {

// Starts a host at `taxa` and puts it into the slot, whose lock the caller holds.
Resultado<std::shared_ptr<HostDePlugins>> iniciar_host_no_slot(std::uint32_t taxa) {
  auto programa = achar_host_de_plugins();
  if (!programa) return falha(programa.error());
  std::string token;
  try {
    std::array<std::uint8_t, 16> bytes{};
    aleatorio().preencher(bytes);
    token = para_hex(bytes);
  } catch (const std::exception&) {
    return falha(TEXTO_NAO_ABRIU_MODULO);
  }
  auto filho = lancar(*programa, {"servir", "tcp", std::to_string(taxa)}, &token, true);
  if (!filho) return falha(std::string(TEXTO_NAO_LANCOU_MODULO) + filho.error());
  auto lado = std::make_shared<LadoDoLeitor>();
  const int saida = filho->saida;
  const pid_t pid = filho->pid;
  lado->pid = pid;
  garantir_fim_dos_hosts_na_saida();
  // Made now, so that every failure below closes the child's input and joins the reader.
  auto host = std::make_shared<HostDePlugins>();
  host->lado = lado;
  host->pid = pid;
  host->entrada_do_filho = filho->entrada;
  try {
    host->leitor = iniciar_thread("qz-plugins-avisos", [lado, saida] { ler_linhas_do_host(lado, saida); });
  } catch (const std::system_error& e) {
    ::close(saida);
    fechar(host->entrada_do_filho);
    ::kill(-pid, SIGKILL);
    recolher(pid);
    return falha(texto_do_errno(e.code().value()));
  }
  std::optional<Json> pronto;
  {
    std::unique_lock l(lado->trava_pronto);
    lado->cv_pronto.wait_for(l, PRAZOS.pronto, [&] { return lado->pronto.has_value() || lado->terminou; });
    pronto = lado->pronto;
  }
  ::fcntl(host->entrada_do_filho, F_SETFL, ::fcntl(host->entrada_do_filho, F_GETFL) | O_NONBLOCK);
  host->token = token;
  host->taxa = taxa;
  if (!pronto) return falha(TEXTO_NAO_RESPONDEU);
  auto canal = conectar_audio_dos_plugins(*pronto, token);
  if (!canal) return falha(canal.error());
  host->porta = static_cast<std::uint16_t>((*pronto)["porta"].get<std::uint64_t>());
  host->canal_de_audio = std::move(*canal);
  slot().host = host;
  registrar_processador_de_plugins();
  return host;
}

// A host at another rate than the project's is replaced by one at the project's rate, and its
// instances are made again there from their saved states, so that no time-based plug-in runs
// at the wrong rate. The screen keeps its instance ids; it hears each new latency.
void seguir_a_taxa(std::uint32_t taxa) {
  static std::mutex uma_por_vez;
  std::lock_guard u(uma_por_vez);
  std::shared_ptr<HostDePlugins> velho = host_atual();
  if (!velho || !velho->lado->vivo.load() || velho->taxa == taxa) return;
  std::vector<std::pair<std::string, CriacaoDeInstancia>> instancias;
  {
    std::lock_guard l(velho->trava_instancias);
    instancias.assign(velho->instancias.begin(), velho->instancias.end());
  }
  for (auto& [inst, c] : instancias) {
    Json p = Json::object();
    p["cmd"] = "estado";
    p["inst"] = inst;
    if (auto r = trocar_linha_com_host(*velho, std::move(p), PRAZOS.pedido))
      if (auto e = r->find("estado"); e != r->end() && e->is_string() && !e->get_ref<const std::string&>().empty())
        c.estado = e->get<std::string>();
  }
  std::shared_ptr<HostDePlugins> novo;
  {
    GuardaDoSlot g{std::unique_lock(slot().m)};
    if (slot().envenenado.load() || slot().host != velho) return;  // replaced meanwhile
    velho->lado->substituido.store(true);  // its end is no crash to the screen
    auto r = iniciar_host_no_slot(taxa);
    if (!r) {
      velho->lado->substituido.store(false);
      return;  // the old host goes on
    }
    novo = std::move(*r);
  }
  for (const auto& [inst, c] : instancias) {
    auto r = criar_no_host(*novo, inst, c);
    if (!r) continue;  // the export and the mix find it missing
    Json evento = Json::object();
    evento["evento"] = "latencia";
    evento["inst"] = inst;
    evento["latencia"] = latencia_da_resposta(*r);
    janelas::emitir("studio-vst", evento);
  }
}

}  // namespace

Resultado<std::shared_ptr<HostDePlugins>> ligar_host_de_plugins() {
  GuardaDoSlot g{std::unique_lock(slot().m)};
  if (slot().envenenado.load()) return falha(TEXTO_TRAVOU);
  if (auto& atual = slot().host; atual && atual->lado->vivo.load()) {
    // A live host whose audio connection dropped gets a new one here.
    std::lock_guard la(atual->trava_audio);
    if (!atual->canal_de_audio)
      if (auto c = conectar_audio(atual->porta, atual->token)) atual->canal_de_audio = std::move(*c);
    return atual;
  }
  return iniciar_host_no_slot(TAXA_DO_PROJETO.load());
}

Resultado<Json> pedir_ao_host(Json p) {
  auto host = clonar_host();
  if (!host) return falha(TEXTO_TRAVOU);
  if (!*host) return falha(TEXTO_NAO_CARREGADO);
  return trocar_linha_com_host(**host, std::move(p), PRAZOS.pedido);
}

ReservaDeRender::ReservaDeRender(const std::vector<std::string>& ids) {
  auto host = clonar_host();
  if (!host || !*host || !(*host)->lado->vivo.load()) return;
  host_ = *host;
  for (const auto& id : ids) {
    if (std::find(reservadas_.begin(), reservadas_.end(), id) != reservadas_.end()) continue;
    Json p = pedido("renderizar", id);
    p["ligado"] = true;
    auto r = trocar_linha_com_host(*host_, std::move(p), PRAZOS.pedido);
    if (!r) continue;  // an unknown instance, or a lost host: the render finds it missing
    reservadas_.push_back(id);
    if (auto l = r->find("latencia"); l != r->end()) anotar_latencia_do_plugin(*host_, id, latencia_da_resposta(*r));
  }
}

ReservaDeRender::~ReservaDeRender() {
  for (const auto& id : reservadas_) {
    if (!host_->lado->vivo.load()) return;
    Json p = pedido("renderizar", id);
    p["ligado"] = false;
    (void)trocar_linha_com_host(*host_, std::move(p), PRAZOS.pedido);
  }
}

std::vector<std::string> instancias_ausentes(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::vector<std::string> unicos;
  for (const auto& id : ids)
    if (std::find(unicos.begin(), unicos.end(), id) == unicos.end()) unicos.push_back(id);
  auto host = clonar_host();
  if (!host || !*host || !(*host)->lado->vivo.load()) return unicos;
  {
    std::lock_guard l((*host)->trava_audio);
    if (!(*host)->canal_de_audio) return unicos;
  }
  auto& lado = *(*host)->lado;
  std::lock_guard l(lado.trava_latencias);
  std::erase_if(unicos, [&](const std::string& id) { return lado.latencias.contains(id); });
  return unicos;
}

std::uint64_t perdas_de_plugins() { return PERDAS.load(); }

std::shared_ptr<HostDePlugins> host_atual() {
  auto h = clonar_host();
  return h ? *h : nullptr;
}

void envenenar_slot_do_host_para_teste(bool e) { slot().envenenado.store(e); }
void esvaziar_slot_do_host_para_teste() {
  std::shared_ptr<HostDePlugins> velho;
  std::lock_guard l(slot().m);
  velho.swap(slot().host);
}

}  // namespace qz::studio

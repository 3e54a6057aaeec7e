#include "studio/plugins/host.hpp"

#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <set>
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
constexpr const char* TEXTO_SUSPEITO_NAO_REFEITO = "Este plugin travou o módulo de plugins e não foi aberto de novo.";
constexpr const char* TEXTO_CAIU_DEMAIS = "O módulo de plugins caiu várias vezes seguidas; insira o plugin de novo.";

// At most this many automatic restarts of lost hosts within the window; past that the host stays
// down until the next "criar".
constexpr std::size_t REINICIOS_NA_JANELA = 3;
constexpr auto JANELA_DOS_REINICIOS = std::chrono::seconds(60);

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

Resultado<Json> pedir_criar(HostDePlugins& host, const std::string& inst, const CriacaoDeInstancia& c) {
  Json p = pedido("criar", inst);
  p["bundle"] = c.bundle;
  p["classe"] = c.classe ? Json(*c.classe) : Json(nullptr);
  p["estado"] = c.estado ? Json(*c.estado) : Json(nullptr);
  return trocar_linha_com_host(host, std::move(p), prazos_do_host().criar);
}

Resultado<Json> criar_no_host(HostDePlugins& host, const std::string& inst, const CriacaoDeInstancia& c) {
  {
    // The host drops the id's instance before it makes the new one, even when that fails.
    std::lock_guard l(host.trava_instancias);
    host.instancias.erase(inst);
  }
  auto r = pedir_criar(host, inst, c);
  if (!r) return r;
  anotar_latencia_do_plugin(host, inst, latencia_da_resposta(*r));
  std::lock_guard l(host.trava_instancias);
  host.instancias[inst] = c;
  return r;
}

void anotar_estado_do_plugin(HostDePlugins& host, std::string_view inst, std::string estado) {
  std::lock_guard l(host.trava_instancias);
  if (auto it = host.instancias.find(inst); it != host.instancias.end()) it->second.estado = std::move(estado);
}

namespace {

// Bundles that hung or took the host down in this run.
struct Suspeitos {
  std::mutex m;
  std::set<std::string, std::less<>> bundles;
};
Suspeitos& suspeitos() {
  static Suspeitos s;
  return s;
}

}  // namespace

bool bundle_suspeito(std::string_view bundle) {
  std::lock_guard l(suspeitos().m);
  return suspeitos().bundles.contains(bundle);
}

void perdoar_bundle(std::string_view bundle) {
  std::lock_guard l(suspeitos().m);
  if (auto it = suspeitos().bundles.find(bundle); it != suspeitos().bundles.end()) suspeitos().bundles.erase(it);
}

namespace {

// Whether the host's process is stopped (a job-control stop, a debugger): then it is not its
// plug-ins that hold the audio up.
bool host_parado(LadoDoLeitor& lado) {
  pid_t pid = -1;
  {
    std::lock_guard l(lado.trava_filho);
    if (lado.recolhido) return false;
    pid = lado.pid;
  }
  if (pid <= 0) return false;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 512> b{};
  const ssize_t n = ::read(fd, b.data(), b.size() - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view stat(b.data(), static_cast<std::size_t>(n));
  const auto fecha = stat.rfind(')');
  return fecha != std::string_view::npos && fecha + 2 < stat.size() &&
         (stat[fecha + 2] == 'T' || stat[fecha + 2] == 't');
}

// Whether the host says a connection has been inside `inst`'s process call for a while.
bool pendurado_em(HostDePlugins& host, const std::string& inst) {
  Json p = Json::object();
  p["cmd"] = "processando";
  auto r = trocar_linha_com_host(host, std::move(p), PRAZOS.sonda);
  if (!r) return false;
  auto lista = r->find("processando");
  if (lista == r->end() || !lista->is_array()) return false;
  const auto metade = PRAZOS.audio.count() / 2;
  for (const auto& e : *lista) {
    if (!e.is_object()) continue;
    auto i = e.find("inst");
    auto ms = e.find("ms");
    if (i != e.end() && *i == inst && ms != e.end() && ms->is_number_integer() && ms->get<std::int64_t>() >= metade)
      return true;
  }
  return false;
}

}  // namespace

void quando_o_audio_para(const std::shared_ptr<HostDePlugins>& host, std::string inst, std::string bundle) {
  if (!host || host->lado->audio_parou.exchange(true) || !host->lado->vivo.load()) return;
  auto corpo = [host, inst = std::move(inst), bundle = std::move(bundle)] {
    auto& lado = *host->lado;
    if (!bundle.empty() && !host_parado(lado) && pendurado_em(*host, inst)) {
      std::lock_guard l(lado.trava_pendentes);
      if (lado.suspeito.empty()) lado.suspeito = bundle;
    }
    matar_grupo_do_host(lado);
  };
  if (!iniciar_thread_solta("qz-plugins-parou", corpo)) matar_grupo_do_host(*host->lado);
}

}  // namespace qz::studio::plugins

namespace qz::studio {

using namespace plugins;

namespace {

void seguir_a_taxa(std::uint32_t taxa);

// The restarts after a lost host: how many run, the recent ones (a plug-in that takes every
// new host down is not followed for ever), and the program's end, after which none starts.
struct Reinicios {
  std::mutex m;
  std::condition_variable cv;
  int em_curso = 0;
  std::deque<std::chrono::steady_clock::time_point> recentes;
  bool encerrando = false;
};
Reinicios& reinicios() {
  static Reinicios* r = new Reinicios;  // never destroyed: a restart may still end at the exit
  return *r;
}

// Playback, the monitor and takes tell the project's rate through the studio's hook.
const bool g_segue_a_taxa = (ao_saber_a_taxa_do_projeto(&anotar_taxa_do_projeto), true);

// No host outlives the program: at its end the current host's group is killed.
void garantir_fim_dos_hosts_na_saida() {
  static std::once_flag uma;
  std::call_once(uma, [] {
    std::atexit([] {
      {
        std::lock_guard r(reinicios().m);
        reinicios().encerrando = true;
      }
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
    plataforma::emitir("studio-vst", evento);
  }
}

void avisar_da_instancia(std::string_view evento, const std::string& inst, const Json& valor) {
  Json e = Json::object();
  e["evento"] = evento;
  e["inst"] = inst;
  e[evento == "restaurado" ? "latencia" : "erro"] = valor;
  plataforma::emitir("studio-vst", json::normalizar(e));
}

// A fresh host in place of the lost one, with the instances the lost one held, each made again
// from the state it was last seen with; the page hears which came back ("restaurado", with its
// latency) and which did not ("nao_restaurado", with why).
void refazer_host(const std::shared_ptr<LadoDoLeitor>& lado) {
  std::shared_ptr<HostDePlugins> velho, novo;
  std::vector<std::pair<std::string, CriacaoDeInstancia>> instancias;
  {
    GuardaDoSlot g{std::unique_lock(slot().m)};
    if (slot().envenenado.load() || !slot().host || slot().host->lado != lado) return;  // replaced or let go
    velho = slot().host;
    {
      std::lock_guard l(velho->trava_instancias);
      instancias.assign(velho->instancias.begin(), velho->instancias.end());
    }
    if (instancias.empty()) return;  // nothing to keep: the next "criar" starts a host
    {
      auto& r = reinicios();
      std::lock_guard l(r.m);
      const auto agora = std::chrono::steady_clock::now();
      while (!r.recentes.empty() && agora - r.recentes.front() > JANELA_DOS_REINICIOS) r.recentes.pop_front();
      if (r.encerrando) return;
      if (r.recentes.size() >= REINICIOS_NA_JANELA) {
        for (const auto& [inst, c] : instancias) avisar_da_instancia("nao_restaurado", inst, TEXTO_CAIU_DEMAIS);
        return;
      }
      r.recentes.push_back(agora);
    }
    auto h = iniciar_host_no_slot(TAXA_DO_PROJETO.load());
    if (!h) {
      for (const auto& [inst, c] : instancias) avisar_da_instancia("nao_restaurado", inst, h.error());
      return;
    }
    novo = std::move(*h);
  }
  for (const auto& [inst, c] : instancias) {
    {
      // Removed by the page meanwhile: it stays gone.
      std::lock_guard l(velho->trava_instancias);
      if (!velho->instancias.contains(inst)) continue;
    }
    if (bundle_suspeito(c.bundle)) {
      avisar_da_instancia("nao_restaurado", inst, TEXTO_SUSPEITO_NAO_REFEITO);
      continue;
    }
    auto r = criar_no_host(*novo, inst, c);
    if (r) avisar_da_instancia("restaurado", inst, latencia_da_resposta(*r));
    else avisar_da_instancia("nao_restaurado", inst, r.error());
  }
}

}  // namespace

void plugins::quando_o_host_cai(const std::shared_ptr<LadoDoLeitor>& lado, const std::string& suspeito) {
  if (!suspeito.empty()) {
    std::lock_guard l(suspeitos().m);
    suspeitos().bundles.insert(suspeito);
  }
  auto& r = reinicios();
  {
    std::lock_guard l(r.m);
    if (r.encerrando) return;
    ++r.em_curso;
  }
  auto fim = [&r] {
    std::lock_guard l(r.m);
    --r.em_curso;
    r.cv.notify_all();
  };
  // Not on the reader: the old host's last holder joins it.
  if (!iniciar_thread_solta("qz-plugins-volta", [lado, fim] {
        try {
          refazer_host(lado);
        } catch (...) {
        }
        fim();
      }))
    fim();
}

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
  auto& r = reinicios();
  const auto sem_reinicio = [&r] {
    // A restart under way ends first: it must not outlive the test that caused it.
    std::unique_lock l(r.m);
    r.cv.wait_for(l, std::chrono::seconds(90), [&] { return r.em_curso == 0; });
  };
  for (int volta = 0; volta < 4; ++volta) {
    sem_reinicio();
    std::shared_ptr<HostDePlugins> velho;
    {
      std::lock_guard l(slot().m);
      velho.swap(slot().host);
    }
    // Its last holder joins the reader, whose last act may mark a bundle or start a restart:
    // both are over before what the test left is forgotten.
    velho.reset();
    sem_reinicio();
    std::lock_guard l(slot().m);
    if (!slot().host) break;
  }
  {
    std::lock_guard l(r.m);
    r.recentes.clear();
  }
  std::lock_guard l(suspeitos().m);
  suspeitos().bundles.clear();
}

}  // namespace qz::studio

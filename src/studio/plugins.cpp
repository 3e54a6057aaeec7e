#include "studio/plugins.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "mesas/busca.hpp"
#include "plataforma/casca.hpp"
#include "qz-comum/aleatorio.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/threads.hpp"
#include "qz-comum/trava.hpp"
#include "qz-comum/utf8.hpp"
#include "qz-studio-motor/mistura/processo.hpp"
#include "studio/motor_em_curso.hpp"

extern char** environ;

namespace qz::studio {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr const char* TEXTO_TRAVOU = "travou";
constexpr const char* TEXTO_NAO_ACHOU = "O DO Revera não achou o módulo de plugins. Reinstale o QZ Control.";
constexpr const char* TEXTO_NAO_ABRIU_MODULO = "Não deu para abrir o módulo de plugins.";
constexpr const char* TEXTO_NAO_LANCOU_MODULO = "Não deu para abrir o módulo de plugins: ";
constexpr const char* TEXTO_NAO_RESPONDEU = "O módulo de plugins não respondeu.";
constexpr const char* TEXTO_NAO_CARREGADO = "O plugin não está carregado.";
constexpr const char* TEXTO_FECHOU = "O módulo de plugins fechou.";
constexpr const char* TEXTO_DEMOROU = "O plugin demorou demais para responder.";
constexpr const char* TEXTO_PLUGIN_NAO_ABRIU = "O plugin não abriu.";
constexpr const char* TEXTO_SEM_AUDIO = "O módulo de plugins não abriu o áudio.";
constexpr const char* TEXTO_LIGAR_AUDIO = "Não deu para ligar o áudio dos plugins: ";
constexpr const char* TEXTO_CATALOGO_DEMOROU = "O módulo de plugins demorou demais para listar os plugins.";
constexpr std::size_t BUFFER_DE_LEITURA = 8192;
constexpr std::size_t MAIOR_LINHA = 16u << 20;     // a line longer than this is dropped
constexpr std::size_t MAIOR_CATALOGO = 16u << 20;  // catalogue output kept
constexpr std::uint32_t MAIOR_BLOCO = 4096;

std::string texto_do_sistema(int e) { return std::system_category().message(e); }

// The host slot. The audio path only try-locks it: a start holds it for seconds.
struct SlotDoHost {
  std::mutex m;
  std::atomic<bool> envenenado{false};
  std::shared_ptr<HostDePlugins> host;
};
SlotDoHost& slot() {
  static SlotDoHost s;
  return s;
}

// Marks the slot poisoned when its holder leaves by an exception.
struct GuardaDoSlot {
  std::unique_lock<std::mutex> l;
  int excecoes = std::uncaught_exceptions();
  ~GuardaDoSlot() {
    if (l.owns_lock() && std::uncaught_exceptions() > excecoes) slot().envenenado.store(true);
  }
};

std::optional<std::shared_ptr<HostDePlugins>> clonar_host() {
  std::lock_guard l(slot().m);
  if (slot().envenenado.load()) return std::nullopt;
  return slot().host;
}

std::atomic<std::uint32_t> TAXA_DO_PROJETO{48000};
std::atomic<std::uint64_t> BLOCOS_SEM_RESPOSTA{0};
std::atomic<std::uint64_t> PERDAS{0};

PrazosDoHost PRAZOS;

void fechar(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// ---- child processes ----

struct Filho {
  pid_t pid = -1;
  int entrada = -1;  // write end of its standard input, or -1
  int saida = -1;    // read end of its standard output
};

void ignorar_sigpipe() {
  static std::once_flag uma;
  std::call_once(uma, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Starts `programa` with its own pipes only: every other descriptor is closed in the child,
// SIGPIPE back to its default, no signal blocked; standard error goes to /dev/null.
// The child leads a process group of its own, so that it goes with everything it started; it
// also asks to die with us (the thread that starts it belongs to a pool that lives as long as
// the program).
Resultado<Filho> lancar(const std::string& programa, const std::vector<std::string>& argumentos,
                        const std::string* token, bool com_entrada) {
  ignorar_sigpipe();
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (com_entrada && ::pipe2(in, O_CLOEXEC) != 0) return falha(texto_do_sistema(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    fechar(in[0]);
    fechar(in[1]);
    return falha(texto_do_sistema(e));
  }
  std::vector<std::string> ambiente;
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).starts_with("QZ_PLUGINS_TOKEN=")) continue;
    ambiente.emplace_back(*e);
  }
  if (token) ambiente.push_back("QZ_PLUGINS_TOKEN=" + *token);
  std::vector<char*> envp, argv;
  for (auto& a : ambiente) envp.push_back(a.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{programa};
  args.insert(args.end(), argumentos.begin(), argumentos.end());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  if (com_entrada) posix_spawn_file_actions_adddup2(&acoes, in[0], 0);
  else posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&acoes, out[1], 1);
  posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  sigset_t padrao, vazio;
  sigemptyset(&padrao);
  sigaddset(&padrao, SIGPIPE);
  sigemptyset(&vazio);
  posix_spawnattr_setsigdefault(&atributos, &padrao);
  posix_spawnattr_setsigmask(&atributos, &vazio);
  posix_spawnattr_setpgroup(&atributos, 0);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int r = ::posix_spawn(&pid, programa.c_str(), &acoes, &atributos, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&acoes);
  posix_spawnattr_destroy(&atributos);
  fechar(in[0]);
  fechar(out[1]);
  if (r != 0) {
    fechar(in[1]);
    fechar(out[0]);
    return falha(texto_do_sistema(r));
  }
  return Filho{pid, in[1], out[0]};
}

// Collects the child's exit so that no zombie stays behind.
void recolher(pid_t pid) {
  if (pid <= 0) return;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// One whole line to the child's input (non-blocking), waiting at most until `limite` for room.
enum class Escrita { feita, fechada, demorou };
Escrita escrever_no_filho(int fd, std::string_view linha, std::chrono::steady_clock::time_point limite) {
  while (!linha.empty()) {
    const ssize_t r = ::write(fd, linha.data(), linha.size());
    if (r > 0) {
      linha.remove_prefix(static_cast<std::size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Escrita::fechada;
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
    if (resta.count() <= 0) return Escrita::demorou;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(resta.count(), 1000))) < 0 && errno != EINTR)
      return Escrita::fechada;
  }
  return Escrita::feita;
}

bool enviar_tudo(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// ---- the reader thread ----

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
      espera = std::move(it->second);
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
  casca::emitir("studio-vst", o);
}

void ler_linhas_do_host(std::shared_ptr<LadoDoLeitor> lado, int fd) {
  std::vector<char> buffer(BUFFER_DE_LEITURA);
  std::string linha;
  bool descartando = false;
  for (bool fim = false; !fim;) {
    const ssize_t r = ::read(fd, buffer.data(), buffer.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    std::string_view resto(buffer.data(), static_cast<std::size_t>(r));
    while (!resto.empty()) {
      const auto q = resto.find('\n');
      if (q == std::string_view::npos) {
        if (!descartando) linha.append(resto);
        if (linha.size() > MAIOR_LINHA) {
          linha.clear();
          descartando = true;
        }
        break;
      }
      if (!descartando) linha.append(resto.substr(0, q));
      resto.remove_prefix(q + 1);
      if (descartando) {
        descartando = false;
        linha.clear();
        continue;
      }
      if (!linha.empty() && linha.back() == '\r') linha.pop_back();
      if (!utf8::valido(linha)) {
        fim = true;
        break;
      }
      tratar_linha(*lado, linha);
      linha.clear();
    }
  }
  ::close(fd);
  lado->vivo.store(false);
  PERDAS.fetch_add(1);
  // Its output ended (or broke): the host is gone for us. Whatever is left of its group goes
  // too, and the child is collected.
  {
    std::lock_guard l(lado->trava_filho);
    if (lado->pid > 0) ::kill(-lado->pid, SIGKILL);
    recolher(lado->pid);
    lado->recolhido = true;
  }
  std::map<std::uint64_t, std::shared_ptr<void>> soltos;
  {
    std::lock_guard l(lado->trava_pendentes);
    soltos.swap(lado->pendentes);
  }
  soltos.clear();  // every waiting request wakes without a reply
  {
    std::lock_guard l(lado->trava_pronto);
    lado->terminou = true;
  }
  lado->cv_pronto.notify_all();
  if (!lado->substituido.load()) {
    Json caiu = Json::object();
    caiu["evento"] = "caiu";
    casca::emitir("studio-vst", caiu);
  }
}

// ---- the audio connection ----

Resultado<std::unique_ptr<CanalDeAudio>> conectar_audio(std::uint16_t porta, const std::string& token) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return falha(std::string(TEXTO_LIGAR_AUDIO) + texto_do_sistema(errno));
  auto canal = std::make_unique<CanalDeAudio>();
  canal->fd = fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return falha(std::string(TEXTO_LIGAR_AUDIO) + texto_do_sistema(errno));
  int um = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
  const auto ms = PRAZOS.audio.count();
  timeval t{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  if (!enviar_tudo(fd, token.data(), token.size()))
    return falha(std::string(TEXTO_LIGAR_AUDIO) + texto_do_sistema(errno));
  canal->entrada.resize(BUFFER_DE_LEITURA);
  return canal;
}

Resultado<std::unique_ptr<CanalDeAudio>> conectar_audio_dos_plugins(const Json& pronto, const std::string& token) {
  auto p = pronto.find("porta");
  if (p == pronto.end() || !p->is_number_integer()) return falha(TEXTO_SEM_AUDIO);
  const bool positivo = p->is_number_unsigned() || p->get<std::int64_t>() > 0;
  if (!positivo || p->get<std::uint64_t>() < 1 || p->get<std::uint64_t>() > 65535) return falha(TEXTO_SEM_AUDIO);
  return conectar_audio(static_cast<std::uint16_t>(p->get<std::uint64_t>()), token);
}

// Exactly n bytes through the read buffer; false on an error, the time-out or the end.
bool ler_exato(CanalDeAudio& c, char* destino, std::size_t n) {
  while (n > 0) {
    if (c.ini == c.fim) {
      const ssize_t r = ::recv(c.fd, c.entrada.data(), c.entrada.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      c.ini = 0;
      c.fim = static_cast<std::size_t>(r);
    }
    const std::size_t k = std::min(n, c.fim - c.ini);
    std::memcpy(destino, c.entrada.data() + c.ini, k);
    c.ini += k;
    destino += k;
    n -= k;
  }
  return true;
}

bool ler_canal_de_audio(CanalDeAudio& c, std::span<float> destino) {
  const std::size_t n = destino.size() * 4;
  if (c.rascunho.size() < n) c.rascunho.resize(n);
  if (!ler_exato(c, c.rascunho.data(), n)) return false;
  std::memcpy(destino.data(), c.rascunho.data(), n);
  return true;
}

// The processor the mixer reaches: it keeps nothing and finds the current host at each call.
struct ProcessadorDePlugins final : motor::ClienteDePlugins {
  bool processar(std::string_view id, std::span<float> l, std::span<float> r) override {
    return processar_no_host(id, l, r);
  }
  std::uint32_t latencia(std::string_view id) override { return latencia_no_host(id); }
};

void registrar_processador_de_plugins() { motor::instalar_cliente_de_plugins(std::make_shared<ProcessadorDePlugins>()); }

// The slot's host for an audio call, without waiting: nothing when the slot is busy (a start),
// poisoned or empty.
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

Json pedido(std::string_view cmd, std::string_view inst) {
  Json p = Json::object();
  p["cmd"] = cmd;
  p["inst"] = inst;
  return p;
}

// A reply's "latencia": a non-negative integer, else 0.
std::uint32_t latencia_da_resposta(const Json& r) {
  if (auto l = r.find("latencia"); l != r.end() && l->is_number_integer() &&
                                   (l->is_number_unsigned() || l->get<std::int64_t>() >= 0))
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(l->get<std::uint64_t>(), UINT32_MAX));
  return 0;
}

// One "criar" on `host`; on success its latency is recorded, and what made it is kept for a
// later re-creation.
Resultado<Json> criar_no_host(HostDePlugins& host, const std::string& inst, const CriacaoDeInstancia& c) {
  Json p = pedido("criar", inst);
  p["bundle"] = c.bundle;
  p["classe"] = c.classe ? Json(*c.classe) : Json(nullptr);
  p["estado"] = c.estado ? Json(*c.estado) : Json(nullptr);
  auto r = trocar_linha_com_host(host, std::move(p), PRAZOS.criar);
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

}  // namespace

CanalDeAudio::~CanalDeAudio() {
  if (fd >= 0) ::close(fd);
}

void matar_grupo_do_host(LadoDoLeitor& lado) {
  lado.vivo.store(false);
  std::lock_guard l(lado.trava_filho);
  if (!lado.recolhido && lado.pid > 0) ::kill(-lado.pid, SIGKILL);
}

HostDePlugins::~HostDePlugins() {
  // Closing its input ends the child; the reader thread collects its exit.
  fechar(entrada_do_filho);
  if (!leitor.joinable()) return;
  auto terminou = [&] {
    std::unique_lock l(lado->trava_pronto);
    return lado->cv_pronto.wait_for(l, PRAZOS.fim_do_host, [&] { return lado->terminou; });
  };
  if (!terminou()) {
    matar_grupo_do_host(*lado);  // a plug-in that holds the host up
    if (!terminou()) {
      // Only a process that left the group can still hold the output open: the reader is
      // left to end with it rather than hold this thread for ever.
      leitor.detach();
      return;
    }
  }
  leitor.join();
}

PrazosDoHost& prazos_do_host() { return PRAZOS; }

void anotar_taxa_do_projeto(std::uint32_t taxa) {
  if (taxa == 0) return;
  TAXA_DO_PROJETO.store(taxa);
  seguir_a_taxa(taxa);
}

Resultado<std::string> achar_host_de_plugins() {
  std::error_code ec;
  if (const char* bin = std::getenv("QZ_PLUGINS_BIN"); bin && *bin && fs::is_regular_file(bin, ec)) return std::string(bin);
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return falha(ec.message());
  const auto pasta = exe.parent_path();
  if (pasta.empty()) return falha("sem pasta do app");
  for (const char* nome : {"qz-plugins", "qz-plugins-x86_64-linux-gnu"}) {
    const auto c = pasta / nome;
    if (fs::is_regular_file(c, ec)) return c.string();
  }
  return falha(TEXTO_NAO_ACHOU);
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
    return falha(texto_do_sistema(e.code().value()));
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
    casca::emitir("studio-vst", evento);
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

Resultado<Json> trocar_linha_com_host(HostDePlugins& host, Json pedido, std::chrono::milliseconds prazo) {
  auto& lado = *host.lado;
  if (!lado.vivo.load()) return falha(TEXTO_FECHOU);
  const std::uint64_t n = host.proximo_n.fetch_add(1) + 1;
  pedido["n"] = n;
  auto promessa = std::make_shared<Promessa>();
  auto futuro = promessa->get_future();
  {
    std::lock_guard l(lado.trava_pendentes);
    lado.pendentes[n] = promessa;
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
    // ended with its group, so that later requests fail at once and the next "criar" starts
    // a fresh one.
    esquecer();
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

Resultado<Json> pedir_ao_host(Json p) {
  auto host = clonar_host();
  if (!host) return falha(TEXTO_TRAVOU);
  if (!*host) return falha(TEXTO_NAO_CARREGADO);
  return trocar_linha_com_host(**host, std::move(p), PRAZOS.pedido);
}

void anotar_latencia_do_plugin(HostDePlugins& host, std::string_view inst, std::optional<std::uint32_t> latencia) {
  std::lock_guard l(host.lado->trava_latencias);
  if (latencia) host.lado->latencias[std::string(inst)] = *latencia;
  else if (auto it = host.lado->latencias.find(inst); it != host.lado->latencias.end()) host.lado->latencias.erase(it);
}

void codificar_bloco_de_audio(std::vector<char>& q, std::string_view inst, std::span<const float> l,
                              std::span<const float> r) {
  const auto len = static_cast<std::uint16_t>(inst.size());
  const auto n = static_cast<std::uint32_t>(l.size());
  q.resize(2 + inst.size() + 4 + 8 * l.size());
  char* p = q.data();
  std::memcpy(p, &len, 2);
  std::memcpy(p + 2, inst.data(), inst.size());
  std::memcpy(p + 2 + inst.size(), &n, 4);
  std::memcpy(p + 6 + inst.size(), l.data(), 4 * l.size());
  std::memcpy(p + 6 + inst.size() + 4 * l.size(), r.data(), 4 * r.size());
}

bool processar_no_host(std::string_view inst, std::span<float> esquerdo, std::span<float> direito) {
  bool ocupado = false;
  auto host = host_sem_esperar(ocupado);
  if (ocupado) BLOCOS_SEM_RESPOSTA.fetch_add(1);
  if (!host || !host->lado->vivo.load()) return false;
  std::unique_lock l(host->trava_audio, std::try_to_lock);
  if (!l.owns_lock()) {
    BLOCOS_SEM_RESPOSTA.fetch_add(1);
    return false;
  }
  if (!host->canal_de_audio) return false;
  auto& c = *host->canal_de_audio;
  if (esquerdo.size() != direito.size() || inst.size() > 65535) {
    host->canal_de_audio.reset();
    PERDAS.fetch_add(1);
    return false;
  }
  bool todos = true;
  thread_local std::vector<char> quadro;
  for (std::size_t ini = 0; ini < esquerdo.size();) {
    const std::size_t n = std::min<std::size_t>(MAIOR_BLOCO, esquerdo.size() - ini);
    auto bl = esquerdo.subspan(ini, n);
    auto br = direito.subspan(ini, n);
    codificar_bloco_de_audio(quadro, inst, bl, br);
    char status = 0;
    if (!enviar_tudo(c.fd, quadro.data(), quadro.size()) || !ler_exato(c, &status, 1) ||
        !ler_canal_de_audio(c, bl) || !ler_canal_de_audio(c, br)) {
      // The block goes on unprocessed; the connection is out of step now and is dropped.
      BLOCOS_SEM_RESPOSTA.fetch_add(1);
      host->canal_de_audio.reset();
      PERDAS.fetch_add(1);
      return false;
    }
    todos = todos && status == 1;
    ini += n;
  }
  return todos;
}

std::uint32_t latencia_no_host(std::string_view inst) {
  bool ocupado = false;
  auto host = host_sem_esperar(ocupado);
  if (!host || !host->lado->vivo.load()) return 0;
  {
    std::unique_lock l(host->trava_audio, std::try_to_lock);
    // Busy means a block is being exchanged, so the connection is there.
    if (l.owns_lock() && !host->canal_de_audio) return 0;
  }
  std::lock_guard l(host->lado->trava_latencias);
  auto it = host->lado->latencias.find(inst);
  return it == host->lado->latencias.end() ? 0 : it->second;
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

std::uint64_t blocos_sem_resposta_do_host() { return BLOCOS_SEM_RESPOSTA.load(); }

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

// ---- command bodies ----

Resultado<Json> criar_plugin(comandos::App, std::string inst, std::string bundle, std::optional<std::uint32_t> classe,
                             std::optional<std::string> estado) {
  auto host = ligar_host_de_plugins();
  if (!host) return falha(host.error());
  return criar_no_host(**host, inst, CriacaoDeInstancia{std::move(bundle), classe, std::move(estado)});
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
  if (!host || !*host) return {};
  Json p = pedido("barra", inst);
  p["ligado"] = ligado;
  auto r = trocar_linha_com_host(**host, std::move(p), PRAZOS.pedido);
  if (!r) return falha(r.error());
  return {};
}

Resultado<Json> estado_do_plugin(std::string inst) {
  auto r = pedir_ao_host(pedido("estado", inst));
  if (!r) return r;
  auto e = r->find("estado");
  return Json(e != r->end() && e->is_string() ? e->get<std::string>() : std::string());
}

Resultado<void> remover_plugin(std::string inst) {
  auto host = clonar_host();
  if (!host || !*host) return {};
  anotar_latencia_do_plugin(**host, inst, std::nullopt);
  {
    std::lock_guard l((*host)->trava_instancias);
    (*host)->instancias.erase(inst);
  }
  auto r = trocar_linha_com_host(**host, pedido("remover", inst), PRAZOS.pedido);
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
  const auto limite = std::chrono::steady_clock::now() + PRAZOS.catalogo;
  bool estourou = false;
  for (;;) {
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(limite - std::chrono::steady_clock::now());
    if (resta.count() <= 0) {
      estourou = true;
      break;
    }
    pollfd p{filho->saida, POLLIN, 0};
    const int k = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(resta.count(), 1000)));
    if (k < 0 && errno == EINTR) continue;
    if (k == 0) continue;
    const ssize_t r = ::read(filho->saida, buffer.data(), buffer.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (saida.size() < MAIOR_CATALOGO) saida.append(buffer.data(), std::min<std::size_t>(r, MAIOR_CATALOGO - saida.size()));
  }
  ::close(filho->saida);
  // The run's group goes at the end: at the limit the probe still running goes with it.
  ::kill(-filho->pid, SIGKILL);
  recolher(filho->pid);
  if (estourou) {
    // The bundles that answered before the limit are the listing; a half line is dropped.
    const auto fim = saida.rfind('\n');
    if (fim == std::string::npos) return falha(TEXTO_CATALOGO_DEMOROU);
    saida.resize(fim + 1);
  }
  return saida;
}

std::vector<Json> ler_catalogo_de_plugins(std::string_view texto) {
  std::vector<Json> lista;
  while (!texto.empty()) {
    const auto q = texto.find('\n');
    std::string_view linha = texto.substr(0, q);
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
      if (e == c.end() || !e->is_number_integer() || (!e->is_number_unsigned() && e->get<std::int64_t>() < 1) ||
          e->get<std::uint64_t>() < 1)
        continue;
      Json item = Json::object();
      item["bundle"] = bundle;
      for (const char* k : {"classe", "latencia", "nome"}) {
        auto x = c.find(k);
        item[k] = x == c.end() ? Json(nullptr) : *x;
      }
      lista.push_back(std::move(item));
    }
  }
  std::stable_sort(lista.begin(), lista.end(), mesas::comparar_por_nome);
  return lista;
}

namespace {
TravaEnvenenavel<std::optional<std::vector<Json>>>& catalogo_guardado() {
  static TravaEnvenenavel<std::optional<std::vector<Json>>> c;
  return c;
}
}  // namespace

Resultado<Json> catalogo_do_studio(std::optional<bool> recarregar) {
  if (recarregar != true) {
    auto g = catalogo_guardado().travar();
    if (!g) return falha(TEXTO_TRAVOU);
    if (**g) return Json(***g);
  }
  auto saida = catalogo_de_plugins();
  if (!saida) return falha(saida.error());
  auto lista = ler_catalogo_de_plugins(utf8::decodificar_com_perdas(*saida));
  auto g = catalogo_guardado().travar();
  if (!g) return falha(TEXTO_TRAVOU);
  **g = lista;
  return Json(std::move(lista));
}

void envenenar_slot_do_host_para_teste(bool e) { slot().envenenado.store(e); }
void envenenar_catalogo_para_teste(bool e) {
  if (e) catalogo_guardado().envenenar_para_teste();
  else catalogo_guardado().curar_para_teste();
}
void esvaziar_slot_do_host_para_teste() {
  std::shared_ptr<HostDePlugins> velho;
  std::lock_guard l(slot().m);
  velho.swap(slot().host);
}

}  // namespace qz::studio

#include "studio/plugins/processo_filho.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>

#include "studio/plugins/plugins.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/pastas.hpp"

extern char** environ;

namespace qz::studio::plugins {

namespace {

constexpr const char* TEXTO_NAO_ACHOU = "O DO Revera não achou o módulo de plugins. Reinstale o QZ Control.";

// The program's own secrets that it may find in its environment (the application key the
// requests to the maker's server carry, a token of a host that started us): a child that loads
// third-party plug-in code never sees them.
constexpr std::string_view SEGREDOS_DO_AMBIENTE[] = {"QZ_CHAVE_DO_APP", "QZ_PLUGINS_TOKEN"};

bool eh_segredo(std::string_view variavel) {
  const auto igual = variavel.find('=');
  const std::string_view nome = variavel.substr(0, igual);
  return std::find(std::begin(SEGREDOS_DO_AMBIENTE), std::end(SEGREDOS_DO_AMBIENTE), nome) != std::end(SEGREDOS_DO_AMBIENTE);
}

}  // namespace

void fechar(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

namespace {

void ignorar_sigpipe() {
  static std::once_flag uma;
  std::call_once(uma, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// Starts `programa` with its own pipes only: every other descriptor is closed in the child,
// SIGPIPE back to its default, no signal blocked; standard error goes to /dev/null, and so does
// standard input when it gets none of ours. The host's control channel is its standard input
// and output, so those stay pipes. The child leads a process group of its own, so that it goes
// with everything it started, and the program's secrets stay out of its environment. It also
// asks to die with us, with its group (it tells the end of the program from the end of the
// thread that started it, which may be an idle thread of the waits, ended after a while).
Resultado<Filho> lancar(const std::string& programa, const std::vector<std::string>& argumentos,
                        const std::string* token, bool com_entrada) {
  ignorar_sigpipe();
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (com_entrada && ::pipe2(in, O_CLOEXEC) != 0) return falha(texto_do_errno(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    fechar(in[0]);
    fechar(in[1]);
    return falha(texto_do_errno(e));
  }
  std::vector<std::string> ambiente;
  for (char** e = environ; e && *e; ++e) {
    if (eh_segredo(*e)) continue;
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
    return falha(texto_do_errno(r));
  }
  return Filho{pid, in[1], out[0]};
}

// Collects the child's exit so that no zombie stays behind.
void recolher(pid_t pid) {
  if (pid <= 0) return;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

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

}  // namespace qz::studio::plugins

namespace qz::studio {

namespace fs = std::filesystem;
using namespace plugins;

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
    return lado->cv_pronto.wait_for(l, prazos_do_host().fim_do_host, [&] { return lado->terminou; });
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

Resultado<std::string> achar_host_de_plugins() {
  std::error_code ec;
  if (const char* bin = std::getenv("QZ_PLUGINS_BIN"); bin && *bin && fs::is_regular_file(bin, ec)) return std::string(bin);
  const auto lugares = pastas::pastas_de_programas_auxiliares();
  if (lugares.empty()) return falha("sem pasta do app");
  // Beside the program (the build tree, or a copy of it), then the installed tree's.
  for (const auto& pasta : lugares)
    for (const char* nome : {"qz-plugins", "qz-plugins-x86_64-linux-gnu"}) {
      const auto c = pasta / nome;
      if (fs::is_regular_file(c, ec)) return c.string();
    }
  return falha(TEXTO_NAO_ACHOU);
}

}  // namespace qz::studio

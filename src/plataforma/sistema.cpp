#include "plataforma/sistema.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "embutido/configuracao.hpp"
#include "qz-comum/threads.hpp"

extern char** environ;

namespace qz::sistema {

namespace {
std::atomic<Sistema*> instalado{nullptr};
}

Sistema& atual() {
  static SistemaReal real;
  Sistema* s = instalado.load();
  return s ? *s : real;
}

void instalar(Sistema* s) { instalado.store(s); }

std::expected<pid_t, int> lancar_programa(const std::vector<std::string>& argv, int saida) {
  if (argv.empty()) return std::unexpected(EINVAL);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  if (saida >= 0) posix_spawn_file_actions_adddup2(&acoes, saida, 1);
  else posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  sigset_t vazio, padrao;
  sigemptyset(&vazio);
  sigfillset(&padrao);
  posix_spawnattr_setsigdefault(&atributos, &padrao);
  posix_spawnattr_setsigmask(&atributos, &vazio);
  posix_spawnattr_setpgroup(&atributos, 0);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int erro = posix_spawnp(&pid, args[0], &acoes, &atributos, args.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  posix_spawnattr_destroy(&atributos);
  if (erro != 0) return std::unexpected(erro);
  return pid;
}

bool iniciar_programa(const std::vector<std::string>& argv) {
  auto pid = lancar_programa(argv);
  if (!pid) return false;
  iniciar_thread_solta("qz-espera-filho", [pid = *pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
  return true;
}

bool SistemaReal::abrir_ajustes_de_microfone() {
  // The desktop's own settings first, then the common mixer applications.
  return iniciar_programa({"gnome-control-center", "sound"}) ||
         iniciar_programa({"systemsettings", "kcm_pulseaudio"}) ||
         iniciar_programa({"pavucontrol", "--tab=4"});
}

bool SistemaReal::abrir_no_desktop(const std::string& alvo) { return iniciar_programa({"xdg-open", alvo}); }

bool SistemaReal::notificar(const std::string& titulo, const std::string& texto) {
  return iniciar_programa({"notify-send", "--app-name=" + std::string(configuracao::NOME_DO_PRODUTO), "--", titulo, texto});
}

bool SistemaGravado::abrir_no_desktop(const std::string& alvo) {
  chamadas.push_back("abrir_no_desktop " + alvo);
  return responde;
}

bool SistemaGravado::notificar(const std::string& titulo, const std::string& texto) {
  chamadas.push_back("notificar " + titulo + " | " + texto);
  return responde;
}

bool programa_existe(const std::string& nome) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view resto(path);
  while (!resto.empty()) {
    auto dois = resto.find(':');
    std::string pasta(resto.substr(0, dois));
    if (!pasta.empty() && ::access((pasta + "/" + nome).c_str(), X_OK) == 0) return true;
    if (dois == std::string_view::npos) break;
    resto.remove_prefix(dois + 1);
  }
  return false;
}

bool SistemaGravado::abrir_ajustes_de_microfone() {
  chamadas.emplace_back("abrir_ajustes_de_microfone");
  return responde;
}

bool desligar_economia_de_energia() { return prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0; }

}  // namespace qz::sistema

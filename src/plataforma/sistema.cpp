/*
 * Desktop requests become child processes: each real service builds an argument list, and
 * iniciar_programa launches it and leaves a detached thread to reap the child. Callers reach a
 * service through sistema_atual, which prefers the installed backend over the built-in one. The
 * recording backend starts nothing; it appends each call to a list and returns a preset answer.
 */
#include "plataforma/sistema.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "embutido/configuracao.hpp"
#include "qz-comum/processos.hpp"
#include "qz-comum/threads.hpp"

namespace qz::plataforma {

namespace {
std::atomic<Sistema*> instalado{nullptr};
}

Sistema& sistema_atual() {
  static SistemaReal real;
  Sistema* s = instalado.load();
  return s ? *s : real;
}

// The pointer is not owned: it must outlive its installation and any reference already handed out.
void instalar_sistema(Sistema* s) { instalado.store(s); }

bool iniciar_programa(const std::vector<std::string>& argv) {
  auto pid = lancar_programa(argv);
  if (!pid) return false;
  // The pid is copied because the thread outlives this call. Without the wait, an exited child
  // would stay a zombie; a signal only restarts it.
  iniciar_thread_solta("qz-espera-filho", [pid = *pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
  return true;
}

// The next candidate is tried only when a launch fails; exit statuses are not seen here.
bool SistemaReal::abrir_ajustes_de_microfone() {
  // The desktop's own settings first, then the common mixer applications.
  return iniciar_programa({"gnome-control-center", "sound"}) ||
         iniciar_programa({"systemsettings", "kcm_pulseaudio"}) ||
         iniciar_programa({"pavucontrol", "--tab=4"});
}

bool SistemaReal::abrir_no_desktop(const std::string& alvo) { return iniciar_programa({"xdg-open", alvo}); }

bool SistemaReal::notificar(const std::string& titulo, const std::string& texto) {
  // "--" ends the options, so a title such as "-5 dB" is not parsed as one.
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
    // With "/usr/bin::/bin", the empty middle entry is skipped and two folders are tested.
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

// One nanosecond, since zero would restore the default slack; it applies to the calling thread.
bool desligar_economia_de_energia() { return prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0; }

}  // namespace qz::plataforma

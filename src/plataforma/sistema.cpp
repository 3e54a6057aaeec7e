#include "plataforma/sistema.hpp"

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <unistd.h>

#include <atomic>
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

bool iniciar_programa(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  iniciar_thread_solta("qz-espera-filho", [pid] {
    int st = 0;
    waitpid(pid, &st, 0);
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

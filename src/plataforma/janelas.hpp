#pragma once
// What a window backend (the GTK window of janela/com_janela.hpp, or the headless shell) runs: the
// event loop, with the program's hooks installed the way start-up assembled them.
#include <array>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plataforma/janela.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::plataforma {

enum class FaseDaCarga { inicio, fim };
enum class EventoDeJanela { pedido_de_fechar, destruida, outro };
enum class EventoDeExecucao { pronto, pedido_de_saida, saindo };

// A framework plug-in; the page reaches its commands as "plugin:<nome>|<comando>".
struct Plugin {
  std::string nome;
  // Takes the call and answers it; false when the plug-in has no such command.
  std::function<bool(const std::string& comando, plataforma::Chamada&& chamada)> comando;
};

struct Ganchos {
  std::vector<Plugin> plugins;
  std::function<void(const std::string& id)> menu;
  std::function<Resultado<void>()> preparar;  // set-up, once, when the loop is ready
  // Window events; answers true to hold a close request back.
  std::function<bool(const std::string& janela, EventoDeJanela)> janela;
  std::function<void(const std::string& janela, FaseDaCarga)> carregar;
  std::function<bool(plataforma::Chamada&&)> comando;
  // Run events; answers true to hold back an exit request (codigo: the exit code it carries).
  std::function<bool(EventoDeExecucao, std::optional<int> codigo)> execucao;
};

// The signals that ask the program to end (a logout or shutdown, `kill`, a closed terminal,
// Ctrl-C). Both shells take them on their main loop: the first is the exit request, as a window's
// close is (held while the studio asks the page); one that comes while that exit is on its way
// ends the program at once, the studio silenced and the take finished first. Exit code 0.
inline constexpr std::array<int, 3> SINAIS_DE_SAIDA{SIGTERM, SIGINT, SIGHUP};

// Routes one page call as the framework does: "plugin:<nome>|<comando>" to the plug-ins (the
// program's and the framework's own) once the calling window's permissions allow it, every other
// name to the command handler, and unknown names rejected with "Command {name} not found".
void rotear_chamada(const Ganchos& ganchos, plataforma::Chamada&& chamada);

// Whether the page of window `janela` may use that framework command.
bool operacao_permitida(std::string_view janela, std::string_view plugin, std::string_view comando);

// The framework's own plug-ins (application, events, paths, windows, web views, resources, images,
// menus, tray), working on the current shell.
const std::vector<Plugin>& plugins_da_moldura();

// The headless shell over standard input and output. Returns the process's exit code.
int executar_sem_janela(Ganchos ganchos);

// Which of GDK's backends the window may open on, from the environment's DISPLAY and
// WAYLAND_DISPLAY (null or empty: unset). On a Wayland session GDK chooses (Wayland first, then
// X11 when DISPLAY is also set, or as GDK_BACKEND asks); with only DISPLAY, X11 alone.
enum class TelaDoAmbiente { nenhuma, x11, escolha_do_gdk };
TelaDoAmbiente tela_do_ambiente(const char* display, const char* wayland_display);
// The displays the environment names, for messages: "DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0"
// or both, WAYLAND_DISPLAY first.
std::string telas_do_ambiente(const char* display, const char* wayland_display);

}  // namespace qz::plataforma

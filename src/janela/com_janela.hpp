#pragma once
// The program's window, as the start-up opens it: the GTK and WebKitGTK window room's entry.
// Nothing of the toolkit shows here, so the start-up compiles without its headers; only this
// room's own sources and its tests see them (janela_gtk.hpp).
#include "plataforma/janelas.hpp"

namespace qz::janela {

using namespace plataforma;

// Whether a display can be opened (initialises GTK on the first call).
bool ha_tela();
// Runs the window's loop with the program's hooks; without a display, the headless shell.
int executar_com_janela(Ganchos ganchos);

}  // namespace qz::janela

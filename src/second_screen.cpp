/*
 * Closes the windows whose name carries the detail prefix, and answers null even when there is no
 * shell.
 */
#include "second_screen.hpp"

namespace qz::segunda_tela {

json::Json second_screen_close(comandos::App app) {
  if (app.casca)
    for (const auto& j : app.casca->janelas())
      if (j.starts_with(PREFIXO_DA_JANELA)) app.casca->destruir_janela(j);
  return nullptr;
}

void ao_evento_da_segunda_tela(std::string_view, EventoDeJanela) {}

}  // namespace qz::segunda_tela

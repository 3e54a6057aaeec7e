/*
 * Answers the project-choosing command with a fixed failure message.
 */
#include "studio/projetos.hpp"

namespace qz::studio {

// Every call fails; the unnamed App is never consulted.
Resultado<json::Json> studio_escolher_projeto(comandos::App) {
  return falha("Toque numa gravação dos Recentes ou em Ver todos.");
}

}  // namespace qz::studio

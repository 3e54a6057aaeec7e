#pragma once
#include "comandos/argumentos.hpp"

namespace qz::studio {

// Projects are chosen from the page's lists, not from a file dialog.
Resultado<json::Json> studio_escolher_projeto(comandos::App app);

}  // namespace qz::studio

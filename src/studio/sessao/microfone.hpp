#pragma once
#include "qz-comum/resultado.hpp"

namespace qz::studio {

// Opens the system's microphone settings without waiting for them.
Resultado<void> studio_abrir_ajustes_microfone();

}  // namespace qz::studio

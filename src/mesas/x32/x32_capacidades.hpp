#pragma once
// What the page may draw and edit on an X32 (no X-Air row) or on an X-Air of that row.
#include "mesas/evento.hpp"
#include "mesas/x32/x32_busca.hpp"

namespace qz::mesas {

// `confirmado` false: the provisional record sent at start, with no writing allowed.
Capacidades capacidades_x32(const ModeloXair* linha, bool confirmado);

}  // namespace qz::mesas

#pragma once
// The plan commands: a new set list, or a new plan for the running playback or live monitor.
// Declared apart from the engine slots so that the command table compiles without the engine's
// headers.
#include <optional>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::studio {

// `roteiro` is none when the key is missing.
Resultado<json::Json> studio_roteiro(std::optional<json::Json> roteiro);
// A plan at a rate outside the studio's range is refused with the rate check's text, and the
// running engine keeps its plan.
Resultado<json::Json> studio_trocar_plano(json::Json plano);
Resultado<json::Json> studio_monitor_plano(json::Json plano);

}  // namespace qz::studio

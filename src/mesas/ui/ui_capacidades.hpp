#pragma once
// What the Ui driver tells the page about a console: its identity and its capabilities, both
// derived from the model code the console reported.
#include <optional>
#include <string>

#include "mesas/evento.hpp"
#include "mesas/ui/ui_estado.hpp"

namespace qz::mesas {

// "Ui12", "Ui16", "Ui24R", or "Ui" for an absent or unknown code.
std::string nome_do_modelo_ui(const std::optional<std::string>& modelo);

InfoDaMesa identidade_do_modelo_ui(const std::string& host, const std::optional<std::string>& firmware,
                                   const std::optional<std::string>& modelo);
Capacidades capacidades_do_modelo_ui(const std::optional<std::string>& modelo);

// The same from the shared mirror: they take and release the session lock themselves.
InfoDaMesa identidade_ui(const std::string& host, const std::optional<std::string>& firmware, TravaDoEstadoUi& estado);
Capacidades capacidades_ui(TravaDoEstadoUi& estado);

}  // namespace qz::mesas

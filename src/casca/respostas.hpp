#pragma once
// Commands whose answers the shell gives itself: the network state and the phone-platform
// commands, which are fixed answers on the desktop.
#include <optional>
#include <string>

#include "contrato/argumentos.hpp"

namespace qz::casca {

using json::Json;

// Network state.
Json local_network_kind();

// Phone platform.
Json estado_de_permissao(contrato::App app);
Json nulo(contrato::App app);
Json falso(contrato::App app);
Json set_rotation_free(contrato::App app, bool free);
Json prender_rede_wifi(contrato::App app, bool ativo);
Json servico_android_ligar(contrato::App app, std::string papel, std::optional<std::string> mesa);

}  // namespace qz::casca

#pragma once
// Second-screen ("detalhe-") windows: the part the start-up hooks and the dispatcher call.
#include <string_view>

#include "comandos/argumentos.hpp"

namespace qz::segunda_tela {

inline constexpr std::string_view PREFIXO_DA_JANELA = "detalhe-";

// Closes every detail window; answers null.
json::Json second_screen_close(comandos::App app);

// Window events reach the second-screen handling (close requests of detail windows).
enum class EventoDeJanela { pedido_de_fechar, destruida, outro };
void ao_evento_da_segunda_tela(std::string_view janela, EventoDeJanela evento);

}  // namespace qz::segunda_tela

#pragma once
// The addresses an X32 or X-Air session queries (X32 form): the light list of names, faders,
// mutes, pans, solos and mute groups, and the full list of everything the driver shows.
#include <cstdint>
#include <string>
#include <vector>

#include "mesas/evento.hpp"
#include "mesas/x32/x32_estado.hpp"

namespace qz::mesas {

std::vector<std::string> lista_leve_x32();
std::vector<std::string> lista_completa_x32();

// Replaces the session's query queue with the addresses of the list that the console has,
// in order; addresses answered locally go to the incoming dispatch at once.
void enfileirar_consultas_x32(EstadoDoLacoX32& estado, const std::vector<std::string>& lista,
                              std::vector<MudancaNeutra>& mudancas);
// The same for the light or the full list, whose queries and local answers are made once for
// each model and shared by every session of it.
enum class ListaX32 : std::uint8_t { leve, completa };
void enfileirar_lista_x32(EstadoDoLacoX32& estado, ListaX32 lista, std::vector<MudancaNeutra>& mudancas);

}  // namespace qz::mesas

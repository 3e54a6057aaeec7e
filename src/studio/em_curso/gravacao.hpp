#pragma once
// The recording slot: at most one take records in the whole process. The commands that fill
// and empty it, and the stops that the watchdog, the system's sleep and the exit make.
#include <cstdint>
#include <optional>

#include "qz-comum/json.hpp"
#include "qz-comum/relogio.hpp"
#include "studio/em_curso/vigia.hpp"

namespace qz::studio {

// True while a take records; a poisoned slot counts as recording.
bool gravando_agora();
// The running take's stall check, every watchdog round.
void vigiar_gravacao(Relogio::Instante agora);
// Stops the running take with a cause, adds it to its project and keeps the outcome for the
// panel and `studio_parar`. False when none ran.
bool parar_gravacao_com_causa(ParadaDaPlaca causa);
// Finishes the running take at exit, without adding it to the project (it stays pending).
bool encerrar_gravacao_global();

struct LatenciaDaGravacao {
  std::uint64_t latencia = 0;  // frames
  std::uint32_t taxa = 0;
};
std::optional<LatenciaDaGravacao> latencia_da_gravacao();

}  // namespace qz::studio

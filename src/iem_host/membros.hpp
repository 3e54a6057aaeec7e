#pragma once
// The operator's commands on the session's members (list, lock, assign an aux to one who is
// away, tell one the request is being looked at, decline, rename) and on the auxes' mixes
// (apply a scene, read one aux's mix back).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contrato/argumentos.hpp"
#include "iem_host/estado.hpp"

namespace qz::iem {

using contrato::App;

Resultado<Json> iem_list_slots();
Resultado<Json> iem_set_locked(App app, std::optional<std::string> device_id, bool locked);
Resultado<Json> iem_set_slot_aux(App app, std::string device_id, std::uint8_t aux_index, std::string kind);
Resultado<Json> iem_await_approval(std::string device_id);
Resultado<Json> iem_decline_request(App app, std::string device_id);
Resultado<Json> iem_renomear(App app, std::string device_id, std::string name);

// Headphone outputs on offer, and the session's pause.
Resultado<Json> iem_set_fones(std::vector<FoneInfo> fones);
Resultado<Json> iem_offer_fones(std::string device_id);
Resultado<Json> iem_set_paused(bool paused);

// The session running now, and the mixer that discovery announces.
Json iem_session_info();
Resultado<Json> iem_set_mesa_anunciada(std::string mixer_name, std::optional<std::string> mesa_id);

// The page's list is counted before any seed is read: one past MAIS_SEMENTES_POR_CENA comes
// in empty, marked `demais`.
Resultado<Json> iem_apply_scene(contrato::ListaLimitada<AuxMixSeed, MAIS_SEMENTES_POR_CENA> cena);
Resultado<Json> iem_get_aux_scene_state(std::uint8_t aux_index);

// A phone's own name for its member (trimmed by the caller): a copy of the member, or nothing
// when another present member bears it or the device is unknown. A name the operator gave
// stays, and the phone is told it with "renomeado".
std::optional<MembroDaSessao> renomear_membro(EstadoDoHostIem& e, const std::string& dispositivo, const std::string& nome);

}  // namespace qz::iem

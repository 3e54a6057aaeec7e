// Rows of the command table: in-ear monitors: sessions and musicians.
// comandos/lista_de_comandos.hpp lists the same names in this order; the check below keeps them in step.
#include "comandos/fatia.hpp"
#include "iem_host/conexao.hpp"
#include "iem_host/gerente.hpp"
#include "iem_host/membros.hpp"
#include "iem_host/procura.hpp"
#include "iem_host/rotas.hpp"

namespace qz::comandos {

using namespace contrato;
using namespace arg;
using enum Forma;

namespace {

// Every row is S or D, so despachar_comando runs these bodies inside its own call and never hands
// them to plataforma::tarefa; a body that waited would hold up the caller. An Opt argument may be
// absent, as deviceId may be for iem_set_locked, while a Req one must be present.
constexpr auto LINHAS = std::to_array<Comando>({
    // In-ear monitors: sessions and musicians
    comando<"iem_apply_scene", S, &iem::iem_apply_scene, Req<ListaLimitada<iem::AuxMixSeed, iem::MAIS_SEMENTES_POR_CENA>, "auxSeeds">>(),
    comando<"iem_await_approval", S, &iem::iem_await_approval, Req<std::string, "deviceId">>(),
    comando<"iem_decline_request", S, &iem::iem_decline_request, AppP, Req<std::string, "deviceId">>(),
    comando<"iem_direto_oferecer", S, &iem::iem_direto_oferecer, Req<std::string, "deviceId">, Opt<Json, "info">, Req<std::uint16_t, "mascara">, Opt<std::string, "motivo">, Opt<Json, "permissoes">>(),
    comando<"iem_gerente_chave", S, &iem::iem_gerente_chave, Opt<std::string, "chave">>(),
    comando<"iem_gerente_estado", S, &iem::iem_gerente_estado, Req<Json, "estado">>(),
    comando<"iem_get_aux_scene_state", S, &iem::iem_get_aux_scene_state, Req<std::uint8_t, "auxIndex">>(),
    comando<"iem_list_slots", S, &iem::iem_list_slots>(),
    comando<"iem_offer_fones", S, &iem::iem_offer_fones, Req<std::string, "deviceId">>(),
    comando<"iem_prime_local_network", S, &iem::iem_prime_local_network>(),
    comando<"iem_provide_join_snapshot", S, &iem::iem_provide_join_snapshot, Req<std::string, "requestId">, Req<iem::JoinSnapshotResponse, "response">>(),
    comando<"iem_renomear", S, &iem::iem_renomear, AppP, Req<std::string, "deviceId">, Req<std::string, "name">>(),
    comando<"iem_rotas", D, &iem::iem_rotas, Opt<std::uint32_t, "conexao">, Req<std::vector<iem::FoneJs>, "fones">>(),
    comando<"iem_session_info", S, &iem::iem_session_info>(),
    comando<"iem_set_fones", S, &iem::iem_set_fones, Req<std::vector<iem::FoneInfo>, "fones">>(),
    comando<"iem_set_locked", S, &iem::iem_set_locked, AppP, Opt<std::string, "deviceId">, Req<bool, "locked">>(),
    comando<"iem_set_mesa_anunciada", S, &iem::iem_set_mesa_anunciada, Req<std::string, "mixerName">, Opt<std::string, "mesaId">>(),
    comando<"iem_set_paused", S, &iem::iem_set_paused, Req<bool, "paused">>(),
    comando<"iem_set_slot_aux", S, &iem::iem_set_slot_aux, AppP, Req<std::string, "deviceId">, Req<std::uint8_t, "auxIndex">, Req<std::string, "kind">>(),
});

}  // namespace

// The check walks the contract's entries for this slice beside the rows, so swapping
// iem_set_locked and iem_set_paused stops the build. A missing row fails when k reaches N early,
// an extra one because k ends below N. Only names and pending marks are compared: a changed
// argument key or form passes here unnoticed.
static_assert(confere_fatia(LINHAS, Fatia::iem_sessoes), "the rows and the contract disagree");

// LINHAS is local to this source file, so other code reaches the rows through this function. The
// span owns nothing, but the array has static storage and the view stays valid for the whole run.
std::span<const Comando> linhas_iem_sessoes() { return LINHAS; }

}  // namespace qz::comandos

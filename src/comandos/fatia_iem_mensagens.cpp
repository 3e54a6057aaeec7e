// Rows of the command table: in-ear monitors: messages and operator commands.
// comandos/lista_de_comandos.hpp lists the same names in this order; the check below keeps them in step.
#include "comandos/fatia.hpp"
#include "iem_host/comandos.hpp"
#include "iem_host/procura.hpp"

namespace qz::comandos {

using namespace contrato;
using namespace arg;
using enum Forma;

namespace {

constexpr auto LINHAS = std::to_array<Comando>({
    // In-ear monitors: messages and commands. What the page tells one session (pushes, the
    // heartbeat, approvals, removals, the stop) runs in the order it was asked, on the main
    // thread; none of these bodies waits on anything. Start and resume open the session's sockets
    // on the blocking pool; the discovery commands wait on the network among the waits.
    comando<"iem_approve_musician", S, &iem::iem_approve_musician, AppP, Req<std::string, "deviceId">, Req<std::uint8_t, "auxIndex">, Req<std::string, "kind">, Req<std::vector<std::string>, "channelNames">, Req<std::vector<std::string>, "channelColors">, Req<std::vector<std::uint16_t>, "sends">, Req<std::uint16_t, "master">, Req<bool, "auxLinked">, Req<std::vector<std::optional<std::uint16_t>>, "pans">, Req<std::vector<std::uint16_t>, "links">, Opt<iem::SourceInfo, "digi">, Req<std::vector<iem::SourceInfo>, "fx">, Req<std::string, "auxLabel">>(),
    comando<"iem_bridge_heartbeat", S, &iem::iem_bridge_heartbeat, Req<bool, "mesaOnline">>(),
    comando<"iem_discover_host", T, na_espera<&iem::iem_discover_host>, Req<std::string, "code">, Opt<std::string, "lastIp">>(),
    comando<"iem_discover_sessions", T, na_espera<&iem::iem_discover_sessions>, Opt<bool, "leve">, Opt<EnderecosDaBusca, "conhecidos">>(),
    comando<"iem_merge_mixer_signals", S, &iem::iem_merge_mixer_signals, Req<mesas::KnownMixerRecord, "record">, Req<mesas::IdentitySignals, "signals">>(),
    comando<"iem_push_aux_pan", S, &iem::iem_push_aux_pan, Req<std::uint8_t, "auxIndex">, Req<std::uint16_t, "channel">, Req<std::uint16_t, "value">>(),
    comando<"iem_push_aux_send", S, &iem::iem_push_aux_send, Req<std::uint8_t, "auxIndex">, Req<std::uint16_t, "channel">, Req<std::uint16_t, "value">>(),
    comando<"iem_push_estado_dos_envios", S, &iem::iem_push_estado_dos_envios, Req<std::uint8_t, "auxIndex">, Opt<std::vector<std::uint16_t>, "mudos">, Req<bool, "separado">>(),
    comando<"iem_push_folders", S, &iem::iem_push_folders, Req<std::uint8_t, "auxIndex">, Req<Json, "folders">, Req<Json, "state">>(),
    comando<"iem_push_meters", S, &iem::iem_push_meters, Req<std::vector<std::int16_t>, "ch">, Req<std::vector<std::int16_t>, "digi">, Req<std::vector<std::vector<std::int16_t>>, "fx">>(),
    comando<"iem_push_pastas_desligadas", S, &iem::iem_push_pastas_desligadas, Req<std::uint8_t, "auxIndex">, Req<std::vector<std::uint32_t>, "dcas">, Req<std::uint64_t, "em">>(),
    comando<"iem_remove_musician", S, &iem::iem_remove_musician, AppP, Req<std::string, "deviceId">, Req<std::string, "reason">>(),
    comando<"iem_resolve_mixer_identity", S, &iem::iem_resolve_mixer_identity, Req<mesas::IdentitySignals, "signals">, Req<std::vector<mesas::KnownMixerRecord>, "known">>(),
    comando<"iem_resume_session", T, no_pool<&iem::iem_resume_session>, AppP, Req<std::string, "code">, Req<std::vector<iem::ResumeSlot>, "roster">, Req<std::uint16_t, "channelCount">, Req<std::uint8_t, "auxCount">, Req<std::vector<iem::AuxMixSeed>, "mixSeed">, Opt<std::string, "mesaIp">, Opt<std::string, "mixerName">, Opt<std::string, "mesaId">>(),
    comando<"iem_start_session", T, no_pool<&iem::iem_start_session>, AppP, Req<std::uint16_t, "channelCount">, Req<std::uint8_t, "auxCount">, Opt<std::string, "mesaIp">, Opt<std::vector<iem::ResumeSlot>, "knownMembers">, Opt<std::string, "code">, Opt<std::string, "mixerName">, Opt<std::string, "mesaId">>(),
    comando<"iem_stop_session", S, &iem::iem_stop_session>(),
});

}  // namespace

static_assert(confere_fatia(LINHAS, Fatia::iem_mensagens), "the rows and the contract disagree");

std::span<const Comando> linhas_iem_mensagens() { return LINHAS; }

}  // namespace qz::comandos

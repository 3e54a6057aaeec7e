/*
 * Declares the entry points through which a session is run and console identity is worked out. The
 * session commands and the pushes return Resultado<Json>, so a failure comes back as a value
 * beside the answer. Starting, resuming, approving and removing also take the App; the pushes need
 * only the aux and the values. The identity functions come in pairs, one giving Json and one
 * giving the typed result.
 */
#pragma once
// The operator's in-ear-monitor commands: start, resume and stop a session; approve and remove
// musicians; push the console's state and the link heartbeat to the phones; find sessions and
// hosts on the network; match a console against the remembered ones.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contrato/argumentos.hpp"
#include "iem_host/registros.hpp"
#include "mesas/conhecidos.hpp"

namespace qz::iem {

using contrato::App;

// An absent known list and an empty one are different inputs, as are an absent code and an empty
// string.
Resultado<Json> iem_start_session(App app, std::uint16_t channel_count, std::uint8_t aux_count,
                                  std::optional<std::string> mesa_ip, std::optional<std::vector<ResumeSlot>> known,
                                  std::optional<std::string> code, std::optional<std::string> mixer_name,
                                  std::optional<std::string> mesa_id);
// Unlike a start, a resume must be given the code and the roster, and it carries seeds for the
// mixes.
Resultado<Json> iem_resume_session(App app, std::string code, std::vector<ResumeSlot> roster,
                                   std::uint16_t channel_count, std::uint8_t aux_count,
                                   std::vector<AuxMixSeed> mix_seed, std::optional<std::string> mesa_ip,
                                   std::optional<std::string> mixer_name, std::optional<std::string> mesa_id);
Resultado<Json> iem_stop_session();

// Each entry of pans may be empty, so a channel can have a send level and no pan; digi may be
// absent, and fx may be an empty list.
Resultado<Json> iem_approve_musician(App app, std::string device_id, std::uint8_t aux_index, std::string kind,
                                     std::vector<std::string> channel_names, std::vector<std::string> channel_colors,
                                     std::vector<std::uint16_t> sends, std::uint16_t master, bool aux_linked,
                                     std::vector<std::optional<std::uint16_t>> pans, std::vector<std::uint16_t> links,
                                     std::optional<SourceInfo> digi, std::vector<SourceInfo> fx, std::string aux_label);
Resultado<Json> iem_remove_musician(App app, std::string device_id, std::string reason);

Resultado<Json> iem_push_aux_send(std::uint8_t aux_index, std::uint16_t channel, std::uint16_t value);
Resultado<Json> iem_push_aux_pan(std::uint8_t aux_index, std::uint16_t channel, std::uint16_t value);
Resultado<Json> iem_push_folders(std::uint8_t aux_index, Json folders, Json state);
Resultado<Json> iem_push_estado_dos_envios(std::uint8_t aux_index, std::optional<std::vector<std::uint16_t>> mudos,
                                           bool separado);
// The number em travels with the set of dcas, as it does when a phone reports its own set.
Resultado<Json> iem_push_pastas_desligadas(std::uint8_t aux_index, std::vector<std::uint32_t> dcas, std::uint64_t em);
Resultado<Json> iem_push_meters(std::vector<std::int16_t> ch, std::vector<std::int16_t> digi,
                                std::vector<std::vector<std::int16_t>> fx);
Resultado<Json> iem_bridge_heartbeat(bool mesa_online);

// Returns bare Json, so the signature has no way to report a failure.
Json iem_resolve_mixer_identity(mesas::IdentitySignals signals, std::vector<mesas::KnownMixerRecord> known);
Json iem_merge_mixer_signals(mesas::KnownMixerRecord record, mesas::IdentitySignals signals);
mesas::IdentityResolution resolver_identidade(const mesas::IdentitySignals& s,
                                              const std::vector<mesas::KnownMixerRecord>& known);
// Takes the record by value and returns the merged one; a caller that passes an lvalue keeps its
// own record unchanged and must store the result.
mesas::KnownMixerRecord juntar_sinais(mesas::KnownMixerRecord r, const mesas::IdentitySignals& s);

}  // namespace qz::iem

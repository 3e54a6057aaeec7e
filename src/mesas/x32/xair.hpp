#pragma once
// What sets an X-Air console apart from an X32: its OSC address forms (the driver works in the
// X32 form and translates at the session's edge, both ways), its meter blobs (16-bit values in
// 1/256 dB), the headamp indices it answers locally, and its spectrum-analyser sources.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesas/evento.hpp"
#include "mesas/osc.hpp"
#include "mesas/x32/x32_busca.hpp"

namespace qz::mesas {

// The address to send for an X32-form address, or nothing when the console has no such
// address. Without a row (X32/M32) only the X-Air-only forms are refused.
std::optional<std::string> endereco_x32(const ModeloXair* linha, std::string_view endereco);
// Whether an X32 or M32 has the address (X-Air-only addresses and the X32's unsent ones do not).
bool x32_expressa(std::string_view endereco);
// The X32 form of an address received from the console (unchanged without a row).
std::optional<std::string> traduzir_endereco_xair(const ModeloXair* linha, std::string_view endereco);

// Meters of an X-Air session: nothing when the session is an X32 one or the address is no
// X-Air meter bank, else the entries (possibly none).
std::optional<std::vector<Medidor>> ler_medidores_xair(const ModeloXair* linha, const MensagemOsc& m, bool rta_ligado);
std::vector<float> blob_para_db(std::span<const std::uint8_t> blob);
std::vector<Medidor> medidores_de_entrada_xair(std::span<const float> db, std::uint32_t canais);
// The analyser blob of both families: two 16-bit bands per word, at most 100 bands.
std::vector<Medidor> ler_rta_xair(std::span<const std::uint8_t> blob);

// An X-Air console's input channel NN is fed by headamp NN: the query /-ha/NN/index is
// answered without asking the console.
std::optional<MensagemOsc> resposta_local_xair(const ModeloXair* linha, std::string_view endereco);

// The analyser source code of a text "kind/number" on each family.
std::optional<std::uint32_t> fonte_rta_x32(std::string_view fonte);
std::optional<std::uint32_t> fonte_rta_xair(const ModeloXair& linha, std::string_view fonte);

// For an X-Air bus send's tap on an odd bus below the model's bus count, the tap address of
// the next bus (the console keeps the two sends of a pair on one tap).
std::optional<std::string> par_de_tap_xair(const ModeloXair& linha, std::string_view endereco);

}  // namespace qz::mesas

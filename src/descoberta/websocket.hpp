#pragma once
// Who a console is, asked over its link WebSocket: one short connection that reads seven
// parameters of its table (from which the channel count follows) and asks for its device text,
// within a time budget. Blocking; discovery runs it off the runtime's workers.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "mesas/texto_do_aparelho.hpp"

namespace qz::descoberta {

// The parameters read, in this order, in one read request.
inline constexpr std::array<std::uint16_t, 7> IDS_DA_SONDA = {74, 1066, 1500, 4634, 4743, 4649, 4758};
// Every cue from the console renews the budget; a console that never stops sending it still
// lets the probe go this long after the first sends, so that it holds a pool thread for no longer.
inline constexpr std::chrono::seconds TETO_DA_SONDA{10};

// 34, 26 or 18 from the values read, or nothing.
std::optional<std::uint16_t> deduzir_canais(const std::map<std::uint16_t, std::uint16_t>& valores, bool largo);

// Never fails: what could not be learnt is absent (everything, when the probe cannot start).
mesas::TextoDoAparelho sondar_pelo_websocket(const std::string& ip, std::uint32_t orcamento_ms);

}  // namespace qz::descoberta

#pragma once
// Where the player's output comes from: a queue of entries, each saying that from output frame
// `na_saida` on the output plays plan frame `na_fonte` onwards, until the next entry. The player
// keeps it in output order and asks it at which output frame a plan frame will next be heard.
#include <cstdint>
#include <deque>
#include <optional>

namespace qz::motor {

struct MarcoDoTempo {
  std::uint64_t na_saida = 0;
  std::uint64_t na_fonte = 0;
  std::uint8_t tipo = 0;       // 0 position, 1 scheduled jump made, 2 repeat loop-back, 3 stop
  std::uint8_t sem_fonte = 0;  // non-zero: the stretch plays no plan frames (held or discarded)
  std::uint8_t estado = 0;     // 0 playing, 1 stopped, 2 dead (discarded by the output)
};

// The first output frame at or after `a_partir_de` at which plan frame `fonte` plays, the
// last entry's stretch being closed by `relogio` (frames rendered so far). A frame exactly on
// the boundary of two entries belongs to the earlier one; the last stretch excludes its end.
// `ultimo` is the index of the last entry.
std::optional<std::uint64_t> achar_proximo_evento(const std::deque<MarcoDoTempo>& marcos, std::uint64_t fonte,
                                                  std::uint64_t ultimo, std::uint64_t a_partir_de,
                                                  std::uint64_t relogio);

}  // namespace qz::motor

/*
 * Scans the time map in queue order and returns the first match, which is the earliest only while
 * entries stay sorted by `na_saida`.
 */
#include "qz-studio-motor/reproducao/mapa_do_tempo.hpp"

namespace qz::motor {

std::optional<std::uint64_t> achar_proximo_evento(const std::deque<MarcoDoTempo>& marcos, std::uint64_t fonte,
                                                  std::uint64_t ultimo, std::uint64_t a_partir_de,
                                                  std::uint64_t relogio) {
  for (std::size_t i = 0; i < marcos.size(); ++i) {
    const MarcoDoTempo& m = marcos[i];
    if (m.sem_fonte != 0 || m.na_fonte > fonte) continue;
    const std::uint64_t d = fonte - m.na_fonte;
    if (m.na_saida > UINT64_MAX - d) continue;
    const std::uint64_t q = m.na_saida + d;
    const std::uint64_t fim = i + 1 < marcos.size() ? marcos[i + 1].na_saida : relogio;
    // With entries at outputs 0 and 100, the first from plan frame 0, frame 100 gives q = fim =
    // 100 and still matches.
    const bool dentro = q < fim || (q == fim && i < ultimo);
    if (dentro && q >= a_partir_de) return q;
  }
  return std::nullopt;
}

}  // namespace qz::motor

#pragma once
// What the page may draw and edit on a StudioLive console, from its strip counts; and the
// console's "levl" meter blocks named after the neutral strips.
#include <optional>
#include <string>
#include <vector>

#include "mesas/evento.hpp"
#include "mesas/studiolive/studiolive_estado.hpp"
#include "mesas/studiolive/ucnet.hpp"

namespace qz::mesas {

Capacidades capacidades_studiolive(const ContagensStudioLive& contagens, bool confirmado);

struct LeituraDeMedidor {
  std::string chave;
  std::optional<float> nivel;  // dB; none: no value or silence
  bool operator==(const LeituraDeMedidor&) const = default;
};
// entradas + linhas + 2 fx + auxes + subs + 2 readings, whatever the datagram holds.
std::vector<LeituraDeMedidor> medidores_studiolive(const std::vector<BlocoDeMedidores>& blocos,
                                                   const ContagensStudioLive& contagens);

}  // namespace qz::mesas

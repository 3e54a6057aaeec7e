#pragma once
// The sound card the studio records and plays on: the system's, or a virtual one that the
// environment describes (QZ_STUDIO_PLACA_VIRTUAL, for machines without a sound card and for
// the tests that drive the program without a window).
#include <string_view>

#include "qz-comum/resultado.hpp"
#include "qz-studio-motor/placa/placa.hpp"

namespace qz::studio {

inline constexpr const char* VARIAVEL_DA_PLACA_VIRTUAL = "QZ_STUDIO_PLACA_VIRTUAL";

motor::Placa& placa_do_studio();
// Tests: the studio uses this card from now on (nullptr: back to the one above).
void usar_placa_no_studio(motor::Placa* placa);

// Builds a virtual card from its JSON description:
//   {"aparelhos": [{"id", "nome", "canais", "taxa", "sentido": "captura"|"saida", "padrao",
//     "latencia", "interface" (the audio interface it belongs to), "pacote" (frames per packet), "pacotes" (then the device stops delivering;
//     absent: for ever), "sinal": "seno"|"ruido"|"silencio"}]}
// Packets come in real time.
Resultado<std::unique_ptr<motor::Placa>> placa_virtual_descrita(std::string_view descricao);

}  // namespace qz::studio

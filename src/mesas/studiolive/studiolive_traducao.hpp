#pragma once
// The StudioLive translator: one neutral write becomes the UCNet parameter messages that make
// the console do it, in sending order, or a refusal. Many paths are only taken when the
// console announced the native key in its state, so a parameter the model lacks is refused
// rather than sent.
#include <optional>
#include <string>
#include <vector>

#include "mesas/caminho.hpp"
#include "mesas/studiolive/studiolive_estado.hpp"
#include "mesas/studiolive/ucnet.hpp"

namespace qz::mesas {

// Nothing: refused. An empty list: accepted, nothing to send. Writes only `estado.memoria`.
std::optional<std::vector<MensagemUcnet>> traduzir_studiolive(const std::string& caminho, const ValorDaMesa& valor,
                                                              EstadoStudioLive& estado,
                                                              const ContagensStudioLive& contagens);

}  // namespace qz::mesas

#pragma once
#include <vector>

#include "plataforma/janela.hpp"
#include "qz-studio-motor/placa/placa.hpp"

namespace qz::studio {

// The device list as the page reads it: one object per device, keys in the record's order,
// absent buffer bounds as null.
json::Json json_dos_aparelhos(const std::vector<motor::AparelhoDeAudio>& lista);

// studio_aparelhos: lists this machine's sound cards on the blocking pool and answers there;
// a failed listing answers the card's error text.
void studio_aparelhos(plataforma::Respondedor&& resposta);

}  // namespace qz::studio

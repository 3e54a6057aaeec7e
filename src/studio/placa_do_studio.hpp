#pragma once
// The sound card the studio's commands use: this machine's (ALSA), or scripted virtual devices
// when the environment variable QZ_PLACA_VIRTUAL holds their description, read once at first
// use. The description is a JSON array of devices:
//   {"id", "sentido": "captura" | "saida", "canais", "taxa", "nome", "interface", "padrao",
//    "bloco" (frames per packet or render request), "latencia" (frames), "seno" (Hz of the
//    capture signal), "pacotes" (the device stops delivering after that many; absent: never)}
// The devices run in real time on the monotonic clock.
#include <optional>
#include <string>

#include "qz-comum/json.hpp"
#include "qz-studio-motor/placa/placa.hpp"

namespace qz::studio {

motor::Placa& placa_do_studio();

// The virtual card described by `descricao`, or the reason it cannot be built.
std::expected<std::unique_ptr<motor::Placa>, std::string> placa_virtual_descrita(const json::Json& descricao);

}  // namespace qz::studio

#pragma once
#include "qz-comum/resultado.hpp"
#include "qz-comum/json.hpp"

namespace qz::midi {

// Bluetooth MIDI is not offered on this computer.
Resultado<json::Json> midi_abrir_bluetooth();

}  // namespace qz::midi

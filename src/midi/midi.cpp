#include "midi/midi.hpp"

namespace qz::midi {

Resultado<json::Json> midi_abrir_bluetooth() {
  return falha("Bluetooth MIDI neste computador ainda não. Use o cabo USB.");
}

}  // namespace qz::midi

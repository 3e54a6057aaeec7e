#pragma once
// The ALSA backend of the system audio layer. Hardware and sound servers alike:
// - every PCM device of a sound card is one endpoint per direction, with the id
//   "hw:CARD=<card>,DEV=<n>"; its exclusive form opens "hw:" (or "plughw:" when the hardware
//   takes none of the sample layouts), its shared form the card's dsnoop/dmix;
// - every PCM the configuration announces with a description ("pipewire", "pulse", one of the
//   user's own), and "default", is one endpoint per direction it opens in, with its name as id;
//   both forms open that name. "default" is the system's default. A PCM without a description
//   is a piece of another and not listed. Its channels are those it runs at without converting
//   them (a "plug" over four channels has four), and it is offered at every standard rate it
//   takes without resampling (a sound server takes them all), opened at the one asked for.
// Formats the device does not take directly are converted through ALSA's "plug" layer, never
// resampled. Devices that hand over frames faster than time passes (the null device, the file
// plugin over it) are paced at their nominal rate by the injectable clock, and their packets
// then carry no time.
#include <memory>

#include "qz-studio-motor/placa/sistema.hpp"

namespace qz::motor {

std::shared_ptr<BackendDeAudio> criar_backend_alsa();

}  // namespace qz::motor

#pragma once
// The system's sleep as logind announces it (PrepareForSleep on the system bus): true stops
// the studio before the sleep, false tells the page what had stopped.
namespace qz::studio {

// Starts the watch thread "qz-studio-sono" (once per process). Without a system bus, or
// without logind, nothing is watched.
void vigiar_o_sono();

}  // namespace qz::studio

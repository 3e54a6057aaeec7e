// The bridges' benchmarks, then their set-ups taken down in order (the MIDI controller before
// its JACK server, the bridge's connection before the echo server, the runtime last), so that
// nothing is left running while the process ends.
#include <benchmark/benchmark.h>

#include "plataforma/runtime.hpp"

namespace qz::bench {
void desmontar_midi();
void desmontar_ponte();
}  // namespace qz::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qz::bench::desmontar_midi();
  qz::bench::desmontar_ponte();
  qz::plataforma::parar();
  return 0;
}

// The demo's mixer, native, 16 tracks at 48 kHz with every effect on: "parte_do_quantum" is the
// time one 128-frame quantum takes as a share of the quantum's duration (2.67 ms).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "qz-mesa-web/mesa_do_demo.hpp"

namespace {

using namespace qz::mesaweb;

// Settings are applied once, before timing starts; each iteration then fills the 16 inputs and
// mixes one quantum, so the sine generation counts in the measured time.
void mesa_do_demo_16_faixas(benchmark::State& state) {
  constexpr std::uint32_t faixas = 16;
  MesaDoDemo m;
  m.preparar(faixas, 48000);
  // One flat array: the header, then a block of POR_CANAL floats per track. Fields not set below
  // stay 0.
  std::vector<float> v(vetor::CABECALHO + faixas * vetor::POR_CANAL, 0.0f);
  for (std::uint32_t c = 0; c < faixas; ++c) {
    float* r = v.data() + vetor::CABECALHO + c * vetor::POR_CANAL;
    // Spreads the tracks from -1 (c = 0) through 0 (c = 8) to 0.875 (c = 15).
    r[vetor::PAN] = -1.0f + 2.0f * static_cast<float>(c) / faixas;
    r[vetor::HPF_HZ] = 80;
    r[vetor::GRAVE_DB] = 2;
    r[vetor::MEDIO_HZ] = 1500;
    r[vetor::MEDIO_DB] = -3;
    r[vetor::MEDIO_Q] = 1.5f;
    r[vetor::AGUDO_DB] = 1;
    r[vetor::COMP_LIMIAR_DB] = -20;
    r[vetor::COMP_RAZAO] = 3;
    r[vetor::COMP_ATAQUE_MS] = 5;
    r[vetor::COMP_SOLTA_MS] = 100;
  }
  m.aplicar(v);
  m.surgir();
  // Counts quanta so the sines run on across iterations: track 0 ends one quantum at phase 1.27
  // and starts the next at 1.28.
  std::uint64_t q = 0;
  for (auto _ : state) {
    for (std::uint32_t c = 0; c < faixas; ++c) {
      float* e = m.entrada(c);
      for (std::uint32_t i = 0; i < QUANTUM; ++i)
        e[i] = 0.5f * std::sin(0.01f * static_cast<float>((q * QUANTUM + i) * (c + 1)));
    }
    m.processar(QUANTUM);
    benchmark::DoNotOptimize(m.saida(0)[0]);
    ++q;
  }
  // Inverted rate: time / (iterations * 128 / 48000), so 0.267 ms per iteration reads about 0.1.
  state.counters["parte_do_quantum"] = benchmark::Counter(
      static_cast<double>(QUANTUM) / 48000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(mesa_do_demo_16_faixas);

}  // namespace

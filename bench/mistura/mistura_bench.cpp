// The block mixer at 48 kHz in 128-frame blocks: 64 tracks, each with a filter section pair and
// a compressor, into 8 group buses, every track also sending to a reverb bus. Reported per
// block: "tempo_real" is the CPU time per second of audio as a share of real time (1 would use
// a whole core), "alocacoes_por_bloco" the allocations of a steady block (must be 0). The floor
// beside it copies the same audio once (memcpy of the tracks' samples and the output).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "apoio.hpp"

extern std::atomic<bool> contando;
extern std::atomic<long> alocacoes;

using namespace qz;
using namespace qz::motor;

namespace {

constexpr std::uint32_t taxa = 48000;
constexpr std::uint64_t quadros = 128;
constexpr int faixas = 64;
constexpr int grupos = 8;

void tempo_real(benchmark::State& state) {
  state.counters["tempo_real"] = benchmark::Counter(static_cast<double>(quadros) / taxa,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

struct Projeto {
  teste::PastaTemporaria pasta;
  plano::Plano p = teste::plano_vazio(taxa);
  Projeto() {
    std::vector<float> s(2 * taxa);
    for (int k = 0; k < faixas; ++k) {
      std::uint32_t r = 17u + static_cast<std::uint32_t>(k);
      for (std::size_t i = 0; i < s.size(); ++i) {
        r = r * 1664525u + 1013904223u;
        s[i] = 0.2f * (static_cast<float>(r >> 8) / 16777216.0f - 0.5f) +
               0.3f * std::sin(0.002f * static_cast<float>((k + 1) * i));
      }
      const std::string nome = fmt::format("f{}.wav", k);
      teste::escrever_wav_f32(pasta / nome, s, taxa);
      auto f = teste::faixa(fmt::format("f{}", k), {teste::regiao(nome, 0, s.size())});
      f.regioes[0].ate_loop = std::uint64_t{1} << 40;
      f.pan = static_cast<float>(k % 9) / 4.0f - 1.0f;
      f.saida = teste::para_bus(fmt::format("G{}", k % grupos));
      f.sends = {plano::SendDoPlano{"R", -12, false}};
      plano::ProcessamentoDaFaixa proc;
      proc.eq = {plano::SecaoDoFiltro{1.02, -1.9, 0.9, -1.9, 0.92}, plano::SecaoDoFiltro{0.98, 0.1, 0.05, 0.08, 0.02}};
      plano::CompDoPlano c;
      c.limiar_db = -20;
      c.razao = 4;
      c.ataque_ms = 5;
      c.solta_ms = 100;
      c.joelho_db = 6;
      proc.comp = c;
      f.processamento = proc;
      p.faixas.push_back(std::move(f));
    }
    for (int g = 0; g < grupos; ++g) p.buses.push_back(teste::bus(fmt::format("G{}", g)));
    auto r = teste::bus("R");
    r.cadeia = {{plano::ReverbQzDoPlano{}}};
    p.buses.push_back(std::move(r));
  }
};

void BM_mistura_64_faixas(benchmark::State& state) {
  Projeto pr;
  auto e = preparar_mistura(*pr.pasta);
  std::vector<float> saida(quadros * 2), medidores(slots_de_medidores(pr.p));
  std::uint64_t pos = 0;
  for (int k = 0; k < 200; ++k, pos += quadros) preparar_bloco(pr.p, *e, pos, quadros, 2, saida, medidores);
  alocacoes = 0;
  contando = true;
  for (auto _ : state) {
    preparar_bloco(pr.p, *e, pos, quadros, 2, saida, medidores);
    benchmark::DoNotOptimize(saida.data());
    pos += quadros;
  }
  contando = false;
  tempo_real(state);
  state.counters["alocacoes_por_bloco"] =
      benchmark::Counter(static_cast<double>(alocacoes.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_mistura_64_faixas)->Unit(benchmark::kMicrosecond);

// The floor: the block's audio moved once (64 tracks in, a stereo block out).
void BM_piso_memcpy(benchmark::State& state) {
  std::vector<float> origem(faixas * quadros + 2 * quadros, 0.25f), destino(origem.size());
  for (auto _ : state) {
    std::memcpy(destino.data(), origem.data(), origem.size() * sizeof(float));
    benchmark::DoNotOptimize(destino.data());
    benchmark::ClobberMemory();
  }
  tempo_real(state);
}
BENCHMARK(BM_piso_memcpy)->Unit(benchmark::kMicrosecond);

}  // namespace

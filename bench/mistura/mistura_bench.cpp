// The block mixer at 48 kHz in 128-frame blocks, in two shapes. The small one: 64 tracks, each
// with a filter section pair and a compressor, into 8 group buses, every track also sending to
// one reverb bus. The large one: 128 tracks, each with a 4-section EQ (low shelf, two bells,
// high shelf) and a compressor, into 16 group buses, each track sending -12 dB to one of four
// reverb buses (hall, room, plate, chamber). Reported per block: "tempo_real" is the CPU time
// per second of audio as a share of real time (1 would use a whole core; the large shape is
// held under 0.25), "alocacoes_por_bloco" the allocations of a steady block (must be 0). The
// floor beside them copies the same audio once (memcpy of the tracks' samples and the output).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "apoio.hpp"
#include "qz-dsp/eq.hpp"

extern std::atomic<bool> contando;
extern std::atomic<long> alocacoes;

using namespace qz;
using namespace qz::motor;

namespace {

constexpr std::uint32_t taxa = 48000;
constexpr std::uint64_t quadros = 128;
void tempo_real(benchmark::State& state) {
  state.counters["tempo_real"] = benchmark::Counter(static_cast<double>(quadros) / taxa,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

struct Forma {
  int faixas, grupos;
  bool eq_de_quatro_secoes;  // else the filter section pair
  int reverbs;               // buses "R0".."R3", modelos hall, room, plate, chamber
};
constexpr Forma pequena{64, 8, false, 1};
constexpr Forma grande{128, 16, true, 4};

plano::SecaoDoFiltro secao(dsp::TipoDaBanda tipo, double f, double g, double q) {
  const auto c = dsp::projetar_banda(tipo, f, g, q, taxa);
  return {c[0], c[1], c[2], c[3], c[4]};
}

struct Projeto {
  teste::PastaTemporaria pasta;
  plano::Plano p = teste::plano_vazio(taxa);
  explicit Projeto(const Forma& forma) {
    using dsp::TipoDaBanda;
    std::vector<float> s(2 * taxa);
    for (int k = 0; k < forma.faixas; ++k) {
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
      f.saida = teste::para_bus(fmt::format("G{}", k % forma.grupos));
      f.sends = {plano::SendDoPlano{fmt::format("R{}", k % forma.reverbs), -12, false}};
      plano::ProcessamentoDaFaixa proc;
      if (forma.eq_de_quatro_secoes) {
        const double v = static_cast<double>(k % 7);
        proc.eq = {secao(TipoDaBanda::low_shelf, 80 + 10 * v, 3, 0.7),
                   secao(TipoDaBanda::bell, 400 + 50 * v, -2.5, 1.4),
                   secao(TipoDaBanda::bell, 2500 + 200 * v, 2, 1.0),
                   secao(TipoDaBanda::high_shelf, 9000 + 300 * v, -1.5, 0.7)};
      } else {
        proc.eq = {plano::SecaoDoFiltro{1.02, -1.9, 0.9, -1.9, 0.92}, plano::SecaoDoFiltro{0.98, 0.1, 0.05, 0.08, 0.02}};
      }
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
    for (int g = 0; g < forma.grupos; ++g) p.buses.push_back(teste::bus(fmt::format("G{}", g)));
    constexpr dsp::ModeloDoReverbQz modelos[] = {dsp::ModeloDoReverbQz::hall, dsp::ModeloDoReverbQz::room,
                                                 dsp::ModeloDoReverbQz::plate, dsp::ModeloDoReverbQz::chamber};
    for (int v = 0; v < forma.reverbs; ++v) {
      auto r = teste::bus(fmt::format("R{}", v));
      plano::ReverbQzDoPlano rv;
      rv.modelo = modelos[v];
      r.cadeia = {{rv}};
      p.buses.push_back(std::move(r));
    }
  }
};

void misturar(benchmark::State& state, const Forma& forma) {
  Projeto pr(forma);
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

void BM_mistura_64_faixas(benchmark::State& state) { misturar(state, pequena); }
BENCHMARK(BM_mistura_64_faixas)->Unit(benchmark::kMicrosecond);
void BM_mistura_128_faixas(benchmark::State& state) { misturar(state, grande); }
BENCHMARK(BM_mistura_128_faixas)->Unit(benchmark::kMicrosecond);

// The floor: the block's audio moved once (the tracks in, a stereo block out).
void piso(benchmark::State& state, const Forma& forma) {
  std::vector<float> origem(static_cast<std::size_t>(forma.faixas) * quadros + 2 * quadros, 0.25f),
      destino(origem.size());
  for (auto _ : state) {
    std::memcpy(destino.data(), origem.data(), origem.size() * sizeof(float));
    benchmark::DoNotOptimize(destino.data());
    benchmark::ClobberMemory();
  }
  tempo_real(state);
}
void BM_piso_memcpy(benchmark::State& state) { piso(state, pequena); }
BENCHMARK(BM_piso_memcpy)->Unit(benchmark::kMicrosecond);
void BM_piso_memcpy_128_faixas(benchmark::State& state) { piso(state, grande); }
BENCHMARK(BM_piso_memcpy_128_faixas)->Unit(benchmark::kMicrosecond);

}  // namespace

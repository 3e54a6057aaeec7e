// Layer III decoding of 10-minute stereo MP3s: our decoder (both channels, and the page's block
// reader, which folds them to mono) beside `mpg123 -t` decoding the same file to nothing, in one
// run. BM_Qzmp3ContraMpg123/kbps gives the figures: ours beside mpg123 with its default decoder
// (the fastest its build has for this processor) in interleaved rounds, at 128, 192 and 320
// kbit/s and on a VBR file (lame -V 2, kbps 0).
//
// QZ_BENCH_PASTA: folder for the fixtures (default: the system's temporary folder). Each fixture
// is made by sox and lame when first needed, in a new folder of this run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "comum/rodadas.hpp"
#include "comum/tempo_de_cpu.hpp"
#include "ferramentas.hpp"
#include "qz-comum/simd.hpp"
#include "qz-mp3/leitor.hpp"
#include "qz-mp3/quadro.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::mp3;
using qz::bench::segundos_da_thread;
using qz::bench::segundos_de_usuario_dos_filhos;
namespace ferramentas = qz::motor::ferramentas;

constexpr double SEGUNDOS = 600;

// A folder of this run alone, with the 10-minute source made once, removed when the run ends.
struct Pasta {
  fs::path caminho, wav;
  bool ok = false;
  Pasta() {
    const char* base = std::getenv("QZ_BENCH_PASTA");
    std::string modelo = ((base && *base ? fs::path(base) : fs::temp_directory_path()) / "qz-bench-mp3-XXXXXX").string();
    if (!::mkdtemp(modelo.data())) return;
    caminho = modelo;
    wav = caminho / "fonte.wav";
    ok = !ferramentas::gerar_arquivo(wav, {"sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", wav.string(),
                                           "synth", std::to_string(SEGUNDOS), "pinknoise", "synth",
                                           std::to_string(SEGUNDOS), "sine", "amod", "440", "gain", "-8"});
  }
  ~Pasta() {
    std::error_code ec;
    if (!caminho.empty()) fs::remove_all(caminho, ec);
  }
};

struct Fixture {
  fs::path mp3;
  std::vector<std::uint8_t> bytes;
  bool ok = false;
};

// The source encoded at `kbps` (0: VBR, lame -V 2), once.
Fixture& fixture(int kbps = 192) {
  static Pasta pasta;
  static std::map<int, Fixture> feitas;
  if (auto it = feitas.find(kbps); it != feitas.end()) return it->second;
  Fixture& f = feitas[kbps];
  if (!pasta.ok) return f;
  f.mp3 = pasta.caminho / ("dez-minutos-" + std::to_string(kbps) + ".mp3");
  std::vector<std::string> lame{"lame", "--quiet"};
  if (kbps == 0) lame.insert(lame.end(), {"-V", "2"});
  else lame.insert(lame.end(), {"-b", std::to_string(kbps)});
  lame.insert(lame.end(), {pasta.wav.string(), f.mp3.string()});
  f.ok = !ferramentas::gerar_arquivo(f.mp3, lame);
  std::ifstream in(f.mp3, std::ios::binary);
  f.bytes.assign(std::istreambuf_iterator<char>(in), {});
  f.ok = f.ok && !f.bytes.empty();
  return f;
}

void BM_Qzmp3Estereo(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("sox or lame failed");
  static Decodificador d;
  static float saida[2][AMOSTRAS_MAX];
  std::uint64_t amostras = 0;
  for (auto _ : state) {
    d.zerar();
    Cabecalho h;
    for (std::size_t p = 0; p + 4 <= f.bytes.size() && ler_cabecalho(f.bytes.data() + p, f.bytes.size() - p, h);
         p += h.tamanho)
      amostras += d.decodificar(f.bytes.data() + p, f.bytes.size() - p, saida);
    benchmark::DoNotOptimize(saida);
  }
  state.counters["amostras"] = static_cast<double>(amostras / state.iterations());
  state.counters["tempo_real_x"] = benchmark::Counter(SEGUNDOS, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Qzmp3LeitorEmBlocos(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("sox or lame failed");
  std::vector<float> bloco(48000);
  for (auto _ : state) {
    LeitorEmBlocos l;
    if (l.abrir(f.bytes.data(), f.bytes.size()) != Abertura::ok) return state.SkipWithError("not opened");
    for (std::uint64_t p = 0; p < l.total(); p += bloco.size()) l.ler(p, bloco.data(), bloco.size());
    benchmark::DoNotOptimize(bloco.data());
  }
  state.counters["tempo_real_x"] = benchmark::Counter(SEGUNDOS, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Mpg123ParaNada(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("sox or lame failed");
  for (auto _ : state)
    if (ferramentas::executar({"mpg123", "-q", "-t", f.mp3.string()}).codigo != 0)
      return state.SkipWithError("mpg123 failed");
  state.counters["tempo_real_x"] = benchmark::Counter(SEGUNDOS, benchmark::Counter::kIsIterationInvariantRate);
}

// Both channels of the whole file through our decoder, in processor time.
double decodificar_tudo(const std::vector<std::uint8_t>& b) {
  static Decodificador d;
  static float saida[2][AMOSTRAS_MAX];
  const double t0 = segundos_da_thread();
  d.zerar();
  Cabecalho h;
  for (std::size_t p = 0; p + 4 <= b.size() && ler_cabecalho(b.data() + p, b.size() - p, h); p += h.tamanho)
    d.decodificar(b.data() + p, b.size() - p, saida);
  benchmark::DoNotOptimize(saida);
  return segundos_da_thread() - t0;
}

// Ours (at the width QZ_SIMD leaves, which the context prints, and portable) beside
// `mpg123 -q -t` with its default decoder, each in processor time: ours decodes from memory, and
// of mpg123's only its user time counts (its start-up is in it, a few milliseconds; its reading
// of the file, two reads a frame, is system time and is left out). Every round runs the three in
// an order that turns from one round to the next (the machine may be shared): nosso_ms,
// portatil_ms and mpg123_ms, the least over the rounds, with _mediana, and nosso_sobre_mpg123
// (least over least) and nosso_sobre_mpg123_mediana (the median of the rounds' ratios), held
// at 1 or below.
void BM_Qzmp3ContraMpg123(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  if (!f.ok) return state.SkipWithError("sox or lame failed");
  const auto mpg123 = [&] {
    const double t0 = segundos_de_usuario_dos_filhos();
    if (ferramentas::executar({"mpg123", "-q", "-t", f.mp3.string()}).codigo != 0) return -1.0;
    return segundos_de_usuario_dos_filhos() - t0;
  };
  const auto nosso = [&](bool portatil) {
    if (!portatil) return decodificar_tudo(f.bytes);
    const qz::simd::LimiteDaLargura limite(qz::simd::Largura::sse2);
    return decodificar_tudo(f.bytes);
  };
  qz::bench::Tempos tempos[3];
  int rodada = 0;
  for (auto _ : state) {
    double t[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      const int qual = (k + rodada) % 3;
      t[qual] = qual == 0 ? nosso(false) : qual == 1 ? nosso(true) : mpg123();
      if (t[qual] < 0) return state.SkipWithError("mpg123 failed");
    }
    ++rodada;
    state.SetIterationTime(t[0]);
    for (int k = 0; k < 3; ++k) tempos[k].acrescentar(t[k]);
  }
  qz::bench::contar_rodadas(state, "nosso", tempos[0], "mpg123", tempos[2], "nosso_sobre_mpg123");
  state.counters["portatil_ms"] = tempos[1].minimo() * 1e3;
  state.counters["portatil_ms_mediana"] = tempos[1].mediana() * 1e3;
}

BENCHMARK(BM_Qzmp3ContraMpg123)
    ->ArgName("kbps")
    ->Arg(128)
    ->Arg(192)
    ->Arg(320)
    ->Arg(0)
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qzmp3Estereo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Qzmp3LeitorEmBlocos)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mpg123ParaNada)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Layer III decoding of a 10-minute stereo MP3: our decoder (both channels, and the page's
// block reader, which folds them to mono) beside `mpg123 -t` decoding the same file to
// nothing, in one run. BM_Qzmp3ContraMpg123 gives the figure: ours beside mpg123 with its
// default decoder (the fastest its build has for this processor) in interleaved rounds.
//
// QZ_BENCH_PASTA: folder for the fixture (default: the system's temporary folder). The fixture
// is made once by sox and lame, in a new folder of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "comum/tempo_de_cpu.hpp"
#include "ferramentas.hpp"
#include "qz-mp3/leitor.hpp"
#include "qz-mp3/quadro.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::mp3;
using qz::bench::segundos_da_thread;
using qz::bench::segundos_de_usuario_dos_filhos;
namespace ferramentas = qz::motor::ferramentas;

constexpr double SEGUNDOS = 600;

struct Fixture {
  fs::path pasta, mp3;
  std::vector<std::uint8_t> bytes;
  bool ok = false;
  Fixture() {
    const char* base = std::getenv("QZ_BENCH_PASTA");
    std::string modelo = ((base && *base ? fs::path(base) : fs::temp_directory_path()) / "qz-bench-mp3-XXXXXX").string();
    if (!::mkdtemp(modelo.data())) return;
    pasta = modelo;
    const fs::path wav = pasta / "fonte.wav";
    mp3 = pasta / "dez-minutos.mp3";
    ok = !ferramentas::gerar_arquivo(wav, {"sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", wav.string(),
                                           "synth", std::to_string(SEGUNDOS), "pinknoise", "synth",
                                           std::to_string(SEGUNDOS), "sine", "amod", "440", "gain", "-8"}) &&
         !ferramentas::gerar_arquivo(mp3, {"lame", "--quiet", "-b", "192", wav.string(), mp3.string()});
    std::error_code ec;
    fs::remove(wav, ec);
    std::ifstream f(mp3, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
    ok = ok && !bytes.empty();
  }
  ~Fixture() {
    std::error_code ec;
    if (!pasta.empty()) fs::remove_all(pasta, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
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

// Ours (with the widest instructions the processor has, and with the portable ones) beside
// `mpg123 -q -t` with its default decoder, each in processor time: ours decodes from memory, and
// of mpg123's only its user time counts (its start-up is in it, a few milliseconds; its reading
// of the file, two reads a frame, is system time and is left out). Every round runs
// the three in an order that turns from one round to the next, and each figure is the minimum
// over the rounds (the machine may be shared): nosso_ms, portatil_ms, mpg123_ms, and
// nosso_sobre_mpg123, ours over mpg123's (held at 1.5 or below).
void BM_Qzmp3ContraMpg123(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("sox or lame failed");
  const auto mpg123 = [&] {
    const double t0 = segundos_de_usuario_dos_filhos();
    if (ferramentas::executar({"mpg123", "-q", "-t", f.mp3.string()}).codigo != 0) return -1.0;
    return segundos_de_usuario_dos_filhos() - t0;
  };
  const auto nosso = [&](bool portatil) {
    usar_calculo_portatil(portatil);
    const double t = decodificar_tudo(f.bytes);
    usar_calculo_portatil(false);
    return t;
  };
  double minimo[3] = {1e9, 1e9, 1e9};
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
    for (int k = 0; k < 3; ++k) minimo[k] = std::min(minimo[k], t[k]);
  }
  state.counters["nosso_ms"] = minimo[0] * 1e3;
  state.counters["portatil_ms"] = minimo[1] * 1e3;
  state.counters["mpg123_ms"] = minimo[2] * 1e3;
  state.counters["nosso_sobre_mpg123"] = minimo[0] / minimo[2];
}

BENCHMARK(BM_Qzmp3ContraMpg123)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qzmp3Estereo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Qzmp3LeitorEmBlocos)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mpg123ParaNada)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Import of a 5-minute stereo MP3 and FLAC beside FFmpeg decoding the same file to nothing
// (`ffmpeg -i f -f null -`) and converting it to a 48 kHz 24-bit WAV through libsoxr (the import
// to 48 kHz is held to 1.5 times that), and the resampler beside libsoxr on the same audio, with the
// error between the two as a counter.
//
// QZ_BENCH_PASTA: folder for the fixtures and the imported tracks (default: the system's
// temporary folder). The fixtures are made once by sox and lame, in a new folder of their own.
#include <benchmark/benchmark.h>
#include <soxr.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ferramentas.hpp"
#include "qz-studio-motor/conversao/resampler.hpp"
#include "qz-studio-motor/importar/importar.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::motor;

// A folder of this run alone, made by mkdtemp so that no earlier file is ever written over.
const fs::path& pasta_de_medida() {
  static const fs::path p = [] {
    const char* base = std::getenv("QZ_BENCH_PASTA");
    std::string modelo =
        ((base && *base ? fs::path(base) : fs::temp_directory_path()) / "qz-bench-importar-XXXXXX").string();
    return ::mkdtemp(modelo.data()) ? fs::path(modelo) : fs::path();
  }();
  return p;
}

// sox and lame run without a shell, with a time limit and a size cap (ferramentas.hpp).
bool gerar(const fs::path& arquivo, const std::vector<std::string>& argv) {
  return !ferramentas::gerar_arquivo(arquivo, argv);
}

struct Fixtures {
  fs::path mp3, flac;
  bool ok = false;
  Fixtures() {
    const fs::path p = pasta_de_medida();
    if (p.empty()) return;
    const fs::path wav = p / "fonte.wav";
    mp3 = p / "cinco-minutos.mp3";
    flac = p / "cinco-minutos.flac";
    ok = gerar(wav, {"sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", wav.string(), "synth", "300",
                     "pinknoise", "synth", "300", "sine", "amod", "440", "gain", "-8"}) &&
         gerar(mp3, {"lame", "--quiet", "-b", "192", wav.string(), mp3.string()}) &&
         gerar(flac, {"sox", "-D", wav.string(), flac.string()});
    std::error_code ec;
    fs::remove(wav, ec);
  }
  ~Fixtures() {
    std::error_code ec;
    if (!pasta_de_medida().empty()) fs::remove_all(pasta_de_medida(), ec);
  }
};

const Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

void importar(benchmark::State& state, const fs::path& arquivo, std::uint32_t taxa) {
  if (!fixtures().ok) {
    state.SkipWithError("sox or lame failed");
    return;
  }
  const fs::path projeto = pasta_de_medida() / "projeto";
  for (auto _ : state) {
    auto r = importar_arquivo(projeto, arquivo, taxa, {}, {});
    if (!std::holds_alternative<ArquivoImportado>(r)) {
      state.SkipWithError("the import failed");
      return;
    }
    state.PauseTiming();
    fs::remove_all(projeto);
    state.ResumeTiming();
  }
  state.counters["segundos_de_audio"] = 300;
}

void ffmpeg_nulo(benchmark::State& state, const fs::path& arquivo) {
  if (!fixtures().ok) {
    state.SkipWithError("sox or lame failed");
    return;
  }
  for (auto _ : state)
    if (ferramentas::executar({"ffmpeg", "-v", "error", "-nostdin", "-i", arquivo.string(), "-f", "null", "-"}).codigo != 0)
      state.SkipWithError("ffmpeg failed");
}

// The same conversion as an import to 48 kHz: decode, libsoxr at its default (high) quality,
// 24-bit WAV written to a new file each time.
void ffmpeg_soxr_48k(benchmark::State& state, const fs::path& arquivo) {
  if (!fixtures().ok) {
    state.SkipWithError("sox or lame failed");
    return;
  }
  const fs::path saida = pasta_de_medida() / "ffmpeg-48k.wav";
  for (auto _ : state) {
    if (ferramentas::executar({"ffmpeg", "-v", "error", "-nostdin", "-n", "-i", arquivo.string(), "-af",
                               "aresample=48000:resampler=soxr", "-c:a", "pcm_s24le", saida.string()})
            .codigo != 0)
      state.SkipWithError("ffmpeg failed");
    state.PauseTiming();
    std::error_code ec;
    fs::remove(saida, ec);
    state.ResumeTiming();
  }
  state.counters["segundos_de_audio"] = 300;
}

void BM_ImportarMp3(benchmark::State& s) { importar(s, fixtures().mp3, 44100); }
void BM_ImportarMp3Para48k(benchmark::State& s) { importar(s, fixtures().mp3, 48000); }
void BM_FfmpegMp3ParaNada(benchmark::State& s) { ffmpeg_nulo(s, fixtures().mp3); }
void BM_FfmpegSoxrMp3Para48k(benchmark::State& s) { ffmpeg_soxr_48k(s, fixtures().mp3); }
void BM_FfmpegSoxrFlacPara48k(benchmark::State& s) { ffmpeg_soxr_48k(s, fixtures().flac); }
void BM_ImportarFlac(benchmark::State& s) { importar(s, fixtures().flac, 44100); }
void BM_ImportarFlacPara48k(benchmark::State& s) { importar(s, fixtures().flac, 48000); }
void BM_FfmpegFlacParaNada(benchmark::State& s) { ffmpeg_nulo(s, fixtures().flac); }
BENCHMARK(BM_ImportarMp3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportarMp3Para48k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegMp3ParaNada)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegSoxrMp3Para48k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportarFlac)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportarFlacPara48k)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegFlacParaNada)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegSoxrFlacPara48k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten seconds of stereo tones below 13 kHz at the input rate, converted in blocks of 8192 frames.
const std::vector<float>& sinal(std::uint32_t taxa) {
  static std::map<std::uint32_t, std::vector<float>> feitos;
  auto& x = feitos[taxa];
  if (x.empty()) {
    const std::size_t quadros = std::size_t{taxa} * 10;
    x.resize(quadros * 2);
    for (std::size_t i = 0; i < quadros; ++i)
      for (std::size_t c = 0; c < 2; ++c)
        x[2 * i + c] = static_cast<float>(0.3 * std::sin(2 * M_PI * 997.0 * (c + 1) * i / taxa) +
                                          0.2 * std::sin(2 * M_PI * 12011.0 * i / taxa));
  }
  return x;
}

std::vector<float> com_o_nosso(std::uint32_t de, std::uint32_t para) {
  Resampler r = criar_resampler(de, para, 2);
  std::vector<float> y;
  y.reserve(sinal(de).size() * para / de + 1024);
  for (std::size_t i = 0; i < sinal(de).size(); i += 8192 * 2)
    alimentar_resampler(r, std::span<const float>(sinal(de)).subspan(i, std::min<std::size_t>(8192 * 2, sinal(de).size() - i)), y);
  esvaziar_resampler(r, y);
  return y;
}

std::vector<float> com_o_soxr(std::uint32_t de, std::uint32_t para, unsigned long receita) {
  soxr_error_t e = nullptr;
  const soxr_quality_spec_t q = soxr_quality_spec(receita, 0);
  soxr_t s = soxr_create(de, para, 2, &e, nullptr, &q, nullptr);
  std::vector<float> y(sinal(de).size() * para / de + 4096);
  std::size_t escritos = 0;
  const auto& x = sinal(de);
  for (std::size_t i = 0;; i += 8192 * 2) {
    const bool fim = i >= x.size();
    const std::size_t n = fim ? 0 : std::min<std::size_t>(8192 * 2, x.size() - i) / 2;
    std::size_t feitos = 0;
    soxr_process(s, fim ? nullptr : x.data() + i, n, nullptr, y.data() + escritos * 2, y.size() / 2 - escritos, &feitos);
    escritos += feitos;
    if (fim && feitos == 0) break;  // flushed
  }
  soxr_delete(s);
  y.resize(escritos * 2);
  return y;
}

void BM_Resampler(benchmark::State& state) {
  const auto de = static_cast<std::uint32_t>(state.range(0)), para = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(com_o_nosso(de, para));
  // The error beside libsoxr's very-high-quality converter, away from the stream's edges.
  const auto a = com_o_nosso(de, para);
  const auto b = com_o_soxr(de, para, SOXR_VHQ);
  double pior = 0, quadrado = 0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 1024; i + 1024 < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    pior = std::max(pior, std::fabs(d));
    quadrado += d * d;
  }
  state.counters["erro_max_dbfs"] = 20 * std::log10(std::max(pior, 1e-20));
  state.counters["erro_rms_dbfs"] = 20 * std::log10(std::max(std::sqrt(quadrado / static_cast<double>(n - 2048)), 1e-20));
  state.counters["tempo_real_x"] = benchmark::Counter(10.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Soxr(benchmark::State& state) {
  const auto de = static_cast<std::uint32_t>(state.range(0)), para = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(com_o_soxr(de, para, static_cast<unsigned long>(state.range(2))));
  state.counters["tempo_real_x"] = benchmark::Counter(10.0, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Resampler)->Args({44100, 48000})->Args({48000, 44100})->Args({96000, 44100})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Soxr)
    ->Args({44100, 48000, SOXR_HQ})
    ->Args({44100, 48000, SOXR_VHQ})
    ->Args({48000, 44100, SOXR_HQ})
    ->Args({48000, 44100, SOXR_VHQ})
    ->Args({96000, 44100, SOXR_HQ})
    ->Args({96000, 44100, SOXR_VHQ})
    ->Unit(benchmark::kMillisecond);

}  // namespace

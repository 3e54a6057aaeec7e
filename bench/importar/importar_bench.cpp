// The conversions a user waits on when importing a set's files, each beside its reference in
// the same run, in rounds that take turns (bench/comum/rodadas.hpp):
//
// - BM_ImportarContraFfmpeg/N: a 44.1 kHz stereo file imported to a 48 kHz project (two mono
//   24-bit tracks) beside `ffmpeg -threads 1 -i X -af aresample=resampler=soxr -ar 48000 -c:a pcm_s24le`
//   writing one 24-bit WAV: N = 0 a 2-minute FLAC, 1 a 2-minute MP3 (lame, 192 kbit/s), 2 a
//   1-hour FLAC. Processor time (ours: this process's user and system time over the import,
//   every thread, the ones that create the tracks among them; ffmpeg's: its own, every thread)
//   and wall time, of the whole command and of ffmpeg's conversion alone as its -benchmark
//   tells it (without its start-up, a few hundred milliseconds of its 215 libraries on a busy
//   machine, and without its probing of the input; ours counts both), and the memory each
//   takes: ours as the growth of the process's peak resident size over the import, ffmpeg's as
//   its whole peak resident size.
// - BM_ResamplerContraSoxr/DE/PARA: 60 s of stereo through our resampler beside libsoxr at its
//   high quality (SOXR_HQ, what ffmpeg's aresample takes), in processor time, each designing its
//   filter and converting in blocks of 8192 frames.
// - BM_Resampler and BM_Soxr: each alone on 10 s, with the error between ours and libsoxr's
//   very high quality as counters.
//
// QZ_BENCH_PASTA: folder for the fixtures and the imported tracks (default: the system's
// temporary folder). The fixtures are made by sox and lame when first needed, in a new folder
// of this run.
#include <benchmark/benchmark.h>
#include <soxr.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "comum/rodadas.hpp"
#include "comum/tempo_de_cpu.hpp"
#include "ferramentas.hpp"
#include "qz-studio-motor/conversao/resampler.hpp"
#include "qz-studio-motor/importar/importar.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::motor;
using qz::bench::segundos_da_thread;
using qz::bench::Tempos;

// A folder of this run alone, made by mkdtemp so that no earlier file is ever written over, and
// removed with everything in it when the run ends.
struct PastaDaMedida {
  fs::path p;
  PastaDaMedida() {
    const char* base = std::getenv("QZ_BENCH_PASTA");
    std::string modelo =
        ((base && *base ? fs::path(base) : fs::temp_directory_path()) / "qz-bench-importar-XXXXXX").string();
    if (::mkdtemp(modelo.data())) p = modelo;
  }
  ~PastaDaMedida() {
    std::error_code ec;
    if (!p.empty()) fs::remove_all(p, ec);
  }
};

const fs::path& pasta_de_medida() {
  static const PastaDaMedida pasta;
  return pasta.p;
}

// sox and lame run without a shell, with a time limit and a size cap (ferramentas.hpp).
bool gerar(const fs::path& arquivo, const std::vector<std::string>& argv,
           std::chrono::minutes prazo = std::chrono::minutes(2)) {
  ferramentas::OpcoesDaFerramenta o;
  o.prazo = prazo;
  return !ferramentas::gerar_arquivo(arquivo, argv, o);
}

// Pink noise under a modulated tone, 44.1 kHz 16-bit stereo, for `segundos`.
std::vector<std::string> sintese(const fs::path& saida, int segundos) {
  const std::string s = std::to_string(segundos);
  return {"sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", saida.string(), "synth", s, "pinknoise",
          "synth",   s,   "sine",  "amod",  "440", "gain", "-8"};
}

// The fixture of BM_ImportarContraFfmpeg's argument, made once: empty when a tool failed.
const fs::path& fixture(int qual) {
  static std::map<int, fs::path> feitas;
  if (auto it = feitas.find(qual); it != feitas.end()) return it->second;
  fs::path r;
  if (const fs::path p = pasta_de_medida(); !p.empty()) {
    if (qual == 1) {
      const fs::path wav = p / "dois-minutos.wav";
      r = p / "dois-minutos.mp3";
      if (!gerar(wav, sintese(wav, 120)) || !gerar(r, {"lame", "--quiet", "-b", "192", wav.string(), r.string()}))
        r.clear();
      std::error_code ec;
      fs::remove(wav, ec);
    } else {
      r = p / (qual == 0 ? "dois-minutos.flac" : "uma-hora.flac");
      if (!gerar(r, sintese(r, qual == 0 ? 120 : 3600), std::chrono::minutes(20))) r.clear();
    }
  }
  return feitas[qual] = r;
}

struct Medida {
  double processador = 0, parede = 0, memoria_mib = 0;
  // ffmpeg's own figures of its conversion (-benchmark): from the end of its start-up and of the
  // input's probing to the end, in processor and in wall time.
  double conversao = 0, conversao_parede = 0;
};

double agora() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double segundos(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The process's user and system time, every thread's: the import runs on the calling thread
// and on the threads it starts, and nothing else runs meanwhile.
double processador_do_processo() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return segundos(u.ru_utime) + segundos(u.ru_stime);
}

// A field of /proc/self/status, in KiB.
double status_kib(const std::string& campo) {
  std::ifstream f("/proc/self/status");
  for (std::string linha; std::getline(f, linha);)
    if (linha.rfind(campo + ":", 0) == 0) return std::strtod(linha.c_str() + campo.size() + 1, nullptr);
  return 0;
}

std::optional<Medida> importar_o_nosso(const fs::path& arquivo) {
  const fs::path projeto = pasta_de_medida() / "projeto";
  // The peak resident size starts again from the present one.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const double residente = status_kib("VmRSS");
  const double p0 = processador_do_processo(), t0 = agora();
  auto r = importar_arquivo(projeto, arquivo, 48000, {}, {});
  Medida m{processador_do_processo() - p0, agora() - t0, (status_kib("VmHWM") - residente) / 1024};
  std::error_code ec;
  fs::remove_all(projeto, ec);
  if (!std::holds_alternative<ArquivoImportado>(r)) return std::nullopt;
  return m;
}

// A number after `chave` in ffmpeg's text, or -1.
double numero_depois(const std::string& texto, const std::string& chave) {
  const auto i = texto.rfind(chave);
  return i == std::string::npos ? -1.0 : std::strtod(texto.c_str() + i + chave.size(), nullptr);
}

std::optional<Medida> importar_com_ffmpeg(const fs::path& arquivo) {
  const fs::path saida = pasta_de_medida() / "ffmpeg-48k.wav";
  ferramentas::OpcoesDaFerramenta o;
  o.prazo = std::chrono::minutes(10);
  const double t0 = agora();
  const auto s = ferramentas::executar(
      {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-benchmark", "-nostdin", "-n", "-threads", "1", "-i",
       arquivo.string(), "-af", "aresample=resampler=soxr", "-ar", "48000", "-c:a", "pcm_s24le", saida.string()},
      o);
  const double parede = agora() - t0;
  std::error_code ec;
  fs::remove(saida, ec);
  const double usuario = numero_depois(s.texto, "bench: utime="), sistema = numero_depois(s.texto, "s stime=");
  const double real = numero_depois(s.texto, "s rtime=");
  if (s.codigo != 0 || usuario < 0 || sistema < 0 || real < 0) return std::nullopt;
  return Medida{segundos(s.uso.ru_utime) + segundos(s.uso.ru_stime), parede,
                static_cast<double>(s.uso.ru_maxrss) / 1024, usuario + sistema, real};
}

// One round per iteration, ffmpeg first in one round and ours first in the next. Counters, each
// the least over the rounds and its _mediana: nosso_ms and ffmpeg_ms (processor time) with
// nosso_sobre_ffmpeg; ffmpeg_conversao_ms, ffmpeg's own figure without its start-up and the
// probing of the input, with nosso_sobre_conversao (ours whole beside it); the same in wall
// time (nosso_parede_ms, ffmpeg_parede_ms, parede_sobre_ffmpeg, ffmpeg_conversao_parede_ms,
// parede_sobre_conversao); and the memory of each in MiB (the largest over the rounds).
void BM_ImportarContraFfmpeg(benchmark::State& state) {
  const fs::path& arquivo = fixture(static_cast<int>(state.range(0)));
  if (arquivo.empty()) return state.SkipWithError("sox or lame failed");
  Tempos nosso, ffmpeg, conversao, nosso_parede, ffmpeg_parede, conversao_parede;
  double memoria = 0, memoria_ffmpeg = 0;
  bool ffmpeg_primeiro = true;
  for (auto _ : state) {
    std::optional<Medida> a, b;
    if (ffmpeg_primeiro) b = importar_com_ffmpeg(arquivo);
    a = importar_o_nosso(arquivo);
    if (!ffmpeg_primeiro) b = importar_com_ffmpeg(arquivo);
    ffmpeg_primeiro = !ffmpeg_primeiro;
    if (!a) return state.SkipWithError("the import failed");
    if (!b) return state.SkipWithError("ffmpeg failed");
    state.SetIterationTime(a->processador);
    nosso.acrescentar(a->processador);
    ffmpeg.acrescentar(b->processador);
    conversao.acrescentar(b->conversao);
    nosso_parede.acrescentar(a->parede);
    ffmpeg_parede.acrescentar(b->parede);
    conversao_parede.acrescentar(b->conversao_parede);
    memoria = std::max(memoria, a->memoria_mib);
    memoria_ffmpeg = std::max(memoria_ffmpeg, b->memoria_mib);
  }
  qz::bench::contar_rodadas(state, "nosso", nosso, "ffmpeg", ffmpeg, "nosso_sobre_ffmpeg");
  qz::bench::contar_rodadas(state, "nosso", nosso, "ffmpeg_conversao", conversao, "nosso_sobre_conversao");
  qz::bench::contar_rodadas(state, "nosso_parede", nosso_parede, "ffmpeg_parede", ffmpeg_parede, "parede_sobre_ffmpeg");
  qz::bench::contar_rodadas(state, "nosso_parede", nosso_parede, "ffmpeg_conversao_parede", conversao_parede,
                            "parede_sobre_conversao");
  state.counters["nosso_memoria_mib"] = memoria;
  state.counters["ffmpeg_memoria_mib"] = memoria_ffmpeg;
}
BENCHMARK(BM_ImportarContraFfmpeg)
    ->ArgName("flac2min_mp3_2min_flac1h")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Stereo tones below 13 kHz over noise at the input rate, `segundos` long.
const std::vector<float>& sinal(std::uint32_t taxa, int segundos) {
  static std::map<std::pair<std::uint32_t, int>, std::vector<float>> feitos;
  auto& x = feitos[{taxa, segundos}];
  if (x.empty()) {
    const std::size_t quadros = std::size_t{taxa} * static_cast<std::size_t>(segundos);
    x.resize(quadros * 2);
    std::mt19937 g(taxa);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (std::size_t i = 0; i < quadros; ++i)
      for (std::size_t c = 0; c < 2; ++c)
        x[2 * i + c] = static_cast<float>(0.3 * std::sin(2 * M_PI * 997.0 * (c + 1) * i / taxa) +
                                          0.2 * std::sin(2 * M_PI * 12011.0 * i / taxa)) +
                       u(g);
  }
  return x;
}

std::vector<float> com_o_nosso(const std::vector<float>& x, std::uint32_t de, std::uint32_t para) {
  Resampler r = criar_resampler(de, para, 2);
  std::vector<float> y;
  y.reserve(x.size() * para / de + 1024);
  for (std::size_t i = 0; i < x.size(); i += 8192 * 2)
    alimentar_resampler(r, std::span<const float>(x).subspan(i, std::min<std::size_t>(8192 * 2, x.size() - i)), y);
  esvaziar_resampler(r, y);
  return y;
}

std::vector<float> com_o_soxr(const std::vector<float>& x, std::uint32_t de, std::uint32_t para, unsigned long receita) {
  soxr_error_t e = nullptr;
  const soxr_quality_spec_t q = soxr_quality_spec(receita, 0);
  soxr_t s = soxr_create(de, para, 2, &e, nullptr, &q, nullptr);
  std::vector<float> y;
  y.reserve(x.size() * para / de + 4096);
  std::vector<float> bloco(8192 * 2 * 2);
  for (std::size_t i = 0;; i += 8192 * 2) {
    const bool fim = i >= x.size();
    const std::size_t n = fim ? 0 : std::min<std::size_t>(8192 * 2, x.size() - i) / 2;
    std::size_t feitos = 0;
    soxr_process(s, fim ? nullptr : x.data() + i, n, nullptr, bloco.data(), bloco.size() / 2, &feitos);
    y.insert(y.end(), bloco.begin(), bloco.begin() + static_cast<std::ptrdiff_t>(feitos * 2));
    if (fim && feitos == 0) break;  // flushed
  }
  soxr_delete(s);
  return y;
}

#if defined(__x86_64__)
// The physical floor of `fmas` fused multiply-adds of eight lanes: twelve independent chains
// held in registers, as many as the two FMA units keep busy at their latency, nothing loaded.
__attribute__((target("avx2,fma"))) float fmas_em_registros(std::uint64_t fmas) {
  __m256 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(static_cast<float>(i) * 1e-3f);
  const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  for (std::uint64_t k = 0; k < fmas / 12; ++k)
    for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
  __m256 s = a[0];
  for (int i = 1; i < 12; ++i) s = _mm256_add_ps(s, a[i]);
  return _mm_cvtss_f32(_mm256_castps256_ps128(s));
}
#endif

// Ours and libsoxr HQ in turns, each in the thread's processor time: nosso_ms, soxr_ms and
// nosso_sobre_soxr (the least of each, and _mediana). Beside them, per output frame in
// nanoseconds (the least round): ours (nosso_ns_por_quadro) and the floor of its products
// (piso_fma_ns_por_quadro), the time the processor's FMA units take for 2N taps per channel of
// every output frame, eight lanes at a time, measured in the same rounds where the processor
// has them; nosso_sobre_piso_fma is ours over it.
void BM_ResamplerContraSoxr(benchmark::State& state) {
  const auto de = static_cast<std::uint32_t>(state.range(0)), para = static_cast<std::uint32_t>(state.range(1));
  const auto& x = sinal(de, 60);
  Tempos nosso, soxr, piso;
  bool soxr_primeiro = true;
  const auto medir = [](auto&& f) {
    const double t0 = segundos_da_thread();
    benchmark::DoNotOptimize(f());
    return segundos_da_thread() - t0;
  };
  const Resampler modelo = criar_resampler(de, para, 2);
  const std::uint64_t quadros = quadros_apos_resampler(x.size() / 2, de, para);
  const std::uint64_t fmas_de_8 = (quadros * 2 * 2 * modelo.meio_comprimento + 7) / 8;
  for (auto _ : state) {
    double t_soxr = 0;
    if (soxr_primeiro) t_soxr = medir([&] { return com_o_soxr(x, de, para, SOXR_HQ); });
    const double t_nosso = medir([&] { return com_o_nosso(x, de, para); });
    if (!soxr_primeiro) t_soxr = medir([&] { return com_o_soxr(x, de, para, SOXR_HQ); });
    soxr_primeiro = !soxr_primeiro;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("fma")) piso.acrescentar(medir([&] { return fmas_em_registros(fmas_de_8); }));
#endif
    state.SetIterationTime(t_nosso);
    nosso.acrescentar(t_nosso);
    soxr.acrescentar(t_soxr);
  }
  qz::bench::contar_rodadas(state, "nosso", nosso, "soxr", soxr, "nosso_sobre_soxr");
  const double q = static_cast<double>(quadros);
  state.counters["nosso_ns_por_quadro"] = nosso.minimo() / q * 1e9;
  if (piso.minimo() > 0) {
    state.counters["piso_fma_ns_por_quadro"] = piso.minimo() / q * 1e9;
    state.counters["nosso_sobre_piso_fma"] = nosso.minimo() / piso.minimo();
  }
}
BENCHMARK(BM_ResamplerContraSoxr)
    ->Args({44100, 48000})
    ->Args({48000, 44100})
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Resampler(benchmark::State& state) {
  const auto de = static_cast<std::uint32_t>(state.range(0)), para = static_cast<std::uint32_t>(state.range(1));
  const auto& x = sinal(de, 10);
  for (auto _ : state) benchmark::DoNotOptimize(com_o_nosso(x, de, para));
  // The error beside libsoxr's very-high-quality converter, away from the stream's edges.
  const auto a = com_o_nosso(x, de, para);
  const auto b = com_o_soxr(x, de, para, SOXR_VHQ);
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
  const auto& x = sinal(de, 10);
  for (auto _ : state) benchmark::DoNotOptimize(com_o_soxr(x, de, para, static_cast<unsigned long>(state.range(2))));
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

// Cost of each effect in nanoseconds per stereo sample (one frame of two channels) at 48 kHz,
// in blocks of 512 frames. The floor is a bare biquad loop over both channels; sox, running the
// same kind of equaliser and dynamics over a 10 s file in a child process, is the reference.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "comum/tempo_de_cpu.hpp"
#include "qz-dsp/biquad.hpp"
#include "qz-dsp/delay.hpp"
#include "qz-dsp/dinamica.hpp"
#include "qz-dsp/eq.hpp"
#include "qz-dsp/espaco.hpp"
#include "qz-dsp/espectro.hpp"
#include "qz-dsp/reverb.hpp"
#include "qz-dsp/tercos.hpp"

using namespace qz::dsp;
using qz::bench::segundos_da_thread;
using qz::bench::segundos_dos_filhos;

namespace {

constexpr std::uint32_t taxa = 48000;
constexpr std::size_t quadros = 512;

std::vector<float> sinal(std::size_t n, unsigned semente) {
  std::vector<float> v(n);
  std::uint32_t r = semente;
  for (std::size_t i = 0; i < n; ++i) {
    r = r * 1664525u + 1013904223u;
    float ruido = static_cast<float>(r >> 8) / static_cast<float>(1u << 24) - 0.5f;
    v[i] = 0.3f * ruido + 0.4f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0003f * static_cast<float>(i));
  }
  return v;
}

// Two channels of one long signal, handed out block by block.
struct Entrada {
  std::vector<float> l = sinal(taxa, 1), r = sinal(taxa, 2);
  std::vector<float> bl = std::vector<float>(quadros), br = std::vector<float>(quadros);
  std::size_t pos = 0;
  void proximo() {
    if (pos + quadros > l.size()) pos = 0;
    std::copy_n(l.begin() + pos, quadros, bl.begin());
    std::copy_n(r.begin() + pos, quadros, br.begin());
    pos += quadros;
  }
};

void por_quadro(benchmark::State& state, double quadros_por_iteracao) {
  // Seconds per frame, printed with its prefix (for example "86.3ns").
  state.counters["por_amostra_estereo"] = benchmark::Counter(
      quadros_por_iteracao, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_biquad_nu(benchmark::State& state) {
  Entrada e;
  SecaoBiquad l{0.2, 0.3, 0.1, -0.9, 0.4, 0, 0}, r = l;
  for (auto _ : state) {
    e.proximo();
    for (std::size_t i = 0; i < quadros; ++i) {
      e.bl[i] = static_cast<float>(passo_biquad(l, e.bl[i]));
      e.br[i] = static_cast<float>(passo_biquad(r, e.br[i]));
    }
    benchmark::DoNotOptimize(e.bl.data());
    benchmark::DoNotOptimize(e.br.data());
  }
  por_quadro(state, quadros);
}
BENCHMARK(BM_biquad_nu);

void BM_cadeia_de_biquads(benchmark::State& state) {
  Entrada e;
  const std::vector<CoeficientesBiquad> secoes{projetar_banda(TipoDaBanda::bell, 1000, 6, 1, taxa),
                                               projetar_banda(TipoDaBanda::low_shelf, 100, 3, 0.7, taxa),
                                               projetar_banda(TipoDaBanda::high_shelf, 8000, -3, 0.7, taxa),
                                               projetar_corte(TipoDeCorte::passa_altas, 40, 12, taxa)[0]};
  CadeiaDeBiquads l, r;
  for (auto _ : state) {
    e.proximo();
    trocar_coeficientes(l, secoes);
    trocar_coeficientes(r, secoes);
    processar_biquads(l, e.bl);
    processar_biquads(r, e.br);
    benchmark::DoNotOptimize(e.bl.data());
  }
  por_quadro(state, quadros);
}
BENCHMARK(BM_cadeia_de_biquads);

ParametrosDoEq eq_de_mixagem() {
  ParametrosDoEq p;
  const float freqs[] = {60, 250, 1000, 3000, 6000, 12000};
  const float ganhos[] = {3, -2, 4, -3, 2, 3};
  for (int i = 0; i < 6; ++i) {
    p.bandas[i].ligada = true;
    p.bandas[i].freq_hz = freqs[i];
    p.bandas[i].ganho_db = ganhos[i];
    p.bandas[i].q = 1.2f;
  }
  p.bandas[0].tipo = TipoDaBanda::low_shelf;
  p.bandas[5].tipo = TipoDaBanda::high_shelf;
  p.hpf = CorteDoEq{40, 24, true};
  p.lpf = CorteDoEq{18000, 12, true};
  return p;
}

void BM_eq(benchmark::State& state) {
  Entrada e;
  EstadoDoEq eq = criar_estado_de_eq();
  ParametrosDoEq p = eq_de_mixagem();
  if (state.range(0) != 0) {
    p.bandas[2].dinamica = DinamicaDaBanda{-20, -6, 5, 80};
    p.auto_ganho = true;
  }
  for (auto _ : state) {
    e.proximo();
    processar_eq(eq, p, taxa, e.bl, std::span<float>(e.br));
    benchmark::DoNotOptimize(e.bl.data());
  }
  por_quadro(state, quadros);
}
BENCHMARK(BM_eq)->Arg(0)->Arg(1)->ArgName("dinamica");

// An equaliser whose bands and cuts are all off beside one with a single bell on: with nothing
// active the stage must cost next to nothing (the floor is the bare biquad loop above).
void BM_eq_ativo(benchmark::State& state) {
  Entrada e;
  EstadoDoEq eq = criar_estado_de_eq();
  ParametrosDoEq p;
  if (state.range(0) != 0) {
    p.bandas[3].ligada = true;
    p.bandas[3].freq_hz = 1000;
    p.bandas[3].ganho_db = 4;
  }
  for (auto _ : state) {
    e.proximo();
    processar_eq(eq, p, taxa, e.bl, std::span<float>(e.br));
    benchmark::DoNotOptimize(e.bl.data());
  }
  por_quadro(state, quadros);
}
BENCHMARK(BM_eq_ativo)->Arg(0)->Arg(1)->ArgName("um_sino");

void BM_compressor(benchmark::State& state) {
  Entrada e;
  EstadoDoCompressor l, r;
  ParametrosDoCompressor p;
  p.limiar_db = -20;
  p.razao = 4;
  p.ataque_ms = 5;
  p.solta_ms = 100;
  p.ganho_db = 4;
  p.joelho_db = 6;
  p.rms = state.range(0) != 0;
  p.hpf_hz = 80;
  for (auto _ : state) {
    e.proximo();
    comprimir_sem_chave(l, p, taxa, e.bl);
    comprimir_sem_chave(r, p, taxa, e.br);
    benchmark::DoNotOptimize(e.bl.data());
  }
  por_quadro(state, quadros);
}
BENCHMARK(BM_compressor)->Arg(0)->Arg(1)->ArgName("rms");

void BM_portao(benchmark::State& state) {
  Entrada e;
  EstadoDoPortao l, r;
  ParametrosDoPortao p;
  p.limiar_db = -30;
  p.faixa_db = -60;
  p.ataque_ms = 1;
  p.segura_ms = 20;
  p.solta_ms = 100;
  p.modelo = static_cast<ModeloDoPortao>(state.range(0));
  p.filtro_hz = 100;
  p.antecipacao_ms = 2;
  preparar_portao(l, taxa);
  preparar_portao(r, taxa);
  for (auto _ : state) {
    e.proximo();
    processar_portao_sem_chave(l, p, taxa, e.bl);
    processar_portao_sem_chave(r, p, taxa, e.br);
    benchmark::DoNotOptimize(e.bl.data());
  }
  por_quadro(state, quadros);
}
BENCHMARK(BM_portao)->DenseRange(0, 2)->ArgName("modelo");

void BM_delay(benchmark::State& state) {
  Entrada e;
  EstadoDoDelay d;
  preparar_linhas_do_delay(d, taxa);
  ParametrosDoDelay p;
  p.modelo = static_cast<ModeloDoDelayQz>(state.range(0));
  p.modulacao = 0.3f;
  p.mix = 0.4f;
  for (auto _ : state) {
    e.proximo();
    processar_delay(d, p, taxa, e.bl, e.br);
    benchmark::DoNotOptimize(e.bl.data());
  }
  por_quadro(state, quadros);
}
BENCHMARK(BM_delay)->DenseRange(0, 9)->ArgName("modelo");

void BM_reverb(benchmark::State& state) {
  Entrada e;
  auto r = std::make_unique<EstadoDoReverb>();
  preparar_reverb(*r, taxa);
  ParametrosDoReverb p;
  p.modelo = static_cast<ModeloDoReverbQz>(state.range(0));
  p.mix = 0.3f;
  p.shimmer = 0.3f;
  for (auto _ : state) {
    e.proximo();
    processar_reverb(*r, p, taxa, e.bl, e.br);
    benchmark::DoNotOptimize(e.bl.data());
  }
  por_quadro(state, quadros);
  // The share of one core a stereo instance takes at 48 kHz (goal: under 0.02 for every model).
  state.counters["parte_do_nucleo"] = benchmark::Counter(
      static_cast<double>(quadros) / taxa, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_reverb)->DenseRange(0, 9)->ArgName("modelo");

void BM_espaco(benchmark::State& state) {
  Entrada e;
  EstadoDoEspaco s;
  preparar_espaco(s, taxa);
  for (auto _ : state) {
    e.proximo();
    processar_espaco(s, ParametrosDoEspaco{0.7f, 0.4f, 20, 1, 0.3f}, taxa, e.bl, e.br);
    benchmark::DoNotOptimize(e.bl.data());
  }
  por_quadro(state, quadros);
}
BENCHMARK(BM_espaco);

void BM_eco(benchmark::State& state) {
  Entrada e;
  EstadoDoEco s;
  preparar_eco(s, taxa);
  for (auto _ : state) {
    e.proximo();
    processar_eco_do_espaco(s, ParametrosDoEco{375, 0.4f, 6000, 0.3f, state.range(0) != 0}, taxa, e.bl, e.br);
    benchmark::DoNotOptimize(e.bl.data());
  }
  por_quadro(state, quadros);
}
BENCHMARK(BM_eco)->Arg(0)->Arg(1)->ArgName("pingue_pongue");

// The analysers take one (mono) signal: the figure is per sample of that signal.
void BM_espectro(benchmark::State& state) {
  Entrada e;
  EstadoDoEspectro s = criar_espectro(taxa);
  std::array<float, 96> v{};
  for (auto _ : state) {
    e.proximo();
    analisar_espectro(s, e.bl);
    ler_espectro(s, v);
    benchmark::DoNotOptimize(v.data());
  }
  por_quadro(state, quadros);
}
BENCHMARK(BM_espectro);

void BM_tercos(benchmark::State& state) {
  Entrada e;
  EstadoDosTercos s = criar_tercos(taxa);
  std::array<float, 31> v{};
  for (auto _ : state) {
    e.proximo();
    acumular_tercos(s, e.bl);
    ler_tercos(s, v);
    benchmark::DoNotOptimize(v.data());
  }
  por_quadro(state, quadros);
}
BENCHMARK(BM_tercos);

// --- sox over a 10 s stereo file, the same jobs -----------------------------------------------

constexpr std::size_t quadros_do_arquivo = 10 * taxa;

// 10 s of raw interleaved 32-bit float stereo, written once.
const std::string& arquivo_de_teste() {
  static const std::string caminho = [] {
    std::string p = (std::filesystem::temp_directory_path() / "qz-bench-dsp.f32").string();
    std::vector<float> l = sinal(quadros_do_arquivo, 1), r = sinal(quadros_do_arquivo, 2);
    std::vector<float> intercalado(2 * quadros_do_arquivo);
    for (std::size_t i = 0; i < quadros_do_arquivo; ++i) {
      intercalado[2 * i] = l[i];
      intercalado[2 * i + 1] = r[i];
    }
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return std::string();
    std::fwrite(intercalado.data(), sizeof(float), intercalado.size(), f);
    std::fclose(f);
    return p;
  }();
  return caminho;
}

void sox(benchmark::State& state, const char* efeitos) {
  if (std::system("command -v sox >/dev/null 2>&1") != 0) {
    state.SkipWithError("sox is not installed (scripts/instalar-dependencias.sh --testes installs it)");
    return;
  }
  const std::string& entrada = arquivo_de_teste();
  if (entrada.empty()) {
    state.SkipWithError("could not write the test file");
    return;
  }
  std::string comando = "sox -q -t f32 -r 48000 -c 2 " + entrada + " -n " + efeitos;
  for (auto _ : state) {
    if (std::system(comando.c_str()) != 0) {
      state.SkipWithError("sox failed");
      return;
    }
  }
  por_quadro(state, quadros_do_arquivo);
}

void BM_sox_eq(benchmark::State& state) {
  sox(state,
      "highpass 40 highpass 40 bass 3 60 equalizer 250 1.2q -2 equalizer 1000 1.2q 4 "
      "equalizer 3000 1.2q -3 equalizer 6000 1.2q 2 treble 3 12000 lowpass 18000");
}
BENCHMARK(BM_sox_eq)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_sox_compressor(benchmark::State& state) {
  sox(state, "highpass 80 compand 0.005,0.1 6:-20,-20,0,-15 4");
}
BENCHMARK(BM_sox_compressor)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_sox_gate(benchmark::State& state) {
  sox(state, "compand 0.001,0.1 -90,-90,-31,-90,-30,-30,0,0");
}
BENCHMARK(BM_sox_gate)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);


// sox's reverb (a freeverb-style network) beside ours: processar_reverb over the same 10 s.
void BM_sox_reverb(benchmark::State& state) { sox(state, "reverb 50 50 100 100 20 0"); }
BENCHMARK(BM_sox_reverb)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_reverb_arquivo(benchmark::State& state) {
  std::vector<float> l = sinal(quadros_do_arquivo, 1), r = sinal(quadros_do_arquivo, 2);
  ParametrosDoReverb p;
  p.modelo = static_cast<ModeloDoReverbQz>(state.range(0));
  p.mix = 0.5f;
  p.shimmer = 0.3f;
  for (auto _ : state) {
    auto estado = std::make_unique<EstadoDoReverb>();
    preparar_reverb(*estado, taxa);
    std::vector<float> a = l, b = r;
    for (std::size_t i = 0; i + quadros <= a.size(); i += quadros)
      processar_reverb(*estado, p, taxa, std::span<float>(a).subspan(i, quadros), std::span<float>(b).subspan(i, quadros));
    benchmark::DoNotOptimize(a.data());
  }
  por_quadro(state, quadros_do_arquivo);
}
BENCHMARK(BM_reverb_arquivo)->Arg(0)->Arg(5)->Arg(7)->Arg(9)->ArgName("modelo")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

ParametrosDoEq um_sino() {
  ParametrosDoEq p;
  p.bandas[3].ligada = true;
  p.bandas[3].freq_hz = 1000;
  p.bandas[3].ganho_db = 4;
  p.bandas[3].q = 1;
  return p;
}

// Our equaliser over the same 10 s, for a like-for-like figure beside sox (which also pays for
// starting a process and reading the file): the mixing EQ, or one bell alone (the bell beside
// sox's own band is BM_eq_uma_banda_contra_sox).
void BM_eq_arquivo(benchmark::State& state) {
  std::vector<float> l = sinal(quadros_do_arquivo, 1), r = sinal(quadros_do_arquivo, 2);
  ParametrosDoEq p = state.range(0) != 0 ? um_sino() : eq_de_mixagem();
  for (auto _ : state) {
    EstadoDoEq eq = criar_estado_de_eq();
    std::vector<float> a = l, b = r;
    for (std::size_t i = 0; i + quadros <= a.size(); i += quadros) {
      processar_eq(eq, p, taxa, std::span<float>(a).subspan(i, quadros), std::span<float>(b).subspan(i, quadros));
    }
    benchmark::DoNotOptimize(a.data());
  }
  por_quadro(state, quadros_do_arquivo);
}
BENCHMARK(BM_eq_arquivo)->Arg(0)->Arg(1)->ArgName("um_sino")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- one band beside sox's, in rounds ---------------------------------------------------------

// One bell (1 kHz, Q 1, +4 dB) over a 60 s stereo file: ours beside sox's `equalizer` on the
// same samples. sox's own cost of the band is what sox takes with it less what the same sox
// takes without it (reading, converting and starting up are the same in both), each in
// processor time. Every round runs the three, in an order that turns from one round to the next
// so that each runs first, second and third alike, and each figure is the minimum over the
// rounds (the machine is shared): nosso_ms, sox_banda_ms and nosso_sobre_sox, ours over sox's
// band (at most 1).
void BM_eq_uma_banda_contra_sox(benchmark::State& state) {
  if (std::system("command -v sox >/dev/null 2>&1") != 0) {
    state.SkipWithError("sox is not installed (scripts/instalar-dependencias.sh --testes installs it)");
    return;
  }
  constexpr std::size_t quadros_longos = 60 * taxa;
  const std::vector<float> l = sinal(quadros_longos, 1), r = sinal(quadros_longos, 2);
  const std::string caminho = (std::filesystem::temp_directory_path() /
                               ("qz-bench-dsp-60s-" + std::to_string(::getpid()) + ".f32")).string();
  {
    std::vector<float> intercalado(2 * quadros_longos);
    for (std::size_t i = 0; i < quadros_longos; ++i) {
      intercalado[2 * i] = l[i];
      intercalado[2 * i + 1] = r[i];
    }
    std::FILE* f = std::fopen(caminho.c_str(), "wb");
    if (!f || std::fwrite(intercalado.data(), sizeof(float), intercalado.size(), f) != intercalado.size()) {
      if (f) std::fclose(f);
      state.SkipWithError("could not write the test file");
      return;
    }
    std::fclose(f);
  }
  const std::string base = "sox -q -t f32 -r 48000 -c 2 " + caminho + " -n";
  const ParametrosDoEq p = um_sino();
  std::vector<float> a(quadros_longos), b(quadros_longos);
  auto sox_por = [&](const std::string& efeitos) {
    const double t0 = segundos_dos_filhos();
    if (std::system((base + efeitos).c_str()) != 0) return -1.0;
    return segundos_dos_filhos() - t0;
  };
  auto nosso = [&] {
    std::copy(l.begin(), l.end(), a.begin());
    std::copy(r.begin(), r.end(), b.begin());
    EstadoDoEq eq = criar_estado_de_eq();
    const double t0 = segundos_da_thread();
    for (std::size_t i = 0; i + quadros <= a.size(); i += quadros)
      processar_eq(eq, p, taxa, std::span<float>(a).subspan(i, quadros), std::span<float>(b).subspan(i, quadros));
    const double t = segundos_da_thread() - t0;
    benchmark::DoNotOptimize(a.data());
    return t;
  };
  double min_nosso = 1e9, min_sox = 1e9, min_sox_sem = 1e9;
  int rodada = 0;
  for (auto _ : state) {
    double t[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
      const int qual = (k + rodada) % 3;
      t[qual] = qual == 0 ? nosso() : qual == 1 ? sox_por(" equalizer 1000 1q 4") : sox_por("");
      if (t[qual] < 0) {
        std::remove(caminho.c_str());
        state.SkipWithError("sox failed");
        return;
      }
    }
    ++rodada;
    state.SetIterationTime(t[0]);
    min_nosso = std::min(min_nosso, t[0]);
    min_sox = std::min(min_sox, t[1]);
    min_sox_sem = std::min(min_sox_sem, t[2]);
  }
  std::remove(caminho.c_str());
  const double banda = min_sox - min_sox_sem;
  state.counters["nosso_ms"] = min_nosso * 1e3;
  state.counters["sox_banda_ms"] = banda * 1e3;
  state.counters["nosso_sobre_sox"] = banda > 0 ? min_nosso / banda : 0.0;
}
BENCHMARK(BM_eq_uma_banda_contra_sox)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

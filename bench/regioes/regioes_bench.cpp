// The block mixer rendering 128, 256, 512 and 1024 plain tracks, each reading a file of its own,
// in the export's 4096-frame stereo blocks. Reported: "por_faixa" is the time per track per
// block (it should stay flat as the track count grows), "vezes_128" that cost over the cost per
// track at 128 tracks in the same run (held at 1.2 or less), "aberturas_por_bloco" and
// "alocacoes_por_bloco" the files opened and the allocations of a steady block (both must be 0).
// Beside it, the floor any renderer has: the same files read with pread into one buffer and
// summed into a stereo block, at each count; "vezes_128" there is the floor's own growth, and
// "nosso_sobre_piso" the renderer's time per track over the floor's at the same count.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "apoio.hpp"
#include "qz-comum/arquivos.hpp"

#include <fcntl.h>
#include <unistd.h>

extern std::atomic<bool> contando;
extern std::atomic<long> alocacoes;

using namespace qz;
using namespace qz::motor;

namespace {

constexpr std::uint32_t taxa = 48000;
constexpr std::uint64_t quadros = 4096;
constexpr std::size_t amostras_por_arquivo = 8192;  // looped: small files, steady reads

struct Projeto {
  teste::PastaTemporaria pasta;
  plano::Plano p = teste::plano_vazio(taxa);
  explicit Projeto(int faixas) {
    std::vector<float> s(amostras_por_arquivo);
    for (int k = 0; k < faixas; ++k) {
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.01f * std::sin(0.003f * static_cast<float>((k + 1) * i));
      const std::string nome = fmt::format("f{}.wav", k);
      teste::escrever_wav_f32(pasta / nome, s, taxa);
      auto f = teste::faixa(fmt::format("f{}", k), {teste::regiao(nome, 0, s.size())});
      f.regioes[0].ate_loop = std::uint64_t{1} << 40;
      f.pan = static_cast<float>(k % 9) / 4.0f - 1.0f;
      p.faixas.push_back(std::move(f));
    }
  }
};

// The renderer's cost per track at each count, for the floor's comparison.
std::map<int, double> nosso_por_faixa;

// CPU time of this thread, as the library counts it.
double segundos_de_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_regioes(benchmark::State& state) {
  (void)arquivos::elevar_limite_de_arquivos_abertos();  // as the program does at start
  const int faixas = static_cast<int>(state.range(0));
  Projeto pr(faixas);
  auto e = preparar_mistura(*pr.pasta);
  std::vector<float> saida(quadros * 2);
  std::uint64_t pos = 0;
  for (int k = 0; k < 4; ++k, pos += quadros) preparar_bloco(pr.p, *e, pos, quadros, 2, saida, {});
  const std::uint64_t aberturas = e->aberturas_de_fontes;
  alocacoes = 0;
  contando = true;
  const double cpu0 = segundos_de_cpu();
  for (auto _ : state) {
    preparar_bloco(pr.p, *e, pos, quadros, 2, saida, {});
    benchmark::DoNotOptimize(saida.data());
    pos += quadros;
  }
  contando = false;
  // The cost per track of this count, kept for the ratio of the counts that run after 128.
  static double por_faixa_em_128 = 0;
  const double por_faixa = state.iterations() > 0 ? (segundos_de_cpu() - cpu0) / static_cast<double>(state.iterations()) / faixas : 0;
  if (faixas == 128) por_faixa_em_128 = por_faixa;
  nosso_por_faixa[faixas] = por_faixa;
  if (por_faixa_em_128 > 0) state.counters["vezes_128"] = por_faixa / por_faixa_em_128;
  state.counters["por_faixa"] =
      benchmark::Counter(faixas, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["aberturas_por_bloco"] = benchmark::Counter(
      static_cast<double>(e->aberturas_de_fontes - aberturas), benchmark::Counter::kAvgIterations);
  state.counters["alocacoes_por_bloco"] =
      benchmark::Counter(static_cast<double>(alocacoes.load()), benchmark::Counter::kAvgIterations);
  state.counters["abertas"] = static_cast<double>(e->fontes_abertas);
}
BENCHMARK(BM_regioes)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

// The floor: per block, each track's looped file read with pread (after its 44-byte header)
// into one buffer, then summed into the stereo block with the track's constant pan gains.
void BM_piso_pread(benchmark::State& state) {
  const int faixas = static_cast<int>(state.range(0));
  Projeto pr(faixas);
  std::vector<int> fds;
  std::vector<float> gl, gr;
  for (int k = 0; k < faixas; ++k) {
    const int fd = ::open((pr.pasta / fmt::format("f{}.wav", k)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open");
      return;
    }
    fds.push_back(fd);
    const float pan = pr.p.faixas[static_cast<std::size_t>(k)].pan;
    gl.push_back(std::sqrt(0.5f * (1.0f - pan)));
    gr.push_back(std::sqrt(0.5f * (1.0f + pan)));
  }
  std::vector<float> buffer(quadros), saida(quadros * 2);
  std::uint64_t pos = 0;
  auto bloco = [&] {
    std::fill(saida.begin(), saida.end(), 0.0f);
    for (int k = 0; k < faixas; ++k) {
      std::size_t feitos = 0;
      while (feitos < quadros) {
        const std::uint64_t h = (pos + feitos) % amostras_por_arquivo;
        const std::size_t m = std::min<std::size_t>(quadros - feitos, amostras_por_arquivo - h);
        const auto bytes = static_cast<ssize_t>(m * sizeof(float));
        if (::pread(fds[static_cast<std::size_t>(k)], buffer.data() + feitos, static_cast<std::size_t>(bytes),
                    static_cast<off_t>(44 + h * sizeof(float))) != bytes)
          std::abort();
        feitos += m;
      }
      const float a = gl[static_cast<std::size_t>(k)], b = gr[static_cast<std::size_t>(k)];
      for (std::size_t i = 0; i < quadros; ++i) {
        saida[2 * i] += buffer[i] * a;
        saida[2 * i + 1] += buffer[i] * b;
      }
    }
    pos += quadros;
  };
  for (int k = 0; k < 4; ++k) bloco();
  const double cpu0 = segundos_de_cpu();
  for (auto _ : state) {
    bloco();
    benchmark::DoNotOptimize(saida.data());
  }
  for (int fd : fds) ::close(fd);
  static double por_faixa_em_128 = 0;
  const double por_faixa = state.iterations() > 0 ? (segundos_de_cpu() - cpu0) / static_cast<double>(state.iterations()) / faixas : 0;
  if (faixas == 128) por_faixa_em_128 = por_faixa;
  if (por_faixa_em_128 > 0) state.counters["vezes_128"] = por_faixa / por_faixa_em_128;
  if (nosso_por_faixa.contains(faixas) && por_faixa > 0) state.counters["nosso_sobre_piso"] = nosso_por_faixa[faixas] / por_faixa;
  state.counters["por_faixa"] =
      benchmark::Counter(faixas, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_piso_pread)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

// The block mixer rendering 128, 256, 512 and 1024 plain tracks, each reading a file of its own,
// in the export's 4096-frame stereo blocks, beside the floor any renderer has: the same files read
// with pread into one buffer and summed into a stereo block.
//
// The counts are measured in rounds that take turns (each round renders about 8192 track-blocks
// at every count, ours and then the floor's), so that whatever else the machine does at the
// moment weighs on every count alike; each figure is the median over the rounds. Per count:
// "por_faixa" is our CPU time per track per block (it should stay flat as the track count grows),
// "vezes_128" that over the same at 128 tracks (held at 1.2 or less), "aberturas_por_bloco" and
// "alocacoes_por_bloco" the files opened and the allocations of a steady block (both must be 0),
// "piso_por_faixa" and "piso_vezes_128" the floor's, and "nosso_sobre_piso" ours over the floor's.
// The time shown is our median block.
//
// Each track's file is a mono 24-bit WAV, as the recorder and the import write them, of 2^18
// frames (5.5 s), so that even at 128 tracks the files (96 MiB) are far larger than the
// processor's caches, as a real project's are: a loop of a few kilobytes per track would keep the
// whole of a small project in the last-level cache and measure that cache's size instead of the
// renderer.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apoio.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

extern std::atomic<bool> contando;
extern std::atomic<long> alocacoes;

using namespace qz;
using namespace qz::motor;

namespace {

constexpr std::uint32_t taxa = 48000;
constexpr std::uint64_t quadros = 4096;
constexpr std::size_t amostras_por_arquivo = std::size_t{1} << 18;  // looped at its end
constexpr int contagens[] = {128, 256, 512, 1024};
constexpr int rodadas = 15;
constexpr int faixas_por_rodada = 8192;  // track-blocks per count per round

// A mono 24-bit PCM WAV, as the recorder and the import write a project's tracks.
void escrever_wav_24(const std::filesystem::path& c, const std::vector<std::int32_t>& a) {
  std::vector<std::uint8_t> b;
  auto u16 = [&](std::uint16_t v) { acrescentar_u16_le(b, v); };
  auto u32 = [&](std::uint32_t v) { acrescentar_u32_le(b, v); };
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  const auto dados = static_cast<std::uint32_t>(a.size() * 3);
  tag("RIFF"); u32(36 + dados); tag("WAVE");
  tag("fmt "); u32(16); u16(1); u16(1); u32(taxa); u32(taxa * 3); u16(3); u16(24);
  tag("data"); u32(dados);
  for (std::int32_t v : a) {
    b.resize(b.size() + 3);
    escrever_i24_le(b.data() + b.size() - 3, v);
  }
  teste::escrever_bytes(c, b);
}

struct Projeto {
  teste::PastaTemporaria pasta;
  plano::Plano p = teste::plano_vazio(taxa);
  explicit Projeto(int faixas) {
    std::vector<std::int32_t> s(amostras_por_arquivo);
    std::uint32_t r = 12345;
    for (int k = 0; k < faixas; ++k) {
      for (auto& x : s) {
        r = r * 1664525u + 1013904223u;
        x = static_cast<std::int32_t>(r) >> 15;  // about -40 dB of noise
      }
      const std::string nome = fmt::format("f{}.wav", k);
      escrever_wav_24(pasta / nome, s);
      auto f = teste::faixa(fmt::format("f{}", k), {teste::regiao(nome, 0, s.size())});
      f.regioes[0].ate_loop = std::uint64_t{1} << 40;
      f.pan = static_cast<float>(k % 9) / 4.0f - 1.0f;
      p.faixas.push_back(std::move(f));
    }
  }
};

// CPU time of this thread.
double segundos_de_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double mediana(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One count: the project, our renderer's state on it, and the floor's descriptors.
struct Contagem {
  int faixas;
  Projeto pr;
  std::unique_ptr<EstadoDaMistura> e;
  std::uint64_t pos = 0, pos_do_piso = 0;
  std::vector<int> fds;
  std::vector<float> gl, gr;
  std::vector<double> nosso, piso;  // CPU seconds per track per block, a round each
  std::uint64_t blocos = 0, aberturas = 0;
  long alocacoes_medidas = 0;
  explicit Contagem(int n) : faixas(n), pr(n), e(preparar_mistura(*pr.pasta)) {
    for (int k = 0; k < n; ++k) {
      fds.push_back(::open((pr.pasta / fmt::format("f{}.wav", k)).c_str(), O_RDONLY | O_CLOEXEC));
      const float pan = pr.p.faixas[static_cast<std::size_t>(k)].pan;
      gl.push_back(std::sqrt(0.5f * (1.0f - pan)));
      gr.push_back(std::sqrt(0.5f * (1.0f + pan)));
    }
  }
  ~Contagem() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  bool abriu() const { return std::none_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; }); }

  void nosso_bloco(std::vector<float>& saida) {
    preparar_bloco(pr.p, *e, pos, quadros, 2, saida, {});
    benchmark::DoNotOptimize(saida.data());
    pos += quadros;
  }
  // Each track's looped file read with pread (after its 44-byte header) into one buffer, then
  // widened from 24 bits and summed into the stereo block with the track's constant pan gains.
  void bloco_do_piso(std::vector<std::uint8_t>& bytes_lidos, std::vector<float>& saida) {
    std::fill(saida.begin(), saida.end(), 0.0f);
    for (int k = 0; k < faixas; ++k) {
      std::size_t feitos = 0;
      while (feitos < quadros) {
        const std::uint64_t h = (pos_do_piso + feitos) % amostras_por_arquivo;
        const std::size_t m = std::min<std::size_t>(quadros - feitos, amostras_por_arquivo - h);
        const auto bytes = static_cast<ssize_t>(m * 3);
        if (::pread(fds[static_cast<std::size_t>(k)], bytes_lidos.data() + 3 * feitos, static_cast<std::size_t>(bytes),
                    static_cast<off_t>(44 + h * 3)) != bytes)
          std::abort();
        feitos += m;
      }
      const float a = gl[static_cast<std::size_t>(k)] / 8388608.0f, b = gr[static_cast<std::size_t>(k)] / 8388608.0f;
      for (std::size_t i = 0; i < quadros; ++i) {
        const std::uint8_t* s = bytes_lidos.data() + 3 * i;
        const auto v = static_cast<float>(ler_i24_le(s));
        saida[2 * i] += v * a;
        saida[2 * i + 1] += v * b;
      }
    }
    benchmark::DoNotOptimize(saida.data());
    pos_do_piso += quadros;
  }
};

// The rounds, run once for the whole table (by the first row that asks).
std::map<int, std::unique_ptr<Contagem>>* medir() {
  static std::map<int, std::unique_ptr<Contagem>> feitas;
  if (!feitas.empty()) return &feitas;
  (void)arquivos::elevar_limite_de_arquivos_abertos();  // as the program does at start
  for (int n : contagens) {
    feitas[n] = std::make_unique<Contagem>(n);
    if (!feitas[n]->abriu()) {
      feitas.clear();
      return nullptr;
    }
  }
  std::vector<float> saida(quadros * 2);
  std::vector<std::uint8_t> buffer(quadros * 3);
  for (auto& [n, c] : feitas)
    for (int k = 0; k < 4; ++k) {
      c->nosso_bloco(saida);  // every file opened, every buffer grown
      c->bloco_do_piso(buffer, saida);
    }
  for (auto& [n, c] : feitas) c->aberturas = c->e->aberturas_de_fontes;
  for (int r = 0; r < rodadas; ++r)
    for (auto& [n, c] : feitas) {
      const int blocos = std::max(1, faixas_por_rodada / n);
      alocacoes = 0;
      contando = true;
      double t0 = segundos_de_cpu();
      for (int b = 0; b < blocos; ++b) c->nosso_bloco(saida);
      const double t1 = segundos_de_cpu();
      contando = false;
      c->nosso.push_back((t1 - t0) / blocos / n);
      c->alocacoes_medidas += alocacoes.load();
      c->blocos += static_cast<std::uint64_t>(blocos);
      t0 = segundos_de_cpu();
      for (int b = 0; b < blocos; ++b) c->bloco_do_piso(buffer, saida);
      c->piso.push_back((segundos_de_cpu() - t0) / blocos / n);
    }
  for (auto& [n, c] : feitas) c->aberturas = c->e->aberturas_de_fontes - c->aberturas;
  return &feitas;
}

void BM_regioes(benchmark::State& state) {
  auto* feitas = medir();
  if (!feitas) return state.SkipWithError("the track files did not open (too low an open-file limit?)");
  const auto& c = *feitas->at(static_cast<int>(state.range(0)));
  const auto& base = *feitas->at(contagens[0]);
  const double nosso = mediana(c.nosso), piso = mediana(c.piso);
  for (auto _ : state) state.SetIterationTime(nosso * c.faixas);
  state.counters["por_faixa"] = benchmark::Counter(nosso * 1e6);
  state.counters["vezes_128"] = nosso / mediana(base.nosso);
  state.counters["piso_por_faixa"] = benchmark::Counter(piso * 1e6);
  state.counters["piso_vezes_128"] = piso / mediana(base.piso);
  state.counters["nosso_sobre_piso"] = nosso / piso;
  state.counters["aberturas_por_bloco"] = static_cast<double>(c.aberturas) / static_cast<double>(c.blocos);
  state.counters["alocacoes_por_bloco"] = static_cast<double>(c.alocacoes_medidas) / static_cast<double>(c.blocos);
  state.counters["abertas"] = static_cast<double>(c.e->fontes_abertas);
  state.SetLabel("por_faixa and piso_por_faixa in microseconds");
}
BENCHMARK(BM_regioes)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Arg(1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

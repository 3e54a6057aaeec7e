// The block mixer at 48 kHz in 128-frame blocks, in two shapes. The small one: 64 tracks, each
// with a filter section pair and a compressor, into 8 group buses, every track also sending to
// one reverb bus. The large one: 128 tracks, each with a 4-section EQ (low shelf, two bells,
// high shelf) and a compressor, into 16 group buses, each track sending -12 dB to one of four
// reverb buses (hall, room, plate, chamber). Reported per block: "tempo_real" is the CPU time
// per second of audio as a share of real time (1 would use a whole core; the large shape is
// held under 0.25), "alocacoes_por_bloco" the allocations of a steady block (must be 0). The
// floor beside them copies the same audio once (memcpy of the tracks' samples and the output).
// BM_MisturaContraCadeiaNua/N sets the mixer beside the same effects run bare, at 128 to 1024
// tracks ("mistura_sobre_nua", the goal at most 1.1).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "apoio.hpp"
#include "qz-dsp/dinamica.hpp"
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
  std::size_t quadros_do_arquivo = 2 * taxa;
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
    std::vector<float> s(forma.quadros_do_arquivo);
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

// ---- the mixer beside the same effects run bare ----
// N tracks of the large shape (a four-section EQ and a compressor each, into N/8 group buses,
// each sending -12 dB after the fader to one of four reverb buses). The bare chain reads each
// track's block through the same source reader, runs the same processing, pans and sends at
// fixed gains into the bus sums, runs the reverbs and sums everything into the output: what any
// mixer of this plan must do, without the plan, ramps, routing or strip state. The two take
// turns block by block (the order swapping every block), each timed in processor time.
double segundos_de_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct CadeiaNua {
  struct Faixa {
    FonteDaRegiao* fonte;
    const plano::ProcessamentoDaFaixa* proc;
    EstadoDoProcessamento estado;
    float l, r;
    std::size_t grupo, reverb;
    std::uint64_t duracao;
  };
  const plano::Plano& p;
  std::unique_ptr<EstadoDaMistura> leitura;
  std::vector<Faixa> faixas;
  std::vector<CadeiaEstereo> reverbs;
  std::vector<float> x, lido, bus, l, r;
  std::size_t grupos, n_reverbs;
  float envio = dsp::linear_de_db(-12.0f);

  CadeiaNua(const plano::Plano& plano, const std::filesystem::path& pasta, const Forma& forma)
      : p(plano),
        leitura(preparar_mistura(pasta)),
        grupos(static_cast<std::size_t>(forma.grupos)),
        n_reverbs(static_cast<std::size_t>(forma.reverbs)) {
    leitura->limite_de_fontes = 1u << 20;
    for (std::size_t i = 0; i < p.faixas.size(); ++i) {
      const auto& f = p.faixas[i];
      const double t = (static_cast<double>(f.pan) + 1.0) * (3.14159265358979323846 / 4);
      faixas.push_back(Faixa{fonte_da_regiao(*leitura, f.regioes[0].arquivo), &*f.processamento,
                             novo_processamento(static_cast<float>(taxa)), static_cast<float>(std::cos(t)),
                             static_cast<float>(std::sin(t)), i % grupos, grupos + i % n_reverbs,
                             f.regioes[0].duracao});
    }
    for (std::size_t v = 0; v < n_reverbs; ++v) reverbs.push_back(nova_cadeia_estereo());
    x.resize(quadros);
    lido.resize(quadros);
    l.resize(quadros);
    r.resize(quadros);
    bus.resize((grupos + n_reverbs) * 2 * quadros);
  }

  void bloco(std::uint64_t pos, std::span<float> saida) {
    auto sem_chave = [](std::string_view) -> std::optional<std::span<const float>> { return std::nullopt; };
    const ContextoDaCadeia ctx{nullptr, nullptr, AcharChave(sem_chave), nullptr, nullptr};
    std::fill(bus.begin(), bus.end(), 0.0f);
    for (auto& f : faixas) {
      for (std::uint64_t q = 0; q < quadros;) {
        const std::uint64_t h = (pos + q) % f.duracao, m = std::min(f.duracao - h, quadros - q);
        const auto pedaco = ler_da_fonte(*f.fonte, h, std::span<float>(lido).subspan(0, m));
        std::copy(pedaco.begin(), pedaco.end(), x.begin() + static_cast<std::ptrdiff_t>(q));
        q += m;
      }
      processar_faixa(f.estado, *f.proc, static_cast<float>(taxa), x, ctx);
      float* g = bus.data() + f.grupo * 2 * quadros;
      float* v = bus.data() + f.reverb * 2 * quadros;
      const float el = f.l * envio, er = f.r * envio;
      for (std::size_t i = 0; i < quadros; ++i) {
        g[2 * i] += f.l * x[i];
        g[2 * i + 1] += f.r * x[i];
        v[2 * i] += el * x[i];
        v[2 * i + 1] += er * x[i];
      }
    }
    std::fill(saida.begin(), saida.end(), 0.0f);
    for (std::size_t b = 0; b < grupos + n_reverbs; ++b) {
      float* y = bus.data() + b * 2 * quadros;
      if (b >= grupos) {
        for (std::size_t i = 0; i < quadros; ++i) {
          l[i] = y[2 * i];
          r[i] = y[2 * i + 1];
        }
        processar_cadeia_estereo(reverbs[b - grupos], p.buses[b].cadeia, taxa, l, r, ctx);
        for (std::size_t i = 0; i < quadros; ++i) {
          y[2 * i] = l[i];
          y[2 * i + 1] = r[i];
        }
      }
      for (std::size_t i = 0; i < 2 * quadros; ++i) saida[i] += y[i];
    }
  }
};

void BM_MisturaContraCadeiaNua(benchmark::State& state) {
  const Forma forma{static_cast<int>(state.range(0)), static_cast<int>(state.range(0) / 8), true, 4, 12000};
  Projeto pr(forma);
  auto e = preparar_mistura(*pr.pasta);
  e->limite_de_fontes = 1u << 20;
  CadeiaNua nua(pr.p, *pr.pasta, forma);
  std::vector<float> saida(quadros * 2), saida_nua(quadros * 2), medidores(slots_de_medidores(pr.p));
  std::uint64_t pos = 0;
  for (int k = 0; k < 200; ++k, pos += quadros) {
    preparar_bloco(pr.p, *e, pos, quadros, 2, saida, medidores);
    nua.bloco(pos, saida_nua);
  }
  double t_mistura = 0, t_nua = 0;
  long blocos = 0, alocacoes_da_mistura = 0;
  for (auto _ : state) {
    auto misturar = [&] {
      alocacoes = 0;
      contando = true;
      const double t0 = segundos_de_cpu();
      preparar_bloco(pr.p, *e, pos, quadros, 2, saida, medidores);
      t_mistura += segundos_de_cpu() - t0;
      contando = false;
      alocacoes_da_mistura += alocacoes.load();
      benchmark::DoNotOptimize(saida.data());
    };
    auto nua_bloco = [&] {
      const double t0 = segundos_de_cpu();
      nua.bloco(pos, saida_nua);
      t_nua += segundos_de_cpu() - t0;
      benchmark::DoNotOptimize(saida_nua.data());
    };
    if (blocos % 2 == 0) {
      misturar();
      nua_bloco();
    } else {
      nua_bloco();
      misturar();
    }
    ++blocos;
    pos += quadros;
  }
  const double n = static_cast<double>(std::max<long>(blocos, 1));
  state.counters["mistura_us"] = 1e6 * t_mistura / n;
  state.counters["nua_us"] = 1e6 * t_nua / n;
  state.counters["mistura_sobre_nua"] = t_nua > 0 ? t_mistura / t_nua : 0;
  state.counters["tempo_real"] = t_mistura / n / (static_cast<double>(quadros) / taxa);
  state.counters["alocacoes_por_bloco"] = static_cast<double>(alocacoes_da_mistura) / n;
}
BENCHMARK(BM_MisturaContraCadeiaNua)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMicrosecond);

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

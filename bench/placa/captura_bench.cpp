// The capture path of a recording at 64 channels, 48 kHz, 128-frame device blocks: the time of
// one block's callback into the recorder (the real ring drain and disk writer running beside
// it) as a share of the block's duration, and the allocations made in the steady state, which
// must be none. The benchmark plays the device thread itself, paced in real time.
// Reference in the same run: copying the block's samples once (memcpy).
//
// QZ_BENCH_PASTA: folder to record into (default: the system's temporary folder).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>
#include <vector>

#include "qz-studio-motor/placa/placa_virtual.hpp"  // the test signal
#include "qz-studio-motor/placa/sistema.hpp"
#include "tomada_de_teste.hpp"

// Allocations made by the calling thread.
namespace {
thread_local std::uint64_t alocacoes = 0;
void* alocar(std::size_t n) {
  ++alocacoes;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* alocar_alinhado(std::size_t n, std::align_val_t a) {
  ++alocacoes;
  const auto al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (std::max<std::size_t>(n, 1) + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return alocar(n); }
void* operator new[](std::size_t n) { return alocar(n); }
void* operator new(std::size_t n, std::align_val_t a) { return alocar_alinhado(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return alocar_alinhado(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using namespace qz::motor;
using Relogio = std::chrono::steady_clock;

constexpr std::uint16_t CANAIS = 64;
constexpr std::uint32_t TAXA = 48000;
constexpr std::uint32_t QUADROS = 128;
constexpr double DURACAO_DO_BLOCO_NS = QUADROS * 1e9 / TAXA;
constexpr std::size_t BLOCOS_GERADOS = 375;  // one second of distinct audio, then again

// A card that hands its capture callback to the benchmark, which then is the device thread.
class PlacaDaMedida final : public Placa {
 public:
  std::expected<std::vector<AparelhoDeAudio>, ErroDaPlaca> listar_placas() override { return {}; }
  std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> abrir_entrada(const ConfiguracaoDaPlaca& c, RetornoDeCaptura r,
                                                                   RetornoDeAviso) override {
    retorno = std::move(r);
    return std::make_unique<FluxoDaMedida>(this, c);
  }
  std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> abrir_saida(const ConfiguracaoDaPlaca&, RetornoDeSaida,
                                                                 RetornoDeAviso) override {
    return std::unexpected(ErroDaPlaca::nao_encontrado());
  }
  RetornoDeCaptura retorno;

 private:
  class FluxoDaMedida final : public Fluxo {
   public:
    FluxoDaMedida(PlacaDaMedida* p, const ConfiguracaoDaPlaca& c) : p_(p), c_(c) {}
    ~FluxoDaMedida() override { p_->retorno = nullptr; }
    std::uint16_t canais() const override { return c_.canais; }
    std::uint32_t taxa() const override { return c_.taxa; }
    std::uint64_t latencia() const override { return QUADROS; }

   private:
    PlacaDaMedida* p_;
    ConfiguracaoDaPlaca c_;
  };
};

fs::path pasta_de_medida() {
  const char* base = std::getenv("QZ_BENCH_PASTA");
  fs::path p = (base && *base ? fs::path(base) : fs::temp_directory_path()) /
               ("qz-bench-placa-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
  return p;
}

// Device blocks as the card delivers them: 24 bits in 32, noise on every channel.
std::vector<std::uint8_t> blocos_do_aparelho() {
  const auto gerador = gerador_ruido(64, 0.7f);
  std::vector<float> f(std::size_t{QUADROS} * CANAIS * BLOCOS_GERADOS);
  for (std::size_t q = 0; q < f.size() / CANAIS; ++q)
    for (std::uint32_t c = 0; c < CANAIS; ++c) f[q * CANAIS + c] = gerador(c, q);
  std::vector<std::uint8_t> b(f.size() * 4);
  converter_para_o_aparelho(f.data(), f.size(), TipoDeAmostra::Pcm24Em32, b.data(), b.size());
  return b;
}

// One block per iteration, paced at the device's rate; `com_conversao` adds the device
// thread's conversion from the device layout to the callback's samples.
void medir_captura(benchmark::State& state, bool com_conversao) {
  const fs::path pasta = pasta_de_medida();
  PlacaDaMedida placa;
  PedidoDaTomadaDeTeste p;
  p.pasta = pasta / "Take 1";
  p.aparelho = "medida";
  p.canais = CANAIS;
  p.taxa = TAXA;
  for (std::uint16_t c = 0; c < CANAIS; ++c) p.canais_das_faixas.push_back(c);
  auto tomada = TomadaDeTeste::abrir(placa, p);
  if (!tomada) {
    state.SkipWithError(tomada.error().c_str());
    return;
  }
  const std::vector<std::uint8_t> bytes = blocos_do_aparelho();
  const std::size_t amostras = std::size_t{QUADROS} * CANAIS;
  std::vector<float> f(amostras);
  std::vector<float> todas(bytes.size() / 4);
  converter_do_aparelho(bytes.data(), bytes.size(), TipoDeAmostra::Pcm24Em32, todas.data(), todas.size());

  std::uint64_t bloco = 0;
  double pior = 0, soma = 0;
  const std::uint64_t antes = alocacoes;
  const auto inicio = Relogio::now();
  for (auto _ : state) {
    const std::size_t k = bloco % BLOCOS_GERADOS;
    const std::uint64_t tempo = 1'000'000'000ull + static_cast<std::uint64_t>(bloco * DURACAO_DO_BLOCO_NS);
    const auto t0 = Relogio::now();
    if (com_conversao) {
      converter_do_aparelho(bytes.data() + k * amostras * 4, amostras * 4, TipoDeAmostra::Pcm24Em32, f.data(), f.size());
      placa.retorno(f.data(), amostras, true, tempo, 0);
    } else {
      placa.retorno(todas.data() + k * amostras, amostras, true, tempo, 0);
    }
    const double ns = std::chrono::duration<double, std::nano>(Relogio::now() - t0).count();
    state.SetIterationTime(ns / 1e9);
    pior = std::max(pior, ns);
    soma += ns;
    ++bloco;
    std::this_thread::sleep_until(inicio + std::chrono::nanoseconds(static_cast<std::int64_t>(bloco * DURACAO_DO_BLOCO_NS)));
  }
  const std::uint64_t no_retorno = alocacoes - antes;
  auto r = (*tomada)->fechar(qz::motor::MotivoDaParada::de(qz::motor::MotivoDaParada::Tipo::parou));
  std::error_code ec;
  fs::remove_all(pasta, ec);
  state.counters["parte_do_bloco"] = soma / static_cast<double>(bloco) / DURACAO_DO_BLOCO_NS;
  state.counters["pior_parte_do_bloco"] = pior / DURACAO_DO_BLOCO_NS;
  state.counters["alocacoes"] = static_cast<double>(no_retorno);
  if (!r) state.SkipWithError(r.error().c_str());
  else if (r->quadros_perdidos || r->quadros_de_lacuna) state.SkipWithError("the recorder lost frames");
  else if (no_retorno) state.SkipWithError("the steady callback allocated");
}

void BM_RetornoDeCapturaAoGravador(benchmark::State& state) { medir_captura(state, false); }
BENCHMARK(BM_RetornoDeCapturaAoGravador)->Iterations(1500)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BlocoDoAparelhoAoGravador(benchmark::State& state) { medir_captura(state, true); }
BENCHMARK(BM_BlocoDoAparelhoAoGravador)->Iterations(1500)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor: the block's samples copied once.
void BM_CopiaDoBloco(benchmark::State& state) {
  std::vector<float> de(std::size_t{QUADROS} * CANAIS, 0.25f), para(de.size());
  for (auto _ : state) {
    std::memcpy(para.data(), de.data(), de.size() * sizeof(float));
    benchmark::DoNotOptimize(para.data());
    benchmark::ClobberMemory();
  }
  // Seconds per copy over the block's seconds.
  state.counters["parte_do_bloco"] = benchmark::Counter(
      DURACAO_DO_BLOCO_NS * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CopiaDoBloco)->Unit(benchmark::kMicrosecond);

}  // namespace

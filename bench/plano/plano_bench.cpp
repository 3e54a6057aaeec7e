// What a plan command costs before it touches the engine: the parse of the arguments' text
// (the reference: the shared strict parser) and the typed reading of the parsed plan, for a
// 64-track plan with 8 buses in which every track, bus and the master carry a full chain.
#include <benchmark/benchmark.h>

#include "exemplo.hpp"
#include "qz-studio-motor/plano/plano.hpp"
#include "qz-studio-motor/plano/roteiro.hpp"

namespace {

using namespace qz;

const std::string& texto_do_plano() {
  static const std::string t = json::escrever(plano::teste::plano_de_exemplo(64, 8));
  return t;
}

void AnalisarTextoDoPlano(benchmark::State& estado) {
  const std::string& t = texto_do_plano();
  for (auto _ : estado) {
    auto v = json::analisar(t);
    benchmark::DoNotOptimize(v);
  }
  estado.SetBytesProcessed(static_cast<std::int64_t>(estado.iterations() * t.size()));
}
BENCHMARK(AnalisarTextoDoPlano)->Unit(benchmark::kMicrosecond);

void LerPlanoAnalisado(benchmark::State& estado) {
  const std::string& t = texto_do_plano();
  const json::Json v = *json::analisar(t);
  for (auto _ : estado) {
    auto p = plano::ler_plano(v);
    if (!p) estado.SkipWithError(p.error().c_str());
    benchmark::DoNotOptimize(p);
  }
  estado.SetBytesProcessed(static_cast<std::int64_t>(estado.iterations() * t.size()));
}
BENCHMARK(LerPlanoAnalisado)->Unit(benchmark::kMicrosecond);

void AnalisarELerPlano(benchmark::State& estado) {
  const std::string& t = texto_do_plano();
  for (auto _ : estado) {
    auto p = plano::ler_plano(*json::analisar(t));
    benchmark::DoNotOptimize(p);
  }
  estado.SetBytesProcessed(static_cast<std::int64_t>(estado.iterations() * t.size()));
}
BENCHMARK(AnalisarELerPlano)->Unit(benchmark::kMicrosecond);

// A plan refused at its last track: the reader must not be slower to refuse than to accept.
void RecusarPlanoNaUltimaFaixa(benchmark::State& estado) {
  json::Json v = plano::teste::plano_de_exemplo(64, 8);
  v["faixas"].back()["pan"] = "0";
  for (auto _ : estado) {
    auto p = plano::ler_plano(v);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(RecusarPlanoNaUltimaFaixa)->Unit(benchmark::kMicrosecond);

void LerRoteiro(benchmark::State& estado) {
  const json::Json v = plano::teste::roteiro_de_exemplo();
  for (auto _ : estado) {
    auto r = plano::ler_roteiro(v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(LerRoteiro)->Unit(benchmark::kMicrosecond);

}  // namespace

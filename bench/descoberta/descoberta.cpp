// `discover_mixers` in its quick mode against three simulated consoles (one over UDP, one over
// the link's WebSocket only, one known from its finder page), beside the floor its own waits
// set. In this set-up the only fixed wait of a quick search is the broadcast collection: it
// runs its whole 200 ms because the two consoles listed by address are greeted directly and
// never answer the hello (the early stop at 80 ms needs every direct candidate to answer).
// Every other step (the device-text follow-up, the known TCP checks, the WebSocket identity
// probe, the page requests) ends as soon as its console answers and only has an upper bound.
//
// Needs root: the process moves into a network namespace of its own with a veth pair whose far
// side holds the consoles' addresses, so that the search's broadcast reaches nothing else.
// Without root it says so and exits with success, measuring nothing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "descoberta/comando.hpp"
#include "rede_simulada.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qz::descoberta;

// The broadcast collection of a quick search whose direct candidates stay silent.
constexpr auto PISO = 200ms;
// A little more than the connection gate's memory of recent connections.
constexpr auto JANELA_DO_PORTEIRO = 3100ms;

const char* DESCRICAO = R"({"consoles":[
  {"tipo":"udp","ip":"10.77.0.21","ola":{"nome":"Palco","codigo":58},
   "texto":{"DEVNAME":"FOH","FW_VER":"QZ16E .26.09.03.003","UNIT_ID":"0123456789ABCDEF01234567"}},
  {"tipo":"ws","ip":"10.77.0.22","texto":{"DEVNAME":"Monitor","FW_VER":"V1"},"valores":{"1066":1}},
  {"tipo":"tcp","ip":"10.77.0.23"},
  {"tipo":"pagina","ip":"10.77.0.23","porta":80,
   "html":"<table><tr><td>1</td><td>Palco VELMO 24</td><td>10.77.0.23</td></tr></table>"}]})";

void BM_DescobertaRapida(benchmark::State& s) {
  const qz::rede::RedesLocais redes{{{qz::rede::TipoDeInterface::Comum, {10, 77, 0, 10}, 24}}, true};
  PedidoDeDescoberta p;
  p.modo = "rapida";
  p.listados = {"10.77.0.22", "10.77.0.23"};
  bool primeira = true;
  for (auto _ : s) {
    if (!primeira) {
      // The connection gate lets four connections to one console's link port through in 3 s
      // and then spaces them by 500 ms: searches back to back would measure the gate.
      s.PauseTiming();
      std::this_thread::sleep_for(JANELA_DO_PORTEIRO);
      s.ResumeTiming();
    }
    primeira = false;
    auto r = descobrir_mesas(p, redes, nullptr);
    if (r.mesas.size() != 3) {
      s.SkipWithError("the three consoles were not all found");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  s.counters["piso_ms"] = std::chrono::duration<double, std::milli>(PISO).count();
}

// The floor itself: a sleep of the same length, so that timer slack shows beside it.
void BM_PisoDaRapida(benchmark::State& s) {
  for (auto _ : s) std::this_thread::sleep_for(PISO);
}

BENCHMARK(BM_DescobertaRapida)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_PisoDaRapida)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  namespace t = qz::descoberta::teste;
  if (::geteuid() != 0 || !t::entrar_em_rede_propria()) {
    std::printf("qz-bench-descoberta: skipped: it needs root, to run the search in a network namespace of its own\n");
    return 0;
  }
  if (!t::montar_rede_das_consoles()) {
    std::fprintf(stderr, "qz-bench-descoberta: the veth pair of the namespace could not be made (ip link)\n");
    return 1;
  }
  auto consoles = std::make_unique<t::ConsolesSimuladas>(DESCRICAO, QZ_RAIZ_DO_PROJETO);
  if (!consoles->pronto()) {
    std::fprintf(stderr, "qz-bench-descoberta: the simulated consoles did not start (/usr/bin/python3, python3-websockets)\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

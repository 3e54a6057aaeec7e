// `discover_mixers` in its quick mode against three simulated consoles (one over UDP, one over
// the link's WebSocket only, one known from its finder page), beside the floor its own waits
// set: the broadcast collection runs its whole 200 ms whenever a direct candidate stays silent
// (the two consoles listed by address do not speak UDP), and nothing else in a quick search
// waits a fixed time.
//
// Runs as root: the process moves into a network namespace of its own, with a veth pair whose
// far side holds the consoles' addresses, before anything is measured.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "descoberta/comando.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace qz::descoberta;

constexpr auto PISO = 200ms;

const char* DESCRICAO = R"({"consoles":[
  {"tipo":"udp","ip":"10.77.0.21","ola":{"nome":"Palco","codigo":58},
   "texto":{"DEVNAME":"FOH","FW_VER":"QZ16E .26.09.03.003","UNIT_ID":"0123456789ABCDEF01234567"}},
  {"tipo":"ws","ip":"10.77.0.22","texto":{"DEVNAME":"Monitor","FW_VER":"V1"},"valores":{"1066":1}},
  {"tipo":"tcp","ip":"10.77.0.23"},
  {"tipo":"pagina","ip":"10.77.0.23","porta":80,
   "html":"<table><tr><td>1</td><td>Palco VELMO 24</td><td>10.77.0.23</td></tr></table>"}]})";

pid_t consoles = 0;
FILE* saida_dos_consoles = nullptr;

bool preparar() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const char* rede =
      "ip link set lo up && ip link add qzb0 type veth peer name qzb1 && ip link set qzb0 up && "
      "ip link set qzb1 up && ip addr add 10.77.0.10/24 dev qzb0 && ip route add 255.255.255.255 dev qzb0 && "
      "ip addr add 10.77.0.21/24 dev qzb1 && ip addr add 10.77.0.22/24 dev qzb1 && ip addr add 10.77.0.23/24 dev qzb1";
  if (std::system(rede) != 0) return false;
  const std::string script = std::string(QZ_RAIZ_DO_PROJETO) + "/tests/peers/consoles_da_descoberta.py";
  int de[2], para[2];
  if (::pipe(de) != 0 || ::pipe(para) != 0) return false;
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_adddup2(&acoes, de[1], 1);
  posix_spawn_file_actions_addclose(&acoes, de[0]);
  // Its standard input stays open for the whole run (the write end is kept here): the consoles
  // stop when it ends.
  posix_spawn_file_actions_adddup2(&acoes, para[0], 0);
  posix_spawn_file_actions_addclose(&acoes, para[1]);
  const char* argv[] = {"/usr/bin/python3", script.c_str(), DESCRICAO, nullptr};
  if (posix_spawn(&consoles, argv[0], &acoes, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  ::close(de[1]);
  ::close(para[0]);
  saida_dos_consoles = ::fdopen(de[0], "r");
  char linha[256];
  if (!std::fgets(linha, sizeof linha, saida_dos_consoles) || std::string(linha) != "pronto\n") return false;
  // Their request log is drained so that they never block on it.
  std::thread([] {
    char l[256];
    while (std::fgets(l, sizeof l, saida_dos_consoles)) {
    }
  }).detach();
  return true;
}

void BM_DescobertaRapida(benchmark::State& s) {
  const RedesLocais redes{{{TipoDeInterface::Comum, {10, 77, 0, 10}, 24}}, true};
  PedidoDeDescoberta p;
  p.modo = "rapida";
  p.listados = {"10.77.0.22", "10.77.0.23"};
  for (auto _ : s) {
    auto r = descobrir_mesas(p, redes, nullptr);
    if (r.mesas.size() != 3) s.SkipWithError("the three consoles were not found");
    benchmark::DoNotOptimize(r);
  }
}

void BM_PisoDaRapida(benchmark::State& s) {
  for (auto _ : s) std::this_thread::sleep_for(PISO);
}

}  // namespace

BENCHMARK(BM_DescobertaRapida)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_PisoDaRapida)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

int main(int argc, char** argv) {
  if (!preparar()) {
    std::fprintf(stderr, "needs root: a network namespace of its own, a veth pair and the simulated consoles\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (consoles > 0) ::kill(consoles, SIGTERM);
  return 0;
}

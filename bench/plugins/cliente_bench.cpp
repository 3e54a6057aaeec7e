// One 128-frame stereo block through the desktop's plug-in client (the mixer's processor call,
// the real `qz-plugins servir` and the test gain plug-in), beside a bare loopback TCP round trip
// of the same sizes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ida_e_volta.hpp"
#include "studio/plugins/plugins.hpp"

namespace {

using namespace qz::bench_plugins;

void BM_BlocoPeloClienteDoStudio(benchmark::State& st) {
  ::setenv("QZ_PLUGINS_BIN", QZ_PLUGINS_BIN, 1);
  ::setenv("QZ_PLUGINS_PASTAS", QZ_VST3_DE_TESTE, 1);
  auto r = qz::studio::criar_plugin({}, ID, std::string(QZ_VST3_DE_TESTE) + "/Ganho.vst3", 0u, std::nullopt);
  if (!r) {
    st.SkipWithError(r.error().c_str());
    return;
  }
  std::vector<float> l(N), d(N);
  for (auto _ : st) {
    l.assign(N, 0.25f);
    d.assign(N, -0.25f);
    if (!qz::studio::processar_no_host(ID, l, d)) {
      st.SkipWithError("the block was not processed");
      break;
    }
  }
  qz::studio::esvaziar_slot_do_host_para_teste();
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * N);
}
BENCHMARK(BM_BlocoPeloClienteDoStudio)->UseRealTime();

void BM_IdaEVoltaTcpLocal(benchmark::State& st) { ida_e_volta_tcp_local(st); }
BENCHMARK(BM_IdaEVoltaTcpLocal)->UseRealTime();

}  // namespace

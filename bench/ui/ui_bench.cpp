// Soundcraft Ui driver timings.
//
// AbrirAteAoVivo: from `abrir_ui` to ao-vivo against the simulated Ui24R (its whole state,
// about 4300 keys, pushed on connect). Beside it, PisoDoTransporte: the same connection
// read by the bare WebSocket client until the state's last line has arrived, plus the
// 300 ms of quiet the synchronisation waits by rule: the floor any driver has.
//
// Traduzir: neutral writes translated against a Ui24R mirror (with stereo mirroring), beside
// AnalisarCaminho, the path parse every translation starts with. LerTudo: every key of the
// mirror read back into neutral changes (the refresh after the model or firmware arrives),
// beside PercorrerEspelho, a plain walk of the same keys.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "comum/eventos.hpp"
#include "comum/simulador.hpp"

#include "mesas/ui/ui.hpp"
#include "mesas/ui/ui_leitor.hpp"
#include "mesas/ui/ui_traducao.hpp"

using namespace qz::mesas;
using namespace std::chrono_literals;

namespace {

using Estados = qz::bench::EventosDaSessao;

qz::bench::Simulador& simulador() {
  // Meters once a second: the timings are of the state, not of the meter traffic.
  static qz::bench::Simulador s(QZ_RAIZ_DO_FONTE, "console_ui.py", {"--modelo", "ui24", "--intervalo", "1"});
  return s;
}

void AbrirAteAoVivo(benchmark::State& state) {
  const auto porta = simulador().porta();
  if (!porta) {
    state.SkipWithError("the simulated console did not start");
    return;
  }
  for (auto _ : state) {
    Estados ev;
    auto s = abrir_ui("127.0.0.1", porta, cadencia_ui(), ev.canal());
    if (!s || !ev.esperar("ao-vivo")) {
      state.SkipWithError("the session did not go live");
      return;
    }
    state.PauseTiming();
    (*s)->fechar();
    state.ResumeTiming();
  }
}
BENCHMARK(AbrirAteAoVivo)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void PisoDoTransporte(benchmark::State& state) {
  const auto porta = simulador().porta();
  for (auto _ : state) {
    auto t = conectar_ui("127.0.0.1", porta, 4s);
    if (!t) {
      state.SkipWithError("no connection");
      return;
    }
    // The simulated console sends "var.rta" last.
    for (bool fim = false; !fim;) {
      auto l = (*t)->ler();
      if (l.tipo == TransporteUi::Leitura::Tipo::texto) fim = l.texto.find("SETS^var.rta^") != std::string::npos;
      else if (l.tipo != TransporteUi::Leitura::Tipo::nada) break;
    }
    std::this_thread::sleep_for(cadencia_ui().quietude_de_sincronia);
    state.PauseTiming();
    (*t)->fechar();
    state.ResumeTiming();
  }
}
BENCHMARK(PisoDoTransporte)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A Ui24R mirror as the simulated console reports it.
const EstadoUi& espelho_ui24() {
  static const EstadoUi e = [] {
    Estados ev;
    EstadoUi copia;
    auto s = abrir_ui("127.0.0.1", simulador().porta(), cadencia_ui(), ev.canal());
    if (!s || !ev.esperar("ao-vivo")) return copia;
    if (auto* c = dynamic_cast<ControleUi*>(s->get()))
      if (auto g = c->estado->travar()) copia = **g;
    (*s)->fechar();
    // Two linked pairs, so that the translation also mirrors.
    for (const auto* k : {"i.0.stereoIndex", "a.0.stereoIndex"}) copia.valores[k] = '0';
    for (const auto* k : {"i.1.stereoIndex", "a.1.stereoIndex"}) copia.valores[k] = '1';
    return copia;
  }();
  return e;
}

struct Escrita {
  const char* caminho;
  ValorDaMesa valor;
};
const std::vector<Escrita>& escritas() {
  static const std::vector<Escrita> w = {
      {"entrada/1/strip/fader", ValorDaMesa{-10.0}},      {"entrada/7/strip/mute", ValorDaMesa{true}},
      {"entrada/3/strip/pan", ValorDaMesa{-25.0}},        {"entrada/2/eq/banda/3/freq", ValorDaMesa{2500.0}},
      {"entrada/1/envio/aux/2/nivel", ValorDaMesa{-6.0}}, {"entrada/9/comp/razao", ValorDaMesa{4.0}},
      {"entrada/4/gate/liberacao", ValorDaMesa{120.0}},   {"fx/2/efeito/tipo", ValorDaMesa{std::string("DELAY")}},
      {"aux/1/geq/banda/12/ganho", ValorDaMesa{3.0}},     {"master/1/strip/fader", ValorDaMesa{0.0}},
      {"sistema/mainDim", ValorDaMesa{1.0}},              {"entrada/30/strip/fader", ValorDaMesa{0.0}},
  };
  return w;
}

void Traduzir(benchmark::State& state) {
  EstadoUi e = espelho_ui24();
  if (e.valores.empty()) {
    state.SkipWithError("no mirror");
    return;
  }
  std::size_t k = 0, n = 0;
  for (auto _ : state) {
    const auto& w = escritas()[k++ % escritas().size()];
    auto r = traduzir_ui(w.caminho, w.valor, e);
    n += r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["escritas_nativas"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
}
BENCHMARK(Traduzir);

void AnalisarCaminho(benchmark::State& state) {
  std::size_t k = 0;
  for (auto _ : state) {
    auto r = analisar_caminho(escritas()[k++ % escritas().size()].caminho);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(AnalisarCaminho);

void LerTudo(benchmark::State& state) {
  const EstadoUi& e = espelho_ui24();
  std::size_t mudancas = 0;
  for (auto _ : state) {
    for (const auto& [k, v] : e.valores) {
      auto l = ler_estado_ui(e, k);
      mudancas += l.size();
      benchmark::DoNotOptimize(l);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * e.valores.size()));
  state.counters["chaves"] = static_cast<double>(e.valores.size());
  state.counters["mudancas"] = benchmark::Counter(static_cast<double>(mudancas), benchmark::Counter::kAvgIterations);
}
BENCHMARK(LerTudo)->Unit(benchmark::kMillisecond);

void PercorrerEspelho(benchmark::State& state) {
  const EstadoUi& e = espelho_ui24();
  for (auto _ : state) {
    std::size_t soma = 0;
    for (const auto& [k, v] : e.valores) soma += e.valores.find(k)->second.size();
    benchmark::DoNotOptimize(soma);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * e.valores.size()));
}
BENCHMARK(PercorrerEspelho)->Unit(benchmark::kMillisecond);

}  // namespace

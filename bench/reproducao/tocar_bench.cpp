// The player and the live monitor on virtual devices at 48 kHz.
//
// Tocar64Faixas: 64 tracks of noise and tones into 8 group buses, played through the whole
// player (render thread, ring, render callback) one 480-frame device buffer per iteration;
// "tempo_real" is the time per second of audio as a share of real time (1 would use a whole
// core), the wait for the render thread included.
//
// IdaEVoltaDoMonitor/buffer/fase: the live monitor on a card whose output 0 is cabled back to
// its input (buffer 0: shared mode with 512-frame device buffers, 256-frame periods; else
// exclusive with that period). One input packet and one output request per iteration, each a
// device period, through a live track. One impulse fed into the input goes round the loop for
// ever; "ida_e_volta_ms" is its spacing in what the output played, the end-to-end delay from
// the input's converter to the output's (both streams' latencies plus the monitor's queue),
// beside "atraso_ms", the monitor's set delay estimate. Fase 0: each input packet comes just
// before the output callback (the shortest queue); fase 1: one block after (the monitor's full
// block queued, where the estimate holds). The time per iteration is one period's work.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "apoio.hpp"
#include "placa/tests/apoio.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"
#include "qz-studio-motor/reproducao/monitor.hpp"
#include "qz-studio-motor/reproducao/tocar.hpp"

using namespace qz;
using namespace qz::motor;

namespace {

constexpr std::uint32_t taxa = 48000;

AparelhoVirtual aparelho(std::string id, Sentido sentido, std::uint16_t canais, std::uint32_t quadros) {
  AparelhoVirtual a;
  a.id = id;
  a.nome = id;
  a.canais = canais;
  a.sentido = sentido;
  a.frames_do_buffer = quadros;
  if (sentido == Sentido::saida) a.roteiro_de_saida = {{PedidoDeSaida{quadros}}, true, RitmoDaCaptura::manual};
  else a.roteiro = {{PacoteDeCaptura{quadros}}, true, RitmoDaCaptura::manual};
  return a;
}

void esperar(const std::function<bool()>& pronto) {
  const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pronto() && std::chrono::steady_clock::now() < fim) std::this_thread::yield();
}

void Tocar64Faixas(benchmark::State& state) {
  teste::PastaTemporaria pasta;
  plano::Plano p = teste::plano_vazio(taxa);
  std::vector<float> s(2 * taxa);
  for (int k = 0; k < 64; ++k) {
    std::uint32_t r = 17u + static_cast<std::uint32_t>(k);
    for (std::size_t i = 0; i < s.size(); ++i) {
      r = r * 1664525u + 1013904223u;
      s[i] = 0.2f * (static_cast<float>(r >> 8) / 16777216.0f - 0.5f) + 0.3f * std::sin(0.002f * static_cast<float>((k + 1) * i));
    }
    const std::string nome = fmt::format("f{}.wav", k);
    teste::escrever_wav_f32(pasta / nome, s, taxa);
    auto f = teste::faixa(fmt::format("f{}", k), {teste::regiao(nome, 0, s.size())});
    f.regioes[0].ate_loop = std::uint64_t{1} << 40;
    f.pan = static_cast<float>(k % 9) / 4.0f - 1.0f;
    f.saida = teste::para_bus(fmt::format("G{}", k % 8));
    p.faixas.push_back(f);
  }
  for (int g = 0; g < 8; ++g) p.buses.push_back(teste::bus(fmt::format("G{}", g)));
  PlacaVirtual placa;
  placa.acrescentar_aparelho(aparelho("s", Sentido::saida, 2, 480));
  auto r = iniciar_reproducao(placa, {"s", 2, taxa, std::nullopt}, p, *pasta, 0);
  if (!r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  auto controle = placa.saida("s");
  auto& c = *(*r)->compartilhada;
  for (auto _ : state) {
    esperar([&] { return c.base_do_adiante.load() == c.tocados.load() && c.adiante.load() >= 960; });
    controle->executar_proximo();
  }
  state.counters["faltas"] = static_cast<double>(c.faltas.load());
  state.counters["tempo_real"] =
      benchmark::Counter(480.0 / taxa, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(Tocar64Faixas)->UseRealTime()->Unit(benchmark::kMicrosecond);

void IdaEVoltaDoMonitor(benchmark::State& state) {
  const auto b = static_cast<std::uint32_t>(state.range(0));
  const bool bloco_atrasado = state.range(1) != 0;
  const std::optional<std::uint32_t> buffer = b ? std::optional(b) : std::nullopt;
  const std::uint32_t periodo = b ? b : 256;
  constexpr std::uint64_t impulso = 2400;  // input frame, after the start fade
  PlacaVirtual placa;
  auto [s, e] = teste::par_no_cabo(2, 1, buffer, periodo);
  e.gerador = [](std::uint32_t, std::uint64_t quadro) { return quadro == impulso ? 0.5f : 0.0f; };
  placa.acrescentar_aparelho(s);
  placa.acrescentar_aparelho(e);
  plano::Plano p = teste::plano_vazio(taxa);
  auto f = teste::faixa("voz");
  f.monitor = 0;
  f.pan = -1;
  p.faixas.push_back(f);
  const ConfiguracaoDaPlaca saida{"s", 2, taxa, buffer};
  auto m = iniciar_monitor(placa, {"e", 1, taxa, buffer}, saida, p);
  if (!m) {
    state.SkipWithError(m.error().c_str());
    return;
  }
  auto ce = placa.entrada("e");
  auto cs = placa.saida("s");
  if (bloco_atrasado)
    for (std::uint32_t r = 0; r < (*m)->bloco; r += periodo) cs->executar_proximo();
  for (auto _ : state) {
    ce->executar_proximo();
    cs->executar_proximo();
  }
  // Output 0 of what the device played, from the first frame the monitor rendered.
  const auto a = cs->amostras_recebidas();
  const std::size_t previo = cs->frames_do_buffer();
  std::vector<std::size_t> impulsos;
  for (std::size_t i = 2 * previo; i < a.size(); i += 2)
    if (a[i] > 0.25f) impulsos.push_back(i / 2);
  if (impulsos.size() < 2) {
    state.SkipWithError("the impulse did not go round twice");
    return;
  }
  const auto lat = latencias_do_monitor(**m);
  state.counters["ida_e_volta_ms"] = static_cast<double>(impulsos[1] - impulsos[0]) * 1000.0 / taxa;
  state.counters["atraso_ms"] = atraso_do_monitor(saida, taxa);
  state.counters["placa_ms"] = static_cast<double>(lat.entrada + lat.saida) * 1000.0 / taxa;
  state.counters["descartados"] = static_cast<double>(estado_do_monitor(**m).descartados);
  state.counters["faltas"] = static_cast<double>(estado_do_monitor(**m).faltas);
}
BENCHMARK(IdaEVoltaDoMonitor)
    ->ArgsProduct({{32, 128, 0}, {0, 1}})
    ->ArgNames({"buffer", "fase"})
    ->Iterations(400)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// The player and the live monitor on virtual devices at 48 kHz.
//
// Tocar64Faixas: 64 tracks of noise and tones into 8 group buses, played through the whole
// player (render thread, ring, render callback) one 480-frame device buffer per iteration;
// "tempo_real" is the time per second of audio as a share of real time (1 would use a whole
// core), the wait for the render thread included.
//
// IdaEVoltaDoMonitor: a capture device of impulses and an output device, one 256-frame packet
// and one 256-frame request per iteration, through a live track; "ida_e_volta_ms" is the delay
// measured from an input impulse to the same impulse at the output, beside "atraso_ms", the
// monitor's set delay estimate for the same configuration.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "apoio.hpp"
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
  const auto buffer = static_cast<std::uint32_t>(state.range(0));
  PlacaVirtual placa;
  AparelhoVirtual e = aparelho("e", Sentido::captura, 1, 256);
  e.gerador = gerador_impulso(4800, 0.5f);
  placa.acrescentar_aparelho(e);
  placa.acrescentar_aparelho(aparelho("s", Sentido::saida, 2, 256));
  plano::Plano p = teste::plano_vazio(taxa);
  auto f = teste::faixa("voz");
  f.monitor = 0;
  f.pan = -1;
  p.faixas.push_back(f);
  const ConfiguracaoDaPlaca saida{"s", 2, taxa, buffer};
  auto m = iniciar_monitor(placa, {"e", 1, taxa, {}}, saida, p);
  if (!m) {
    state.SkipWithError(m.error().c_str());
    return;
  }
  auto ce = placa.entrada("e");
  auto cs = placa.saida("s");
  for (auto _ : state) {
    ce->executar_proximo();
    cs->executar_proximo();
  }
  // The first impulse after the fade-in: input frame 4800 (the capture starts at frame 0); at
  // the output, after the silent buffer the stream writes before it starts.
  const auto a = cs->amostras_recebidas();
  double ida_e_volta = -1;
  for (std::size_t i = 0; i + 1 < a.size(); i += 2)
    if (i / 2 >= 256 + 4800 - 256 && a[i] > 0.25f) {
      ida_e_volta = static_cast<double>(i / 2 - 256) - 4800.0;
      break;
    }
  state.counters["ida_e_volta_ms"] = ida_e_volta * 1000.0 / taxa;
  state.counters["atraso_ms"] = atraso_do_monitor(saida, taxa);
  state.counters["descartados"] = static_cast<double>(estado_do_monitor(**m).descartados);
}
BENCHMARK(IdaEVoltaDoMonitor)->Arg(128)->Arg(256)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Sixteen phones move a fader each at 50 Hz, each on its own aux, over the host's real
// listener and connections on loopback, for one second per iteration. Reported: the period of
// the send batches the page receives and its jitter, and the process's CPU time per second
// of session (the host, plus the sixteen bare clients writing their frames).
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iem_host/comandos.hpp"
#include "iem_host/estado.hpp"
#include "iem_host/servidor.hpp"
#include "plataforma/janela.hpp"
#include "telefone_de_bench.hpp"

using namespace qz;
using namespace qz::bench_iem;
using Tempo = std::chrono::steady_clock;
using json::Json;

namespace {

// Notes when each send batch reaches the page.
class JanelaQueMede final : public plataforma::Janela {
 public:
  void emitir(std::string_view e, const Json&) override {
    if (e != "musician_aux_send_batch") return;
    std::lock_guard l(m_);
    lotes_.push_back(Tempo::now());
  }
  void emitir_para(std::string_view, std::string_view, const Json&) override {}
  bool enviar_no_canal(std::string_view, std::uint32_t, const Json&) override { return true; }
  void no_principal(std::move_only_function<void()> f) override { f(); }
  std::vector<std::string> janelas() override { return {}; }
  void destruir_janela(std::string_view) override {}
  std::vector<plataforma::Monitor> monitores() override { return {}; }
  void sair(int) override {}
  std::vector<Tempo::time_point> tirar() {
    std::lock_guard l(m_);
    return std::exchange(lotes_, {});
  }

 private:
  std::mutex m_;
  std::vector<Tempo::time_point> lotes_;
};

double cpu_em_ms() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(r.ru_utime) + ms(r.ru_stime);
}

void dezesseis_faders_a_50_hz(benchmark::State& s) {
  JanelaQueMede casca;
  plataforma::definir(&casca);
  iem::portas_do_iem() = {PORTA, PORTA};
  auto info = iem::iem_start_session({}, 8, TELEFONES, std::nullopt, std::nullopt, std::string("IEM-BNCH"),
                                     std::nullopt, std::nullopt);
  if (!info) {
    plataforma::definir(nullptr);
    s.SkipWithError(info.error().c_str());
    return;
  }
  std::vector<Telefone> telefones(TELEFONES);
  for (int i = 0; i < TELEFONES; ++i) {
    if (!telefones[i].abrir(PORTA)) return s.SkipWithError("connect");
    telefones[i].enviar(R"({"type":"join","device_id":"f)" + std::to_string(i) + R"(","code":"IEM-BNCH"})");
    if (!telefones[i].esperar("waiting")) return s.SkipWithError("join");
  }
  // Each phone on an aux of its own, as if each had been approved there.
  if (auto e = iem::estado_do_host().travar()) {
    std::uint8_t aux = 0;
    for (auto& [id, m] : (*e)->membros) {
      m.status = iem::StatusDoMembro::connected;
      m.aux_index = aux++;
    }
  }
  std::uint64_t sequencia = 0;
  std::vector<double> periodos;
  double cpu = 0, segundos = 0;
  for (auto _ : s) {
    casca.tirar();
    const double cpu_antes = cpu_em_ms();
    const auto inicio = Tempo::now();
    auto proximo = inicio;
    for (int passo = 0; passo < 50; ++passo) {
      ++sequencia;
      for (auto& t : telefones)
        t.enviar(R"({"type":"aux_send","channel":3,"value":)" + std::to_string(sequencia % 1300) + R"(,"s":)" +
                 std::to_string(sequencia) + "}");
      proximo += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(proximo);
    }
    cpu += cpu_em_ms() - cpu_antes;
    segundos += std::chrono::duration<double>(Tempo::now() - inicio).count();
    const auto lotes = casca.tirar();
    for (std::size_t i = 1; i < lotes.size(); ++i)
      periodos.push_back(std::chrono::duration<double, std::milli>(lotes[i] - lotes[i - 1]).count());
  }
  if (!periodos.empty()) {
    double soma = 0, quadrados = 0;
    for (double p : periodos) soma += p;
    const double media = soma / static_cast<double>(periodos.size());
    for (double p : periodos) quadrados += (p - media) * (p - media);
    s.counters["periodo_ms"] = media;
    s.counters["jitter_ms"] = std::sqrt(quadrados / static_cast<double>(periodos.size()));
    s.counters["periodo_max_ms"] = *std::max_element(periodos.begin(), periodos.end());
  }
  if (segundos > 0) s.counters["cpu_ms_por_s"] = cpu / segundos;
  (void)iem::iem_stop_session();
  for (auto& t : telefones) ::close(t.fd);
  plataforma::definir(nullptr);
}
BENCHMARK(dezesseis_faders_a_50_hz)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

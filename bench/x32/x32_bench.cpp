// X32 session timings on loopback.
//
// AbrirAteAoVivo: from `abrir_x32` to ao-vivo against the simulated console, the full read
// of the console included. Beside it, PisoDoRitmo: the same queries sent by hand in rounds
// of 16 (the in-flight limit), each round waiting for its 16 answers: the floor the pacing
// sets with a console that answers at once.
//
// EscritaAteODatagrama: from a neutral write to its datagram arriving at a console socket,
// with the per-address spacing set to zero so that the path itself is measured.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <string>

#include "comum/eventos.hpp"
#include "comum/simulador.hpp"
#include "mesas/x32/x32.hpp"
#include "mesas/x32/x32_listas.hpp"
#include "mesas/x32/xair.hpp"

using namespace qz::mesas;
using namespace std::chrono_literals;

namespace {

qz::bench::Simulador& simulador() {
  static qz::bench::Simulador s(QZ_RAIZ_DO_FONTE, "console_x32.py", {"--porta", "0"});
  return s;
}

void AbrirAteAoVivo(benchmark::State& state) {
  const auto porta = simulador().porta();
  if (!porta) {
    state.SkipWithError("the simulated console did not start");
    return;
  }
  for (auto _ : state) {
    qz::bench::EventosDaSessao ev;
    auto s = abrir_x32("127.0.0.1", porta, std::nullopt, cadencia_x32(), ev.canal());
    if (!s || !ev.esperar("ao-vivo")) {
      state.SkipWithError("the session did not go live");
      return;
    }
    state.PauseTiming();
    (*s)->fechar();
    state.ResumeTiming();
  }
}
BENCHMARK(AbrirAteAoVivo)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int socket_de_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

void PisoDoRitmo(benchmark::State& state) {
  const auto porta = simulador().porta();
  std::vector<std::vector<std::uint8_t>> consultas;
  for (const auto& e : lista_completa_x32())
    if (endereco_x32(nullptr, e)) consultas.push_back(codificar_osc(e));
  const int fd = socket_de_loopback();
  sockaddr_in mesa{};
  mesa.sin_family = AF_INET;
  mesa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  mesa.sin_port = htons(porta);
  std::uint8_t buf[65536];
  for (auto _ : state) {
    for (std::size_t k = 0; k < consultas.size(); k += 16) {
      const std::size_t n = std::min<std::size_t>(16, consultas.size() - k);
      for (std::size_t j = 0; j < n; ++j)
        ::sendto(fd, consultas[k + j].data(), consultas[k + j].size(), 0, reinterpret_cast<sockaddr*>(&mesa), sizeof mesa);
      for (std::size_t j = 0; j < n;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;  // an unanswered query does not stall the round
        const auto r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0 && decodificar_osc(std::span(buf, static_cast<std::size_t>(r))).front().endereco != "/meters/0") ++j;
      }
    }
  }
  state.counters["consultas"] = static_cast<double>(consultas.size());
  ::close(fd);
}
BENCHMARK(PisoDoRitmo)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void EscritaAteODatagrama(benchmark::State& state) {
  const int console = socket_de_loopback();
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(console, reinterpret_cast<sockaddr*>(&a), &n);
  auto c = cadencia_x32();
  c.espacamento = 0ms;
  c.tentativas = 1;
  c.repeticao = 5ms;
  c.consultas_em_voo = 100000;  // the console here answers only "/xinfo": the read is given up at once
  c.atraso = c.perda = c.atualizacao_leve = c.atualizacao_completa = std::chrono::hours(1);
  qz::bench::EventosDaSessao ev;
  auto s = abrir_x32("127.0.0.1", ntohs(a.sin_port), std::nullopt, c, ev.canal());
  std::uint8_t buf[65536];
  sockaddr_in cliente{};
  socklen_t m = sizeof cliente;
  const auto r = ::recvfrom(console, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&cliente), &m);
  if (!s || r <= 0) {
    state.SkipWithError("no session");
    return;
  }
  const auto xinfo = codificar_osc("/xinfo", std::vector<ArgOsc>{ArgOsc{std::string("127.0.0.1")}, ArgOsc{std::string("b")},
                                                              ArgOsc{std::string("X32")}, ArgOsc{std::string("4")}});
  ::sendto(console, xinfo.data(), xinfo.size(), 0, reinterpret_cast<sockaddr*>(&cliente), m);
  if (!ev.esperar("ao-vivo")) {
    state.SkipWithError("not live");
    return;
  }
  // Keep the link alive and the loop free of the first read's traffic.
  while (true) {
    pollfd p{console, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) break;
    ::recv(console, buf, sizeof buf, 0);
  }
  int k = 0;
  for (auto _ : state) {
    const double db = -(k++ % 60);
    if ((*s)->escrever("entrada/1/strip/fader", ValorDaMesa{db}) != CodigoDeEscrita::enfileirada) {
      state.SkipWithError("write refused");
      break;
    }
    for (;;) {
      const auto lidos = ::recv(console, buf, sizeof buf, 0);
      if (lidos <= 0) continue;
      auto msgs = decodificar_osc(std::span(buf, static_cast<std::size_t>(lidos)));
      if (!msgs.empty() && msgs[0].endereco == "/ch/01/mix/fader" && !msgs[0].args.empty()) break;
    }
  }
  (*s)->fechar();
  ::close(console);
}
BENCHMARK(EscritaAteODatagrama)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

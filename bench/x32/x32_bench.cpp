// X32 session timings on loopback.
//
// AbrirAteAoVivo: from `abrir_x32` to ao-vivo against the simulated console, the full read
// of the console included. Beside it, PisoDoRitmo: the same queries sent by hand in rounds
// of 16 (the in-flight limit), each round waiting for its 16 answers: the floor the pacing
// sets with a console that answers at once.
//
// AberturaAoLadoDoPiso: the same open, each round beside a bare client that sends the same
// queries 16 in flight (each answer lets the next query go, as the session's pacing does) to the
// same console, in turns, with the page's events taken as the shell without a window takes them
// (text in parts): `razao_mediana` is ours over that floor, `cpu_ms` the processor time
// the program spent on one open and `cpu_us_por_resposta` that over the answers (its user part
// `usuario_us_por_resposta`), beside the bare client's own `piso_cpu_us_por_resposta`.
//
// EscritaAteODatagrama: from a neutral write to its datagram arriving at a console socket,
// with the per-address spacing set to zero so that the path itself is measured.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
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
#include "comum/rodadas.hpp"
#include "comum/tempo_de_cpu.hpp"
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

// The process's user and system time so far (the session's thread does nearly all of it).
std::pair<double, double> segundos_do_processo() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {s(u.ru_utime), s(u.ru_stime)};
}

double agora_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The bare client: the queries 16 in flight, each answer sending the next; an answer that does
// not come within a second gives up the whole window. Returns the answers.
std::size_t consultar_16_em_voo(int fd, const sockaddr_in& mesa,
                                const std::vector<std::vector<std::uint8_t>>& consultas) {
  std::uint8_t buf[65536];
  std::size_t proxima = 0, em_voo = 0, respostas = 0;
  const auto mandar = [&] {
    const auto& c = consultas[proxima++];
    ::sendto(fd, c.data(), c.size(), 0, reinterpret_cast<const sockaddr*>(&mesa), sizeof mesa);
    ++em_voo;
  };
  while (proxima < consultas.size() && em_voo < 16) mandar();
  while (em_voo > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      em_voo = 0;
    } else if (::recv(fd, buf, sizeof buf, 0) > 0) {
      --em_voo;
      ++respostas;
    }
    while (proxima < consultas.size() && em_voo < 16) mandar();
  }
  return respostas;
}

void AberturaAoLadoDoPiso(benchmark::State& state) {
  const auto porta = simulador().porta();
  if (!porta) {
    state.SkipWithError("the simulated console did not start");
    return;
  }
  std::vector<std::vector<std::uint8_t>> consultas;
  for (const auto& e : lista_completa_x32())
    if (endereco_x32(nullptr, e)) consultas.push_back(codificar_osc(e));
  const int fd = socket_de_loopback();
  sockaddr_in mesa{};
  mesa.sin_family = AF_INET;
  mesa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  mesa.sin_port = htons(porta);
  qz::bench::Tempos nosso, piso, cpu, usuario, cpu_do_piso;
  std::size_t respostas = 0;
  for (auto _ : state) {
    const double t0 = agora_s();
    const double p0 = qz::bench::segundos_da_thread();
    respostas = consultar_16_em_voo(fd, mesa, consultas);
    cpu_do_piso.acrescentar(qz::bench::segundos_da_thread() - p0);
    piso.acrescentar(agora_s() - t0);

    qz::bench::EventosDaSessao ev;
    const auto [u0, s0] = segundos_do_processo();
    const double t1 = agora_s();
    auto s = abrir_x32("127.0.0.1", porta, std::nullopt, cadencia_x32(), ev.canal_de_texto());
    if (!s || !ev.esperar("ao-vivo")) {
      state.SkipWithError("the session did not go live");
      break;
    }
    nosso.acrescentar(agora_s() - t1);
    const auto [u1, s1] = segundos_do_processo();
    cpu.acrescentar(u1 - u0 + s1 - s0);
    usuario.acrescentar(u1 - u0);
    (*s)->fechar();
  }
  ::close(fd);
  qz::bench::contar_rodadas(state, "nosso", nosso, "piso16", piso, "razao");
  state.counters["cpu_ms"] = cpu.mediana() * 1e3;
  state.counters["cpu_us_por_resposta"] = cpu.mediana() * 1e6 / static_cast<double>(consultas.size());
  state.counters["usuario_us_por_resposta"] = usuario.mediana() * 1e6 / static_cast<double>(consultas.size());
  state.counters["piso_cpu_us_por_resposta"] = cpu_do_piso.mediana() * 1e6 / static_cast<double>(consultas.size());
  state.counters["consultas"] = static_cast<double>(consultas.size());
  state.counters["respostas_do_piso"] = static_cast<double>(respostas);
}
BENCHMARK(AberturaAoLadoDoPiso)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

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

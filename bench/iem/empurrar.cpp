// From `iem_push_aux_send` to the last of 16 phones holding the aux reading its frame, over
// the host's real listener and connections on loopback; the reference is the physical floor:
// the same frame written to 16 loopback TCP sockets and read back from each.
#include <poll.h>

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "iem_host/comandos.hpp"
#include "iem_host/estado.hpp"
#include "iem_host/servidor.hpp"
#include "telefone_de_bench.hpp"

using namespace qz;
using namespace qz::bench_iem;

namespace {

void empurrar_um_envio_a_16_telefones(benchmark::State& s) {
  // Set before the session starts, since the phones below dial PORTA.
  iem::portas_do_iem() = {PORTA, PORTA};
  auto info = iem::iem_start_session({}, 8, 1, std::nullopt, std::nullopt, std::string("IEM-BNCH"), std::nullopt,
                                     std::nullopt);
  if (!info) {
    s.SkipWithError(info.error().c_str());
    return;
  }
  std::vector<Telefone> telefones(TELEFONES);
  for (int i = 0; i < TELEFONES; ++i) {
    if (!telefones[i].abrir(PORTA)) {
      s.SkipWithError("connect");
      return;
    }
    // The ids run from b0 to b15, so each phone joins as a separate member, with the code given to
    // the session above.
    telefones[i].enviar(R"({"type":"join","device_id":"b)" + std::to_string(i) + R"(","code":"IEM-BNCH"})");
    // Waiting for the reply here keeps the joins out of the timed loop and ensures that the host
    // has answered each phone before the members are edited below.
    if (!telefones[i].esperar("waiting")) {
      s.SkipWithError("join");
      return;
    }
  }
  // Every phone on aux 0, as if each had been readmitted there.
  if (auto e = iem::estado_do_host().travar())
    for (auto& [id, m] : (*e)->membros) {
      m.status = iem::StatusDoMembro::connected;
      // Has to match the first argument of iem_push_aux_send in the loop, as the phones wait for
      // that aux's frames.
      m.aux_index = 0;
    }
  std::uint16_t valor = 0;
  for (auto _ : s) {
    // Runs from 1 to 1300 and then back to 1 (1300 % 1300 + 1). Consecutive values differ, so a
    // frame from the previous iteration cannot satisfy this one's wait.
    valor = static_cast<std::uint16_t>(valor % 1300 + 1);
    (void)iem::iem_push_aux_send(0, 3, valor);
    // The closing brace pins the end of the number: without it, a wait for 13 would also accept
    // 130. It relies on the value being the last field of the frame.
    const std::string esperado = "\"value\":" + std::to_string(valor) + "}";
    // The phones are read in turn, yet the time is that of the slowest: frames that arrive early
    // wait in their socket buffers.
    for (auto& t : telefones)
      if (!t.esperar(esperado)) s.SkipWithError("read");
  }
  (void)iem::iem_stop_session();
  for (auto& t : telefones) ::close(t.fd);
}
BENCHMARK(empurrar_um_envio_a_16_telefones)->UseRealTime();

void piso_16_sockets_de_loopback(benchmark::State& s) {
  const int ouvinte = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t tam = sizeof a;
  ::bind(ouvinte, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ouvinte, TELEFONES);
  ::getsockname(ouvinte, reinterpret_cast<sockaddr*>(&a), &tam);
  std::array<int, TELEFONES> clientes{}, servidores{};
  for (int i = 0; i < TELEFONES; ++i) {
    // One thread can do both ends because the kernel completes the connection in the listen queue
    // before accept is called. Taking them in pairs makes index i the same connection in both
    // arrays.
    clientes[i] = conectar(ntohs(a.sin_port));
    servidores[i] = ::accept(ouvinte, nullptr, nullptr);
  }
  const std::string quadro = "\x81\x3f{\"type\":\"aux_send_update\",\"aux_index\":0,\"channel\":3,\"value\":1100}";
  char b[256];
  for (auto _ : s) {
    // All sixteen writes come before the first read, as in a push to every phone. The short frames
    // rest in the socket buffers meanwhile.
    for (int fd : servidores) ::write(fd, quadro.data(), quadro.size());
    for (int fd : clientes) {
      // Only bytes are counted and nothing is parsed. Each socket has one frame outstanding, so a
      // read into the larger buffer cannot take part of the next.
      std::size_t lidos = 0;
      while (lidos < quadro.size()) lidos += static_cast<std::size_t>(::read(fd, b, sizeof b));
    }
  }
  for (int i = 0; i < TELEFONES; ++i) {
    ::close(clientes[i]);
    ::close(servidores[i]);
  }
  ::close(ouvinte);
}
BENCHMARK(piso_16_sockets_de_loopback)->UseRealTime();

}  // namespace

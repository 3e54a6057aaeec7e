// From `iem_push_aux_send` to the last of 16 phones holding the aux reading its frame, over
// the host's real listener and connections on loopback; the reference is the physical floor:
// the same frame written to 16 loopback TCP sockets and read back from each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "iem_host/comandos.hpp"
#include "iem_host/estado.hpp"
#include "iem_host/servidor.hpp"

using namespace qz;

namespace {

constexpr int TELEFONES = 16;
constexpr std::uint16_t PORTA = 18099;

int conectar(std::uint16_t porta) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  const int sim = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &sim, sizeof sim);
  return fd;
}

bool ler_ate(int fd, std::string& buf, std::string_view fim) {
  char b[4096];
  while (buf.find(fim) == std::string::npos) {
    const auto n = ::read(fd, b, sizeof b);
    if (n <= 0) return false;
    buf.append(b, static_cast<std::size_t>(n));
  }
  return true;
}

// A minimal client: the upgrade, then masked text frames out and unmasked frames in.
struct Telefone {
  int fd = -1;
  std::string resto;
  bool abrir(std::uint16_t porta) {
    fd = conectar(porta);
    if (fd < 0) return false;
    const std::string pedido =
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::write(fd, pedido.data(), pedido.size());
    if (!ler_ate(fd, resto, "\r\n\r\n")) return false;
    resto.erase(0, resto.find("\r\n\r\n") + 4);
    return true;
  }
  void enviar(std::string_view t) {
    std::string f;
    f += static_cast<char>(0x81);
    f += static_cast<char>(0x80 | t.size());  // short texts only
    f.append("\0\0\0\0", 4);                  // a zero mask leaves the bytes as they are
    f += t;
    ::write(fd, f.data(), f.size());
  }
  // Reads whole frames until one holds `texto`.
  bool esperar(std::string_view texto) {
    while (true) {
      while (resto.size() >= 2) {
        std::size_t tam = static_cast<unsigned char>(resto[1]) & 0x7F, cab = 2;
        if (tam == 126) {
          if (resto.size() < 4) break;
          tam = (static_cast<unsigned char>(resto[2]) << 8) | static_cast<unsigned char>(resto[3]);
          cab = 4;
        }
        if (resto.size() < cab + tam) break;
        const bool achou = std::string_view(resto).substr(cab, tam).find(texto) != std::string_view::npos;
        resto.erase(0, cab + tam);
        if (achou) return true;
      }
      char b[4096];
      const auto n = ::read(fd, b, sizeof b);
      if (n <= 0) return false;
      resto.append(b, static_cast<std::size_t>(n));
    }
  }
};

void empurrar_um_envio_a_16_telefones(benchmark::State& s) {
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
    telefones[i].enviar(R"({"type":"join","device_id":"b)" + std::to_string(i) + R"(","code":"IEM-BNCH"})");
    if (!telefones[i].esperar("waiting")) {
      s.SkipWithError("join");
      return;
    }
  }
  // Every phone on aux 0, as if each had been readmitted there.
  if (auto e = iem::estado_do_host().travar())
    for (auto& [id, m] : (*e)->membros) {
      m.status = iem::StatusDoMembro::connected;
      m.aux_index = 0;
    }
  std::uint16_t valor = 0;
  for (auto _ : s) {
    valor = static_cast<std::uint16_t>(valor % 1300 + 1);
    (void)iem::iem_push_aux_send(0, 3, valor);
    const std::string esperado = "\"value\":" + std::to_string(valor) + "}";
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
    clientes[i] = conectar(ntohs(a.sin_port));
    servidores[i] = ::accept(ouvinte, nullptr, nullptr);
  }
  const std::string quadro = "\x81\x3f{\"type\":\"aux_send_update\",\"aux_index\":0,\"channel\":3,\"value\":1100}";
  char b[256];
  for (auto _ : s) {
    for (int fd : servidores) ::write(fd, quadro.data(), quadro.size());
    for (int fd : clientes) {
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

#pragma once
// A phone for the in-ear-monitor benchmarks: a bare loopback WebSocket client that writes
// short masked text frames and reads the host's frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qz::bench_iem {

inline constexpr int TELEFONES = 16;
inline constexpr std::uint16_t PORTA = 18099;

inline int conectar(std::uint16_t porta) {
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

inline bool ler_ate(int fd, std::string& buf, std::string_view fim) {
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

}  // namespace qz::bench_iem

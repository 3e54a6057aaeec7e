/*
 * Times a fixed-size request and reply over one loopback connection, with a local thread as the
 * far end. Each round sends the whole frame with tudo and collects the reply with receber; the
 * echo thread relies on the byte counts alone and reads no field of the frame. A failed or closed
 * socket becomes a std::runtime_error, which is also how the echo thread leaves its endless loop.
 */
#pragma once
// What the plug-in audio benchmarks share: one 128-frame stereo request frame, whole sends and
// receives on a socket, a loopback connection, and the floor they are measured against (the
// same request and reply sizes echoed by a thread over loopback TCP).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qz::bench_plugins {

inline constexpr std::uint32_t N = 128;
inline const std::string ID = "ganho";
inline const std::string TOKEN = "0123456789abcdef0123456789abcdef";

// Layout: 2-byte id length, id, 4-byte frame count, then 2 * N floats, the integers in the
// machine's own byte order. For "ganho" that makes 2 + 5 + 4 + 1024 = 1035 bytes.
inline std::vector<char> quadro() {
  std::vector<char> q(2 + ID.size() + 4 + 8 * N);
  const std::uint16_t l = static_cast<std::uint16_t>(ID.size());
  std::memcpy(q.data(), &l, 2);
  std::memcpy(q.data() + 2, ID.data(), ID.size());
  std::memcpy(q.data() + 2 + ID.size(), &N, 4);
  auto* s = reinterpret_cast<float*>(q.data() + 6 + ID.size());
  for (std::uint32_t i = 0; i < 2 * N; ++i) s[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  return q;
}

inline void tudo(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may accept only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the process.
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) throw std::runtime_error("send");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}
inline void receber(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) throw std::runtime_error("recv");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

inline int conectar(std::uint16_t porta) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(porta);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  const int um = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
  return fd;
}

// The floor: the same request and reply sizes echoed by a thread over loopback TCP.
inline void ida_e_volta_tcp_local(benchmark::State& st) {
  const int ouvinte = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ouvinte, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ouvinte, 1);
  // The port was left at 0, so the kernel picked one at bind; getsockname writes it back into a
  // for conectar.
  socklen_t tam = sizeof a;
  ::getsockname(ouvinte, reinterpret_cast<sockaddr*>(&a), &tam);
  const auto q = quadro();
  std::thread eco([&] {
    const int c = ::accept(ouvinte, nullptr, nullptr);
    const int um = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
    std::vector<char> pedido(q.size()), resposta(1 + 8 * N, 1);
    try {
      for (;;) {
        receber(c, pedido.data(), pedido.size());
        tudo(c, resposta.data(), resposta.size());
      }
    } catch (const std::exception&) {
    }
    ::close(c);
  });
  const int fd = conectar(ntohs(a.sin_port));
  std::vector<char> r(1 + 8 * N);
  for (auto _ : st) {
    tudo(fd, q.data(), q.size());
    receber(fd, r.data(), r.size());
  }
  ::close(fd);
  // The join returns only because fd is already closed: the thread's recv then yields 0, receber
  // throws and the loop ends.
  eco.join();
  ::close(ouvinte);
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * N);
}

}  // namespace qz::bench_plugins

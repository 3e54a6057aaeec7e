#pragma once
// The UDP sockets the console families share (sessions and searches): plain POSIX sockets
// owned by one thread each.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "qz-comum/resultado.hpp"

namespace qz::mesas {

// A datagram socket; closes its descriptor when dropped.
class SocketUdp {
 public:
  SocketUdp() = default;
  explicit SocketUdp(int fd) : fd_(fd) {}
  SocketUdp(SocketUdp&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SocketUdp& operator=(SocketUdp&& o) noexcept;
  SocketUdp(const SocketUdp&) = delete;
  SocketUdp& operator=(const SocketUdp&) = delete;
  ~SocketUdp();

  int fd() const { return fd_; }

  // Binds a new socket to 0.0.0.0 on a port the system picks (the errno on failure).
  static Resultado<SocketUdp> abrir(int& erro);
  // Receive time-out; false with errno set on failure.
  bool definir_espera(std::chrono::milliseconds espera);
  bool permitir_broadcast();
  // Errors ignored: the callers' own repetitions are their recovery.
  void enviar(std::span<const std::uint8_t> dados, std::uint32_t ip, std::uint16_t porta) const;

  struct Recebido {
    long tamanho = -1;  // -1: failed, errno in `erro`
    int erro = 0;
    std::uint32_t ip = 0;
    std::uint16_t porta = 0;
  };
  Recebido receber(std::span<std::uint8_t> buffer, int flags = 0) const;

 private:
  int fd_ = -1;
};

// Receive results that mean "nothing came": time-out, would-block, interrupted, and the
// report of an earlier datagram refused by its peer.
bool erro_de_recepcao_inofensivo(int erro);

}  // namespace qz::mesas

/*
 * Owns an IPv4 UDP socket and sends and receives datagrams on it. abrir creates and binds the
 * socket; the timeout and broadcast options are set on the open socket before the traffic that
 * needs them. Addresses and ports are in host byte order for callers and are swapped only at the
 * system calls. A descriptor of -1 means that nothing is owned.
 */
#include "mesas/socket_udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "qz-comum/erros.hpp"

namespace qz::mesas {

SocketUdp& SocketUdp::operator=(SocketUdp&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 in the source so that its destructor does not close the descriptor now held here.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

SocketUdp::~SocketUdp() {
  if (fd_ >= 0) ::close(fd_);
}

Resultado<SocketUdp> SocketUdp::abrir(int& erro) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    erro = errno;
    return falha(texto_do_errno(erro));
  }
  // Takes ownership before the bind, so the destructor closes the descriptor if that fails.
  SocketUdp s(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel pick a free port.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    erro = errno;
    return falha(texto_do_errno(erro));
  }
  return s;
}

bool SocketUdp::definir_espera(std::chrono::milliseconds espera) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(espera.count() / 1000);
  // The remainder in microseconds: 1500 ms becomes 1 s and 500000 us. A wait of zero means no
  // timeout, so receber would block.
  tv.tv_usec = static_cast<suseconds_t>((espera.count() % 1000) * 1000);
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Must precede a send to a broadcast address: the kernel refuses it otherwise, and enviar discards
// the result.
bool SocketUdp::permitir_broadcast() {
  const int sim = 1;
  return ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &sim, sizeof sim) == 0;
}

void SocketUdp::enviar(std::span<const std::uint8_t> dados, std::uint32_t ip, std::uint16_t porta) const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(porta);
  (void)::sendto(fd_, dados.data(), dados.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

SocketUdp::Recebido SocketUdp::receber(std::span<std::uint8_t> buffer, int flags) const {
  Recebido r;
  sockaddr_in de{};
  socklen_t n = sizeof de;
  const auto lidos = ::recvfrom(fd_, buffer.data(), buffer.size(), flags, reinterpret_cast<sockaddr*>(&de), &n);
  if (lidos < 0) {
    r.erro = errno;
    return r;
  }
  // Zero is a valid size, an empty datagram; failure shows in erro. Bytes beyond the buffer's size
  // are lost.
  r.tamanho = static_cast<long>(lidos);
  r.ip = ntohl(de.sin_addr.s_addr);
  r.porta = ntohs(de.sin_port);
  return r;
}

// EAGAIN and EWOULDBLOCK are also how an expired definir_espera timeout is reported.
bool erro_de_recepcao_inofensivo(int erro) {
  // ECONNREFUSED is how Linux reports a datagram refused by its peer (an ICMP port
  // unreachable), as a connection reset reports it elsewhere.
  return erro == EAGAIN || erro == EWOULDBLOCK || erro == EINTR || erro == ECONNRESET || erro == ECONNREFUSED;
}

}  // namespace qz::mesas

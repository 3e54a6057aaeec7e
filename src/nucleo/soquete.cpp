/*
 * Converts an EnderecoDeSocket to the kernel's socket address, and checks a received sender
 * against one converted that way. Both sides keep ports and flow information in network byte
 * order, so they compare without conversion.
 */
#include "nucleo/soquete.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <system_error>

#include "nucleo/transporte.hpp"

namespace qz::nucleo {

SockaddrDoNucleo para_sockaddr(const rede::EnderecoDeSocket& e) {
  SockaddrDoNucleo s;
  if (e.ip.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s.a);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(e.porta);
    a->sin6_flowinfo = htonl(e.fluxo);
    // The scope id stays in host order, unlike the port and the flow information.
    a->sin6_scope_id = e.escopo;
    std::memcpy(&a->sin6_addr, e.ip.bytes.data(), 16);
    s.tamanho = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s.a);
    a->sin_family = AF_INET;
    a->sin_port = htons(e.porta);
    std::memcpy(&a->sin_addr, e.ip.bytes.data(), 4);
    s.tamanho = sizeof(sockaddr_in);
  }
  return s;
}

bool mesmo_remetente(const sockaddr_storage& de, socklen_t tamanho, const SockaddrDoNucleo& esperado) {
  if (de.ss_family != esperado.a.ss_family) return false;
  if (de.ss_family == AF_INET) {
    // A length too short for the family's structure is refused before its fields are read.
    if (tamanho < sizeof(sockaddr_in)) return false;
    const auto* x = reinterpret_cast<const sockaddr_in*>(&de);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&esperado.a);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  // With esperado built by para_sockaddr, only AF_INET6 gets here.
  if (tamanho < sizeof(sockaddr_in6)) return false;
  const auto* x = reinterpret_cast<const sockaddr_in6*>(&de);
  const auto* y = reinterpret_cast<const sockaddr_in6*>(&esperado.a);
  return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id &&
         std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
}

}  // namespace qz::nucleo

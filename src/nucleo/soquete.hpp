#pragma once
// Socket addresses of the system's API for the link's transports, and the exact comparison
// by which a transport keeps only what its console sent.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "rede/endereco.hpp"

namespace qz::nucleo {

struct SockaddrDoNucleo {
  sockaddr_storage a{};
  socklen_t tamanho = 0;
  const sockaddr* ptr() const { return reinterpret_cast<const sockaddr*>(&a); }
};

SockaddrDoNucleo para_sockaddr(const rede::EnderecoDeSocket& e);
// IPv4: address and port; IPv6: address, port, flow information and scope id.
bool mesmo_remetente(const sockaddr_storage& de, socklen_t tamanho, const SockaddrDoNucleo& esperado);
}  // namespace qz::nucleo

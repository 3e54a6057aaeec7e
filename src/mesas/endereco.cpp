/*
 * Asks the system resolver about a console's host and keeps the first IPv4 address in its answer,
 * as a number in host byte order.
 */
#include "mesas/endereco.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "rede/endereco.hpp"
#include "qz-comum/erros.hpp"

namespace qz::mesas {

Resultado<std::uint32_t> ipv4_da_mesa(const std::string& host, std::uint16_t porta, int tipo_de_socket) {
  if (!rede::texto_de_endereco_inteiro(host)) return falha(TEXTO_ENDERECO_COM_NUL);
  addrinfo dica{};
  // Both address families are asked for, so a host that has just IPv6 addresses passes the
  // resolver and ends in the "sem IPv4" failure below.
  dica.ai_family = AF_UNSPEC;
  dica.ai_socktype = tipo_de_socket;
  addrinfo* lista = nullptr;
  const std::string servico = std::to_string(porta);
  if (const int r = ::getaddrinfo(host.c_str(), servico.c_str(), &dica, &lista); r != 0)
    return falha(fmt::format("endereço da mesa inválido: {}",
                             r == EAI_SYSTEM ? texto_do_errno(errno) : gai_strerror(r)));
  std::optional<std::uint32_t> ip;
  for (addrinfo* i = lista; i; i = i->ai_next)
    if (i->ai_family == AF_INET) {
      // The address is copied out as a number, because the list that holds it is freed before the
      // return.
      ip = ntohl(reinterpret_cast<const sockaddr_in*>(i->ai_addr)->sin_addr.s_addr);
      break;
    }
  ::freeaddrinfo(lista);
  if (!ip) return falha("endereço da mesa sem IPv4");
  return *ip;
}

}  // namespace qz::mesas

#pragma once
// The address of a console as the page typed it: the system resolver's first IPv4 answer.
#include <cstdint>
#include <string>

#include "qz-comum/resultado.hpp"

namespace qz::mesas {

inline constexpr const char* TEXTO_ENDERECO_COM_NUL = "endereço da mesa inválido: o texto tem um byte nulo";

// Host order. Fails with "endereço da mesa inválido: {resolver's text}", "endereço da mesa sem
// IPv4", or TEXTO_ENDERECO_COM_NUL for a text the resolver would read only in part.
Resultado<std::uint32_t> ipv4_da_mesa(const std::string& host, std::uint16_t porta, int tipo_de_socket);

}  // namespace qz::mesas

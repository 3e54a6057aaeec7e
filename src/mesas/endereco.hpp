#pragma once
// The address of a console as the page typed it: the system resolver's first IPv4 answer.
#include <cstdint>
#include <string>

#include "qz-comum/resultado.hpp"

namespace qz::mesas {

// Host order. Fails with "endereço da mesa inválido: {resolver's text}" or
// "endereço da mesa sem IPv4".
Resultado<std::uint32_t> ipv4_da_mesa(const std::string& host, std::uint16_t porta, int tipo_de_socket);

}  // namespace qz::mesas

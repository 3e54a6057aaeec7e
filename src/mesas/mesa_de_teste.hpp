#pragma once
// A loopback console session for test runs (protocol word "teste", only when the program
// runs with QZ_MESA_DE_TESTE=1): it needs no console and behaves as a driver does. Its thread
// "mesa-teste" sends Status conectando, Identidade and Status ao-vivo at start; echoes every
// queued write back as one `Mudancas` event; ends by itself on a write to "x/encerrar"
// (Status perdida); and sends Status desconectada when it is closed.
#include <cstdint>
#include <optional>
#include <string>

#include "mesas/mod.hpp"

namespace qz::mesas {

ControleAberto abrir_mesa_de_teste(const std::string& host, std::uint16_t porta,
                                   const std::optional<std::string>& modelo, plataforma::Canal canal);

}  // namespace qz::mesas

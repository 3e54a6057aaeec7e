#pragma once
// How long a new link to one of the maker's consoles waits for the console's first message:
// the challenge time of the identity sheet decided from what the identity cache says of it
// (300 ms for a console whose firmware is known and ordinary), and 1500 ms whenever the
// program cannot vouch for it (no fresh identity, or another MAC answering at the address).
#include <cstdint>
#include <optional>
#include <string>

#include "mesas/ficha.hpp"
#include "mesas/memorias.hpp"

namespace qz::mesas {

inline constexpr std::uint64_t DESAFIO_LONGO_MS = 1500;

// Reads the identity cache and discovery's memories only; never asks the console.
std::uint64_t sondar_para_abrir(const std::string& ip);

}  // namespace qz::mesas

#pragma once
// How long a new link to one of the maker's consoles waits for the console's first message,
// from what the identity cache says of it: 300 ms for a console whose firmware is known and
// ordinary, 1500 ms whenever the program cannot vouch for it.
#include <cstdint>
#include <optional>
#include <string>

namespace qz::mesas {

inline constexpr std::uint64_t DESAFIO_CURTO_MS = 300;
inline constexpr std::uint64_t DESAFIO_LONGO_MS = 1500;

// By the firmware version a sheet would carry: absent or with the "-KORVA-RD-" marker, long.
std::uint64_t desafio_do_firmware(const std::optional<std::string>& versao);
// Reads the identity cache only; never asks the console.
std::uint64_t sondar_para_abrir(const std::string& ip);

}  // namespace qz::mesas

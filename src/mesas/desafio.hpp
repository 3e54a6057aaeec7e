#pragma once
// How long a new link to one of the maker's consoles waits for the console's first message,
// from what the identity cache says of it: 300 ms for a console whose firmware is known and
// ordinary, 1500 ms whenever the program cannot vouch for it (no fresh identity, a firmware
// version absent or marked "-KORVA-RD-", or another MAC answering at the address now).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz::mesas {

inline constexpr std::uint64_t DESAFIO_CURTO_MS = 300;
inline constexpr std::uint64_t DESAFIO_LONGO_MS = 1500;

// By the firmware version a sheet would carry: absent, blank or with the marker, long.
std::uint64_t desafio_do_firmware(const std::optional<std::string>& versao);

// The twelve upper-case hex digits of a MAC written with any separators; nothing for another
// count, and for all zeros or all F.
std::optional<std::string> mac_normalizado(std::string_view mac);
// Both MACs readable and different.
bool macs_divergem(const std::optional<std::string>& a, const std::optional<std::string>& b);
// The MAC discovery last saw at the address, while fresh: 15 s in 172.14.0.0/16, else 120 s.
std::optional<std::string> mac_em_memoria(const std::string& ip);

// Reads the identity cache and discovery's memory only; never asks the console.
std::uint64_t sondar_para_abrir(const std::string& ip);

}  // namespace qz::mesas

#pragma once
// IPv4 addresses as numbers in host order: the dotted-quad text both ways, and the address
// ranges the program tells apart.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

constexpr std::uint32_t numero_ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}
// Four bytes in network order (as sockets and adapters give them).
constexpr std::uint32_t numero_ipv4(const std::array<std::uint8_t, 4>& bytes) {
  return numero_ipv4(bytes[0], bytes[1], bytes[2], bytes[3]);
}
// The same four bytes back from the number.
constexpr std::array<std::uint8_t, 4> bytes_do_ipv4(std::uint32_t ip) {
  return {static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16), static_cast<std::uint8_t>(ip >> 8),
          static_cast<std::uint8_t>(ip)};
}

// Exactly four decimal parts of 0..255 joined by dots, without leading zeros, signs, spaces
// or anything after them (a NUL included): the form glibc's inet_pton accepts.
std::optional<std::uint32_t> ler_ipv4(std::string_view texto);
// "a.b.c.d".
std::string texto_do_ipv4(std::uint32_t ip);

// Whether `ip` lies in rede/prefixo (prefix 0 holds every address; above 32 counts as 32).
constexpr bool na_rede_ipv4(std::uint32_t ip, std::uint32_t rede, unsigned prefixo) {
  if (prefixo == 0) return true;
  const std::uint32_t mascara = prefixo >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefixo);
  return (ip & mascara) == (rede & mascara);
}

// The private ranges: 10/8, 172.16/12 and 192.168/16.
constexpr bool ipv4_privado(std::uint32_t ip) {
  return na_rede_ipv4(ip, numero_ipv4(10, 0, 0, 0), 8) || na_rede_ipv4(ip, numero_ipv4(172, 16, 0, 0), 12) ||
         na_rede_ipv4(ip, numero_ipv4(192, 168, 0, 0), 16);
}
// 169.254/16.
constexpr bool ipv4_link_local(std::uint32_t ip) { return na_rede_ipv4(ip, numero_ipv4(169, 254, 0, 0), 16); }
// 127/8.
constexpr bool ipv4_loopback(std::uint32_t ip) { return na_rede_ipv4(ip, numero_ipv4(127, 0, 0, 0), 8); }

}  // namespace qz

#pragma once
// Console addresses: an IPv4 or IPv6 address, and a socket address (with the port, and for
// IPv6 the flow information and scope id), ordered so that they key maps.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz::rede {

struct EnderecoIp {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  auto operator<=>(const EnderecoIp&) const = default;
  bool loopback() const;
  std::string texto() const;
};

struct EnderecoDeSocket {
  EnderecoIp ip;
  std::uint16_t porta = 0;
  std::uint32_t fluxo = 0;
  std::uint32_t escopo = 0;
  auto operator<=>(const EnderecoDeSocket&) const = default;
  std::string texto() const;  // 1.2.3.4:8086, [::1]:8088
};

// The host rule of every command that takes a host or an address: the system's readers stop
// at a NUL, so "10.0.0.9\0x" would reach 10.0.0.9 while locks, caches and logs keep the whole
// text. Such a text names no host.
inline bool texto_de_endereco_inteiro(std::string_view texto) { return texto.find('\0') == std::string_view::npos; }

// A literal IPv4 or IPv6 address (no names, no surrounding spaces, no NUL anywhere).
std::optional<EnderecoIp> ler_ip(std::string_view texto);
EnderecoIp ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

}  // namespace qz::rede

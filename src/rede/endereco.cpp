/*
 * Reads, classifies and prints IPv4 and IPv6 addresses that share one 16-byte array.
 */
#include "rede/endereco.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "qz-comum/ipv4.hpp"

namespace qz::rede {

bool EnderecoIp::loopback() const {
  if (!v6) return bytes[0] == 127;
  return std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t b) { return b == 0; }) && bytes[15] == 1;
}

std::string EnderecoIp::texto() const {
  if (!v6) return texto_do_ipv4(numero_ipv4(bytes[0], bytes[1], bytes[2], bytes[3]));
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string EnderecoDeSocket::texto() const {
  // The brackets keep the port's colon apart from those of the address.
  return ip.v6 ? fmt::format("[{}]:{}", ip.texto(), porta) : fmt::format("{}:{}", ip.texto(), porta);
}

std::optional<EnderecoIp> ler_ip(std::string_view texto) {
  if (!texto_de_endereco_inteiro(texto)) return std::nullopt;
  if (const auto v4 = ler_ipv4(texto)) {
    const auto b = bytes_do_ipv4(*v4);
    return ipv4(b[0], b[1], b[2], b[3]);
  }
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string t(texto);
  EnderecoIp ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, t.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

EnderecoIp ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // The twelve unused bytes stay zero, so equal IPv4 addresses compare equal.
  EnderecoIp ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

}  // namespace qz::rede

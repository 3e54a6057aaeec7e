#include "rede/endereco.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qz::nucleo {

bool EnderecoIp::loopback() const {
  if (!v6) return bytes[0] == 127;
  return std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t b) { return b == 0; }) && bytes[15] == 1;
}

std::string EnderecoIp::texto() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string EnderecoDeSocket::texto() const {
  return ip.v6 ? fmt::format("[{}]:{}", ip.texto(), porta) : fmt::format("{}:{}", ip.texto(), porta);
}

std::optional<EnderecoIp> ler_ip(std::string_view texto) {
  if (!texto_de_endereco_inteiro(texto)) return std::nullopt;
  const std::string t(texto);
  EnderecoIp ip;
  if (inet_pton(AF_INET, t.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, t.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

EnderecoIp ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  EnderecoIp ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

}  // namespace qz::nucleo

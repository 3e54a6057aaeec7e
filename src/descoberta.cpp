/*
 * Keeps two process-wide maps, each behind its own lock and created on first use, and drops single
 * entries from them by address text.
 */
#include "descoberta.hpp"

#include <arpa/inet.h>

namespace qz::descoberta {

TravaEnvenenavel<std::map<std::uint32_t, MacGuardado>>& memoria_de_mac() {
  static TravaEnvenenavel<std::map<std::uint32_t, MacGuardado>> m;
  return m;
}

TravaEnvenenavel<std::map<std::uint32_t, OlaGuardado>>& memoria_de_ola() {
  static TravaEnvenenavel<std::map<std::uint32_t, OlaGuardado>> m;
  return m;
}

std::optional<std::uint32_t> ler_ipv4(const std::string& texto) {
  in_addr a{};
  if (inet_pton(AF_INET, texto.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

void esquecer_mac(const std::string& ip) {
  auto a = ler_ipv4(ip);
  if (!a) return;
  // If the lock yields no guard, the entry stays.
  if (auto g = memoria_de_mac().travar()) (*g)->erase(*a);
}

void esquecer_ola(const std::string& ip) {
  auto a = ler_ipv4(ip);
  if (!a) return;
  if (auto g = memoria_de_ola().travar()) (*g)->erase(*a);
}

}  // namespace qz::descoberta

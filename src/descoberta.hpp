#pragma once
// Discovery's memories that outlive one search: the MAC of each console address and what
// each console's hello reply said.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "qz-comum/trava.hpp"

namespace qz::descoberta {

struct MacGuardado {
  std::optional<std::string> mac;
  std::uint64_t guardado_em_ms = 0;
};

struct OlaGuardado {
  std::optional<std::string> nome;
  bool tem_codigo = false;
  std::uint8_t codigo = 0;
};

// Keyed by the IPv4 address in host order.
TravaEnvenenavel<std::map<std::uint32_t, MacGuardado>>& memoria_de_mac();
TravaEnvenenavel<std::map<std::uint32_t, OlaGuardado>>& memoria_de_ola();

std::optional<std::uint32_t> ler_ipv4(const std::string& texto);

// Forget the address's entry; a text that is not an IPv4 address does nothing.
void esquecer_mac(const std::string& ip);
void esquecer_ola(const std::string& ip);

}  // namespace qz::descoberta

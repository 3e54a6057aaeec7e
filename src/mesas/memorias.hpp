#pragma once
// What discovery remembers of each console address beyond one search, kept where the console
// model can read it: the MAC of the address and what its hello reply said. Discovery fills
// them (descoberta/memorias.hpp); the model reads them when a link opens and forgets an
// address when the page asks it to.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "qz-comum/trava.hpp"

namespace qz::mesas {

struct MacGuardado {
  std::optional<std::string> mac;
  std::uint64_t guardado_em_ms = 0;
};

struct OlaGuardado {
  std::optional<std::string> nome;
  bool tem_codigo = false;
  std::uint8_t codigo = 0;
};

// Each memory holds at most this many addresses; a new one beyond it takes the place of the
// oldest MAC, or of the lowest address for hellos.
inline constexpr std::size_t MAXIMO_DE_ENDERECOS = 4096;

// Keyed by the IPv4 address in host order.
TravaEnvenenavel<std::map<std::uint32_t, MacGuardado>>& memoria_de_mac();
TravaEnvenenavel<std::map<std::uint32_t, OlaGuardado>>& memoria_de_ola();

// The stored lookup of the address while fresh (30 s when none was found; else 15 s in
// 172.14.0.0/16, 120 s elsewhere): the outer optional is empty when a new lookup is due.
std::optional<std::optional<std::string>> mac_guardado(std::uint32_t ip);
// Stores a lookup's result, making room past MAXIMO_DE_ENDERECOS.
void guardar_mac(std::uint32_t ip, std::optional<std::string> mac);
// The MAC discovery last saw at the address, while fresh: 15 s in 172.14.0.0/16, else 120 s.
// Never looks up.
std::optional<std::string> mac_em_memoria(const std::string& ip);
// Forget the address's entry; a text that is not an IPv4 address does nothing.
void esquecer_mac(const std::string& ip);
void esquecer_ola(const std::string& ip);

}  // namespace qz::mesas

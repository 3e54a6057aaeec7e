#pragma once
// Discovery's memories that outlive one search: the MAC of each console address (dropped as a
// whole when the computer's networks change) and what each console's hello reply said.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qz-comum/ipv4.hpp"
#include "qz-comum/trava.hpp"
#include "rede/redes_locais.hpp"

namespace qz::descoberta {

// A hello reply kept by a probe: the console's name, the method tag of the collection during
// which it arrived (or a direct candidate's label), and the catalogue model code it stated.
struct RespostaColhida {
  std::optional<std::string> nome;
  std::string via;
  bool tem_codigo = false;
  std::uint8_t codigo = 0;
  bool operator==(const RespostaColhida&) const = default;
};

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

// Blocking (the neighbour table may be read): the remembered MAC while fresh (30 s when none
// was found; else 15 s in 172.14.0.0/16, 120 s elsewhere), otherwise a new lookup, stored.
std::optional<std::string> mac_do_ip(std::uint32_t ip);
// Never looks up: a MAC stored at most 15 s (172.14.0.0/16) or 120 s ago.
std::optional<std::string> mac_em_memoria(const std::string& ip);
// Forget the address's entry; a text that is not an IPv4 address does nothing.
void esquecer_mac(const std::string& ip);
void esquecer_ola(const std::string& ip);

// "a.b.c.d/prefix" per network, in order.
std::vector<std::string> texto_das_redes(const std::vector<rede::RedeLocal>& redes);
// Clears the MAC memory when the networks differ from the last ones seen (order counts).
void conferir_redes_locais(const std::vector<rede::RedeLocal>& redes);

void lembrar_ola(std::uint32_t ip, const RespostaColhida& r);

}  // namespace qz::descoberta

#pragma once
// Discovery's side of the memories that outlive one search (kept in mesas/memorias.hpp): the
// MAC lookup of a console address, dropped as a whole when the computer's networks change, and
// what each console's hello reply said.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mesas/memorias.hpp"
#include "qz-comum/ipv4.hpp"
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

// Blocking (the neighbour table may be read): the remembered MAC while fresh (30 s when none
// was found; else 15 s in 172.14.0.0/16, 120 s elsewhere), otherwise a new lookup, stored.
std::optional<std::string> mac_do_ip(std::uint32_t ip);

// "a.b.c.d/prefix" per network, in order.
std::vector<std::string> texto_das_redes(const std::vector<rede::RedeLocal>& redes);
// Clears the MAC memory when the networks differ from the last ones seen (order counts).
void conferir_redes_locais(const std::vector<rede::RedeLocal>& redes);

void lembrar_ola(std::uint32_t ip, const RespostaColhida& r);

}  // namespace qz::descoberta

#pragma once
// Where discovery looks: the addresses the hello goes to as a broadcast, the addresses greeted
// one by one (with the reason), the known addresses tried first on the link's TCP port, and the
// addresses of the sweep, all in the order they are used.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rede/redes_locais.hpp"

namespace qz::descoberta {

enum class ModoDeDescoberta : std::uint8_t { rapida = 0, completa = 1, manual = 2 };

struct AlvosDaDescoberta {
  std::vector<std::uint32_t> broadcasts;                       // host order
  std::vector<std::pair<std::uint32_t, std::string>> diretos;  // label "wifi_da_mesa" or "udp_direto"
  std::vector<std::uint32_t> conhecidos;
  std::vector<std::uint32_t> varredura;
};

// The consoles' own Wi-Fi gateways, in the order they are tried.
extern const std::vector<std::string_view> GATEWAYS_DA_MESA;

// The texts that read as dotted IPv4 addresses, in order; the others are skipped.
std::vector<std::uint32_t> ler_lista_de_ips(const std::vector<std::string_view>& textos);

// Ordinary and shared networks, virtual ones too in manual mode; never cellular ones.
std::vector<rede::RedeLocal> filtrar_redes_da_descoberta(const std::vector<rede::RedeLocal>& redes, ModoDeDescoberta modo);

// Pure. `redes` come from rede::listar_redes_locais(true), `tem_rede` is its ha_ipv4.
AlvosDaDescoberta montar_alvos_da_descoberta(const std::vector<rede::RedeLocal>& redes, bool tem_rede,
                                             const std::vector<std::uint32_t>& preferidos,
                                             const std::vector<std::uint32_t>& listados, ModoDeDescoberta modo);

}  // namespace qz::descoberta

#pragma once
// The computer's IPv4 networks and the kind of adapter each sits on (ordinary, virtual or
// tunnel, a network this computer shares, cellular). Adapters come from getifaddrs; the
// classification takes any list, so that tests give their own.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz-comum/resultado.hpp"

namespace qz::rede {

enum class TipoDeInterface : std::uint8_t { Comum = 0, Virtual = 1, Hotspot = 2, Celular = 3 };

struct RedeLocal {
  TipoDeInterface tipo = TipoDeInterface::Comum;
  std::array<std::uint8_t, 4> endereco{};  // network order
  std::uint8_t prefixo = 0;
};

// One IPv4 unicast address of an adapter, as the system lists it (host order).
struct EnderecoDoAdaptador {
  std::string nome;
  std::uint32_t endereco = 0;
  std::uint32_t mascara = 0;
};

struct RedesLocais {
  std::vector<RedeLocal> redes;
  bool ha_ipv4 = false;  // an IPv4 address other than loopback was seen, kept or not
};

// The usable IPv4 addresses of the adapters that are up, in the system's order, without
// link-local ones and without those the kernel marks tentative, failed or deprecated; an
// error when the adapters cannot be read.
Resultado<std::vector<EnderecoDoAdaptador>> enderecos_dos_adaptadores();

// 10/8, 100.64/10, 172.14/16 (the maker's console networks), 172.16/12, 192.168/16 (host order).
bool endereco_privado(std::uint32_t endereco);
// 10/8, 172.16/12, 192.168/16, 169.254/16 and 127/8 (host order): the sources that the
// program's discovery responders answer.
bool endereco_da_rede_local(std::uint32_t endereco);

TipoDeInterface tipo_da_interface(std::string_view nome, std::uint32_t endereco);
RedesLocais redes_dos_enderecos(const Resultado<std::vector<EnderecoDoAdaptador>>& enderecos, bool privado);
RedesLocais listar_redes_locais(bool privado);

// This computer's address on the first listed network that holds `ip` (network order) and is
// an ordinary network or a shared one; nothing when none does.
std::optional<std::array<std::uint8_t, 4>> ip_local_rumo_a(const RedesLocais& r, std::array<std::uint8_t, 4> ip);
std::optional<std::array<std::uint8_t, 4>> ip_local_rumo_a(std::array<std::uint8_t, 4> ip);

// The network kind of a console address: "wifi_da_mesa" when the network that holds it (the
// first of lowest priority: ordinary and shared 0, virtual 1, cellular 2) is one of the
// consoles' own 172.14.0.0/16, "hotspot" for a shared network or an address in
// 172.20.10.0/28, "rede" otherwise, and "desconhecida" when no network holds it.
std::string tipo_de_rede_do_ip(const RedesLocais& r, std::array<std::uint8_t, 4> ip);
std::string tipo_de_rede_do_ip(std::array<std::uint8_t, 4> ip);

// "none", "local", "cellular_only" or "unknown".
std::string tipo_de_rede_local(const RedesLocais& r);

}  // namespace qz::rede

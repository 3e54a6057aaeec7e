/*
 * Computes, without sending anything, the ordered address lists a search works through. Networks
 * are filtered by mode first; then come broadcasts, directly greeted addresses, known addresses
 * and finally the sweep. The order of the steps matters, because the first insertion of an address
 * decides its place and its label, and the sweep leaves out whatever is already greeted directly.
 */
#include "descoberta/alvos.hpp"

#include <algorithm>
#include <set>

#include "descoberta/memorias.hpp"
#include "qz-comum/ipv4.hpp"

namespace qz::descoberta {

namespace {

constexpr std::array<std::string_view, 8> SUBREDES_COMUNS = {"172.14.52", "172.14.51", "172.14.30", "172.14.53",
                                                             "172.14.38", "192.168.1", "192.168.0", "10.0.0"};
constexpr std::array<std::uint8_t, 28> HOSTS_COMUNS = {1,   2,   10,  20,  30,  40,  50,  60,  70,  75,
                                                        80,  90,  100, 110, 120, 130, 140, 150, 160, 170,
                                                        180, 190, 200, 210, 220, 230, 240, 250};

std::uint32_t mascara(std::uint8_t prefixo) {
  if (prefixo == 0) return 0;
  // Shifting a 32-bit value by 32 is undefined, so /32 and above are answered here. Below that,
  // /24 gives 0xFFFFFF00.
  if (prefixo >= 32) return 0xFFFFFFFFu;
  return ~(0xFFFFFFFFu >> prefixo);
}

bool dentro(std::uint32_t a, const rede::RedeLocal& r) { return na_rede_ipv4(a, numero_ipv4(r.endereco), r.prefixo); }

// 100..149, 2..49, 150..199, 50..99, 200..254, then 1.
std::vector<std::uint8_t> ordem_dos_hosts() {
  // The five ranges and the final 1 cover hosts 1 to 254 exactly once; 0 and 255 are left out.
  std::vector<std::uint8_t> h;
  const auto faixa = [&](int de, int ate) {
    for (int i = de; i <= ate; ++i) h.push_back(static_cast<std::uint8_t>(i));
  };
  faixa(100, 149);
  faixa(2, 49);
  faixa(150, 199);
  faixa(50, 99);
  faixa(200, 254);
  h.push_back(1);
  return h;
}

// A linear search instead of a set, because the vector's insertion order is the order of use.
void acrescentar_unico(std::vector<std::uint32_t>& v, std::uint32_t a) {
  if (std::find(v.begin(), v.end(), a) == v.end()) v.push_back(a);
}

}  // namespace

const std::vector<std::string_view> GATEWAYS_DA_MESA = {
    "172.14.52.1", "172.14.51.1", "172.14.30.1", "172.14.53.1", "172.14.38.1", "172.14.46.1",
    "172.14.45.1", "172.14.42.1", "172.14.11.1", "172.14.10.1", "172.14.20.1", "172.14.22.1",
    "172.14.23.1", "172.14.25.1", "172.14.33.1", "172.14.36.1", "172.14.54.1"};

std::vector<std::uint32_t> ler_lista_de_ips(const std::vector<std::string_view>& textos) {
  std::vector<std::uint32_t> r;
  for (auto t : textos)
    if (auto a = ler_ipv4(std::string(t))) r.push_back(*a);
  return r;
}

std::vector<rede::RedeLocal> filtrar_redes_da_descoberta(const std::vector<rede::RedeLocal>& redes, ModoDeDescoberta modo) {
  std::vector<rede::RedeLocal> r;
  for (const auto& n : redes) {
    const bool usar = n.tipo == rede::TipoDeInterface::Comum || n.tipo == rede::TipoDeInterface::Hotspot ||
                      (n.tipo == rede::TipoDeInterface::Virtual && modo == ModoDeDescoberta::manual);
    if (usar) r.push_back(n);
  }
  return r;
}

AlvosDaDescoberta montar_alvos_da_descoberta(const std::vector<rede::RedeLocal>& redes, bool tem_rede,
                                             const std::vector<std::uint32_t>& preferidos,
                                             const std::vector<std::uint32_t>& listados, ModoDeDescoberta modo) {
  AlvosDaDescoberta a;
  std::set<std::uint32_t> nos_diretos;
  // The first label given to an address stays; a later call for the same address changes nothing.
  const auto direto = [&](std::uint32_t ip, std::string rotulo) {
    if (nos_diretos.insert(ip).second) a.diretos.emplace_back(ip, std::move(rotulo));
  };

  const auto locais = filtrar_redes_da_descoberta(redes, modo);
  a.broadcasts.push_back(0xFFFFFFFFu);
  for (const auto& n : locais)
    if (n.prefixo <= 30) acrescentar_unico(a.broadcasts, numero_ipv4(n.endereco) | ~mascara(n.prefixo));

  for (const auto& n : locais)
    if (n.endereco[0] == 172 && n.endereco[1] == 14)
      direto(numero_ipv4(172, 14, n.endereco[2], 1), "wifi_da_mesa");

  const auto numa_rede_local = [&](std::uint32_t ip) {
    return std::any_of(locais.begin(), locais.end(), [&](const rede::RedeLocal& n) { return dentro(ip, n); });
  };
  const auto listar = [&](const std::vector<std::uint32_t>& lista, bool listado) {
    for (auto ip : lista) {
      // With a network present, an address outside every filtered local network is dropped; with
      // none, there is nothing to compare against and all pass.
      if (tem_rede && !numa_rede_local(ip)) continue;
      direto(ip, "udp_direto");
      // In quick mode a preferred address gets only the direct greeting, while a listed one also
      // gets the TCP check.
      if (modo != ModoDeDescoberta::rapida || listado) acrescentar_unico(a.conhecidos, ip);
    }
  };
  listar(listados, true);
  listar(preferidos, false);

  const auto gateways = ler_lista_de_ips(GATEWAYS_DA_MESA);
  if (!tem_rede)
    for (auto ip : gateways) direto(ip, "udp_direto");

  // Manual mode adds the gateways and preferred addresses without the local-network test, so those
  // dropped by listar come back here. Listed addresses do not get this second chance.
  if (modo == ModoDeDescoberta::manual) {
    for (auto ip : gateways) {
      direto(ip, "udp_direto");
      acrescentar_unico(a.conhecidos, ip);
    }
    for (auto ip : preferidos) {
      direto(ip, "udp_direto");
      acrescentar_unico(a.conhecidos, ip);
    }
  }

  // Quick mode leaves with an empty sweep.
  if (modo == ModoDeDescoberta::rapida) return a;
  std::set<std::uint32_t> vistos = nos_diretos;
  if (tem_rede) {
    const auto hosts = ordem_dos_hosts();
    for (const auto& n : locais) {
      if (n.prefixo > 30) continue;
      const std::uint32_t proprio = numero_ipv4(n.endereco);
      const std::uint32_t m = mascara(n.prefixo);
      for (auto h : hosts) {
        const std::uint32_t ip = (proprio & 0xFFFFFF00u) | h;
        if (!dentro(ip, n) || ip == proprio) continue;
        const std::uint32_t host = ip & ~m;
        if (host == 0 || host == ~m) continue;
        if (vistos.insert(ip).second) a.varredura.push_back(ip);
      }
    }
  } else {
    for (auto ip : gateways) acrescentar_unico(a.conhecidos, ip);
    // Without a network the sweep guesses: 8 subnets times 28 hosts is 224 addresses, less the
    // five gateways ending in .1 that are already greeted directly, so at most 219.
    for (auto s : SUBREDES_COMUNS) {
      const auto base = ler_ipv4(std::string(s) + ".0");
      if (!base) continue;
      for (auto h : HOSTS_COMUNS) {
        const std::uint32_t ip = *base | h;
        if (vistos.insert(ip).second) a.varredura.push_back(ip);
      }
    }
  }
  return a;
}

}  // namespace qz::descoberta

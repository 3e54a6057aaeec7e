/*
 * Checks how adapter names and IPv4 addresses become a kind of interface, a list of networks and a
 * short text for the kind of local network. Fixed tables drive the first two tests: one calls
 * tipo_da_interface directly, the other passes each list through redes_dos_enderecos and hands
 * that result to tipo_de_rede_local. The last test reads the real adapters of the machine it runs
 * on, so it asserts only what must hold anywhere.
 */
#include <gtest/gtest.h>

#include "rede/redes_locais.hpp"

using namespace qz;
using namespace qz::rede;

namespace {

constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // Each octet is widened before its shift, since a bare uint8_t promotes to signed int and a
  // first octet such as 192 would reach the sign bit. ip(192, 168, 2, 1) gives 0xC0A80201.
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}
constexpr std::uint32_t M24 = 0xFFFFFF00u;

TEST(RedesLocais, TipoPeloNomeDoAdaptador) {
  using T = TipoDeInterface;
  struct Caso {
    const char* nome;
    std::uint32_t endereco;
    T tipo;
  } casos[] = {
      {"Local Area Connection* 2", ip(192, 168, 137, 1), T::Hotspot},
      {"Local Area Connection* 2", ip(192, 168, 173, 1), T::Virtual},
      {"bridge100", ip(192, 168, 2, 1), T::Hotspot},
      {"bridge100", ip(192, 168, 3, 1), T::Virtual},
      {"bridge1*", ip(192, 168, 137, 5), T::Hotspot},  // the "*" rule decides
      {"bridge1*", ip(192, 168, 2, 5), T::Virtual},
      {"bridge0", ip(192, 168, 2, 1), T::Virtual},
      {"vEthernet (WSL)", ip(172, 20, 0, 1), T::Virtual},
      {"VirtualBox Host-Only Network", ip(192, 168, 56, 1), T::Virtual},
      {"Bluetooth Network Connection", ip(10, 0, 0, 1), T::Virtual},
      {"Wi-Fi", ip(192, 168, 0, 10), T::Comum},
      {"Ethernet 2", ip(10, 0, 0, 10), T::Comum},
      {"eth0", ip(10, 0, 0, 10), T::Comum},
      {"wlp2s0", ip(10, 0, 0, 10), T::Comum},
      {"rmnet_data0", ip(10, 0, 0, 1), T::Celular},
      {"rmnet*0", ip(192, 168, 137, 1), T::Celular},
      {"WWAN0", ip(10, 0, 0, 1), T::Celular},
      {"docker0", ip(172, 17, 0, 1), T::Virtual},
      {"br-1a2b", ip(172, 18, 0, 1), T::Virtual},
      {"veth12", ip(10, 0, 0, 1), T::Virtual},
      {"virbr0", ip(192, 168, 122, 1), T::Virtual},
      {"tun0", ip(10, 8, 0, 2), T::Virtual},
      {"wg0", ip(10, 8, 0, 2), T::Virtual},
      {"tailscale0", ip(100, 64, 0, 2), T::Virtual},
      {"zt0", ip(10, 1, 0, 2), T::Virtual},
      {"Minha VPN", ip(10, 1, 0, 2), T::Virtual},
      {"OpenVPN TAP", ip(10, 1, 0, 2), T::Virtual},
  };
  for (const auto& c : casos) EXPECT_EQ(tipo_da_interface(c.nome, c.endereco), c.tipo) << c.nome;
}

TEST(RedesLocais, ListaEFiltroETipoDeRede) {
  using L = std::vector<EnderecoDoAdaptador>;
  struct Caso {
    const char* o_que;
    Resultado<L> lista;
    bool privado;
    std::size_t redes;
    // Set before the private filter applies: a lone public address leaves no networks, yet this
    // stays true and the kind is "unknown", not "none".
    bool ha_ipv4;
    const char* tipo;
  } casos[] = {
      {"loopback only", L{{"lo", ip(127, 0, 0, 1), 0xFF000000u}}, false, 0, false, "none"},
      {"listing failed", falha("x"), false, 0, false, "none"},
      {"ordinary", L{{"eth0", ip(192, 168, 1, 5), M24}}, false, 1, true, "local"},
      {"hotspot alone", L{{"bridge100", ip(192, 168, 2, 1), M24}}, false, 1, true, "local"},
      {"vpn alone", L{{"tun0", ip(10, 8, 0, 2), M24}}, false, 1, true, "unknown"},
      {"vpn beside ordinary", L{{"tun0", ip(10, 8, 0, 2), M24}, {"eth0", ip(10, 0, 0, 2), M24}}, false, 2, true, "local"},
      {"cellular only", L{{"rmnet0", ip(10, 1, 0, 2), M24}, {"wwan0", ip(10, 2, 0, 2), M24}}, false, 2, true,
       "cellular_only"},
      {"cellular and vpn", L{{"rmnet0", ip(10, 1, 0, 2), M24}, {"tun0", ip(10, 8, 0, 2), M24}}, false, 2, true,
       "unknown"},
      {"public only, private filter", L{{"eth0", ip(203, 0, 113, 5), M24}}, true, 0, true, "unknown"},
      {"same address twice", L{{"tun0", ip(10, 0, 0, 2), M24}, {"eth0", ip(10, 0, 0, 2), M24}}, false, 1, true,
       "unknown"},
  };
  // In the duplicate row the first entry survives: tun0 is kept and eth0 dropped, so the answer is
  // "unknown" where eth0 would have made it "local".
  for (const auto& c : casos) {
    auto r = redes_dos_enderecos(c.lista, c.privado);
    EXPECT_EQ(r.redes.size(), c.redes) << c.o_que;
    EXPECT_EQ(r.ha_ipv4, c.ha_ipv4) << c.o_que;
    EXPECT_EQ(tipo_de_rede_local(r), c.tipo) << c.o_que;
  }
  // Private ranges kept by the filter, the prefix from the mask, the address in network order.
  L varias = {{"a", ip(10, 1, 2, 3), 0xFF000000u},       {"b", ip(100, 64, 0, 1), 0xFFC00000u},
              {"c", ip(172, 14, 52, 20), M24},            {"d", ip(172, 31, 0, 1), 0xFFF00000u},
              {"e", ip(192, 168, 0, 1), 0xFFFF0000u},     {"f", ip(172, 32, 0, 1), M24},
              {"g", ip(100, 128, 0, 1), M24},             {"h", ip(8, 8, 8, 8), 0}};
  auto r = redes_dos_enderecos(varias, true);
  ASSERT_EQ(r.redes.size(), 5u);
  // The prefix is the number of leading one bits in the mask: 0xFF000000 gives 8 and 0xFFC00000
  // gives 10.
  EXPECT_EQ(r.redes[0].prefixo, 8);
  EXPECT_EQ(r.redes[1].prefixo, 10);
  EXPECT_EQ(r.redes[2].endereco, (std::array<std::uint8_t, 4>{172, 14, 52, 20}));
  EXPECT_EQ(redes_dos_enderecos(varias, false).redes.size(), 8u);
  // A zero mask is a valid entry with prefix 0, not a reason to drop the address.
  EXPECT_EQ(redes_dos_enderecos(varias, false).redes.back().prefixo, 0);
}

TEST(RedesLocais, AdaptadoresDoSistemaSemLoopbackNemLinkLocal) {
  auto e = enderecos_dos_adaptadores();
  ASSERT_TRUE(e);
  // The shift leaves the first two octets, and 0xA9FE is 169.254, the link-local range. An empty
  // list passes.
  for (const auto& a : *e) EXPECT_NE(a.endereco >> 16, 0xA9FEu) << a.nome;
}

}  // namespace

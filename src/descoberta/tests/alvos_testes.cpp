// Discovery's target lists, whose order is part of the behaviour.
#include <gtest/gtest.h>

#include "descoberta/memorias.hpp"
#include "descoberta/alvos.hpp"
#include "descoberta/comando.hpp"

namespace qz::descoberta {
namespace {

using M = ModoDeDescoberta;

// Dereferences the parsed result unchecked, so the text must be a valid IPv4 address.
std::uint32_t ip(const char* t) { return *ler_ipv4(t); }

rede::RedeLocal rede(rede::TipoDeInterface tipo, std::array<std::uint8_t, 4> e, std::uint8_t prefixo) { return {tipo, e, prefixo}; }
// The program's own address here is host 20, which is why the sweeps below leave that host out.
const rede::RedeLocal CASA = rede(rede::TipoDeInterface::Comum, {192, 168, 1, 20}, 24);

// Keeps the order of the list, so comparing the texts also checks the order, and a failure prints
// dotted addresses.
std::vector<std::string> textos(const std::vector<std::uint32_t>& v) {
  std::vector<std::string> r;
  for (auto a : v) r.push_back(texto_do_ipv4(a));
  return r;
}

TEST(Alvos, RapidaSoBroadcasts) {
  auto a = montar_alvos_da_descoberta({CASA}, true, {}, {}, M::rapida);
  EXPECT_EQ(textos(a.broadcasts), (std::vector<std::string>{"255.255.255.255", "192.168.1.255"}));
  EXPECT_TRUE(a.diretos.empty());
  EXPECT_TRUE(a.conhecidos.empty());
  EXPECT_TRUE(a.varredura.empty());
}

TEST(Alvos, VarreduraDeUmaRedeNaOrdemDosHosts) {
  auto a = montar_alvos_da_descoberta({CASA}, true, {}, {}, M::completa);
  std::vector<std::string> esperado;
  const auto faixa = [&](int de, int ate) {
    for (int h = de; h <= ate; ++h)
      if (h != 20) esperado.push_back("192.168.1." + std::to_string(h));
  };
  faixa(100, 149);
  faixa(2, 49);
  faixa(150, 199);
  faixa(50, 99);
  faixa(200, 254);
  esperado.push_back("192.168.1.1");
  ASSERT_EQ(esperado.size(), 253u);
  EXPECT_EQ(textos(a.varredura), esperado);
}

TEST(Alvos, PrefixosDiferentes) {
  // A /16 is swept only over its own /24; a /28 over its own hosts; /31 and /32 not at all.
  auto a = montar_alvos_da_descoberta({rede(rede::TipoDeInterface::Comum, {10, 1, 2, 3}, 16)}, true, {}, {}, M::completa);
  EXPECT_EQ(a.varredura.size(), 253u);
  EXPECT_EQ(texto_do_ipv4(a.varredura.front()), "10.1.2.100");
  EXPECT_EQ(texto_do_ipv4(a.varredura.back()), "10.1.2.1");
  EXPECT_EQ(textos(a.broadcasts), (std::vector<std::string>{"255.255.255.255", "10.1.255.255"}));

  a = montar_alvos_da_descoberta({rede(rede::TipoDeInterface::Comum, {10, 0, 0, 20}, 28)}, true, {}, {}, M::completa);
  EXPECT_EQ(textos(a.varredura),
            (std::vector<std::string>{"10.0.0.17", "10.0.0.18", "10.0.0.19", "10.0.0.21", "10.0.0.22", "10.0.0.23",
                                      "10.0.0.24", "10.0.0.25", "10.0.0.26", "10.0.0.27", "10.0.0.28", "10.0.0.29",
                                      "10.0.0.30"}));
  for (std::uint8_t p : {31, 32}) {
    a = montar_alvos_da_descoberta({rede(rede::TipoDeInterface::Comum, {10, 0, 0, 20}, p)}, true, {}, {}, M::manual);
    // The one broadcast left is the limited one, since these prefixes add none of their own.
    EXPECT_EQ(a.broadcasts.size(), 1u) << int(p);
    EXPECT_TRUE(a.varredura.empty()) << int(p);
  }
}

TEST(Alvos, WifiDaMesaNaoEhVarrido) {
  auto a = montar_alvos_da_descoberta({rede(rede::TipoDeInterface::Comum, {172, 14, 52, 20}, 24)}, true, {}, {}, M::completa);
  ASSERT_EQ(a.diretos.size(), 1u);
  EXPECT_EQ(texto_do_ipv4(a.diretos[0].first), "172.14.52.1");
  EXPECT_EQ(a.diretos[0].second, "wifi_da_mesa");
  EXPECT_EQ(std::count(a.varredura.begin(), a.varredura.end(), ip("172.14.52.1")), 0);
  EXPECT_EQ(a.varredura.size(), 252u);
}

// The third argument holds the preferred addresses and the fourth the listed ones. Listed
// addresses come ahead of preferred ones in both the direct and the known list, and quick mode
// keeps preferred ones out of the known list.
TEST(Alvos, ListadosEPreferidos) {
  // Outside every local network: dropped with a network, kept without one.
  auto a = montar_alvos_da_descoberta({CASA}, true, {ip("192.168.1.7")}, {ip("10.9.9.9"), ip("192.168.1.8")}, M::rapida);
  ASSERT_EQ(a.diretos.size(), 2u);
  EXPECT_EQ(texto_do_ipv4(a.diretos[0].first), "192.168.1.8");  // listed first
  EXPECT_EQ(a.diretos[1].second, "udp_direto");
  EXPECT_EQ(textos(a.conhecidos), (std::vector<std::string>{"192.168.1.8"}));  // quick mode: listed only
  a = montar_alvos_da_descoberta({CASA}, true, {ip("192.168.1.7")}, {ip("192.168.1.8")}, M::completa);
  EXPECT_EQ(textos(a.conhecidos), (std::vector<std::string>{"192.168.1.8", "192.168.1.7"}));

  // Manual mode: the 17 gateways and every preferred address, in or out of the networks.
  a = montar_alvos_da_descoberta({CASA}, true, {ip("10.9.9.9")}, {}, M::manual);
  ASSERT_EQ(a.diretos.size(), 18u);
  EXPECT_EQ(texto_do_ipv4(a.diretos[0].first), "172.14.52.1");
  EXPECT_EQ(texto_do_ipv4(a.diretos[17].first), "10.9.9.9");
  EXPECT_EQ(a.conhecidos.size(), 18u);
}

TEST(Alvos, SemRedeIPv4) {
  auto a = montar_alvos_da_descoberta({}, false, {ip("192.168.0.10")}, {ip("10.0.0.77")}, M::completa);
  EXPECT_EQ(textos(a.broadcasts), (std::vector<std::string>{"255.255.255.255"}));
  ASSERT_EQ(a.diretos.size(), 19u);
  EXPECT_EQ(texto_do_ipv4(a.diretos[0].first), "10.0.0.77");
  EXPECT_EQ(texto_do_ipv4(a.diretos[1].first), "192.168.0.10");
  EXPECT_EQ(texto_do_ipv4(a.diretos[2].first), "172.14.52.1");
  for (const auto& d : a.diretos) EXPECT_EQ(d.second, "udp_direto");
  ASSERT_EQ(a.conhecidos.size(), 19u);
  EXPECT_EQ(texto_do_ipv4(a.conhecidos[18]), "172.14.54.1");
  // Greeted directly, so not swept: the five common gateways and the preferred 192.168.0.10.
  EXPECT_EQ(a.varredura.size(), 8u * 28u - 6u);
  EXPECT_EQ(texto_do_ipv4(a.varredura[0]), "172.14.52.2");
  EXPECT_EQ(texto_do_ipv4(a.varredura.back()), "10.0.0.250");
}

TEST(Alvos, RedesPorTipoEModo) {
  const std::vector<rede::RedeLocal> redes = {rede(rede::TipoDeInterface::Virtual, {10, 8, 0, 2}, 24),
                                        rede(rede::TipoDeInterface::Celular, {10, 9, 0, 2}, 24),
                                        rede(rede::TipoDeInterface::Hotspot, {192, 168, 137, 1}, 24), CASA};
  // Of the four networks complete mode keeps two and manual mode three, the virtual one among them
  // and still first.
  EXPECT_EQ(filtrar_redes_da_descoberta(redes, M::completa).size(), 2u);
  auto manual = filtrar_redes_da_descoberta(redes, M::manual);
  ASSERT_EQ(manual.size(), 3u);
  EXPECT_EQ(manual[0].tipo, rede::TipoDeInterface::Virtual);
  // Texts that do not parse are dropped without an error: only one of the three gives an address.
  EXPECT_EQ(ler_lista_de_ips({"1.2.3.4", "x", "10.0.0.1 "}).size(), 1u);
}

// A mode text that is recognised wins over the flag. The match is case-sensitive, so "Completa"
// counts as unknown and the flag decides: manual when true, complete when false or absent.
TEST(Alvos, ModoEEnderecosDaPagina) {
  EXPECT_EQ(modo_da_descoberta("rapida", true), M::rapida);
  EXPECT_EQ(modo_da_descoberta("Completa", true), M::manual);
  EXPECT_EQ(modo_da_descoberta("Completa", false), M::completa);
  EXPECT_EQ(modo_da_descoberta(std::nullopt, std::nullopt), M::completa);
  EXPECT_EQ(modo_da_descoberta("manual", false), M::manual);

  EXPECT_EQ(textos(ler_enderecos_privados({"192.168.0.10", " 192.168.0.10 ", "8.8.8.8", "100.128.0.1", "172.14.1.1",
                                           "fe80::1"},
                                          true)),
            (std::vector<std::string>{"192.168.0.10", "172.14.1.1"}));
  EXPECT_EQ(ler_enderecos_privados({"10.0.0.1", "10.0.0.1"}, false).size(), 2u);
  for (const char* t : {"100.64.0.0", "100.127.255.255", "10.255.0.1", "172.16.0.1", "172.31.9.9", "172.14.0.1"})
    EXPECT_TRUE(rede::endereco_privado(ip(t))) << t;
  for (const char* t : {"100.63.255.255", "100.128.0.0", "172.15.0.1", "172.32.0.1", "192.169.0.1", "11.0.0.1"})
    EXPECT_FALSE(rede::endereco_privado(ip(t))) << t;
}

}  // namespace
}  // namespace qz::descoberta

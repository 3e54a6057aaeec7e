/*
 * Checks how consoles are found on the network: parsing of their replies, choice of broadcast
 * addresses, the IPv4 text form, and whole searches against simulated consoles on loopback.
 * Replies are merged into one record per console, so the parsing tests feed several packets to the
 * same record and look at what each changes.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "console_de_atualizacao.hpp"
#include "korva-updater/rede.hpp"
#include "qz-comum/ipv4.hpp"

using namespace qz::korva;
using namespace std::chrono_literals;

namespace {

// Dereferences without a check, so it may be given just valid addresses.
Ipv4 ip(const char* t) { return *qz::ler_ipv4(t); }

QuadroRecebido texto57(const std::string& t) { return {57, Bytes(t.begin(), t.end())}; }
// Builds a hello payload: the machine code is at index 3 and the name runs from index 5 to the
// NUL. The x after it must not show up in the name.
QuadroRecebido ola(std::uint8_t maquina, const std::string& nome) {
  Bytes p{0, 0, 0, maquina, 0};
  p.insert(p.end(), nome.begin(), nome.end());
  p.push_back(0);
  p.push_back('x');
  return {0, p};
}

TEST(LerResposta, OlaETexto) {
  RespostaDeDescoberta r;
  ler_resposta(r, ola(60, " VELMO 12 "));
  EXPECT_EQ(r.maquina, 60);
  EXPECT_EQ(r.nome, "VELMO 12");
  ler_resposta(r, ola(39, "Outra"));
  EXPECT_EQ(r.maquina, 60);  // a later hello keeps the first code
  EXPECT_EQ(r.nome, "Outra");
  ler_resposta(r, {0, Bytes{0, 0, 0, 1}});  // too short: not read
  EXPECT_EQ(r.maquina, 60);

  struct Caso {
    const char* texto;
    int maquina;
  } casos[] = {{"MACHINE=39", 39}, {"MACHINE=300", 44}, {"MACHINE=+33", 33}, {"MACHINE=-1", 33}, {"MACHINE=abc", 33},
               {"MACHINE=+", 33}, {"MACHINE=4294967296", 33}, {"MACHINE=4294967295", 255}};
  // The rows share one record and depend on their order. Values that are not plain unsigned 32-bit
  // numbers leave the 33 set by "+33". Others keep their low byte: 300 becomes 44 and 4294967295
  // becomes 255. Unlike a later hello, the text does replace the code.
  for (const auto& c : casos) {
    ler_resposta(r, texto57(c.texto));
    EXPECT_EQ(r.maquina, c.maquina) << c.texto;
  }

  RespostaDeDescoberta t;
  // The key must match exactly, so "FW_VER " with a space is ignored, as is the line without an
  // equals sign. Values lose their surrounding spaces and the CR.
  ler_resposta(t, texto57("FW_VER =9\r\nFW_VER=  1.2  \r\nFW_BUILD=77\nsem igual\nDEVNAME=Palco\r\n" + quinta_chave() +
                          "=uid-9\nFW_BUILD=\n"));
  EXPECT_EQ(t.fw_ver, "1.2");
  EXPECT_EQ(t.fw_build, "77");  // an empty value changes nothing
  EXPECT_EQ(t.nome, "Palco");
  EXPECT_EQ(t.identificador, "uid-9");
  ler_resposta(t, {57, Bytes{'F', 'W', '_', 'V', 'E', 'R', '=', '2', 0, '\n', 'D', 'E', 'V', 'N', 'A', 'M', 'E', '=', 'x'}});
  EXPECT_EQ(t.fw_ver, "2");
  EXPECT_EQ(t.nome, "Palco");  // after the NUL nothing is read
  EXPECT_EQ(quinta_chave().size(), 7u);
  EXPECT_EQ(payload_da_sonda_de_texto().size(), 45u);
}

TEST(AlvosPadrao, BroadcastDeCadaInterfaceUmaVez) {
  EXPECT_EQ(alvos_padrao_de({{ip("192.168.1.20"), ip("255.255.255.0"), std::nullopt}}),
            (std::vector<Ipv4>{ip("255.255.255.255"), ip("192.168.1.255")}));
  EXPECT_EQ(alvos_padrao_de({{ip("127.0.0.1"), ip("255.0.0.0"), std::nullopt},
                             {ip("10.0.0.5"), ip("255.255.0.0"), ip("10.0.255.255")},
                             {ip("10.0.3.9"), ip("255.255.0.0"), std::nullopt}}),
            (std::vector<Ipv4>{ip("255.255.255.255"), ip("10.0.255.255")}));
  EXPECT_EQ(alvos_padrao_de({}), std::vector<Ipv4>{ip("255.255.255.255")});
}

// Four decimal numbers up to 255, with no leading zeros, spaces or missing parts.
TEST(Ipv4, SoAFormaPadrao) {
  EXPECT_EQ(qz::ler_ipv4("10.0.0.1"), 0x0A000001u);
  EXPECT_EQ(qz::texto_do_ipv4(0xC0A8000Au), "192.168.0.10");
  for (const char* t : {"10.0.0.256", "192.168.001.010", "mesa.local", "1.2.3", "1.2.3.4.5", "", " 1.2.3.4", "1.2.3.4 ",
                        "01.2.3.4", "1..3.4", "1.2.3.-4"})
    EXPECT_FALSE(qz::ler_ipv4(t)) << t;
  EXPECT_TRUE(qz::ler_ipv4("0.0.0.0"));
  EXPECT_TRUE(qz::ler_ipv4("255.255.255.255"));
}

TEST(ProcurarMesas, UmaMesaNasDuasPortasRecebeUmPedidoDeTexto) {
  teste::ConsoleDeAtualizacao mesa({"--maquina", "34", "--nome", "Palco"});
  ASSERT_TRUE(mesa.pronto());
  auto r = procurar_mesas({ip("127.0.0.1")}, 2000ms, mesa.porta_a(), mesa.porta_b());
  ASSERT_TRUE(r) << r.error().message();
  // Replies from both ports come from one address and are merged into one entry.
  ASSERT_EQ(r->size(), 1u);
  const auto& [endereco, m] = r->front();
  EXPECT_EQ(endereco, ip("127.0.0.1"));
  EXPECT_EQ(m.maquina, 34);
  EXPECT_EQ(m.nome, "Palco");
  EXPECT_EQ(m.fw_ver, "1.0");
  EXPECT_EQ(m.fw_build, "77");
  EXPECT_EQ(m.identificador, "uid-1");
  EXPECT_TRUE(m.pela_porta_a);
  EXPECT_TRUE(m.pela_porta_b);
  // Three bursts answered on two ports, and still one text request, on the first port.
  std::vector<std::string> textos;
  for (const auto& l : mesa.eventos())
    if (l.rfind("TEXTO", 0) == 0) textos.push_back(l);
  EXPECT_EQ(textos, std::vector<std::string>{"TEXTO 1"});
}

TEST(ProcurarMesas, SoPelaPortaDeAtualizacaoEEmOrdemDeEndereco) {
  teste::ConsoleDeAtualizacao a({"--ip", "127.0.0.10", "--sem-a"});
  ASSERT_TRUE(a.pronto());
  // The search takes one pair of ports for all targets, so the second console reuses the first
  // one's ports on another loopback address. The first must therefore be running before this line.
  teste::ConsoleDeAtualizacao b({"--ip", "127.0.0.2", "--udp-a", std::to_string(a.porta_a()), "--udp-b",
                                 std::to_string(a.porta_b())});
  ASSERT_TRUE(b.pronto());
  auto r = procurar_mesas({ip("127.0.0.10"), ip("127.0.0.2")}, 2000ms, a.porta_a(), a.porta_b());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].first, ip("127.0.0.2"));
  EXPECT_EQ((*r)[1].first, ip("127.0.0.10"));
  EXPECT_FALSE((*r)[1].second.pela_porta_a);
  EXPECT_TRUE((*r)[1].second.pela_porta_b);
  // It answered the text request only where it listens, so it has no firmware text.
  EXPECT_FALSE((*r)[1].second.fw_ver);
  EXPECT_EQ((*r)[1].second.maquina, 58);
}

// Silence is a successful search with an empty list, not an error.
TEST(ProcurarMesas, NinguemResponde) {
  auto r = procurar_mesas({ip("127.0.0.1")}, 300ms, 9, 9);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

}  // namespace

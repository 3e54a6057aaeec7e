// Records and readers of discovery: the discovered console and its JSON, the record of a UDP
// answer, finder pages, hello replies, the WebSocket probe's channel rule, the neighbour
// table, network kinds and the known-console records of the page.
#include <gtest/gtest.h>

// Records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "descoberta/finder.hpp"
#include "descoberta/mesa_descoberta.hpp"
#include "descoberta/sondagem.hpp"
#include "descoberta/sondas_de_rede.hpp"
#include "descoberta/websocket.hpp"
#include "mesas/conhecidos.hpp"
#include "nucleo/quadro.hpp"

namespace qz::descoberta {
namespace {

using json::Json;

// The result is dereferenced unchecked, so the argument must be a valid dotted IPv4 literal.
std::uint32_t ip(const char* t) { return *ler_ipv4(t); }

// Compares the serialized text itself, so key order counts as well as content. Unset macAddress,
// model and channels are written as null, while deviceName and productSku are left out until they
// hold a value.
TEST(MesaDescoberta, Json) {
  MesaDescoberta m{.id = "udp:10.0.0.2", .name = "X", .ip = "10.0.0.2", .status = "online", .source = "discovered"};
  EXPECT_EQ(json::escrever(mesa_em_json(m)),
            R"({"id":"udp:10.0.0.2","name":"X","ip":"10.0.0.2","macAddress":null,"model":null,"channels":null,"status":"online","source":"discovered"})");
  // The two new keys go after source, in that order, whereas channels just replaces the null it
  // already had.
  m.device_name = "FOH";
  m.product_sku = 58;
  m.channels = 16;
  EXPECT_EQ(json::escrever(mesa_em_json(m)),
            R"({"id":"udp:10.0.0.2","name":"X","ip":"10.0.0.2","macAddress":null,"model":null,"channels":16,"status":"online","source":"discovered","deviceName":"FOH","productSku":58})");
  EXPECT_EQ(json::escrever(mesas_em_json({})), "[]");
}

// montar_mesa_descoberta merges the hello, the device text, the fallback facts and the MAC into
// one record, and returns nothing when no channel count can be told from them.
TEST(MesaDescoberta, RegistroDeUmaRespostaUdp) {
  const std::uint32_t a = ip("10.0.0.9");
  struct Caso {
    const char* o_que;
    RespostaColhida ola;
    std::optional<mesas::TextoDoAparelho> texto;
    std::optional<FatosDeReserva> reserva;
    std::optional<MesaDescoberta> esperado;
  };
  // The name has no number in it, so the 24 channels and the model have to come from the QZ24E in
  // the firmware version.
  mesas::TextoDoAparelho verad;
  verad.nome_do_aparelho = "Verad A";
  verad.versao_do_firmware = "QZ24E 1.0";
  // In the first case the placeholder name gives way to VELMO16, while code 58 sets 16 channels
  // and the fuller model VELMO16E. The other hellos carry code 0 with the flag off, so their
  // records have no product_sku. In the last, QZ28 yields a count but no model, which does not
  // stop the record from being built.
  Caso casos[] = {
      {"placeholder name, catalogue code", {"MIXER VELMO", "udp_broadcast", true, 58}, std::nullopt, std::nullopt,
       MesaDescoberta{.id = "udp:10.0.0.9", .name = "VELMO16", .ip = "10.0.0.9", .model = "VELMO16E", .channels = 16,
                      .status = "online", .source = "discovered", .discovered_via = "udp_broadcast", .product_sku = 58}},
      {"device text names the model", {std::nullopt, "udp_varredura", false, 0}, verad, std::nullopt,
       MesaDescoberta{.id = "udp:10.0.0.9", .name = "Verad A", .ip = "10.0.0.9", .model = "VELMO24", .channels = 24,
                      .status = "online", .source = "discovered", .device_name = "Verad A",
                      .firmware_version = "QZ24E 1.0", .discovered_via = "udp_varredura"}},
      {"nothing tells the channels", {"Palco", "udp_broadcast", false, 0}, std::nullopt, std::nullopt, std::nullopt},
      {"28 channels have no model name", {"Sala", "udp_direto", false, 0}, std::nullopt,
       FatosDeReserva{std::nullopt, "QZ28 2.0", std::nullopt, std::nullopt, std::nullopt},
       MesaDescoberta{.id = "udp:10.0.0.9", .name = "Sala", .ip = "10.0.0.9", .channels = 28, .status = "online",
                      .source = "discovered", .firmware_version = "QZ28 2.0", .discovered_via = "udp_direto"}},
  };
  // Whole records are compared, so a field filled in unexpectedly fails the case just as a wrong
  // one does.
  for (const auto& c : casos) EXPECT_EQ(montar_mesa_descoberta(a, c.ola, c.texto, c.reserva, std::nullopt), c.esperado) << c.o_que;

  // With a device text, names come from it alone; the cached count still feeds the rule.
  mesas::TextoDoAparelho so_nome;
  so_nome.nome_do_aparelho = "Novo";
  auto m = montar_mesa_descoberta(a, {std::nullopt, "udp_broadcast", false, 0}, so_nome,
                                  FatosDeReserva{"Velho", "V9", "AAAA", std::nullopt, 34}, "AA:BB:CC:DD:EE:FF");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Novo");
  // The stored 34 comes out as 32 channels, and the model agrees with the converted number.
  EXPECT_EQ(m->channels, 32);
  EXPECT_EQ(m->model, "VELMO32");
  // The new text has no firmware version, and the cached V9 is not used to fill the gap.
  EXPECT_FALSE(m->firmware_version);
  EXPECT_FALSE(m->mesa_id);
  EXPECT_EQ(m->mac_address, "AA:BB:CC:DD:EE:FF");
}

// Rows become records through their td cells: number, name, address. The header row has th cells
// and the second data row a name that is just a non-breaking space, so two of the four rows are
// left.
TEST(Finder, LinhasDaTabela) {
  const std::string pagina = R"(<html><table>
    <tr><th>#</th><th>Nome</th><th>IP</th></tr>
    <TR class="x"><td>1</td><td> <b>Palco</b>   VELMO 24 </td><td>192.168.1.50</td><td>on</td></TR>
    <tr><td>2</td><td>&nbsp;</td><td>192.168.1.51</td></tr>
    <tr><td>3</td><td>Rock &amp; Roll &lt;3</td><td> 999.1.1.1 </td></tr>
  </table>)";
  auto l = linhas_da_pagina_do_finder(pagina);
  ASSERT_EQ(l.size(), 2u);
  // Inner tags are dropped and runs of spaces collapse, giving Palco VELMO 24; the model is that
  // name in upper case.
  EXPECT_EQ(l[0], (MesaDescoberta{.id = "finder:192.168.1.50", .name = "Palco VELMO 24", .ip = "192.168.1.50",
                                  .model = "PALCO VELMO 24", .channels = 24, .status = "online", .source = "finder"}));
  // The amp entity is decoded, while the lt entity stays as written.
  EXPECT_EQ(l[1].name, "Rock & Roll &lt;3");
  // Spaces around the address are trimmed but its octets are not range-checked, so 999 passes.
  EXPECT_EQ(l[1].ip, "999.1.1.1");
  EXPECT_FALSE(l[1].model);
  // Two cells are too few for a row: the address is expected in the third.
  EXPECT_TRUE(linhas_da_pagina_do_finder("<tr><td>a</td><td>b</td></tr>").empty());
  EXPECT_FALSE(console_da_linha_do_finder("x", ""));

  // The search ignores case and returns the match in upper case; in the last check the suffix -X
  // stays with the name while the words around it are dropped.
  EXPECT_EQ(achar_nome_de_mesa("<title>velmo 16e</title>"), "VELMO 16E");
  EXPECT_EQ(achar_nome_de_mesa("a DRAVIN mixer"), std::nullopt);
  EXPECT_EQ(achar_nome_de_mesa("x VELMO32-X y"), "VELMO32-X");
}

// Wraps a payload in a valid hello frame, so the cases below can vary the payload alone.
nucleo::Bytes ola(std::vector<std::uint8_t> carga) { return *nucleo::montar_quadro(nucleo::TIPO_OLA, carga); }

TEST(Sondagem, RespostaOla) {
  // A payload too short for the code or the name is still a hello: the result is an empty record,
  // not a failure.
  EXPECT_EQ(ler_resposta_ola(ola({1, 2})), (RespostaOla{false, 0, std::nullopt}));
  // Bytes 1 and 2 being E0 01 make the code count; 58, 0 is read low byte first as 58; the name
  // starts at byte 5 and ends at the zero, so the x is dropped.
  EXPECT_EQ(ler_resposta_ola(ola({0, 0xE0, 0x01, 58, 0, 'F', 'O', 'H', 0, 'x'})), (RespostaOla{true, 58, "FOH"}));
  // With E0 02 instead the code is ignored, yet the name is still read and needs no closing zero.
  EXPECT_EQ(ler_resposta_ola(ola({0, 0xE0, 0x02, 58, 0, 'F'})), (RespostaOla{false, 0, "F"}));
  // A control character, such as this tab, discards the whole name rather than just the character.
  EXPECT_EQ(ler_resposta_ola(ola({0, 0, 0, 0, 0, 'a', '\t', 'b'})), (RespostaOla{false, 0, std::nullopt}));
  EXPECT_EQ(ler_resposta_ola(ola({0, 0, 0, 0, 0, 'a', 0xC2, 0x85})), (RespostaOla{false, 0, std::nullopt}));  // U+0085
  // An invalid UTF-8 byte does not discard the name: it becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(ler_resposta_ola(ola({0, 0, 0, 0, 0, 'a', 0xFF})), (RespostaOla{false, 0, "a\xEF\xBF\xBD"}));
  auto ruim = ola({1, 2});
  // One flipped bit in the last byte invalidates the frame itself, which gives no result at all,
  // unlike the short payload above.
  ruim.back() ^= 1;
  EXPECT_FALSE(ler_resposta_ola(ruim));
  EXPECT_FALSE(ler_resposta_ola(mesas::pedir_texto_do_aparelho()));
}

TEST(SondaWebSocket, DeduzirCanais) {
  using V = std::map<std::uint16_t, std::uint16_t>;
  // The flag decides by itself, even with no values.
  EXPECT_EQ(deduzir_canais({}, true), 34);
  EXPECT_EQ(deduzir_canais({}, false), std::nullopt);
  // Two nonzero wide ids outrank 1066, which alone would have given 26.
  EXPECT_EQ(deduzir_canais(V{{4634, 1}, {4649, 1}, {1066, 3}}, false), 34);
  // 1066 at zero does not rule out 26, since a nonzero 1500 is enough.
  EXPECT_EQ(deduzir_canais(V{{1066, 0}, {1500, 5}}, false), 26);
  EXPECT_EQ(deduzir_canais(V{{1066, 0}, {1500, 0}, {74, 3}}, false), 18);
  EXPECT_EQ(deduzir_canais(V{{74, 0}}, false), std::nullopt);
  // One wide id is below the threshold of two, and a zero 74 gives nothing, so the count stays
  // unknown.
  EXPECT_EQ(deduzir_canais(V{{4634, 1}, {74, 0}}, false), std::nullopt);
}

TEST(SondasDeRede, TabelaDeVizinhos) {
  const std::string t =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "10.0.0.10        0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "10.0.0.1         0x1         0x2         aa:bb:cc:dd:ee:01     *        eth0\n"
      "10.0.0.10        0x1         0x6         a:b:c:d:e:f           *        eth0\n"
      "10.0.0.11        0x1         0x2         aa:bb:cc:dd:ee        *        eth0\n"
      "10.0.0.12        0x1         0x2         aa:bb:cc:dd:ee:ff:00  *        eth0\n";
  EXPECT_EQ(mac_na_tabela(t, "10.0.0.1"), "AA:BB:CC:DD:EE:01");    // not 10.0.0.10's row
  // Single-digit octets are padded to two digits and the letters raised to upper case.
  EXPECT_EQ(mac_na_tabela(t, "10.0.0.10"), "0A:0B:0C:0D:0E:0F");   // the incomplete row is skipped
  // Five octets here and seven in the next row: neither is a MAC, so neither row gives a result.
  EXPECT_EQ(mac_na_tabela(t, "10.0.0.11"), std::nullopt);
  EXPECT_EQ(mac_na_tabela(t, "10.0.0.12"), std::nullopt);
  // The address column has to match whole; a prefix of it finds no row.
  EXPECT_EQ(mac_na_tabela(t, "10.0.0"), std::nullopt);
  EXPECT_EQ(mac_na_tabela("", "10.0.0.1"), std::nullopt);
}

TEST(SondasDeRede, TipoDeRedeDoIp) {
  using T = rede::TipoDeInterface;
  const rede::RedesLocais redes{{{T::Comum, {172, 14, 52, 20}, 24},
                           {T::Virtual, {192, 168, 1, 7}, 24},
                           {T::Comum, {192, 168, 1, 20}, 24},
                           {T::Hotspot, {192, 168, 137, 1}, 24},
                           {T::Comum, {172, 20, 10, 2}, 24},
                           {T::Celular, {10, 50, 0, 2}, 8}},
                          true};
  struct Caso {
    std::array<std::uint8_t, 4> ip;
    const char* tipo;
  } casos[] = {
      {{172, 14, 52, 1}, "wifi_da_mesa"}, {{192, 168, 1, 50}, "rede"},   {{192, 168, 137, 9}, "hotspot"},
      {{172, 20, 10, 3}, "hotspot"},      {{172, 20, 10, 17}, "rede"},   {{10, 1, 1, 1}, "rede"},
      {{8, 8, 8, 8}, "desconhecida"},
  };
  for (const auto& c : casos) EXPECT_EQ(rede::tipo_de_rede_do_ip(redes, c.ip), c.tipo) << int(c.ip[0]) << "." << int(c.ip[3]);
  EXPECT_EQ(rede::tipo_de_rede_do_ip(rede::RedesLocais{{{T::Comum, {1, 2, 3, 4}, 0}}, true}, {8, 8, 8, 8}), "rede");
  EXPECT_EQ(rede::tipo_de_rede_do_ip(rede::RedesLocais{}, {8, 8, 8, 8}), "desconhecida");
  EXPECT_EQ(mixer_network_kind(""), "desconhecida");
  EXPECT_EQ(mixer_network_kind("host.local"), "desconhecida");
}

}  // namespace
}  // namespace qz::descoberta

namespace qz::mesas {
namespace {

using json::Json;

TEST(Conhecidos, LeituraEEscrita) {
  // The absent lists become empty, pinned becomes false, and the unknown key is ignored and not
  // written back.
  auto r = json::ler<KnownMixerRecord>(json::analisar(R"({"logical_id":"m1","extra":1})").value());
  ASSERT_TRUE(r);
  EXPECT_EQ(json::escrever(registro_em_json(*r)),
            R"({"logical_id":"m1","uids":[],"macs":[],"fingerprints":[],"ips":[],"pinned":false})");
  // An array is read by position and may stop early: m2 is the logical_id, the next element the
  // uids, and the rest take their defaults.
  r = json::ler<KnownMixerRecord>(json::analisar(R"(["m2",["u"]])").value());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->uids, std::vector<std::string>{"u"});
  // Each input is well-formed JSON, so the failure comes from the record reader and its message is
  // compared word for word. The duplicate key therefore has to survive parsing. A null list is
  // refused where an absent one is accepted.
  struct Caso {
    const char* json;
    const char* erro;
  } ruins[] = {
      {R"({"ips":null,"logical_id":"x"})", "invalid type: null, expected a sequence"},
      {R"({"uids":[]})", "missing field `logical_id`"},
      {R"({"logical_id":"a","logical_id":"b"})", "duplicate field `logical_id`"},
      {R"({"logical_id":"a","pinned":1})", "invalid type: integer `1`, expected a boolean"},
      {R"([])", "invalid length 0, expected struct KnownMixerRecord with 6 elements"},
      {R"(["a",[],[],[],[],false,1])", "invalid length 7, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct KnownMixerRecord"},
  };
  for (const auto& c : ruins) {
    auto e = json::ler<KnownMixerRecord>(json::analisar(c.json).value());
    ASSERT_FALSE(e) << c.json;
    EXPECT_EQ(e.error(), c.erro) << c.json;
  }
  // The empty object lacks logical_id, and that one bad element fails the whole list.
  auto lista = json::ler<std::vector<KnownMixerRecord>>(json::analisar(R"([{"logical_id":"a"},["b"],{}])").value());
  EXPECT_FALSE(lista);
}

TEST(Conhecidos, SinaisConfiancaEFiltro) {
  // Unlike the record's lists, a signal given as null reads the same as an absent one.
  auto s = json::ler<IdentitySignals>(json::analisar(R"({"uid":null,"mac":"aa"})").value());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (IdentitySignals{std::nullopt, "aa", std::nullopt, std::nullopt}));
  EXPECT_EQ(*json::ler<IdentitySignals>(Json::object()), IdentitySignals{});
  // As an array, all four positions are needed, whereas the record above tolerates a short one.
  EXPECT_EQ(json::ler<IdentitySignals>(json::analisar(R"(["u",null,null])").value()).error(),
            "invalid length 3, expected struct IdentitySignals with 4 elements");
  EXPECT_EQ(json::ler<IdentitySignals>(Json(3)).error(), "invalid type: integer `3`, expected struct IdentitySignals");

  // The position in this array is the enumerator's value, so reordering IdentityTrust breaks the
  // loop.
  const char* textos[] = {"confirmed_uid", "confirmed_mac", "confirmed_pinned", "inferred_fingerprint", "ambiguous", "unknown"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(texto_da_confianca(static_cast<IdentityTrust>(i)), textos[i]);
  EXPECT_EQ(json::escrever(resolucao_em_json({IdentityTrust::ambiguous, std::nullopt})),
            R"({"trust":"ambiguous","logical_id":null})");
  EXPECT_EQ(json::escrever(resolucao_em_json({IdentityTrust::confirmed_uid, "m1"})),
            R"({"trust":"confirmed_uid","logical_id":"m1"})");

  const std::vector<KnownMixerRecord> regs = {{"b2", {"B2"}}, {"vazio"}, {"a1", {"A1", "C3"}}};
  std::vector<std::string> vistos;
  auto busca = achar_registro_conhecido(regs, IdentitySignals{"A1"});
  while (auto r = busca.proximo()) vistos.push_back(r->logical_id);
  // vazio is kept because it has no uid to contradict A1; b2 has a different one and is left out.
  // Matches come in list order.
  EXPECT_EQ(vistos, (std::vector<std::string>{"vazio", "a1"}));
  vistos.clear();
  auto todos = achar_registro_conhecido(regs, IdentitySignals{});
  while (auto r = todos.proximo()) vistos.push_back(r->logical_id);
  // With no signal set nothing can be ruled out, so all three records are returned.
  EXPECT_EQ(vistos.size(), 3u);
}

}  // namespace
}  // namespace qz::mesas

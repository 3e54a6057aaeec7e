// The identity sheet: the decisions of its rules on tables of facts, its keys and its JSON.
#include <gtest/gtest.h>

#include "mesas/ficha.hpp"

namespace qz::mesas {
namespace {

using json::Json;

// A fixed time in milliseconds, passed in place of the clock so that confirmadaEm can be compared
// exactly.
constexpr std::uint64_t AGORA = 1700000000123;

// Splits the optional code into a flag and a value, so that a missing code, stored as 0, is told
// apart from a known code 0. Fields not set here keep their defaults until a case fills them.
FatosDaMesa fatos(std::optional<std::string> fw, std::optional<std::uint8_t> codigo = std::nullopt) {
  FatosDaMesa f;
  f.ip = "10.0.0.5";
  f.versao_do_firmware = std::move(fw);
  f.codigo_do_ola_conhecido = codigo.has_value();
  f.codigo_do_ola = codigo.value_or(0);
  return f;
}

// Each row gives the version text, the hello code and whether the text may count as confirmed,
// followed by the expected sheet. Confirming needs a version text: the rows without one stay
// provisional although confirmar is true. The same "V3.0.1" read from memory keeps its dialect and
// time-outs and changes only source, state and confirmation. Dialects d3 and d9 get the long
// time-outs, 4600 and 1500 ms, and the others 2800 and 300.
TEST(Ficha, FirmwareDialetoERotas) {
  struct Caso {
    const char* o_que;
    std::optional<std::string> fw;
    std::optional<std::uint8_t> codigo;
    bool confirmar;
    const char* dialeto;
    const char* mapa;
    const char* fonte;
    const char* estado;
    bool confirmado;
    std::uint32_t prazo, desafio;
    const char* musico;
  } casos[] = {
      {"absent, code known", std::nullopt, 24, true, "d9", "?", "sku", "provisorio", false, 4600, 1500, "ponte"},
      {"absent, no code", std::nullopt, std::nullopt, true, "d9", "?", "memoria", "provisorio", false, 4600, 1500, "ponte"},
      {"only spaces", "   ", std::nullopt, true, "d9", "?", "memoria", "provisorio", false, 4600, 1500, "ponte"},
      {"v and a digit", "V3.0.1", std::nullopt, true, "d0", "antigo", "fwver", "confirmado", true, 2800, 300, "ponte"},
      {"known text, lower case", "qz16e .26.09.03.003", std::nullopt, true, "d1", "novo", "fwver", "confirmado", true,
       2800, 300, "ponte"},
      {"known text, other spacing", "DR20E 26.09.03.003", std::nullopt, true, "d1", "novo", "fwver", "confirmado", true,
       2800, 300, "ponte"},
      {"unknown build", "QZ16E 26.09.03.004", std::nullopt, true, "d2", "antigo", "fwver", "confirmado", true, 2800,
       300, "ponte"},
      {"one-digit group", "QZ16E 26.9.03.003", std::nullopt, true, "d0", "antigo", "fwver", "confirmado", true, 2800,
       300, "ponte"},
      {"marker", "QZ16E-KORVA-RD-26.09.03.003", std::nullopt, true, "d3", "novo", "fwver", "confirmado", true, 4600,
       1500, "direto"},
      {"marker from memory", "x-KORVA-RD-", std::nullopt, false, "d3", "novo", "memoria", "provisorio", false, 4600,
       1500, "direto"},
      {"v3 from memory", "V3.0.1", std::nullopt, false, "d0", "antigo", "memoria", "provisorio", false, 2800, 300,
       "ponte"},
  };
  for (const auto& c : casos) {
    // Goes through the JSON rather than the struct, so that the decision and the key names are
    // checked together.
    const Json j = ficha_em_json(decidir_ficha(fatos(c.fw, c.codigo), c.confirmar, AGORA));
    EXPECT_EQ(j["firmware"]["dialeto"], c.dialeto) << c.o_que;
    EXPECT_EQ(j["firmware"]["mapa"], c.mapa) << c.o_que;
    EXPECT_EQ(j["firmware"]["fonte"], c.fonte) << c.o_que;
    EXPECT_EQ(j["firmware"]["confirmado"], c.confirmado) << c.o_que;
    EXPECT_EQ(j["estado"], c.estado) << c.o_que;
    EXPECT_EQ(j["rotas"]["prazoConnectMs"], c.prazo) << c.o_que;
    EXPECT_EQ(j["rotas"]["desafioMs"], c.desafio) << c.o_que;
    EXPECT_EQ(j["rotas"]["musico"], c.musico) << c.o_que;
    // An unconfirmed sheet leaves the key out altogether instead of writing a zero or null.
    EXPECT_EQ(j["identidade"].contains("confirmadaEm"), c.confirmado) << c.o_que;
    if (c.confirmado) {
      EXPECT_EQ(j["identidade"]["confirmadaEm"], AGORA) << c.o_que;
    }
    // A text of spaces alone counts as no version, so the sheet must leave fwVer out, as it does
    // for an absent one.
    const bool presente = c.fw && c.fw->find_first_not_of(' ') != std::string::npos;
    EXPECT_EQ(j["firmware"].contains("fwVer"), presente) << c.o_que;
    // The std::string makes this compare characters; two const char* would compare addresses.
    EXPECT_EQ(j["seguranca"]["handshake"], std::string(c.dialeto) == "d3" ? "modelo" : "nenhum") << c.o_que;
  }
}

TEST(Ficha, ExemploCompletoEmJson) {
  FatosDaMesa f = fatos("QZ16E .26.09.03.003");
  f.build_do_firmware = "b17";
  f.nome_do_aparelho = "FOH";
  f.codigo_de_identidade = "RK5J-7RRP";
  // Lower case with spaces around it, yet it must give the same chip key as the bare upper-case
  // uid in ChavesDeIdentidade, since the uid is normalised before the key is made.
  f.uid_do_chip = " 0123456789abcdef01234567 ";
  // Without this the expected "udp":8086 would be missing from rotas.
  f.respondeu_por_udp = true;
  const Json esperado = json::analisar(R"({"estado":"confirmado",
    "identidade":{"chave":"mu:3bec0c26b8df95893ff7b212ebcb0d16","forca":"chip","codigo":"RK5J-7RRP","nome":"FOH","confirmadaEm":1700000000123},
    "modelo":{"sku":58,"nomeComercial":"VELMO 16E","canais":16,"familia":"12k","marca":"VELMO","linha":"E"},
    "firmware":{"fwVer":"QZ16E .26.09.03.003","fwBuild":"b17","dialeto":"d1","mapa":"novo","confirmado":true,"fonte":"fwver"},
    "seguranca":{"handshake":"nenhum"},
    "capacidades":{"panEnvio":{"estado":"pendente"},"corDeslocada":{"estado":"pendente"},"delay":{"estado":"pendente"},
      "fxMaster":{"estado":"pendente"},"tap":{"estado":"pendente"},"rta":{"estado":"pendente"},"dinamicaNova":{"estado":"pendente"},
      "geqInsert":{"estado":"pendente"},"modoAux":{"estado":"pendente"},"hiz":{"estado":"pendente"},"uid":{"estado":"pendente"},
      "canalDireto":{"estado":"pendente"},"medidor20ms":{"estado":"pendente"}},
    "rotas":{"ws":8088,"udp":8086,"musico":"ponte","prazoConnectMs":2800,"desafioMs":300}})")
                            .value();
  // Both sides are written out as text, so the order of the keys counts as well as their values;
  // adding or moving a field in the sheet breaks this case.
  EXPECT_EQ(json::escrever(ficha_em_json(decidir_ficha(f, true, AGORA))), json::escrever(esperado));

  // The event carries the host trimmed, the caller's start and the sheet.
  const Json quem = carga_do_quem("  10.0.0.5 ", 42, decidir_ficha(f, true, AGORA));
  // The host must be the first key, not merely present.
  EXPECT_EQ(quem.begin().key(), "host");
  EXPECT_EQ(quem["host"], "10.0.0.5");
  EXPECT_EQ(quem["inicio"], 42);
  EXPECT_EQ(quem["quem"]["rotas"]["udp"], 8086);
}

// The model comes from the hello code, the version text or the channel count, whichever is there.
// A code without a row in the table is still reported: code 7 with "QZ16X" gives sku 7, an empty
// commercial name and the 16 channels read from the text. With neither a row nor a code the sku is
// 0, and linha is left out when nothing gives it.
TEST(Ficha, Modelo) {
  struct Caso {
    const char* o_que;
    std::optional<std::string> fw;
    std::optional<std::uint8_t> codigo;
    std::optional<std::uint16_t> canais;
    const char* esperado;
  } casos[] = {
      {"hello code of a row", "V1", 24, std::nullopt,
       R"({"sku":24,"nomeComercial":"VELMO 24","canais":24,"familia":"12k","marca":"VELMO"})"},
      {"short name of the firmware", "dr20s 1.0", std::nullopt, std::nullopt,
       R"({"sku":51,"nomeComercial":"DRAVIN 20S","canais":20,"familia":"12k","marca":"DRAVIN","linha":"S"})"},
      {"reading without a row", "QZ16X", 7, std::nullopt,
       R"({"sku":7,"nomeComercial":"","canais":16,"familia":"12k","marca":"VELMO"})"},
      {"reading of 28 channels", "DR28E", std::nullopt, std::nullopt,
       R"({"sku":0,"nomeComercial":"","canais":28,"familia":"28","marca":"DRAVIN","linha":"E"})"},
      {"channel count only", std::nullopt, std::nullopt, 32,
       R"({"sku":0,"nomeComercial":"","canais":32,"familia":"32","marca":"VELMO"})"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt,
       R"({"sku":0,"nomeComercial":"","canais":0,"familia":"12k","marca":"VELMO"})"},
  };
  for (const auto& c : casos) {
    FatosDaMesa f = fatos(c.fw, c.codigo);
    f.canais = c.canais;
    // Compared as text, so a linha that should be absent, or a key in another place, fails the
    // case.
    EXPECT_EQ(json::escrever(ficha_em_json(decidir_ficha(f, false, AGORA))["modelo"]), c.esperado) << c.o_que;
  }
}

// A chip uid must be exactly 24 hex digits once the spaces around it are gone, and not all 0 or
// all F; otherwise the MAC is tried. A MAC needs exactly 12 digits, again not all 0 or all F, and
// colons, dashes and dots lead to the same key. When both fail there is no key, and the sheet
// falls back to the address.
TEST(Ficha, ChavesDeIdentidade) {
  const std::string chip = "mu:3bec0c26b8df95893ff7b212ebcb0d16";
  const std::string mac = "mm:0e6441c38487ed58725eac8ab46be89e";
  struct Caso {
    std::optional<std::string> uid, mac;
    std::optional<std::string> chave;
    ForcaDaIdentidade forca;
  } casos[] = {
      {"0123456789ABCDEF01234567", std::nullopt, chip, ForcaDaIdentidade::chip},
      {"  0123456789abcdef01234567\t", std::nullopt, chip, ForcaDaIdentidade::chip},
      {std::string(24, '0'), "00-1a-2b-3c-4d-5e", mac, ForcaDaIdentidade::mac},
      {std::string(24, 'F'), "001A.2B3C.4D5E", mac, ForcaDaIdentidade::mac},
      {"0123456789ABCDEF0123456", "00:1A:2B:3C:4D:5E", mac, ForcaDaIdentidade::mac},
      {"0123456789ABCDEF0123456G", std::nullopt, std::nullopt, ForcaDaIdentidade::ip},
      {std::nullopt, "00:00:00:00:00:00", std::nullopt, ForcaDaIdentidade::ip},
      {std::nullopt, "ff:ff:ff:ff:ff:ff", std::nullopt, ForcaDaIdentidade::ip},
      {std::nullopt, "00:1A:2B:3C:4D:5", std::nullopt, ForcaDaIdentidade::ip},
      {std::nullopt, "00:1A:2B:3C:4D:5E:6", std::nullopt, ForcaDaIdentidade::ip},
  };
  for (const auto& c : casos) {
    auto k = chave_de_identidade(c.uid, c.mac);
    EXPECT_EQ(k.has_value(), c.chave.has_value()) << c.uid.value_or("-") << " " << c.mac.value_or("-");
    // EXPECT does not stop the case, so this guard keeps a failed row from dereferencing an empty
    // optional.
    if (k && c.chave) {
      EXPECT_EQ(k->first, *c.chave);
      EXPECT_EQ(k->second, c.forca);
    }
  }
  // Without a key the sheet goes by the trimmed address.
  FatosDaMesa f = fatos(std::nullopt);
  f.ip = " 10.0.0.5";
  const Json id = ficha_em_json(decidir_ficha(f, false, AGORA))["identidade"];
  // The leading space in f.ip is dropped before the address enters the key, so both spellings name
  // the same console.
  EXPECT_EQ(id["chave"], "ip:10.0.0.5");
  EXPECT_EQ(id["forca"], "ip");
  EXPECT_FALSE(id.contains("codigo"));
  EXPECT_FALSE(id.contains("nome"));

  // MACs differ only when both can be read and their digits are unlike. A malformed or missing one
  // is no evidence of another console, so the answer is false.
  EXPECT_TRUE(macs_divergem("00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5F"));
  EXPECT_FALSE(macs_divergem("00-1a-2b-3c-4d-5e", "001A.2B3C.4D5E"));
  EXPECT_FALSE(macs_divergem("zz", "00:1A:2B:3C:4D:5E"));
  EXPECT_FALSE(macs_divergem(std::nullopt, "00:1A:2B:3C:4D:5E"));
  // Spaces, punctuation and non-ASCII letters are dropped and the rest is put in upper case, while
  // filtrar_hex below keeps the case of the digits it lets through.
  EXPECT_EQ(normalizar_nome_de_modelo("qz-16é e"), "QZ16E");
  EXPECT_EQ(filtrar_hex("0x1G-aF"), "01aF");
  const std::uint8_t b[] = {0x00, 0xAB, 0x7F};
  // The second argument is an upper limit in bytes: 2 cuts the third byte off, and 9 stops at the
  // three there are.
  EXPECT_EQ(bytes_em_hex(b, 2), "00ab");
  EXPECT_EQ(bytes_em_hex(b, 9), "00ab7f");
}

// The WebSocket route is given whether or not the console answered by UDP, but the UDP route only
// when it did. The 13 capabilities stay pending even though the firmware is confirmed.
TEST(Ficha, SoUdpDaRotaECapacidadesPendentes) {
  FatosDaMesa f = fatos("V1");
  for (bool udp : {false, true}) {
    f.respondeu_por_udp = udp;
    const Json j = ficha_em_json(decidir_ficha(f, true, AGORA));
    EXPECT_EQ(j["rotas"]["ws"], 8088);
    EXPECT_EQ(j["rotas"].contains("udp"), udp);
    EXPECT_EQ(j["capacidades"].size(), 13u);
    for (const auto& [k, v] : j["capacidades"].items()) EXPECT_EQ(json::escrever(v), R"({"estado":"pendente"})") << k;
  }
}

}  // namespace
}  // namespace qz::mesas

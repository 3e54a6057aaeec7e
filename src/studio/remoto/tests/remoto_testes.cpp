// The studio remote's pure parts: the fixed codes (checked against values that Python's own
// hashlib and hmac computed), the key and hexadecimal readers, the name filter, the search's
// target and the strict reading of discovery answers.
#include <gtest/gtest.h>

#include "qz-comum/hex.hpp"
#include "studio/remoto/remoto.hpp"

namespace qz::studio::remoto {
namespace {

// The two nonces get different fills, so a proof that takes ns and nc in the wrong order gives
// another digest.
Chave bytes_repetidos(std::uint8_t b) {
  Chave c{};
  c.fill(b);
  return c;
}

// The 32 bytes all differ, so a key read in another order or cut short changes the codes.
Chave zero_a_31() {
  Chave c{};
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i);
  return c;
}

TEST(RemotoCodigos, BatemComOsDoTablet) {
  const auto k = zero_a_31();
  const auto ns = bytes_repetidos(0xaa), nc = bytes_repetidos(0x55);
  EXPECT_EQ(impressao_da_chave(k), "cfb42273");
  EXPECT_EQ(para_hex(prova_do_cliente(k, ns, nc)), "48fe2de79640dfc1ad7d14d1b8a0488016e41c7728818adc8a3593d331ee0d7a");
  EXPECT_EQ(para_hex(prova_do_servidor(k, ns, nc)), "9dbddb2eb777421cc22d2859f947369a82ef13dadbc68795437ac07048f2034c");
  // The envelope codes below are computed from this derived key, so a change in its derivation
  // breaks them as well.
  const auto s = chave_da_sessao_remota(k, ns, nc);
  EXPECT_EQ(para_hex(s), "87a8259ae2667d93f6b33a81e6a7daed2f0d196318bbe21fd54eb2a7f5d86953");
  EXPECT_EQ(codigo_do_envelope(s, DIRECAO_DE_ENVIO, 1, R"({"t":"vivo"})"), "f137120ace0a85e2");
  // Counter 300 is 0x012c and fills two bytes, which exposes a wrong byte order or a counter cut
  // to one byte; "olá" is four bytes in UTF-8, so the code has to run over bytes and not
  // characters.
  EXPECT_EQ(codigo_do_envelope(s, DIRECAO_DE_RECEBIMENTO, 300, "olá"), "0aa92f9600d40229");
}

TEST(RemotoLeitura, ChaveEHexadecimal) {
  const std::string boa(64, 'a');
  EXPECT_TRUE(ler_chave(" \t" + boa + "\r\n"));
  // The last two digits land in byte 31, and "fF" mixes both cases in one byte.
  EXPECT_EQ((*ler_chave(std::string(62, '0') + "fF"))[31], 0xff);
  // One digit short, one too many, then two texts of the right length: one with a letter past f,
  // one with a sign that a lenient number parser would accept.
  for (const std::string& ruim : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                 std::string(62, 'a') + "+7", std::string()})
    EXPECT_FALSE(ler_chave(ruim)) << ruim;
  EXPECT_TRUE(ler_hex_8(" 0123456789ABCDEF "));
  // 15 and 17 digits: one missing and one extra are both refused, with no padding or cutting.
  EXPECT_FALSE(ler_hex_8("0123456789abcde"));
  EXPECT_FALSE(ler_hex_8("0123456789abcdef0"));
}

TEST(RemotoLeitura, NomeDoTablet) {
  struct Caso {
    std::string entrada;
    std::size_t n;
    std::string saida;
  };
  // U+00A0 is the first character past the dropped range and stays. The literal is split after
  // \x7f because the hexadecimal escape would otherwise swallow the "a". Dropped characters do not
  // use up the limit: two controls, 40 y and a z leave the 40 y. The limit counts characters, not
  // bytes: two accented letters are four bytes and still fit in 2.
  const Caso casos[] = {
      {"Palco", 40, "Palco"},
      {"\x01P\x1f\x7f" "a\u0085\u009f" "l\u00a0co", 40, "Pal\u00a0co"},
      {std::string(41, 'x'), 40, std::string(40, 'x')},
      {"\x02\x03" + std::string(40, 'y') + "z", 40, std::string(40, 'y')},
      {"\u00e9\u00e7\u00e3", 2, "\u00e9\u00e7"},
      {"\x01\x02", 40, ""},
  };
  for (const auto& c : casos) EXPECT_EQ(limpar_nome_do_tablet(c.entrada, c.n), c.saida) << c.entrada;
}

TEST(RemotoLeitura, AlvoDaProcuraEEnderecos) {
  EXPECT_EQ(alvo_da_procura(" 192.168.0.20 "), std::optional<std::uint32_t>(0xC0A80014));
  EXPECT_EQ(alvo_da_procura("127.0.0.1"), std::optional<std::uint32_t>(0x7F000001));
  for (const char* ruim : {"0.0.0.0", "255.255.255.255", "224.0.0.1", "239.1.1.1", "192.168.0.020", "1.2.3",
                           "1.2.3.4.5", "256.1.1.1", "estudio.local", "", " "})
    EXPECT_FALSE(alvo_da_procura(ruim)) << ruim;
  struct Caso {
    std::uint32_t ip;
    bool privado;
  };
  const Caso casos[] = {{0x0A000001, true},  {0xAC100001, true},  {0xAC1FFFFF, true},  {0xAC200001, false},
                        {0xC0A80101, true},  {0xA9FE0102, true},  {0x7F000001, true},  {0xCB007107, false},
                        {0x64400001, false}, {0xAC0E0001, false}, {0x08080808, false}};
  for (const auto& c : casos) EXPECT_EQ(endereco_do_remoto(c.ip), c.privado) << std::hex << c.ip;
}

TEST(RemotoLeitura, RespostaDaProcura) {
  // The doubled backslash leaves a JSON escape in the datagram, so the control character appears
  // only after parsing and the name filter must run on the decoded name: "AB" remains. Trailing
  // white space is accepted.
  const auto r = ler_resposta_da_procura(R"(QZSTU!{"n":"A)" "\\u0007" R"(B","p":8098,"f":"ABCDEF01"})" "\r\n \t",
                                         "10.0.0.2");
  ASSERT_TRUE(r);
  // Comparing the written text also pins the order of the keys and shows that the case of "f" is
  // kept.
  EXPECT_EQ(json::escrever(*r), R"({"ip":"10.0.0.2","nome":"AB","porta":8098,"f":"ABCDEF01"})");
  // Ports 0 and 65536 lie just outside the range, and the fingerprints have 7 digits, 9 digits or
  // a "g". The rest have a wrong type, a fractional port, text after the object, the wrong prefix,
  // no body, or a body that is not an object.
  for (const char* ruim : {R"(QZSTU!{"n":"A","p":0,"f":"abcdef01"})", R"(QZSTU!{"n":"A","p":65536,"f":"abcdef01"})",
                           R"(QZSTU!{"n":"A","p":8098,"f":"abcdef0"})", R"(QZSTU!{"n":"A","p":8098,"f":"abcdef012"})",
                           R"(QZSTU!{"n":"A","p":8098,"f":"abcdefg1"})", R"(QZSTU!{"n":1,"p":8098,"f":"abcdef01"})",
                           R"(QZSTU!{"n":"A","p":80.5,"f":"abcdef01"})", R"(QZSTU!{"n":"A","p":8098,"f":"abcdef01"}x)",
                           R"(QZSTU?{"n":"A","p":8098,"f":"abcdef01"})", "QZSTU!", "QZSTU!1"})
    EXPECT_FALSE(ler_resposta_da_procura(ruim, "10.0.0.2")) << ruim;
  // Names from answers keep 60 characters.
  const auto longo = ler_resposta_da_procura("QZSTU!{\"n\":\"" + std::string(70, 'n') + R"(","p":1,"f":"00000000"})", "x");
  ASSERT_TRUE(longo);
  EXPECT_EQ((*longo)["nome"], std::string(60, 'n'));
}

}  // namespace
}  // namespace qz::studio::remoto

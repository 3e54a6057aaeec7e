/*
 * Pins the UTF-8 and hexadecimal helpers to exact bytes, with non-ASCII input often spelled as
 * escapes so that malformed sequences can be given too. The tests share no state.
 */
#include <gtest/gtest.h>

#include "qz-comum/hex.hpp"
#include "qz-comum/utf8.hpp"

using namespace qz;

TEST(Texto, PrimeirosCaracteresContaPontosDeCodigo) {
  EXPECT_EQ(utf8::primeiros_caracteres("ação", 2), "aç");
  // Two code points but three bytes, since ç takes two.
  EXPECT_EQ(utf8::primeiros_caracteres("ação", 2).size(), 3u);
  EXPECT_EQ(utf8::primeiros_caracteres("ação", 10), "ação");
  EXPECT_EQ(utf8::primeiros_caracteres("ação", 0), "");
  EXPECT_EQ(utf8::primeiros_caracteres("e\xCC\x81x", 2), "e\xCC\x81");  // e + combining acute
  EXPECT_EQ(utf8::primeiros_caracteres("\xC3\xA9x", 1), "\xC3\xA9");
  EXPECT_EQ(utf8::primeiros_caracteres("\xF0\x9F\x8E\xB8z", 1), "\xF0\x9F\x8E\xB8");
}

TEST(Texto, AparaEspacosUnicode) {
  EXPECT_EQ(utf8::aparar("  abc\n"), "abc");
  // U+3000 and U+00A0 are trimmed at the ends and the inner space stays. The literal is split
  // because \x80 would otherwise take the following a as another hex digit.
  EXPECT_EQ(utf8::aparar("\xE3\x80\x80" "a b\xC2\xA0"), "a b");
  EXPECT_EQ(utf8::aparar(" \n\t "), "");
  EXPECT_EQ(utf8::aparar("\xEF\xBB\xBF" "a "), "\xEF\xBB\xBF" "a");  // a byte-order mark stays
}

TEST(Texto, DecodificacaoComPerdas) {
  EXPECT_EQ(utf8::decodificar_com_perdas("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated sequence is one replacement, as its maximal subpart.
  EXPECT_EQ(utf8::decodificar_com_perdas("\xE2\x82"), "\xEF\xBF\xBD");
  // These bytes would encode the surrogate U+D800; A0 cannot follow ED, so each byte is replaced
  // separately.
  EXPECT_EQ(utf8::decodificar_com_perdas("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(utf8::valido("ação"));
  // An overlong encoding of the slash.
  EXPECT_FALSE(utf8::valido("\xC0\xAF"));
}

TEST(Texto, FronteiraDeCorte) {
  std::string s = "ab\xF0\x9F\x8E\xB8";
  // The four-byte character fills offsets 2 to 5, so a cut at 5 falls back to 2, while 6 is the
  // end.
  EXPECT_EQ(utf8::recuar_para_fronteira(s, 5), 2u);
  EXPECT_EQ(utf8::recuar_para_fronteira(s, 2), 2u);
  EXPECT_EQ(utf8::recuar_para_fronteira(s, 6), 6u);
}

TEST(Texto, HexEmBytes) {
  struct Caso {
    const char* texto;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  using V = std::vector<std::uint8_t>;
  // A plus sign before a digit is accepted within a pair, so "+7+f" gives 7 and 15; a minus, a
  // space or a trailing plus is not.
  const Caso casos[] = {
      {"0a1B", V{10, 27}}, {"FFff", V{255, 255}}, {"00", V{0}}, {"", V{}},
      {"+7+f", V{7, 15}},  {"7+", std::nullopt},  {"++", std::nullopt}, {"-1", std::nullopt},
      {" 1", std::nullopt}, {"g0", std::nullopt}, {"\xC3\xA9", std::nullopt}, {"a\xC3\xA9" "b", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(hex_em_bytes(c.texto), c.bytes) << c.texto;
  EXPECT_EQ(hex_em_bytes("0123456789abcdefABCDEF01")->size(), 12u);
  // The explicit length keeps the leading zero byte from ending the string.
  EXPECT_EQ(para_hex(std::string_view("\x00\x0f\xff", 3)), "000fff");
  EXPECT_EQ(para_hex(std::string_view()), "");
}

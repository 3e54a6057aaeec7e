/*
 * Builds small .SP files in memory and checks how decodificar_sp turns them into a type number and
 * image bytes, or into an exact error text, then checks tipo_da_peca on file names. The decoding
 * tests start from arquivo_sp's well-formed file, some patching single bytes to break one rule;
 * two inputs are plain zero bytes of a bad length.
 */
#include <gtest/gtest.h>

#include "korva-updater/pacote.hpp"

using namespace qz::korva;

namespace {

// An image file: alphabet 0x30..0x3F at offset `a`, the type number, then `corpo` as pairs.
Bytes arquivo_sp(const Bytes& corpo, std::uint16_t tipo = 1, std::uint8_t a = 16) {
  // The filler 0xEE is not an alphabet code. Offset `a` must be 2..240: lower overwrites byte 1,
  // higher runs past these 256 bytes.
  Bytes f(256, 0xEE);
  f[1] = a;
  for (int i = 0; i < 16; ++i) f[a + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x30 + i);
  // Low byte first, at 256 and 257; the image starts at 258.
  f.push_back(static_cast<std::uint8_t>(tipo));
  f.push_back(static_cast<std::uint8_t>(tipo >> 8));
  f.insert(f.end(), corpo.begin(), corpo.end());
  return f;
}

TEST(DecodificarSp, Vetores) {
  struct Caso {
    const char* nome;
    Bytes corpo;
    std::string erro;  // empty: decodes to `saida`
    Bytes saida;
  } casos[] = {
      {"0x34 0x31", {0x34, 0x31}, "", {0x41}},
      {"0x3F 0x3F", {0x3F, 0x3F}, "", {0xFF}},
      {"0x30 0x30 0x3A 0x35", {0x30, 0x30, 0x3A, 0x35}, "", {0x00, 0xA5}},
      {"0x41 outside", {0x34, 0x41}, "arquivo .SP corrompido (código fora da tabela)", {}},
      {"first outside", {0x41, 0x34}, "arquivo .SP corrompido (código fora da tabela)", {}},
      {"no image", {}, "arquivo .SP com tamanho inválido", {}},
      {"odd", {0x30, 0x30, 0x30}, "arquivo .SP com tamanho inválido", {}},
  };
  for (const auto& c : casos) {
    auto r = decodificar_sp(arquivo_sp(c.corpo));
    if (c.erro.empty()) {
      // ASSERT leaves the test on failure, so `r->` below never touches a failed result.
      ASSERT_TRUE(r) << c.nome << ": " << r.error();
      EXPECT_EQ(r->dados, c.saida) << c.nome;
      EXPECT_EQ(r->tipo, 1) << c.nome;
    } else {
      ASSERT_FALSE(r) << c.nome;
      EXPECT_EQ(r.error(), c.erro) << c.nome;
    }
  }
}

TEST(DecodificarSp, TamanhosCabecalhoETabela) {
  // 258 bytes plus an odd image; the size error wins although the all-zero table repeats too.
  EXPECT_EQ(decodificar_sp(Bytes(259, 0)).error(), "arquivo .SP com tamanho inválido");
  EXPECT_EQ(decodificar_sp(Bytes(261, 0)).error(), "arquivo .SP com tamanho inválido");
  EXPECT_TRUE(decodificar_sp(arquivo_sp({0x30, 0x31})));  // 260 bytes: one image byte

  // 240 + 16 = 256, the last offset whose alphabet fits before the type.
  auto f = arquivo_sp({0x30, 0x31}, 1, 240);
  EXPECT_EQ(decodificar_sp(f)->dados, Bytes{0x01});
  f[1] = 241;
  EXPECT_EQ(decodificar_sp(f).error(), "arquivo .SP com cabeçalho inválido");

  // A value twice in the alphabet, even one the image never uses.
  auto dupla = arquivo_sp({0x30, 0x30});
  dupla[16 + 15] = 0x3E;
  EXPECT_EQ(decodificar_sp(dupla).error(), "arquivo .SP com tabela repetida");

  auto t6 = arquivo_sp({0x30, 0x30});
  t6[256] = 0x06, t6[257] = 0x00;
  EXPECT_EQ(decodificar_sp(t6)->tipo, 6);
  // Bytes 00 06 read as 0x0600 = 1536, so an unfamiliar type still decodes.
  t6[256] = 0x00, t6[257] = 0x06;
  EXPECT_EQ(decodificar_sp(t6)->tipo, 1536);
}

TEST(DecodificarSp, LimiteDe24Bits) {
  const Bytes cheio(2 * IMAGEM_MAXIMA, 0x35);
  auto r = decodificar_sp(arquivo_sp(cheio));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dados.size(), IMAGEM_MAXIMA);
  EXPECT_EQ(r->dados.back(), 0x55);
  // Two more codes keep the length even, so the limit is what refuses it.
  EXPECT_EQ(decodificar_sp(arquivo_sp(Bytes(2 * IMAGEM_MAXIMA + 2, 0x35))).error(), "arquivo .SP grande demais");
}

TEST(TipoDaPeca, PelaExtensao) {
  struct Caso {
    const char* nome;
    int tipo;  // 0: none
  } casos[] = {
      {"QZ32.SP1", 1}, {"qz32.sp5", 5}, {"a/b/qz32.Sp6", 6}, {".SP5", 5}, {"SP5", 0},
      {"qz32.SP2", 0}, {"qz32.SP5.bak", 0}, {"qz32SP5", 0}, {"", 0},
  };
  // No type and 0 compare alike here.
  for (const auto& c : casos) EXPECT_EQ(tipo_da_peca(c.nome).value_or(0), c.tipo) << c.nome;
}

}  // namespace

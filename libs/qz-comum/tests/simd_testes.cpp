// The vector width's switch: QZ_SIMD's values, the cap it sets on the processor's width, and a
// test's own cap that lifts again.
#include <gtest/gtest.h>

#include "qz-comum/simd.hpp"

namespace qz::simd {
namespace {

TEST(LarguraSimd, OValorDoAmbienteSoEstreita) {
  struct Caso {
    Largura processador;
    const char* valor;
    Largura esperada;
  };
  for (const Caso& c : {Caso{Largura::avx2, nullptr, Largura::avx2},
                        {Largura::avx2, "", Largura::avx2},
                        {Largura::avx2, "sse2", Largura::sse2},
                        {Largura::avx2, "avx2", Largura::avx2},
                        {Largura::avx2, "avx512", Largura::avx2},  // never wider than the processor
                        {Largura::avx512, "avx2", Largura::avx2},
                        {Largura::avx512, "avx512", Largura::avx512},
                        {Largura::sse2, "avx512", Largura::sse2},
                        {Largura::avx512, "AVX2", Largura::avx512},  // not one of the three: no cap
                        {Largura::avx512, "avx", Largura::avx512},
                        {Largura::avx2, "sse2 ", Largura::avx2}}) {
    EXPECT_EQ(limitar_pelo_ambiente(c.processador, c.valor), c.esperada)
        << nome(c.processador) << " with QZ_SIMD=" << (c.valor ? c.valor : "(unset)");
  }
  for (Largura l : {Largura::sse2, Largura::avx2, Largura::avx512}) EXPECT_EQ(ler_largura(nome(l)), l);
}

TEST(LarguraSimd, OLimiteDeUmTesteValeAteSair) {
  const Largura ambiente = largura_do_ambiente();
  ASSERT_LE(ambiente, largura_do_processador());
  EXPECT_EQ(largura(), ambiente);
  const auto todas = larguras_disponiveis();
  ASSERT_FALSE(todas.empty());
  EXPECT_EQ(todas.front(), Largura::sse2);
  EXPECT_EQ(todas.back(), ambiente);
  {
    const LimiteDaLargura limite(Largura::sse2);
    EXPECT_EQ(largura(), Largura::sse2);
  }
  EXPECT_EQ(largura(), ambiente);
  {
    const LimiteDaLargura limite(Largura::avx512);  // a cap above the processor's widens nothing
    EXPECT_EQ(largura(), ambiente);
  }
}

}  // namespace
}  // namespace qz::simd

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "qz-dsp/biquad.hpp"
#include "sinais.hpp"

namespace qz::dsp {
namespace {

using teste::ruido;
using teste::seno;

using Conjunto = std::vector<CoeficientesBiquad>;

// Independent reference: a chain in transposed direct form II.
struct Referencia {
  std::vector<CoeficientesBiquad> c;
  std::vector<std::array<double, 2>> s;
  explicit Referencia(Conjunto k) : c(std::move(k)), s(c.size(), {0, 0}) {}
  double operator()(double x) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      double y = c[i][0] * x + s[i][0];
      s[i][0] = c[i][1] * x - c[i][3] * y + s[i][1];
      s[i][1] = c[i][2] * x - c[i][4] * y;
      x = y;
    }
    return x;
  }
};

const Conjunto passa_baixas{{0.0675, 0.135, 0.0675, -1.143, 0.413}};
const Conjunto tres{{0.0675, 0.135, 0.0675, -1.143, 0.413},
                    {1.2, -1.6, 0.7, -1.6, 0.7},
                    {0.5, 0.1, 0.05, -0.3, 0.1}};
const Conjunto sino{{1.05, -1.8, 0.8, -1.8, 0.85}};

// A fresh chain of k over the input, fed in blocks of the given size.
std::vector<float> cadeia_em_blocos(const Conjunto& k, std::vector<float> y, std::size_t bloco) {
  CadeiaDeBiquads c;
  trocar_coeficientes(c, k);
  for (std::size_t i = 0; i < y.size(); i += bloco)
    processar_biquads(c, std::span<float>(y.data() + i, std::min(bloco, y.size() - i)));
  return y;
}

TEST(CadeiaDeBiquads, VaziaDeixaOBlocoIdentico) {
  CadeiaDeBiquads c;
  std::vector<float> bloco = ruido(256, 1, 1.0f);
  bloco[3] = std::numeric_limits<float>::denorm_min();
  std::vector<float> original = bloco;
  processar_biquads(c, bloco);
  EXPECT_EQ(0, std::memcmp(bloco.data(), original.data(), bloco.size() * sizeof(float)));
  EXPECT_FALSE(c.ja_rodou);
}

TEST(CadeiaDeBiquads, PrimeiroConjuntoValeDeUmaVez) {
  CadeiaDeBiquads c;
  trocar_coeficientes(c, tres);
  EXPECT_EQ(c.restante, 0u);
  std::vector<float> bloco = ruido(512, 1, 1.0f);
  Referencia ref(tres);
  std::vector<float> esperado;
  for (float x : bloco) esperado.push_back(static_cast<float>(ref(x)));
  processar_biquads(c, bloco);
  EXPECT_EQ(bloco, esperado);
}

// Every chain length (the short ones keep their states in locals across the block, longer ones
// step through the vector) in any block split gives the reference's samples bit for bit.
TEST(CadeiaDeBiquads, QualquerComprimentoEQualquerBlocoSegueAReferencia) {
  const std::vector<float> entrada = ruido(1500, 7, 1.0f);
  for (std::size_t n = 1; n <= 10; ++n) {
    Conjunto k;
    for (std::size_t i = 0; i < n; ++i) k.push_back(tres[i % tres.size()]);
    Referencia ref(k);
    std::vector<float> esperado;
    for (float x : entrada) esperado.push_back(static_cast<float>(ref(x)));
    for (std::size_t bloco : {std::size_t{1}, std::size_t{100}, std::size_t{1500}}) {
      EXPECT_EQ(cadeia_em_blocos(k, entrada, bloco), esperado) << n << " sections, blocks of " << bloco;
    }
  }
}

TEST(CadeiaDeBiquads, TrocaComecaNaCadeiaVelhaEAcabaNaNova) {
  CadeiaDeBiquads c;
  trocar_coeficientes(c, passa_baixas);
  std::vector<float> entrada = ruido(2000, 1, 1.0f);
  Referencia velha(passa_baixas);
  std::vector<float> saida(entrada);
  processar_biquads(c, std::span<float>(saida).first(1000));
  for (std::size_t i = 0; i < 1000; ++i) velha(entrada[i]);
  // The new chain keeps the state of the first section.
  Referencia nova = velha;
  nova.c = sino;
  trocar_coeficientes(c, sino);
  EXPECT_EQ(c.restante, amostras_da_troca);
  processar_biquads(c, std::span<float>(saida).subspan(1000));
  for (std::size_t i = 1000; i < 2000; ++i) {
    double yv = velha(entrada[i]);
    double yn = nova(entrada[i]);
    std::size_t k = i - 1000;
    if (k == 0) { EXPECT_EQ(saida[i], static_cast<float>(yv)); }
    if (k >= amostras_da_troca) { ASSERT_EQ(saida[i], static_cast<float>(yn)) << k; }
    if (k > 0 && k < amostras_da_troca) {
      double d = amostras_da_troca - k;
      ASSERT_NEAR(saida[i], yn + (yv - yn) * d / 480.0, 1e-6) << k;
    }
  }
}

TEST(CadeiaDeBiquads, MesmoConjuntoNaoComecaTroca) {
  CadeiaDeBiquads c;
  trocar_coeficientes(c, tres);
  std::vector<float> bloco = ruido(64, 1, 1.0f);
  for (int i = 0; i < 20; ++i) {
    trocar_coeficientes(c, tres);
    EXPECT_EQ(c.restante, 0u);
    processar_biquads(c, bloco);
  }
  EXPECT_FALSE(c.tem_pendente);
}

TEST(CadeiaDeBiquads, SecoesQueFicamGuardamOEstado) {
  CadeiaDeBiquads c;
  trocar_coeficientes(c, tres);
  std::vector<float> bloco = ruido(100, 1, 1.0f);
  processar_biquads(c, bloco);
  double s1 = c.secoes[0].s1, s2 = c.secoes[0].s2;
  trocar_coeficientes(c, passa_baixas);
  ASSERT_EQ(c.secoes.size(), 1u);
  EXPECT_EQ(c.secoes[0].s1, s1);
  EXPECT_EQ(c.secoes[0].s2, s2);
  EXPECT_EQ(c.antigas.size(), 3u);

  std::vector<float> resto = ruido(600, 7, 1.0f);
  processar_biquads(c, resto);
  double t1 = c.secoes[0].s1;
  trocar_coeficientes(c, tres);
  ASSERT_EQ(c.secoes.size(), 3u);
  EXPECT_EQ(c.secoes[0].s1, t1);
  EXPECT_EQ(c.secoes[1].s1, 0.0);
  EXPECT_EQ(c.secoes[2].s2, 0.0);
}

TEST(CadeiaDeBiquads, ConjuntoVazioVoltaAoSinalSeco) {
  CadeiaDeBiquads c;
  trocar_coeficientes(c, passa_baixas);
  std::vector<float> a = ruido(300, 1, 1.0f);
  processar_biquads(c, a);
  trocar_coeficientes(c, {});
  std::vector<float> b = ruido(1000, 3, 1.0f);
  std::vector<float> seco = b;
  processar_biquads(c, b);
  for (std::size_t i = amostras_da_troca; i < b.size(); ++i) ASSERT_EQ(b[i], seco[i]) << i;
  EXPECT_NE(b[0], seco[0]);
}

TEST(CadeiaDeBiquads, ConjuntosDuranteATroca) {
  const Conjunto A = sino;
  const Conjunto B = tres;
  CadeiaDeBiquads c;
  trocar_coeficientes(c, passa_baixas);
  std::vector<float> x = ruido(10, 1, 1.0f);
  processar_biquads(c, x);

  // A starts a fade; B waits; A (the target) drops B; B waits again.
  trocar_coeficientes(c, A);
  ASSERT_EQ(c.restante, amostras_da_troca);
  trocar_coeficientes(c, B);
  EXPECT_TRUE(c.tem_pendente);
  EXPECT_EQ(c.pendente, B);
  trocar_coeficientes(c, passa_baixas);  // different from the target: replaces B
  EXPECT_TRUE(c.tem_pendente);
  EXPECT_EQ(c.pendente, passa_baixas);
  trocar_coeficientes(c, A);
  EXPECT_FALSE(c.tem_pendente);
  trocar_coeficientes(c, B);
  EXPECT_TRUE(c.tem_pendente);

  std::vector<float> bloco = ruido(amostras_da_troca - 1, 1, 1.0f);
  processar_biquads(c, bloco);
  EXPECT_EQ(c.restante, 1u);
  std::vector<float> um(1, 0.25f);
  processar_biquads(c, um);
  // The waiting set begins its own fade on the next sample, from the chain just reached.
  EXPECT_EQ(c.restante, amostras_da_troca);
  EXPECT_FALSE(c.tem_pendente);
  ASSERT_EQ(c.secoes.size(), 3u);
  EXPECT_EQ(c.secoes[1].b0, B[1][0]);
  ASSERT_EQ(c.antigas.size(), 1u);
  EXPECT_EQ(c.antigas[0].b0, A[0][0]);
}

TEST(CadeiaDeBiquads, ConjuntoComNaNSempreConta) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Conjunto com_nan{{1.0, nan, 0.0, 0.0, 0.0}};
  CadeiaDeBiquads c;
  trocar_coeficientes(c, passa_baixas);
  std::vector<float> x = ruido(10, 1, 1.0f);
  processar_biquads(c, x);
  trocar_coeficientes(c, com_nan);
  EXPECT_EQ(c.restante, amostras_da_troca);
  std::vector<float> bloco = ruido(amostras_da_troca, 1, 1.0f);
  processar_biquads(c, bloco);
  EXPECT_EQ(c.restante, 0u);
  trocar_coeficientes(c, com_nan);
  EXPECT_EQ(c.restante, amostras_da_troca);
}

TEST(CadeiaDeBiquads, SecaoInstavelOuNaoFinitaPassaDireto) {
  const double inf = std::numeric_limits<double>::infinity();
  const Conjunto casos[] = {
      {{1.0, 0.0, 0.0, 0.0, 1.5}},    // a pole outside the unit circle
      {{1.0, 0.0, 0.0, -2.1, 0.5}},   // the same through a1
      {{1.0, 0.0, 0.0, -2.0, 1.0}},   // both poles on the circle
      {{inf, 0.0, 0.0, 0.0, 0.0}},
  };
  for (const Conjunto& k : casos) {
    CadeiaDeBiquads c;
    trocar_coeficientes(c, k);
    std::vector<float> bloco = ruido(20000, 1, 1.0f);
    std::vector<float> seco = bloco;
    processar_biquads(c, bloco);
    EXPECT_EQ(bloco, seco) << k[0][3] << " " << k[0][4];
  }
}

TEST(CadeiaDeBiquads, EntradaNaoFinitaNaoFicaPresaNoEstado) {
  CadeiaDeBiquads c;
  trocar_coeficientes(c, tres);
  Referencia ref(tres);
  std::vector<float> bloco = ruido(400, 1, 1.0f);
  std::vector<float> limpo = bloco;
  bloco[100] = std::numeric_limits<float>::quiet_NaN();
  bloco[200] = std::numeric_limits<float>::infinity();
  limpo[100] = limpo[200] = 0.0f;
  processar_biquads(c, bloco);
  for (std::size_t i = 0; i < bloco.size(); ++i) {
    ASSERT_EQ(bloco[i], static_cast<float>(ref(limpo[i]))) << i;
  }
}

TEST(CadeiaDeBiquads, EstouroDoEstadoRecomeca) {
  // Finite input huge enough to overflow a high-gain section: the chain clears and goes on.
  const Conjunto ganho{{1e300, 0.0, 0.0, -0.5, 0.0}};
  CadeiaDeBiquads c;
  trocar_coeficientes(c, ganho);
  std::vector<float> bloco(50, 3e38f);
  processar_biquads(c, bloco);
  std::vector<float> depois(50, 0.0f);
  processar_biquads(c, depois);
  for (float y : depois) EXPECT_TRUE(std::isfinite(y));
  EXPECT_TRUE(std::isfinite(c.secoes[0].s1));
}

// Even chains run their sections side by side; a sample whose output leaves the float range
// anywhere in a block (first, last, on either side of a chunk's edge) still clears every state
// right there, as one section after another would, bit for bit, in any block split.
TEST(CadeiaDeBiquads, EstouroNoMeioDeUmaCadeiaParRecomecaNaAmostra) {
  const CoeficientesBiquad ganho{1e30, 0.0, 0.0, 0.0, 0.0};
  const Conjunto cadeias[] = {{sino[0], ganho},
                              {passa_baixas[0], sino[0], ganho, tres[2]},
                              {tres[0], tres[1], tres[2], sino[0], ganho, passa_baixas[0], tres[2], sino[0]}};
  for (const Conjunto& k : cadeias) {
    for (std::size_t onde : {std::size_t{0}, std::size_t{3}, std::size_t{255}, std::size_t{256}, std::size_t{1499}}) {
      std::vector<float> entrada = ruido(1500, 8, 1.0f);
      entrada[onde] = 1e20f;  // 1e50 out of the gain section
      Referencia ref(k);
      std::vector<float> esperado;
      for (float x : entrada) {
        const float y = static_cast<float>(ref(x));
        if (std::isfinite(y)) {
          esperado.push_back(y);
        } else {
          for (auto& q : ref.s) q = {0, 0};
          esperado.push_back(0.0f);
        }
      }
      for (std::size_t bloco : {std::size_t{1}, std::size_t{128}, std::size_t{1500}}) {
        ASSERT_EQ(cadeia_em_blocos(k, entrada, bloco), esperado) << k.size() << " sections, spike at " << onde << ", blocks of " << bloco;
      }
    }
  }
}

// A huge finite coefficient gives outputs that fit a double but not a float: the check is made
// on what is written, so no infinity reaches the block, also while fading into such a set.
TEST(CadeiaDeBiquads, SaidaAlemDoFloatNaoViraInfinito) {
  const Conjunto enorme{{1e300, 0.0, 0.0, 0.0, 0.0}};
  const Conjunto quase{{1e39, 0.0, 0.0, 0.0, 0.0}};
  for (const Conjunto* k : {&enorme, &quase}) {
    CadeiaDeBiquads c;
    trocar_coeficientes(c, *k);
    std::vector<float> bloco = ruido(2000, 3, 1.0f);
    processar_biquads(c, bloco);
    for (float y : bloco) ASSERT_TRUE(std::isfinite(y)) << (*k)[0][0];

    CadeiaDeBiquads fade;
    trocar_coeficientes(fade, sino);
    std::vector<float> antes = ruido(100, 4, 1.0f);
    processar_biquads(fade, antes);
    trocar_coeficientes(fade, *k);
    std::vector<float> durante = ruido(1000, 5, 1.0f);
    processar_biquads(fade, durante);
    for (float y : durante) ASSERT_TRUE(std::isfinite(y)) << (*k)[0][0];
  }
}

}  // namespace
}  // namespace qz::dsp

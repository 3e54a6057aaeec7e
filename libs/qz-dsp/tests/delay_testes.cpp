/*
 * Checks the delay processor by running new states over impulses, noise, constants and silence,
 * then reading echoes from the samples or settled values from the state. Parameters with no
 * feedback, modulation or dry signal make a lone echo stand out, and an impulse at sample 0 makes
 * its index equal the delay, at 48 samples per millisecond. A state carries its echoes from call
 * to call, so the tests of a model or rate change run the same state twice and look for what
 * survived.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "qz-dsp/delay.hpp"
#include "sinais.hpp"

namespace qz::dsp {
namespace {

using teste::ruido;
using teste::seno;

constexpr std::uint32_t fs = 48000;
using M = ModeloDoDelayQz;

ParametrosDoDelay limpo(M modelo, float tempo_ms) {
  ParametrosDoDelay p;
  p.modelo = modelo;
  p.tempo_ms = tempo_ms;
  p.realimentacao = 0;
  p.mix = 1;
  p.modulacao = 0;
  return p;
}

struct Estereo {
  std::vector<float> l, r;
};

// The state is taken by reference and the signal by value: echoes carry on into the next call,
// while the caller's input stays dry for comparison.
Estereo rodar(EstadoDoDelay& e, const ParametrosDoDelay& p, Estereo s) {
  processar_delay(e, p, fs, s.l, s.r);
  return s;
}

Estereo impulso(std::size_t n, bool esquerdo = true, bool direito = true) {
  Estereo s{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
  if (esquerdo) s.l[0] = 1;
  if (direito) s.r[0] = 1;
  return s;
}

// Searches [de, ate); the strict comparison lets the earliest of equal peaks win. v[de] is read
// even when the range is empty, so de must be a valid index.
std::size_t maior_em(const std::vector<float>& v, std::size_t de, std::size_t ate) {
  std::size_t k = de;
  for (std::size_t i = de; i < ate; ++i) {
    if (std::fabs(v[i]) > std::fabs(v[k])) k = i;
  }
  return k;
}

TEST(Delay, MixZeroDevolveAEntrada) {
  for (M m : {M::digital, M::tape, M::reverse, M::lo_fi, M::multi_tap}) {
    ParametrosDoDelay p;
    p.modelo = m;
    p.mix = 0;
    EstadoDoDelay e;
    Estereo s{ruido(5000, 1), ruido(5000, 2)};
    Estereo saida = rodar(e, p, s);
    EXPECT_EQ(saida.l, s.l) << static_cast<int>(m);
    EXPECT_EQ(saida.r, s.r) << static_cast<int>(m);
  }
}

// Times are held to 1..2000 ms: -10 ms lands on 48 samples, 375 ms on 375 * 48 = 18000, and 5000
// ms on 96000, the same as 2000 ms.
TEST(Delay, TempoLimitado) {
  struct Caso {
    float tempo_ms;
    std::size_t amostras;
  } casos[] = {{0, 48}, {-10, 48}, {1, 48}, {375, 18000}, {5000, 96000}, {2000, 96000}};
  for (const Caso& c : casos) {
    EstadoDoDelay e;
    Estereo saida = rodar(e, limpo(M::digital, c.tempo_ms), impulso(c.amostras + 100));
    EXPECT_NEAR(saida.l[c.amostras], 1.0f, 1e-3f) << c.tempo_ms;
    EXPECT_NEAR(saida.r[c.amostras], 1.0f, 1e-3f) << c.tempo_ms;
    EXPECT_EQ(maior_em(saida.l, 1, saida.l.size()), c.amostras) << c.tempo_ms;
  }
  EstadoDoDelay e;
  rodar(e, limpo(M::digital, 10), impulso(10));
  // A 10 ms delay still gets a line of floor(2.0600002 * 48000) + 16 = 98880 + 16 samples, so the
  // size follows the rate and not the time asked for.
  EXPECT_EQ(e.linha_esq.amostras.size(), 98896u);
}

TEST(Delay, LimitesDaRealimentacao) {
  struct Caso {
    M modelo;
    float limite;
  } casos[] = {{M::tape, 1.1f},   {M::analog, 1.1f},  {M::slapback, 0.35f}, {M::digital, 0.98f},
               {M::ping_pong, 0.98f}, {M::lo_fi, 0.98f}, {M::modulated, 0.98f}};
  for (const Caso& c : casos) {
    ParametrosDoDelay p;
    p.modelo = c.modelo;
    // Above every limit in the table, so the state must show the limit itself, exactly and after
    // only 64 samples.
    p.realimentacao = 1.5f;
    EstadoDoDelay e;
    rodar(e, p, impulso(64));
    EXPECT_EQ(e.realimentacao_atual, c.limite) << static_cast<int>(c.modelo);
  }
}

TEST(Delay, RealimentacaoComSaturacaoFicaLimitada) {
  for (M m : {M::tape, M::analog}) {
    ParametrosDoDelay p;
    p.modelo = m;
    // An echo returns about every 960 samples, so two seconds hold some 100 passes. A linear loop
    // at the 1.1 limit could grow by 1.1^100, about 13800 times; staying below 50 needs the
    // saturation.
    p.tempo_ms = 20;
    p.realimentacao = 1.5f;
    EstadoDoDelay e;
    Estereo s{ruido(96000), ruido(96000, 5)};
    Estereo saida = rodar(e, p, s);
    for (float v : saida.l) ASSERT_LT(std::fabs(v), 50.0f) << static_cast<int>(m);
  }
}

TEST(Delay, DualTemTemposSeparados) {
  ParametrosDoDelay p = limpo(M::dual, 250);
  p.tempo_r_ms = 375;
  EstadoDoDelay e;
  Estereo saida = rodar(e, p, impulso(20000));
  EXPECT_NEAR(saida.l[12000], 1.0f, 1e-3f);
  EXPECT_NEAR(saida.r[18000], 1.0f, 1e-3f);
  EXPECT_EQ(saida.r[12000], 0.0f);
  // Every other model ignores the right time.
  ParametrosDoDelay q = limpo(M::digital, 250);
  q.tempo_r_ms = 375;
  EstadoDoDelay f;
  Estereo outra = rodar(f, q, impulso(20000));
  EXPECT_NEAR(outra.r[12000], 1.0f, 1e-3f);
}

TEST(Delay, PingPongAlternaOsLados) {
  ParametrosDoDelay p = limpo(M::ping_pong, 100);
  p.realimentacao = 0.7f;
  EstadoDoDelay e;
  Estereo saida = rodar(e, p, impulso(20000, true, false));
  const std::size_t d = 4800;
  // Higher than the first echo can be here, so the first comparison passes and each later one
  // demands a falling level.
  float anterior = 10;
  for (std::size_t k = 1; k <= 4; ++k) {
    const std::vector<float>& lado = k % 2 == 1 ? saida.l : saida.r;
    const std::vector<float>& outro = k % 2 == 1 ? saida.r : saida.l;
    std::size_t pico = maior_em(lado, k * d - 50, k * d + 50);
    EXPECT_NEAR(static_cast<double>(pico), static_cast<double>(k * d), 8.0) << k;
    EXPECT_LT(std::fabs(outro[maior_em(outro, k * d - 50, k * d + 50)]), 1e-6f) << k;
    float nivel = std::fabs(lado[pico]);
    EXPECT_LT(nivel, anterior) << k;
    anterior = nivel;
  }
}

TEST(Delay, MultiTapPadraoAcimaDe3ValeComo3) {
  auto com_padrao = [](std::uint8_t padrao) {
    ParametrosDoDelay p = limpo(M::multi_tap, 200);
    p.padrao = padrao;
    p.realimentacao = 0.5f;
    EstadoDoDelay e;
    return rodar(e, p, Estereo{ruido(20000), ruido(20000, 2)});
  };
  Estereo a = com_padrao(7), b = com_padrao(3), c = com_padrao(2);
  EXPECT_EQ(a.l, b.l);
  EXPECT_EQ(a.r, b.r);
  // Pattern 2 must differ, or the equalities above would also hold for a parameter that does
  // nothing.
  EXPECT_NE(a.l, c.l);
}

TEST(Delay, LarguraZeroIgualaOsEcos) {
  ParametrosDoDelay p = limpo(M::digital, 50);
  p.largura = 0;
  // Half of the dry signal is mixed in to show that width acts on the echoes alone; it is
  // subtracted again before the sides are compared.
  p.mix = 0.5f;
  EstadoDoDelay e;
  Estereo entrada{ruido(10000, 1), ruido(10000, 2)};
  Estereo saida = rodar(e, p, entrada);
  for (std::size_t i = 0; i < saida.l.size(); ++i) {
    // The echoes are equal; the dry halves keep their own sides.
    ASSERT_NEAR(saida.l[i] - 0.5f * entrada.l[i], saida.r[i] - 0.5f * entrada.r[i], 1e-6f) << i;
  }
}

TEST(Delay, LoFiSeguraEQuantiza) {
  struct Caso {
    float degradacao;
    std::size_t segura;
    float niveis;
  } casos[] = {{0, 1, 4096}, {1, 10, 16}};
  for (const Caso& c : casos) {
    ParametrosDoDelay p = limpo(M::lo_fi, 10);
    p.degradacao = c.degradacao;
    EstadoDoDelay e;
    std::vector<float> x = ruido(6000);
    Estereo saida = rodar(e, p, Estereo{x, x});
    std::size_t mudancas = 0;
    // Starts past the 480-sample delay, when echoes are already sounding. Multiplying by niveis
    // turns a quantizer step of 1/4096 or 1/16 into a whole number.
    for (std::size_t i = 1000; i < saida.l.size(); ++i) {
      float q = saida.l[i] * c.niveis;
      ASSERT_NEAR(q, std::round(q), 1e-3f) << i;
      if (saida.l[i] != saida.l[i - 1]) ++mudancas;
    }
    if (c.segura == 1) {
      EXPECT_GT(mudancas, 4500u);
    } else {
      // Over 5000 samples, holding each value for 10 allows at most 500 changes. The lower bound
      // is looser because neighbouring holds can round to the same coarse level.
      EXPECT_LE(mudancas, 500u);
      EXPECT_GT(mudancas, 400u);
    }
  }
}

TEST(Delay, DuckingReduzOsEcos) {
  struct Caso {
    float ducking, ganho;
  } casos[] = {{1, 1.0f / (1 + 12 * 0.99f)}, {0, 1}};
  // Full ducking settles at 1 / 12.88, about 0.078. Two seconds of a constant 1.0 give the gain
  // time to get there.
  for (const Caso& c : casos) {
    ParametrosDoDelay p;
    p.ducking = c.ducking;
    EstadoDoDelay e;
    Estereo s{std::vector<float>(96000, 1.0f), std::vector<float>(96000, 1.0f)};
    rodar(e, p, s);
    EXPECT_NEAR(e.ganho_ducking, c.ganho, 2e-3f) << c.ducking;
  }
}

TEST(Delay, TrocaDeModeloLimpaOsEcosVelhos) {
  ParametrosDoDelay p = limpo(M::digital, 100);
  p.realimentacao = 0.9f;
  EstadoDoDelay e;
  rodar(e, p, Estereo{ruido(20000), ruido(20000, 2)});
  p.modelo = M::reverse;
  Estereo silencio{std::vector<float>(20000, 0.0f), std::vector<float>(20000, 0.0f)};
  Estereo saida = rodar(e, p, silencio);
  // The old echoes fade out over 10 ms, then nothing of them is left.
  EXPECT_GT(std::fabs(saida.l[maior_em(saida.l, 0, 200)]), 1e-3f);
  // The fade lasts 480 samples, so 512 leaves 32 to spare. Zero is exact because any remnant in
  // the line would come back as an echo.
  for (std::size_t i = 512; i < saida.l.size(); ++i) {
    ASSERT_EQ(saida.l[i], 0.0f) << i;
    ASSERT_EQ(saida.r[i], 0.0f) << i;
  }
  EXPECT_EQ(e.modelo_atual, static_cast<std::uint8_t>(M::reverse));
}

TEST(Delay, TrocaDeTaxaLimpaOsEcos) {
  ParametrosDoDelay p = limpo(M::digital, 100);
  p.realimentacao = 0.9f;
  EstadoDoDelay e;
  rodar(e, p, Estereo{ruido(20000), ruido(20000, 2)});
  std::vector<float> l(20000, 0.0f), r(20000, 0.0f);
  processar_delay(e, p, 44100, l, r);
  // Unlike a model change, a new rate has no fade: silence is required from the first sample.
  for (float v : l) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(e.linha_esq.amostras.size(), static_cast<std::size_t>(std::floor(2.0600002f * 44100)) + 16);
}

TEST(Delay, TodosOsModelosFicamFinitos) {
  for (std::uint8_t m = 0; m <= 10; ++m) {  // 10 is no model: it runs as digital
    ParametrosDoDelay p;
    p.modelo = static_cast<M>(m);
    p.realimentacao = 1.5f;
    p.modulacao = 1;
    p.ducking = 0.5f;
    EstadoDoDelay e;
    Estereo s{ruido(48000), ruido(48000, 2)};
    // Feedback could keep one bad sample circulating, so both outputs are checked to the end
    // although each side receives only one.
    s.l[100] = std::nanf("");
    s.r[200] = std::numeric_limits<float>::infinity();
    Estereo saida = rodar(e, p, s);
    for (std::size_t i = 0; i < saida.l.size(); ++i) {
      ASSERT_TRUE(std::isfinite(saida.l[i]) && std::isfinite(saida.r[i])) << int(m) << " " << i;
    }
  }
}

}  // namespace
}  // namespace qz::dsp

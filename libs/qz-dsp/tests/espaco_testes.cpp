/*
 * Checks the reverb (processar_espaco) and the echo (processar_eco_do_espaco) by sending impulses,
 * noise and sines through them and reading the blocks they overwrite. Each effect has its own
 * state, which holds delay lines and smoothed settings between calls. Impulses turn delay times
 * into sample positions that can be compared exactly, while pairs of runs or two calls on one
 * state show limits, rate changes and recovery from bad input. Most tests set the mix to 1 so that
 * the dry signal does not hide the effect.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "qz-dsp/espaco.hpp"
#include "sinais.hpp"

namespace qz::dsp {
namespace {

using teste::ruido;
using teste::seno;

constexpr std::uint32_t fs = 48000;

// Gives the position of the first sound, or the block size if there is none, so a missing echo
// also fails the comparison with an expected delay.
std::size_t primeiro_nao_zero(const std::vector<float>& v) {
  std::size_t i = 0;
  while (i < v.size() && v[i] == 0.0f) ++i;
  return i;
}

TEST(Espaco, ComprimentosDasLinhasA48k) {
  const std::size_t combs[2][8] = {{1215, 1293, 1390, 1476, 1548, 1623, 1695, 1760},
                                   {1240, 1318, 1415, 1501, 1573, 1648, 1720, 1785}};
  const std::size_t passa[2][4] = {{605, 480, 371, 245}, {630, 505, 396, 270}};
  const std::uint32_t espalhamento[2] = {0, 23};
  for (int c = 0; c < 2; ++c) {
    auto k = linhas_de_comb(espalhamento[c], fs);
    auto a = linhas_passa_tudo(espalhamento[c], fs);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(k[i].linha.size(), combs[c][i]) << c << " " << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i].linha.size(), passa[c][i]) << c << " " << i;
  }
  EXPECT_EQ(linhas_de_comb(0, 1)[0].linha.size(), 1u);  // at least one sample
}

TEST(Espaco, RealimentacaoEAmortecimento) {
  // Both settings are held to 0..1 and then scaled: feedback is 0.7 + 0.28 * size and damping is
  // 0.4 * setting. So 0.5 gives 0.84 and 0.2, and a size of 3 counts as 1 and gives 0.98.
  struct Caso {
    float tamanho, amortecimento, realimentacao, amortecimento_usado;
  } casos[] = {{1, 1, 0.98f, 0.4f}, {3, 5, 0.98f, 0.4f}, {0, 0, 0.7f, 0}, {-1, -1, 0.7f, 0}, {0.5f, 0.5f, 0.84f, 0.2f}};
  for (const Caso& c : casos) {
    EstadoDoEspaco e;
    // One sample is enough because a fresh state takes its settings at once instead of gliding to
    // them.
    std::vector<float> l(1), r(1);
    processar_espaco(e, ParametrosDoEspaco{c.tamanho, c.amortecimento, 0, 1, 1}, fs, l, r);
    EXPECT_FLOAT_EQ(e.realimentacao, c.realimentacao) << c.tamanho;
    EXPECT_FLOAT_EQ(e.amortecimento, c.amortecimento_usado) << c.amortecimento;
  }
}

TEST(Espaco, MixZeroDeixaAEntrada) {
  EstadoDoEspaco e;
  std::vector<float> l = ruido(4800, 1), r = ruido(4800, 2);
  const std::vector<float> l0 = l, r0 = r;
  processar_espaco(e, ParametrosDoEspaco{0.8f, 0.3f, 20, 1, 0}, fs, l, r);
  EXPECT_EQ(l, l0);
  EXPECT_EQ(r, r0);
  EstadoDoEco eco;
  // The echo reuses l and r, which the checks above have just shown to be still equal to the dry
  // input.
  processar_eco_do_espaco(eco, ParametrosDoEco{100, 0.5f, 5000, 0, true}, fs, l, r);
  EXPECT_EQ(l, l0);
  EXPECT_EQ(r, r0);
}

TEST(Espaco, PreAtrasoLimitadoA250ms) {
  struct Caso {
    float ms;
    std::size_t amostras;
  } casos[] = {{300, 12000}, {250, 12000}, {0, 0}, {10, 480}};
  for (const Caso& c : casos) {
    EstadoDoEspaco e;
    // The block must outlast the longest case: 250 ms is 12000 samples, and the first comb adds
    // 1215, which puts the sound at 13215.
    std::vector<float> l(20000, 0.0f), r(20000, 0.0f);
    l[0] = 1;
    processar_espaco(e, ParametrosDoEspaco{0.5f, 0.5f, c.ms, 1, 1}, fs, l, r);
    // The shortest comb (1215 samples) gives the first sound after the pre-delay.
    EXPECT_EQ(primeiro_nao_zero(l), c.amostras + 1215) << c.ms;
  }
}

// Delay lines filled at one rate are no use at another, so they are emptied: silence in must give
// exact silence out.
TEST(Espaco, TrocaDeTaxaParaACauda) {
  EstadoDoEspaco e;
  std::vector<float> l = ruido(9600), r = ruido(9600, 2);
  processar_espaco(e, ParametrosDoEspaco{0.9f, 0.2f, 0, 1, 1}, fs, l, r);
  std::vector<float> sl(4800, 0.0f), sr(4800, 0.0f);
  processar_espaco(e, ParametrosDoEspaco{0.9f, 0.2f, 0, 1, 1}, 44100, sl, sr);
  for (float v : sl) ASSERT_EQ(v, 0.0f);
  EXPECT_FLOAT_EQ(e.realimentacao, 0.28f * 0.9f + 0.7f);  // the smoothed values survive

  EstadoDoEco eco;
  std::vector<float> a = ruido(9600), b = ruido(9600, 2);
  processar_eco_do_espaco(eco, ParametrosDoEco{50, 0.9f, 8000, 1, false}, fs, a, b);
  // At 44.1 kHz a 50 ms delay is 2205 samples, so 4800 samples reach well past the point where an
  // old echo would come out.
  std::vector<float> c(4800, 0.0f), d(4800, 0.0f);
  processar_eco_do_espaco(eco, ParametrosDoEco{50, 0.9f, 8000, 1, false}, 44100, c, d);
  for (float v : c) ASSERT_EQ(v, 0.0f);
}

TEST(Eco, TempoLimitado) {
  // Times are held between 1 ms (48 samples) and 2000 ms (96000 samples).
  struct Caso {
    float ms;
    std::size_t amostras;
  } casos[] = {{0, 48}, {1, 48}, {5000, 96000}, {250, 12000}, {0.01f, 48}};
  for (const Caso& c : casos) {
    EstadoDoEco e;
    // Ten samples beyond the expected delay are enough to hold the first echo.
    std::vector<float> l(c.amostras + 10, 0.0f), r(c.amostras + 10, 0.0f);
    l[0] = 1;
    processar_eco_do_espaco(e, ParametrosDoEco{c.ms, 0, 8000, 1, false}, fs, l, r);
    EXPECT_EQ(primeiro_nao_zero(l), c.amostras) << c.ms;
    EXPECT_EQ(l[c.amostras], 1.0f) << c.ms;  // the echoes leave undamped
  }
}

TEST(Eco, ValoresForaDaFaixa) {
  // Pairs of settings that must sound the same.
  struct Caso {
    ParametrosDoEco a, b;
  } casos[] = {{{100, 1.2f, 5000, 1, false}, {100, 0.95f, 5000, 1, false}},
               {{100, 0.5f, 50, 1, false}, {100, 0.5f, 200, 1, false}},
               {{100, 0.5f, 50000, 1, false}, {100, 0.5f, 20000, 1, false}},
               {{100, -1, 5000, 2, false}, {100, 0, 5000, 1, false}}};
  // With a delay of 4800 samples, 20000 samples hold four rounds of echo. The later rounds matter
  // because feedback and its damping do not touch the first.
  for (const Caso& c : casos) {
    EstadoDoEco x, y;
    std::vector<float> l1 = ruido(20000), r1 = ruido(20000, 2), l2 = l1, r2 = r1;
    processar_eco_do_espaco(x, c.a, fs, l1, r1);
    processar_eco_do_espaco(y, c.b, fs, l2, r2);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(r1, r2);
  }
}

TEST(Eco, TrocaDeTempoCruzaEmDezMs) {
  EstadoDoEco e;
  std::vector<float> l(4800, 0.0f), r(4800, 0.0f);
  // The first call fills the line with 4800 samples, more than the new delay of 2880, so both
  // echoes read real signal. The next block carries on the same sine without a jump in phase.
  for (std::size_t i = 0; i < l.size(); ++i) l[i] = r[i] = std::sin(0.01f * i);
  processar_eco_do_espaco(e, ParametrosDoEco{50, 0, 8000, 1, false}, fs, l, r);
  std::vector<float> a(960), b(960);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = std::sin(0.01f * (4800 + i));
  processar_eco_do_espaco(e, ParametrosDoEco{60, 0, 8000, 1, false}, fs, a, b);
  EXPECT_EQ(e.atraso, 2880u);
  EXPECT_EQ(e.atraso_anterior, 2400u);
  // Old echo on the first sample, new one from sample 480 on, a straight line between.
  auto velho = [](std::size_t i) { return std::sin(0.01f * (4800 + i - 2400)); };
  auto novo = [](std::size_t i) { return std::sin(0.01f * (4800 + i - 2880)); };
  EXPECT_NEAR(a[0], velho(0), 1e-6);
  for (std::size_t i = 480; i < a.size(); ++i) ASSERT_NEAR(a[i], novo(i), 1e-6) << i;
  // Sample 240 is halfway through the 480-sample fade, so each echo must count for half.
  EXPECT_NEAR(a[240], 0.5f * (velho(240) + novo(240)), 1e-5);
}

TEST(Eco, PinguePongueAlterna) {
  EstadoDoEco e;
  std::vector<float> l(20000, 0.0f), r(20000, 0.0f);
  l[0] = 1;
  processar_eco_do_espaco(e, ParametrosDoEco{100, 0.8f, 20000, 1, true}, fs, l, r);
  const std::size_t d = 4800;
  // The summed input enters the left line only; each line feeds the other.
  EXPECT_NEAR(l[d], 0.5f, 1e-6f);
  EXPECT_EQ(r[d], 0.0f);
  // The second bounce would be 0.5 * 0.8 = 0.4 and the third 0.32 without damping. The filter in
  // the feedback path lowers these peaks, so the limits are loose.
  EXPECT_GT(r[2 * d], 0.1f);
  EXPECT_LT(std::fabs(l[2 * d]), 1e-6f);
  EXPECT_GT(l[3 * d], 0.05f);
  EXPECT_LT(std::fabs(r[3 * d]), 1e-6f);
}

TEST(Espaco, EntradaNaoFinitaNaoFicaPresa) {
  EstadoDoEspaco e;
  EstadoDoEco eco;
  std::vector<float> l = ruido(4800), r = ruido(4800, 2);
  l[10] = std::nanf("");
  r[20] = std::numeric_limits<float>::infinity();
  // Copied before the first call, since the reverb overwrites l and r and the echo needs the same
  // bad samples.
  std::vector<float> l2 = l, r2 = r;
  processar_espaco(e, ParametrosDoEspaco{1, 0.2f, 10, 1, 1}, fs, l, r);
  processar_eco_do_espaco(eco, ParametrosDoEco{20, 0.95f, 8000, 1, true}, fs, l2, r2);
  // The second call gets clean input on the same states. With feedback this high, a bad value
  // stored in a line would keep going round and show up here.
  std::vector<float> a = ruido(48000), b = ruido(48000, 2), c = a, d = b;
  processar_espaco(e, ParametrosDoEspaco{1, 0.2f, 10, 1, 1}, fs, a, b);
  processar_eco_do_espaco(eco, ParametrosDoEco{20, 0.95f, 8000, 1, true}, fs, c, d);
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(std::isfinite(a[i]) && std::isfinite(b[i]) && std::isfinite(c[i]) && std::isfinite(d[i])) << i;
  }
}

}  // namespace
}  // namespace qz::dsp

/*
 * Checks the small building blocks of the effects: the delay line with its linear and cubic reads,
 * the two-headed reverse reader, and the pair of output cuts. The checks feed known samples, then
 * compare either the returned value or the public state with figures worked out by hand or with a
 * plain reference form. Delays count back from the newest sample, which sits at delay 1. State
 * carries over from call to call, so the order of writes, reads and parameter changes inside a
 * test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "qz-dsp/pecas.hpp"
#include "sinais.hpp"

namespace qz::dsp {
namespace {

using teste::ruido;

// Values go in oldest first, so the last one listed ends up at delay 1.
LinhaDeAtraso linha_com(std::size_t n, std::initializer_list<float> valores) {
  LinhaDeAtraso l = criar_linha(n);
  for (float v : valores) escrever(l, v);
  return l;
}

TEST(LinhaDeAtraso, LeiturasInteirasEFracionarias) {
  LinhaDeAtraso l = linha_com(8, {1, 2, 3});
  EXPECT_EQ(ler_cubica(l, 1), 3.0f);
  EXPECT_EQ(ler_cubica(l, 2), 2.0f);
  EXPECT_EQ(ler_cubica(l, 3), 1.0f);
  // Halfway between delay 1 (3) and delay 2 (2) gives 2.5; at 2.25 the mix is 0.75 * 2 + 0.25 * 1
  // = 1.75.
  EXPECT_FLOAT_EQ(ler_linear(l, 1.5f), 2.5f);
  EXPECT_FLOAT_EQ(ler_linear(l, 2.25f), 1.75f);
}

TEST(LinhaDeAtraso, AtrasosForaDaFaixaSaoLimitados) {
  LinhaDeAtraso l = linha_com(8, {9, 8, 7, 6, 5, 4, 3, 2});  // 2 is the newest
  struct Caso {
    float pedido, equivalente;
  } casos[] = {{0.0f, 1.0f},  {-3.0f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 1.0f},
               {5.0f, 5.0f},  {5.7f, 5.0f},  {100.0f, 5.0f}};
  // With 8 samples the cubic read is held to delays 1 to 5, so 5.7 loses its fraction too, and NaN
  // counts as 1. The linear read reaches one sample further, to 6.
  for (const Caso& c : casos) {
    EXPECT_EQ(ler_cubica(l, c.pedido), ler_cubica(l, c.equivalente)) << c.pedido;
  }
  EXPECT_EQ(ler_linear(l, 100.0f), ler_linear(l, 6.0f));
  EXPECT_EQ(ler_linear(l, -1.0f), 2.0f);
}

TEST(LinhaDeAtraso, EscritaZeraDenormaisENaoFinitos) {
  struct Caso {
    float escrito, guardado;
  } casos[] = {{1e-16f, 0.0f},
               {-1e-15f, -1e-15f},
               {0.5f, 0.5f},
               {std::numeric_limits<float>::quiet_NaN(), 0.0f},
               {std::numeric_limits<float>::infinity(), 0.0f},
               {-std::numeric_limits<float>::infinity(), 0.0f}};
  for (const Caso& c : casos) {
    LinhaDeAtraso l = linha_com(8, {c.escrito});
    // The first write lands in slot 0, so the stored value is checked without any interpolation.
    // The table puts the cut to zero between magnitudes 1e-16 and 1e-15.
    EXPECT_EQ(l.amostras[0], c.guardado) << c.escrito;
  }
}

// The heads' window weight against sin(pi p) in double; the bound is the one the f32 library
// form had (pi itself rounded to a float).
TEST(LeitorReverso, PesoDaJanelaSegueOSeno) {
  constexpr double tolerancia = 2.1e-7;
  double pior = 0;
  for (int i = 0; i <= 200000; ++i) {
    const float p = static_cast<float>(i) / 200000.0f;
    // The reference takes the float p widened to double, so the rounding of i / 200000 is not
    // counted as an error of the sine.
    pior = std::max(pior, std::fabs(seno_de_meia_volta(p) - std::sin(3.14159265358979323846 * static_cast<double>(p))));
  }
  EXPECT_LE(pior, tolerancia);
  EXPECT_EQ(seno_de_meia_volta(0.0f), 0.0f);
  EXPECT_EQ(seno_de_meia_volta(1.0f), 0.0f);
}

// The reader against a plain form of the same two heads with the library sine in double: the
// same delays and latches, weights within the sine's tolerance.
TEST(LeitorReverso, SegueAFormaSimplesComOSenoExato) {
  constexpr float tolerancia = 1e-5f;
  LeitorReverso r;
  // The longest delay read is below 2 * 251 + 1 = 503 samples, well inside these 616, so no read
  // is limited by the line's length.
  r.linha = criar_linha(2 * 300 + 16);
  r.janela = r.janela_a = r.janela_b = 137;
  LeitorReverso ref = r;
  auto pesar = [](float p) {
    const double s = std::sin(3.14159265358979323846 * static_cast<double>(p));
    return static_cast<float>(s * s);
  };
  std::vector<float> x = ruido(3000, 9, 0.8f);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // After 1200 steps of 1/137 the phase is near 0.76, so head A wraps first and takes 251 while
    // head B still runs on 137 for another half turn.
    if (i == 1200) r.janela = ref.janela = 251;
    const float y = ler_reverso(r, x[i]);
    escrever(ref.linha, x[i]);
    const float p0 = ref.fase;
    float p = p0 + 1.0f / ref.janela;
    if (p >= 1.0f) p -= 1.0f;
    ref.fase = p;
    // A phase that went down has wrapped, which is head A's restart. Head B is half a turn away,
    // so it restarts when the phase crosses 0.5.
    if (p0 > p) ref.janela_a = ref.janela;
    if (p0 < 0.5f && p >= 0.5f) ref.janela_b = ref.janela;
    float pb = p + 0.5f;
    if (pb >= 1.0f) pb -= 1.0f;
    // The phase gains 1/W per sample, so the delay 2pW + 1 grows by two while the line moves on by
    // one: the head walks backwards at normal speed.
    const float esperado = ler_cubica(ref.linha, 2.0f * p * ref.janela_a + 1.0f) * pesar(p) +
                           ler_cubica(ref.linha, 2.0f * pb * ref.janela_b + 1.0f) * pesar(pb);
    ASSERT_NEAR(y, esperado, tolerancia) << i;
  }
}

TEST(LeitorReverso, ConstanteVoltaIgualQuandoAJanelaEncheu) {
  const float W = 50;
  LeitorReverso r;
  r.linha = criar_linha(2 * 64 + 16);
  r.janela = r.janela_a = r.janela_b = W;
  float ultimo = 0;
  for (int i = 0; i < 2 * 50 + 4 + 300; ++i) {
    ultimo = ler_reverso(r, 0.75f);
    // Delays reach about 101 samples, so earlier outputs may still mix in the silent start. After
    // that the weights sin² and cos² add up to 1 and the constant comes back.
    if (i >= 2 * 50 + 4) { ASSERT_NEAR(ultimo, 0.75f, 1e-5f) << i; }
  }
}

TEST(LeitorReverso, CadaCabecaTomaANovaJanelaNaSuaVolta) {
  LeitorReverso r;
  r.linha = criar_linha(2 * 200 + 16);
  r.janela = r.janela_a = r.janela_b = 100;
  for (int i = 0; i < 10; ++i) ler_reverso(r, 0);  // phase 0.1
  r.janela = 200;
  float antes = r.fase;
  ler_reverso(r, 0);
  EXPECT_NEAR(r.fase - antes, 1.0f / 200, 1e-6f);  // the advance follows the new length at once
  EXPECT_EQ(r.janela_a, 100);
  EXPECT_EQ(r.janela_b, 100);
  while (r.fase < 0.5f) ler_reverso(r, 0);  // head B's wrap
  EXPECT_EQ(r.janela_b, 200);
  EXPECT_EQ(r.janela_a, 100);
  while (r.fase >= 0.5f) ler_reverso(r, 0);  // head A's wrap
  EXPECT_EQ(r.janela_a, 200);
}

TEST(ParDeCortes, QuandoCadaCorteLiga) {
  struct Caso {
    float baixo, alto, taxa;
    bool altas, baixas;
  } casos[] = {{5, 20000, 48000, false, false},
               {10, 19989, 48000, true, true},
               {80, 30000, 44100, true, false},
               {80, 19990, 48000, true, false},
               {9.99f, 1000, 48000, false, true}};
  // The high-pass is on at 10 Hz but off at 9.99; the low-pass is on at 19989 Hz but off from
  // 19990.
  for (const Caso& c : casos) {
    ParDeCortes p;
    ajustar_cortes(p, c.baixo, c.alto, c.taxa);
    EXPECT_EQ(p.passa_altas_ligado, c.altas) << c.baixo << " " << c.alto;
    EXPECT_EQ(p.passa_baixas_ligado, c.baixas) << c.baixo << " " << c.alto;
  }
}

TEST(ParDeCortes, DesligadoDevolveAEntrada) {
  ParDeCortes p;
  ajustar_cortes(p, 5, 20000, 48000);
  for (int i = 0; i < 1000; ++i) {
    float x = std::sin(0.01f * i) + 0.3f * std::sin(2.1f * i);
    // The comparison is exact, so a cut that is off has to pass the sample untouched; even a
    // rounding difference would fail.
    ASSERT_EQ(aplicar_cortes(p, x), x);
  }
}

// Amplitude of a settled sine at f through the pair.
float ganho_em(ParDeCortes& p, float f, float taxa) {
  float pico = 0;
  for (int i = 0; i < 20000; ++i) {
    float y = aplicar_cortes(p, std::sin(2 * pi_f * f * static_cast<float>(i) / taxa));
    // The first 10000 samples are left out of the peak, both for the start-up transient and for
    // what an earlier call left in the pair's state.
    if (i > 10000) pico = std::max(pico, std::fabs(y));
  }
  return pico;
}

TEST(ParDeCortes, CadaSecaoEstaA3dBNoCorte) {
  ParDeCortes altas;
  // 20000 Hz keeps the low-pass off here, and 5 Hz the high-pass below, so each gain belongs to
  // one section alone.
  ajustar_cortes(altas, 500, 20000, 48000);
  EXPECT_NEAR(ganho_em(altas, 500, 48000), 0.7071f, 0.01f);
  EXPECT_NEAR(ganho_em(altas, 5000, 48000), 1.0f, 0.01f);
  ParDeCortes baixas;
  ajustar_cortes(baixas, 5, 2000, 48000);
  EXPECT_NEAR(ganho_em(baixas, 2000, 48000), 0.7071f, 0.01f);
  EXPECT_NEAR(ganho_em(baixas, 100, 48000), 1.0f, 0.01f);
}

TEST(ParDeCortes, MesmosValoresNaoRecalculam) {
  ParDeCortes p;
  ajustar_cortes(p, 100, 5000, 48000);
  // A stale coefficient survives a second call with the same inputs: nothing was recomputed.
  p.passa_altas.a1 = 123.0f;
  ajustar_cortes(p, 100, 5000, 48000);
  EXPECT_EQ(p.passa_altas.a1, 123.0f);
  // One changed input is enough to force the recomputation that overwrites the planted 123.
  ajustar_cortes(p, 101, 5000, 48000);
  EXPECT_NE(p.passa_altas.a1, 123.0f);
}

TEST(ParDeCortes, EntradaNaoFinitaNaoEnvenenaOEstado) {
  ParDeCortes p;
  ajustar_cortes(p, 100, 5000, 48000);
  aplicar_cortes(p, std::numeric_limits<float>::quiet_NaN());
  aplicar_cortes(p, std::numeric_limits<float>::infinity());
  for (int i = 0; i < 100; ++i) aplicar_cortes(p, 0);
  // A recursive filter feeds its state back, so one stored NaN would come out for ever. Exactly 0
  // also shows that no residue is left after the zeros.
  EXPECT_EQ(aplicar_cortes(p, 0), 0.0f);
  EXPECT_TRUE(std::isfinite(aplicar_cortes(p, 1)));
}

}  // namespace
}  // namespace qz::dsp

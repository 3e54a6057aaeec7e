/*
 * Checks the spectrum and band analysers with synthetic tones whose readings can be worked out by
 * hand. Each test creates a state for a sample rate, feeds it blocks and reads it into a float
 * array. Since a read also starts a new measurement, the order of feeding and reading matters
 * throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "qz-dsp/espectro.hpp"
#include "qz-dsp/tercos.hpp"
#include "sinais.hpp"

namespace qz::dsp {
namespace {

using teste::ruido;
using teste::seno;

double centro(std::size_t i) { return 20.0 * std::pow(1000.0, i / 95.0); }

TEST(Espectro, MapaA48k) {
  EstadoDoEspectro e = criar_espectro(48000);
  EXPECT_EQ(e.mapa[0].primeiro, 1u);
  // Bins are 48000 / 4096 = 11.71875 Hz apart, so 20 Hz falls at bin 1.70667: first bin 1,
  // fraction 0.70667. A last bin below the first marks a point that lies between bins.
  EXPECT_NEAR(e.mapa[0].fracao, 0.70667, 1e-5);
  EXPECT_LT(e.mapa[0].ultimo, e.mapa[0].primeiro);
  const PontoDoEspectro& topo = e.mapa[95];
  EXPECT_EQ(topo.fracao, 0.0);
  EXPECT_GT(topo.ultimo, topo.primeiro + 1);  // covers several bins
  // The divisor is 1000^(1/190), half the step between neighbouring points, so the top span starts
  // near 19286 Hz, give or take one bin.
  EXPECT_NEAR(topo.primeiro * 48000.0 / 4096, 20000 / 1.037025590866764, 11.71875);
}

TEST(Espectro, PontosUsadosPorTaxa) {
  struct Caso {
    std::uint32_t taxa;
    std::size_t usados;
  } casos[] = {{44100, 96}, {48000, 96}, {32000, 0}, {0, 0}};
  for (const Caso& c : casos) {
    EstadoDoEspectro e = criar_espectro(c.taxa);
    std::size_t usados = 0;
    for (const PontoDoEspectro& p : e.mapa) usados += p.fracao >= 0 ? 1 : 0;
    if (c.taxa == 32000) {
      // 15680 is 0.49 * 32000: points centred there or higher carry a negative fraction, which
      // marks them unusable.
      for (std::size_t i = 0; i < 96; ++i) EXPECT_EQ(e.mapa[i].fracao < 0, centro(i) >= 15680) << i;
      EXPECT_GT(usados, 80u);
    } else if (c.taxa == 0) {
      EXPECT_EQ(usados, 0u);  // a rate of 1 Hz has no usable point
    } else {
      EXPECT_EQ(usados, c.usados);
    }
  }
}

TEST(Espectro, SenoNoCentroDeUmBinLeUm) {
  EstadoDoEspectro e = criar_espectro(48000);
  // Bin 512 is 6000 Hz; the point whose span covers it reads the sine's amplitude.
  std::vector<float> x = seno(8192, 512 * 48000.0 / 4096, 1.0, 48000);
  analisar_espectro(e, x);
  std::array<float, 96> v{};
  ASSERT_EQ(ler_espectro(e, v), 96u);
  std::size_t ponto = 96;
  for (std::size_t i = 0; i < 96; ++i) {
    const PontoDoEspectro& p = e.mapa[i];
    if (p.fracao == 0 && p.primeiro <= 512 && 512 <= p.ultimo) ponto = i;
  }
  ASSERT_LT(ponto, 96u);
  EXPECT_NEAR(v[ponto], 1.0f, 0.01f);
  // Three points down the centre is about 1.24 times lower, where hardly any of the tone may leak.
  EXPECT_LT(v[ponto - 3], 0.01f);
}

TEST(Espectro, LeiturasEPoucasAmostras) {
  EstadoDoEspectro e = criar_espectro(48000);
  std::vector<float> x = seno(1023, 1000, 1.0, 48000);
  analisar_espectro(e, x);
  std::array<float, 96> v{};
  ler_espectro(e, v);
  for (float y : v) EXPECT_EQ(y, 0.0f);
  std::vector<float> um(1, 0.5f);
  analisar_espectro(e, um);  // the 1024th sample runs the first transform
  ler_espectro(e, v);
  EXPECT_GT(*std::max_element(v.begin(), v.end()), 0.05f);
  // No transform has run since the last read, so the earlier peak must be gone.
  ler_espectro(e, v);
  for (float y : v) EXPECT_EQ(y, 0.0f);
  std::array<float, 200> grande{};
  EXPECT_EQ(ler_espectro(e, grande), 96u);
  std::array<float, 10> pequeno{};
  EXPECT_EQ(ler_espectro(e, pequeno), 10u);
}

TEST(Espectro, EntradaNaoFinitaNaoEnvenena) {
  EstadoDoEspectro e = criar_espectro(48000);
  std::vector<float> x = seno(4096, 1000, 1.0, 48000);
  // Both bad samples fall within the first 1024, so they are already present when the first
  // transform runs.
  x[100] = std::nanf("");
  x[200] = std::numeric_limits<float>::infinity();
  analisar_espectro(e, x);
  std::array<float, 96> v{};
  ler_espectro(e, v);
  for (float y : v) EXPECT_TRUE(std::isfinite(y));
}

TEST(Tercos, BandasPorTaxa) {
  EstadoDosTercos a = criar_tercos(44100);
  EXPECT_FALSE(a.filtros[30].existe);
  EXPECT_TRUE(a.filtros[29].existe);
  EstadoDosTercos b = criar_tercos(48000);
  for (const FiltroDeTerco& f : b.filtros) EXPECT_TRUE(f.existe);
  // The tone sits where the missing top band would respond, yet that band's sum is never touched
  // and reads exactly 0.
  std::vector<float> x = seno(48000, 20000, 1.0, 44100);
  acumular_tercos(a, x);
  std::array<float, 31> v{};
  ler_tercos(a, v);
  EXPECT_EQ(v[30], 0.0f);
}

TEST(Tercos, SenoDe1kHz) {
  EstadoDosTercos e = criar_tercos(48000);
  std::vector<float> aquece = seno(48000, 1000, 1.0, 48000);
  acumular_tercos(e, aquece);
  std::array<float, 31> v{};
  // This read discards the settling phase but keeps the filter memory, so the next second measures
  // a steady tone.
  ler_tercos(e, v);
  std::vector<float> x(48000);
  // The offset of 48000 continues the phase of the first block, avoiding a jump that would excite
  // other bands.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(2 * M_PI * 1000 * (i + 48000) / 48000.0));
  acumular_tercos(e, x);
  ASSERT_EQ(ler_tercos(e, v), 31u);
  EXPECT_NEAR(v[17], 0.7071f, 0.01f);  // the 1000 Hz band
  for (std::size_t i = 0; i < 31; ++i) {
    // Bands 16 and 18 are left out because they border the tone's band and overlap it.
    if (i + 2 <= 17 || i >= 19) { EXPECT_LT(v[i], 0.1f) << frequencias_dos_tercos[i]; }
  }
}

TEST(Tercos, LeiturasReiniciamAMedida) {
  EstadoDosTercos e = criar_tercos(48000);
  std::vector<float> tom = seno(24000, 1000, 1.0, 48000);
  acumular_tercos(e, tom);
  std::array<float, 31> v{};
  ler_tercos(e, v);
  ler_tercos(e, v);
  for (float y : v) EXPECT_EQ(y, 0.0f);
  // Silence after a tone: the tone's energy averaged over every sample since the last read.
  EstadoDosTercos a = criar_tercos(48000), b = criar_tercos(48000);
  acumular_tercos(a, tom);
  acumular_tercos(b, tom);
  std::vector<float> silencio(24000, 0.0f);
  acumular_tercos(b, silencio);
  std::array<float, 31> va{}, vb{};
  ler_tercos(a, va);
  ler_tercos(b, vb);
  // Equal energy spread over 48000 samples instead of 24000 halves the mean square, which divides
  // the RMS by the square root of 2.
  EXPECT_NEAR(vb[17], va[17] / std::sqrt(2.0f), 0.01f);
}

TEST(Tercos, EntradaNaoFinitaNaoEnvenena) {
  EstadoDosTercos e = criar_tercos(48000);
  std::vector<float> x = seno(4800, 1000, 1.0, 48000);
  // acumular_tercos replaces the NaN with 0 before filtering, so it reaches neither the filter
  // memory nor the sums.
  x[7] = std::nanf("");
  acumular_tercos(e, x);
  std::array<float, 31> v{};
  ler_tercos(e, v);
  for (float y : v) EXPECT_TRUE(std::isfinite(y));
}

}  // namespace
}  // namespace qz::dsp

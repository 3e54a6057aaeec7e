/*
 * Checks the equaliser in two ways: design functions are compared with tables or with a separate
 * formula, and processar_eq is driven with noise, sines and silence. A test fills a
 * ParametrosDoEq, usually through banda(), and passes it with an EstadoDoEq that carries filter
 * memory, ramps and envelopes from one call to the next. Blocks are overwritten in place, so a dry
 * copy is taken first when input and output are compared. Settings glide, so checks of a final
 * value first run enough samples to settle, and a fresh state is created where earlier audio must
 * not count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "qz-dsp/eq.hpp"
#include "qz-dsp/tercos.hpp"
#include "sinais.hpp"

namespace qz::dsp {
namespace {

using teste::ruido;
using teste::seno;

constexpr float fs = 48000;

// Response of one second-order section in dB at f. The variable z holds the one-sample delay
// e^(-jw), not e^(jw), so c[0..2] weight the input delays and c[3..4] the feedback delays, with
// the leading denominator term fixed at 1.
double db_em(const CoeficientesDoEq& c, double f, double taxa = fs) {
  std::complex<double> z = std::polar(1.0, -2 * M_PI * f / taxa);
  std::complex<double> h = (c[0] + c[1] * z + c[2] * z * z) / (1.0 + c[3] * z + c[4] * z * z);
  return 20 * std::log10(std::abs(h));
}

// Gives a band that is already switched on; fields not set here, such as canal and dinamica, keep
// the defaults of BandaDoEq.
BandaDoEq banda(TipoDaBanda tipo, float f, float g, float q = 1) {
  BandaDoEq b;
  b.tipo = tipo;
  b.freq_hz = f;
  b.ganho_db = g;
  b.q = q;
  b.ligada = true;
  return b;
}

// One-channel call at 48 kHz without keys. It returns what processar_eq returns, the largest
// dynamic cut in dB as a positive number.
float processar(EstadoDoEq& e, const ParametrosDoEq& p, std::vector<float>& bloco) {
  return processar_eq(e, p, fs, bloco, std::nullopt);
}

TEST(Eq, InclinacoesQuantizadas) {
  // The inputs sit on both sides of each switch between the slopes 6, 12, 18, 24, 36 and 48.
  // Halfway values do not all round the same way: 9 and 15 go up to 12 and 18, while 30 and 42 go
  // down to 24 and 36.
  const std::pair<int, int> casos[] = {{0, 6},   {8, 6},   {9, 12},  {14, 12}, {15, 18}, {30, 24},
                                       {31, 36}, {42, 36}, {43, 48}, {255, 48}};
  for (auto [dado, usado] : casos) EXPECT_EQ(quantizar_inclinacao(dado), usado) << dado;
}

TEST(Eq, GanhoZeroEUnitario) {
  using T = TipoDaBanda;
  for (T t : {T::bell, T::low_shelf, T::high_shelf, T::tilt}) {
    EXPECT_EQ(projetar_banda(t, 1000, 0, 1, fs), coeficientes_unitarios);
    // A gain this close to zero must also give exactly the unit coefficients, not merely a nearly
    // flat filter.
    EXPECT_EQ(projetar_banda(t, 1000, 0.00009, 1, fs), coeficientes_unitarios);
  }
  // An off band with gain 0 costs nothing and changes nothing.
  EstadoDoEq e = criar_estado_de_eq();
  ParametrosDoEq p;
  // banda() switches the band on, so the bit-for-bit match below rests on the zero gain.
  p.bandas[0] = banda(T::bell, 1000, 0);
  std::vector<float> bloco = ruido(1000);
  std::vector<float> seco = bloco;
  processar(e, p, bloco);
  EXPECT_EQ(bloco, seco);
}

TEST(Eq, EntradasDoProjetoSaoLimitadas) {
  using T = TipoDaBanda;
  // Each row pairs raw inputs with the values they must be designed as: frequency from 10 Hz to
  // 0.49 of the rate (0.49 * 48000 = 23520), Q from 0.025 to 40, gain up to 60 dB. NaN falls to
  // the lower limit, 10 Hz or -60 dB.
  struct Caso {
    double f, g, q, f_usada, g_usado, q_usado;
  } casos[] = {{5, 6, 1, 10, 6, 1},
               {30000, 6, 1, 23520, 6, 1},
               {1000, 6, 100, 1000, 6, 40},
               {1000, 6, 0.001, 1000, 6, 0.025},
               {1000, 80, 1, 1000, 60, 1},
               {std::nan(""), 6, 1, 10, 6, 1},
               {1000, std::nan(""), 1, 1000, -60, 1}};
  for (const Caso& c : casos) {
    EXPECT_EQ(projetar_banda(T::bell, c.f, c.g, c.q, fs), projetar_banda(T::bell, c.f_usada, c.g_usado, c.q_usado, fs))
        << c.f << " " << c.g << " " << c.q;
  }
}

// The design function accepts gains up to 60 dB, but processing stops at 30. Both runs start from
// fresh states and equal input, so even their glides must agree to the bit.
TEST(Eq, GanhoDaBandaProcessadoEmNoMaximo30dB) {
  ParametrosDoEq p40, p30;
  p40.bandas[0] = banda(TipoDaBanda::bell, 1000, 40);
  p30.bandas[0] = banda(TipoDaBanda::bell, 1000, 30);
  EstadoDoEq a = criar_estado_de_eq(), b = criar_estado_de_eq();
  std::vector<float> x = ruido(4096), y = x;
  processar(a, p40, x);
  processar(b, p30, y);
  EXPECT_EQ(x, y);
}

TEST(Eq, RespostaDaBandaEmRegime) {
  // A settled sine through a +6 dB bell at its centre comes out 6 dB louder.
  EstadoDoEq e = criar_estado_de_eq();
  ParametrosDoEq p;
  p.bandas[2] = banda(TipoDaBanda::bell, 1000, 6, 2);
  std::vector<float> x = seno(48000, 1000);
  processar(e, p, x);
  float pico = 0;
  // The first 40000 samples are left out while the band ramps up. At 48 samples per period a
  // sample lies within 3.75 degrees of the crest, which costs at most about 0.02 dB and so fits
  // the 0.05 dB tolerance.
  for (std::size_t i = 40000; i < x.size(); ++i) pico = std::max(pico, std::fabs(x[i]));
  EXPECT_NEAR(20 * std::log10(pico / 0.5), 6.0, 0.05);
}

// Runs the dynamics of band 0 until its ramp settles, then puts a detector level in place and
// gives the gain the next chunk computes.
float ganho_dinamico_com_nivel(double nivel_db) {
  EstadoDoEq e = criar_estado_de_eq();
  ParametrosDoEq p;
  p.bandas[0] = banda(TipoDaBanda::bell, 1000, 0);
  p.bandas[0].dinamica = DinamicaDaBanda{-20, -6, 10, 100};
  std::vector<float> silencio(48000, 0.0f);
  processar(e, p, silencio);
  // The ramp has to land on exactly 1.0, not just come close; only then does the gain read below
  // show the whole cut.
  EXPECT_EQ(e.bandas[0].rampa_dinamica, 1.0);
  // The envelope is a linear amplitude, so the level is converted from dB: -20 dB becomes 0.1.
  e.bandas[0].envelope = std::pow(10.0, nivel_db / 20);
  // 32 samples are one processing chunk, so the gain is computed once from the level just put in
  // place.
  std::vector<float> pedaco(32, 0.0f);
  processar(e, p, pedaco);
  return e.ganho_dinamico_db[0];
}

TEST(Eq, JoelhoDaDinamica) {
  // The threshold is -20 dB with a knee from -23 to -17. Inside it the cut is (level + 23)^2 / 12:
  // 9 / 12 = 0.75 at -20 and 36 / 12 = 3 at -17. Above it the cut equals the excess over the
  // threshold, but the range stops it at 6 dB, so -10 and 0 give the same result.
  struct Caso {
    double nivel, ganho;
  } casos[] = {{-23, 0.0}, {-20, -0.75}, {-17, -3.0}, {-10, -6.0}, {0, -6.0}};
  for (const Caso& c : casos) EXPECT_NEAR(ganho_dinamico_com_nivel(c.nivel), c.ganho, 1e-4) << c.nivel;
}

TEST(Eq, DinamicaCortaComSinalForteNaChave) {
  EstadoDoEq e = criar_estado_de_eq();
  ParametrosDoEq p;
  p.bandas[0] = banda(TipoDaBanda::bell, 1000, 0);
  p.bandas[0].dinamica = DinamicaDaBanda{-30, -9, 1, 50};
  std::vector<float> x = ruido(9600);
  // The key is a sine at the band frequency with peak 0.9, about -0.9 dB. That is some 29 dB over
  // the -30 dB threshold, so the cut reaches its 9 dB limit whatever the noise in x does.
  std::vector<float> chave = seno(9600, 1000, 0.9);
  ChavesDoEq chaves{};
  chaves[0] = chave;
  float corte = processar_eq(e, p, fs, x, std::nullopt, chaves);
  // The cut is reported as a positive number, while the state keeps the same amount as a negative
  // gain.
  EXPECT_NEAR(corte, 9.0f, 1e-3f);
  EXPECT_NEAR(e.ganho_dinamico_db[0], -9.0f, 1e-3f);
  EXPECT_EQ(e.maior_corte_db, corte);
  // Without the key the quiet noise leaves the band alone.
  EstadoDoEq f = criar_estado_de_eq();
  std::vector<float> y = ruido(9600);
  // Without a key the detector follows the band's own input, here lowered by 60 dB to keep it
  // under the knee, which starts at -33 dB. The result must be exactly zero.
  for (float& v : y) v *= 0.001f;
  EXPECT_EQ(processar(f, p, y), 0.0f);
}

// A single channel has no side signal, so a side band must leave it bit for bit, while a mid band
// treats it as the middle and filters it.
TEST(Eq, LadoNumSoCanalPassaEMeioFiltra) {
  ParametrosDoEq p;
  p.bandas[0] = banda(TipoDaBanda::bell, 1000, 9);
  p.bandas[0].canal = CanalDaBanda::side;
  EstadoDoEq e = criar_estado_de_eq();
  std::vector<float> x = ruido(2000), seco = x;
  processar(e, p, x);
  EXPECT_EQ(x, seco);
  p.bandas[0].canal = CanalDaBanda::mid;
  EstadoDoEq f = criar_estado_de_eq();
  std::vector<float> y = ruido(2000);
  processar(f, p, y);
  EXPECT_NE(y, seco);
}

TEST(Eq, ModosDeCanalEmEstereo) {
  ParametrosDoEq p;
  p.bandas[0] = banda(TipoDaBanda::bell, 2000, 12, 0.7f);
  struct Caso {
    CanalDaBanda canal;
    bool esquerdo_muda, direito_muda;
  } casos[] = {{CanalDaBanda::l, true, false},
               {CanalDaBanda::r, false, true},
               {CanalDaBanda::stereo, true, true}};
  for (const Caso& c : casos) {
    p.bandas[0].canal = c.canal;
    EstadoDoEq e = criar_estado_de_eq();
    // Different seeds make the two channels unlike, so a change leaking from one into the other
    // would show. The exact comparison also proves that the untouched channel is not even rounded.
    std::vector<float> l = ruido(2000, 1), r = ruido(2000, 2);
    const std::vector<float> l0 = l, r0 = r;
    processar_eq(e, p, fs, l, std::span<float>(r));
    EXPECT_EQ(l != l0, c.esquerdo_muda);
    EXPECT_EQ(r != r0, c.direito_muda);
  }
  // A mono signal on both sides has no side: "side" leaves it, "mid" filters both alike.
  p.bandas[0].canal = CanalDaBanda::side;
  EstadoDoEq e = criar_estado_de_eq();
  std::vector<float> l = ruido(2000), r = l;
  const std::vector<float> l0 = l;
  processar_eq(e, p, fs, l, std::span<float>(r));
  EXPECT_EQ(l, l0);
  EXPECT_EQ(r, l0);
}

// Reference for the automatic gain: the plain mean of dB values, not of power, with each value
// held to +/-30 dB. Frequencies at or above 0.49 of the rate are left out of both sum and count;
// at least one must remain, or the division gives NaN.
double mean_db_of_bell(double f, double g, double q, double taxa) {
  CoeficientesDoEq c = projetar_banda(TipoDaBanda::bell, f, g, q, taxa);
  double soma = 0;
  int n = 0;
  for (double fr : frequencias_dos_tercos) {
    if (fr >= 0.49 * taxa) continue;
    soma += std::clamp(db_em(c, fr, taxa), -30.0, 30.0);
    ++n;
  }
  return soma / n;
}

TEST(Eq, GanhoAutomaticoCompensaAMedia) {
  ParametrosDoEq p;
  p.bandas[0] = banda(TipoDaBanda::bell, 1000, 6, 1);
  const double esperado = -mean_db_of_bell(1000, 6, 1, fs);
  EXPECT_NEAR(ganho_automatico(p.bandas, fs), esperado, 1e-9);
  // Makes sure the expected correction is clearly not zero, so that a function returning 0 could
  // not pass.
  EXPECT_LT(esperado, -0.5);
  // At 32 kHz only the frequencies below 15680 Hz count.
  EXPECT_NEAR(ganho_automatico(p.bandas, 32000), -mean_db_of_bell(1000, 6, 1, 32000), 1e-9);

  EstadoDoEq com = criar_estado_de_eq(), sem = criar_estado_de_eq();
  ParametrosDoEq pa = p;
  pa.auto_ganho = true;
  std::vector<float> a = ruido(48000), b = a;
  processar(com, pa, a);
  processar(sem, p, b);
  const double fator = std::pow(10.0, esperado / 20);
  // Only the last 1000 samples are compared, once the band and the output gain have settled. From
  // there the two runs differ by the constant factor alone.
  for (std::size_t i = 47000; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i] * fator, 1e-6) << i;

  ParametrosDoEq nenhuma;
  EXPECT_EQ(ganho_automatico(nenhuma.bandas, fs), 0.0);
}

// A bell is switched off by gliding it towards a flat response, so its mix stays at 1. A notch or
// band-pass has no gain to glide, so it is blended with the dry signal and its mix follows the
// ramp.
TEST(Eq, DesligarSinoDeslizaEDesligarNotchEsvazia) {
  using T = TipoDaBanda;
  for (T t : {T::bell, T::notch, T::band_pass}) {
    ParametrosDoEq p;
    p.bandas[0] = banda(t, 1000, 12, 2);
    EstadoDoEq e = criar_estado_de_eq();
    std::vector<float> x = seno(9600, 1000);
    processar(e, p, x);
    p.bandas[0].ligada = false;
    // 96 samples are 2 ms, a tenth of the glide, so the ramp must be caught on its way down.
    std::vector<float> y = seno(96, 1000), seco = y;
    processar(e, p, y);
    // 3 chunks into a 20 ms glide: neither on nor off yet.
    EXPECT_NE(y, seco) << static_cast<int>(t);
    EXPECT_GT(e.bandas[0].rampa, 0.5);
    EXPECT_LT(e.bandas[0].rampa, 1.0);
    if (t == T::bell) {
      EXPECT_EQ(e.bandas[0].mix, 1.0);
    } else {
      EXPECT_NEAR(e.bandas[0].mix, e.bandas[0].rampa, 1e-9);
    }
    std::vector<float> z = seno(48000, 1000), seco_z = z;
    processar(e, p, z);
    // Half a second later the output has to equal the input exactly, with no residue from the
    // filter or the blend.
    for (std::size_t i = 24000; i < z.size(); ++i) ASSERT_EQ(z[i], seco_z[i]) << static_cast<int>(t) << " " << i;
  }
}

// With every band and cut off the stage is only its output gain: the block passes bit for bit
// (non-finite samples as silence), and a trim glides and then multiplies exactly.
TEST(Eq, TudoDesligadoESoOGanhoDeSaida) {
  ParametrosDoEq p;
  EstadoDoEq e = criar_estado_de_eq();
  std::vector<float> x = ruido(4096, 7, 0.9f), seco = x;
  // Only the left channel gets bad samples; the right one must come through unchanged.
  x[100] = std::nanf("");
  x[200] = -std::numeric_limits<float>::infinity();
  seco[100] = seco[200] = 0.0f;
  std::vector<float> r = ruido(4096, 8, 0.9f), seco_r = r;
  EXPECT_EQ(processar_eq(e, p, fs, x, std::span<float>(r)), 0.0f);
  EXPECT_EQ(x, seco);
  EXPECT_EQ(r, seco_r);

  p.saida_db = 6;
  std::vector<float> y = ruido(48000, 9, 0.5f);
  const std::vector<float> seco_y = y;
  processar(e, p, y);
  EXPECT_NE(y[10], seco_y[10]);
  // The product is formed in double and rounded to float once; multiplying in float could differ
  // in the last bit and fail the exact comparison.
  const double g = std::pow(10.0, 6.0 / 20.0);
  for (std::size_t i = 24000; i < y.size(); ++i)
    ASSERT_EQ(y[i], static_cast<float>(static_cast<double>(seco_y[i]) * g)) << i;
}

// The state keeps the old kind until its ramp has run down, then takes the new one and ramps up.
// Blocks of one chunk let the test see each step of that order.
TEST(Eq, TrocaDeTipoPassaPeloSilencio) {
  ParametrosDoEq p;
  p.bandas[0] = banda(TipoDaBanda::bell, 1000, 12, 2);
  EstadoDoEq e = criar_estado_de_eq();
  std::vector<float> x = ruido(4800);
  processar(e, p, x);
  p.bandas[0].tipo = TipoDaBanda::high_shelf;
  bool viu_zero = false;
  double anterior = 1.0;
  for (int bloco = 0; bloco < 1000; ++bloco) {
    std::vector<float> y = ruido(32, bloco + 5);
    processar(e, p, y);
    const EstadoDaBandaDoEq& b = e.bandas[0];
    if (b.tipo == TipoDaBanda::bell) {
      EXPECT_LE(b.rampa, anterior);  // the old kind only fades out
      anterior = b.rampa;
    } else {
      // The ramp is read after the chunk has run, so it may already be a little above zero.
      if (!viu_zero) { EXPECT_LT(b.rampa, 0.2); }  // the new kind starts from silence
      viu_zero = true;
    }
  }
  EXPECT_TRUE(viu_zero);
  EXPECT_EQ(e.bandas[0].rampa, 1.0);
}

// A state used at 48 kHz must behave at 44.1 kHz exactly like a new one. Leftover filter memory or
// a glide from old settings would break the bit-for-bit match.
TEST(Eq, TrocaDeTaxaRecomecaSemFade) {
  ParametrosDoEq p;
  p.bandas[1] = banda(TipoDaBanda::low_shelf, 200, 8);
  p.hpf = CorteDoEq{80, 24, true};
  EstadoDoEq e = criar_estado_de_eq();
  std::vector<float> x = ruido(9600);
  processar_eq(e, p, 48000, x, std::nullopt);
  std::vector<float> y = ruido(2000, 9), z = y;
  processar_eq(e, p, 44100, y, std::nullopt);
  EstadoDoEq novo = criar_estado_de_eq();
  processar_eq(novo, p, 44100, z, std::nullopt);
  EXPECT_EQ(y, z);
}

TEST(Eq, SoloDeLowShelfDeixaPassarUmPassaBaixas) {
  ParametrosDoEq p;
  p.bandas[3] = banda(TipoDaBanda::low_shelf, 300, 6);
  // A second band that is on but not soloed: its cut must not be heard during the solo.
  p.bandas[0] = banda(TipoDaBanda::bell, 3000, -10);
  p.solo = 3;
  EstadoDoEq e = criar_estado_de_eq();
  std::vector<float> x = ruido(9600), dry = x;
  processar(e, p, x);
  // The reference: the dry input through a second-order low-pass at the band frequency.
  CoeficientesDoEq c = projetar_corte(TipoDeCorte::passa_baixas, 300, 12, fs)[0];
  MemoriaDf1 m;
  for (std::size_t i = 0; i < dry.size(); ++i) {
    double xi = dry[i];
    double y = c[0] * xi + c[1] * m.x1 + c[2] * m.x2 - c[3] * m.y1 - c[4] * m.y2;
    // The right-hand side is built in full before the assignment, so m.x1 and m.y1 still hold the
    // previous sample when they move into the older slots.
    m = {xi, m.x1, y, m.y1};
    // The reference runs from sample 0 to build up its memory, but is compared only after 20 ms,
    // when the fade into solo is over.
    if (i >= 960) { ASSERT_NEAR(x[i], y, 1e-6) << i; }
  }
  EXPECT_EQ(e.mix_solo, 1.0);
}

// The filters and the envelope feed on their own past values, so one NaN let in would stay for
// good. Bad samples are put in the audio and in the key, which reaches the detector by a separate
// path.
TEST(Eq, EntradaNaoFinitaNaoFicaPresa) {
  ParametrosDoEq p;
  p.bandas[0] = banda(TipoDaBanda::bell, 1000, 6);
  p.bandas[0].dinamica = DinamicaDaBanda{-30, -6, 1, 50};
  p.lpf = CorteDoEq{5000, 48, true};
  EstadoDoEq e = criar_estado_de_eq();
  std::vector<float> x = ruido(4800);
  x[100] = std::numeric_limits<float>::quiet_NaN();
  x[200] = std::numeric_limits<float>::infinity();
  std::vector<float> chave = ruido(4800, 3);
  chave[300] = std::numeric_limits<float>::quiet_NaN();
  ChavesDoEq chaves{};
  chaves[0] = chave;
  processar_eq(e, p, fs, x, std::nullopt, chaves);
  for (float v : x) ASSERT_TRUE(std::isfinite(v));
  EXPECT_TRUE(std::isfinite(e.bandas[0].envelope));
  EXPECT_TRUE(std::isfinite(e.ganho_dinamico_db[0]));
}

TEST(Eq, ParametrosNaNTomamValoresFixos) {
  ParametrosDoEq p;
  // NaN fails ordinary comparisons and can slip through a simple clamp, so it is tried in the
  // band, the cut and the trim at once.
  p.bandas[0] = banda(TipoDaBanda::bell, std::nanf(""), std::nanf(""), std::nanf(""));
  p.hpf = CorteDoEq{std::nanf(""), 12, true};
  p.saida_db = std::nanf("");
  EstadoDoEq e = criar_estado_de_eq();
  std::vector<float> x = ruido(48000);
  processar(e, p, x);
  for (float v : x) ASSERT_TRUE(std::isfinite(v));
  EXPECT_NEAR(e.ganho_saida, std::pow(10.0, -30.0 / 20), 1e-9);  // a NaN trim counts as -30 dB
}

}  // namespace
}  // namespace qz::dsp

namespace qz::dsp {
namespace {

// Once settled, an equaliser with one section on gives, to the bit, what that section alone
// gives: the bands and cuts that are off (whatever their settings) touch no sample.
TEST(Eq, SecoesDesligadasSaoIguaisAPularLas) {
  using T = TipoDaBanda;
  struct Caso {
    const char* nome;
    std::size_t banda;
    T tipo;
    bool estereo;
  };
  for (const Caso& c : {Caso{"bell, stereo", 3, T::bell, true}, {"low shelf, mono", 0, T::low_shelf, false},
                        {"high shelf, stereo", 7, T::high_shelf, true}}) {
    SCOPED_TRACE(c.nome);
    ParametrosDoEq p;
    // For example, band 7 is left at 800 Hz, +1 dB and Q 2.25. The band under test keeps its Q
    // from this loop, 1.25 for band 3, as only its kind, frequency and gain are set afterwards.
    for (std::size_t b = 0; b < 8; ++b) {  // off bands with settings of their own
      p.bandas[b].freq_hz = 100.0f * static_cast<float>(b + 1);
      p.bandas[b].ganho_db = -6.0f + static_cast<float>(b);
      p.bandas[b].q = 0.5f + 0.25f * static_cast<float>(b);
    }
    p.bandas[c.banda].ligada = true;
    p.bandas[c.banda].tipo = c.tipo;
    p.bandas[c.banda].freq_hz = 1200;
    p.bandas[c.banda].ganho_db = 5;
    p.hpf = CorteDoEq{60, 24, false};
    p.lpf = CorteDoEq{9000, 48, false};
    EstadoDoEq e = criar_estado_de_eq();
    std::vector<float> l = ruido(48000, 3), r = ruido(48000, 4);
    // Only whole blocks run: 93 of them, or 47616 of the 48000 samples, which is enough for the
    // ramps to settle.
    for (std::size_t i = 0; i + 512 <= l.size(); i += 512)
      processar_eq(e, p, 48000, std::span<float>(l).subspan(i, 512),
                   c.estereo ? std::optional<std::span<float>>(std::span<float>(r).subspan(i, 512)) : std::nullopt);
    // This has to be a copy taken now: later calls move the filter memory on, and the reference
    // must start from the same point as the real stage.
    const FiltroInterpolado f = e.bandas[c.banda].filtro;
    // With no interpolation under way the coefficients are constant, so f.atual is enough to
    // reproduce the section; the next check makes sure it really runs.
    ASSERT_FALSE(f.interpolando);
    ASSERT_FALSE(f.pulado);

    std::vector<float> x = ruido(4096, 5), y = ruido(4096, 6);
    std::vector<float> esperado_x = x, esperado_y = y;
    // The section alone, direct form I as the header states it.
    auto sozinha = [&](std::vector<float>& v, MemoriaDf1 m) {
      const auto& k = f.atual;
      for (float& s : v) {
        const double xi = s;
        // The order of the terms matters, since a different order of additions can change the last
        // bit.
        double yi = k[0] * xi + k[1] * m.x1 + k[2] * m.x2 - k[3] * m.y1 - k[4] * m.y2;
        // Tiny outputs become zero before they enter the memory; the reference needs the same step
        // to stay identical.
        if (std::fabs(yi) < 1e-25) yi = 0;
        m = {xi, m.x1, yi, m.y1};
        // Only the output is rounded to float; the memory above keeps the double value.
        s = static_cast<float>(yi);
      }
    };
    sozinha(esperado_x, f.memoria[0]);
    if (c.estereo) sozinha(esperado_y, f.memoria[1]);
    for (std::size_t i = 0; i < x.size(); i += 128)
      processar_eq(e, p, 48000, std::span<float>(x).subspan(i, 128),
                   c.estereo ? std::optional<std::span<float>>(std::span<float>(y).subspan(i, 128)) : std::nullopt);
    // Comparing bytes is stricter than ==, which would accept -0 for +0.
    ASSERT_EQ(std::memcmp(x.data(), esperado_x.data(), x.size() * sizeof(float)), 0);
    if (c.estereo) {
      ASSERT_EQ(std::memcmp(y.data(), esperado_y.data(), y.size() * sizeof(float)), 0);
    }
  }
}

}  // namespace
}  // namespace qz::dsp

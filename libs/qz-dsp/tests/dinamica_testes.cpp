/*
 * Checks the compressor and the gate on constants, sines and noise whose reductions can be worked
 * out by hand, and covers empty blocks, absurd parameters and non-finite input. Most tests run a
 * state once to settle its envelopes, then again, reading the output or the meter of the second
 * call. That order matters because the meter, reducao_db, belongs to the latest call while
 * envelopes, filters and gains carry over in the state. Fast attack and release times in the
 * parameter helpers keep the settling short, and levels are given in dB and turned into amplitudes
 * before use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <vector>

#include "qz-comum/simd.hpp"
#include "qz-dsp/dinamica.hpp"
#include "sinais.hpp"

namespace qz::dsp {
namespace {

using teste::ruido;
using teste::seno;

constexpr float fs = 48000;

std::vector<float> constante(std::size_t n, float v) { return std::vector<float>(n, v); }

// Amplitude for a level in dB: 0 gives 1, -20 gives 0.1, and 6 gives about 1.995.
float nivel(float db) { return std::pow(10.0f, db / 20.0f); }

// The very short attack and release let the envelope reach its final value within a few
// milliseconds, so tests can compare against the static curve. Tests of timing override them.
ParametrosDoCompressor comp(float limiar, float razao) {
  ParametrosDoCompressor p;
  p.limiar_db = limiar;
  p.razao = razao;
  p.ataque_ms = 0.01f;
  p.solta_ms = 1;
  return p;
}

// Steady reduction of a constant level after settling.
float reducao_com(const ParametrosDoCompressor& p, float nivel_db) {
  EstadoDoCompressor e;
  std::vector<float> x = constante(4800, nivel(nivel_db));
  comprimir_sem_chave(e, p, fs, x);
  std::vector<float> y = constante(480, nivel(nivel_db));
  // The meter keeps the largest reduction of one call, so a second block is measured apart from
  // the onset in the first.
  comprimir_sem_chave(e, p, fs, y);
  return e.reducao_db;
}

// The per-sample level and gain conversions against log10 and pow in double precision (and the
// f32 library forms the compressor once used), over the whole range they see.
TEST(Compressor, ConversoesRapidasSeguemACurvaExata) {
  constexpr double TOLERANCIA_DB = 0.01;
  double pior_nivel = 0, pior_potencia = 0, pior_ganho = 0;
  // Levels from -130 dB to +130 dB in steps of 1/256 dB, and every exponent's mantissa extremes.
  for (double db = -130; db <= 130; db += 1.0 / 256) {
    const float a = static_cast<float>(std::pow(10.0, db / 20));
    // Besides the level itself, its negative and both neighbouring floats are tried: the sign must
    // not matter, and rounding at a mantissa edge must not cause a jump.
    for (float x : {a, -a, std::nextafter(a, 0.0f), std::nextafter(a, 1e30f)}) {
      // The reference is clamped at -120 dB like the fast form, so levels between -130 and -120
      // compare floor with floor.
      const double exato = std::max(20 * std::log10(std::fabs(static_cast<double>(x))), -120.0);
      const double antigo = std::max(20.0f * std::log10(std::fabs(x)), -120.0f);
      pior_nivel = std::max({pior_nivel, std::fabs(nivel_db_rapido(x) - exato), std::fabs(nivel_db_rapido(x) - antigo)});
      // The mean-square form takes a power, hence 10 * log10 here: for x = 0.1, m = 0.01 and both
      // forms give -20 dB.
      const float m = x * x;
      if (m > 0 && std::isfinite(m)) {
        const double p_exato = std::max(10 * std::log10(static_cast<double>(m)), -120.0);
        const double p_antigo = std::max(20.0f * std::log10(std::sqrt(m)), -120.0f);
        pior_potencia = std::max({pior_potencia, std::fabs(potencia_db_rapida(m) - p_exato),
                                  std::fabs(potencia_db_rapida(m) - p_antigo)});
      }
    }
  }
  // Gains for reductions of 0 to 120 dB in steps of 1/1024 dB.
  for (double r = 0; r < 120; r += 1.0 / 1024) {
    const float A = static_cast<float>(r);
    const double g = ganho_de_reducao_rapido(A);
    // The logarithms below need a positive gain. Below 120 dB of reduction the result may not
    // collapse to zero yet.
    ASSERT_GT(g, 0.0) << r;
    const double antigo = std::pow(10.0f, -A / 20.0f);
    // A perfect gain cancels its own reduction: for A = 20, g = 0.1 and 20 * log10(g) + A = -20 +
    // 20 = 0. What remains is the error in dB.
    pior_ganho = std::max({pior_ganho, std::fabs(20 * std::log10(g) + static_cast<double>(A)),
                           std::fabs(20 * std::log10(g / antigo))});
  }
  std::printf("  worst difference: level %.2g dB, mean square %.2g dB, gain %.2g dB\n", pior_nivel, pior_potencia,
              pior_ganho);
  EXPECT_LE(pior_nivel, TOLERANCIA_DB);
  EXPECT_LE(pior_potencia, TOLERANCIA_DB);
  EXPECT_LE(pior_ganho, TOLERANCIA_DB);

  // The ends keep their exact values.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Zeros, NaN and anything under the floor read exactly -120; 1e-7 would be -140 dB. A NaN
  // therefore turns into silence here and does not travel on into the envelope.
  for (float x : {0.0f, -0.0f, nan, 1e-40f, 1e-7f}) EXPECT_EQ(nivel_db_rapido(x), -120.0f) << x;
  EXPECT_EQ(nivel_db_rapido(inf), inf);
  EXPECT_EQ(nivel_db_rapido(1.0f), 0.0f);
  EXPECT_EQ(potencia_db_rapida(0.0f), -120.0f);
  EXPECT_EQ(ganho_de_reducao_rapido(0.0f), 1.0f);
  // From 120 dB up the gain is exactly zero, and a NaN reduction mutes as well.
  for (float A : {120.0f, 500.0f, inf, nan}) EXPECT_EQ(ganho_de_reducao_rapido(A), 0.0f) << A;
}

// The compressor works in chunks; the output and the meter must not depend on how the caller
// cuts the signal into blocks, nor on the instruction set it was built for, for every detector
// and option, with the smoothed gains settled or moving (each case starts from a state that ran
// with the plain parameters).
TEST(Compressor, MesmosBitsEmQualquerBloco) {
  struct Caso {
    const char* nome;
    void (*ajustar)(ParametrosDoCompressor&);
  };
  const Caso casos[] = {
      {"pico, joelho duro", [](ParametrosDoCompressor&) {}},
      {"joelho suave", [](ParametrosDoCompressor& p) { p.joelho_db = 8; }},
      {"rms e hpf", [](ParametrosDoCompressor& p) { p.rms = true; p.hpf_hz = 150; }},
      {"solta automatica", [](ParametrosDoCompressor& p) { p.solta_auto = true; }},
      {"cor, mix e entrada a mover", [](ParametrosDoCompressor& p) { p.cor = 0.6f; p.mix = 0.4f; p.entrada_db = 4; }},
      {"teto e ganho a mover", [](ParametrosDoCompressor& p) { p.teto_db = -6.0f; p.ganho_db = 12; }},
  };
  std::vector<float> x = ruido(3000, 5, 0.9f);
  // Alternates 500 quiet samples with 500 loud ones, starting quiet, so attack and release both
  // keep working and block edges fall in the middle of them.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] *= (i / 500) % 2 ? 1.0f : 0.05f;
  // Sits in a loud stretch. The vector comparisons below also fail if a NaN comes out, since NaN
  // is not equal to itself.
  x[700] = std::numeric_limits<float>::quiet_NaN();
  ParametrosDoCompressor base = comp(-24, 5);
  base.ataque_ms = 2;
  base.solta_ms = 60;
  const std::vector<float> antes = ruido(300, 6, 0.5f);
  // Builds the same used state for every run. The adjusted parameters then arrive as a change, so
  // the gains they touch have to move from the base values.
  auto comecado = [&] {
    EstadoDoCompressor e;
    std::vector<float> a = antes;
    comprimir_sem_chave(e, base, fs, a);
    return e;
  };
  for (const Caso& c : casos) {
    ParametrosDoCompressor p = base;
    c.ajustar(p);
    std::vector<float> inteiro = x;
    EstadoDoCompressor e0 = comecado();
    comprimir_sem_chave(e0, p, fs, inteiro);
    // The build for every processor gives the same samples and meter as the one picked here,
    // and so does every width the processor runs.
    std::vector<float> portatil = x;
    EstadoDoCompressor ep = comecado();
    comprimir_portatil(ep, p, fs, portatil, std::nullopt);
    EXPECT_EQ(portatil, inteiro) << c.nome << ", portable build";
    EXPECT_EQ(ep.reducao_db, e0.reducao_db) << c.nome << ", portable build";
    for (const simd::Largura l : simd::larguras_disponiveis()) {
      const simd::LimiteDaLargura limite(l);
      std::vector<float> y = x;
      EstadoDoCompressor e = comecado();
      comprimir_sem_chave(e, p, fs, y);
      // Compares bytes and not values, so even a zero of the other sign counts as a difference.
      EXPECT_EQ(std::memcmp(y.data(), inteiro.data(), y.size() * sizeof(float)), 0) << c.nome << ", " << simd::nome(l);
      EXPECT_EQ(e.reducao_db, e0.reducao_db) << c.nome << ", " << simd::nome(l);
    }
    // 63, 64 and 65 put the cuts just before, on and after multiples of 64, so they drift through
    // the signal; 1 gives the most calls possible. The last block is often shorter, for example
    // 3000 = 46 * 65 + 10.
    for (std::size_t bloco : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{1000}}) {
      std::vector<float> y = x;
      EstadoDoCompressor e = comecado();
      float maior = 0;
      for (std::size_t i = 0; i < y.size(); i += bloco) {
        comprimir_sem_chave(e, p, fs, std::span<float>(y.data() + i, std::min(bloco, y.size() - i)));
        // Each call reports only its own peak, so the maximum over the blocks is what matches the
        // meter of the single call.
        maior = std::max(maior, e.reducao_db);
      }
      EXPECT_EQ(y, inteiro) << c.nome << ", blocks of " << bloco;
      EXPECT_EQ(maior, e0.reducao_db) << c.nome << ", blocks of " << bloco;
    }
  }
}

// Inside the knee, within 3 dB of the threshold, the reduction is (1 - 1/2) * (over + 3)^2 / (2 *
// 6): 0 dB over gives 0.5 * 9 / 12 = 0.375 and 3 dB gives 1.5. Past it the straight line takes
// over, so 10 dB over gives 5.
TEST(Compressor, JoelhoSuave) {
  ParametrosDoCompressor p = comp(0, 2);
  p.joelho_db = 6;
  struct Caso {
    float sobra, reducao;
  } casos[] = {{-4, 0}, {-3, 0}, {0, 0.375f}, {3, 1.5f}, {4, 2}, {10, 5}};
  for (const Caso& c : casos) EXPECT_NEAR(reducao_com(p, c.sobra), c.reducao, 2e-3) << c.sobra;
}

// With a hard knee, 10 dB over at 4:1 gives 10 * (1 - 1/4) = 7.5 dB. Ratios of 1, below 1 and NaN
// must do nothing even 20 dB above the threshold.
TEST(Compressor, JoelhoDuroERazao) {
  struct Caso {
    float razao, nivel, reducao;
  } casos[] = {{4, -10, 7.5f}, {4, -25, 0}, {1, 0, 0}, {0.5f, 0, 0}, {std::nanf(""), 0, 0}};
  for (const Caso& c : casos) EXPECT_NEAR(reducao_com(comp(-20, c.razao), c.nivel), c.reducao, 2e-3) << c.razao;
}

TEST(Compressor, DeteccaoRms) {
  // RMS plus 3.0103 dB reads a full-scale sine near 0 dB, silence as -116.9897 dB.
  ParametrosDoCompressor p = comp(-20, 1e6f);
  p.rms = true;
  EstadoDoCompressor e;
  std::vector<float> x = seno(9600, 1000, 1.0);
  comprimir_sem_chave(e, p, fs, x);
  std::vector<float> y = seno(4800, 1000, 1.0);
  comprimir_sem_chave(e, p, fs, y);
  // A ratio of 1e6 makes the reduction practically equal to the overshoot, so the meter shows the
  // detector's reading: 0 dB against a threshold of -20 gives 20.
  EXPECT_NEAR(e.reducao_db, 20.0f, 0.15f);

  // The threshold lies below the detector's floor, so silence itself counts as an overshoot of
  // 13.0103 dB and reveals that floor.
  ParametrosDoCompressor q = comp(-130, 1e6f);
  q.rms = true;
  EstadoDoCompressor f;
  std::vector<float> s = constante(960, 0.0f);
  comprimir_sem_chave(f, q, fs, s);
  EXPECT_NEAR(f.reducao_db, 130.0f - 116.9897f, 1e-3f);
}

TEST(Compressor, GanhosMixETeto) {
  struct Caso {
    const char* nome;
    float ganho_db, mix, entrada_db;
    std::optional<float> teto_db;
    float fator;  // output / input after settling
  } casos[] = {
      {"makeup", 6, 1, 0, std::nullopt, nivel(6)},
      {"wet silent", -120, 0.25f, 0, std::nullopt, 0.75f},
      {"mix 0", 12, 0, 12, std::nullopt, 1},
      {"ceiling silent", 0, 1, 0, -120.0f, 0},
      {"input gain", 0, 1, -6, std::nullopt, nivel(-6)},
  };
  // Every sample is checked from the first one, so a new state has to begin at its target gains
  // and not glide toward them.
  for (const Caso& c : casos) {
    ParametrosDoCompressor p = comp(0, 1);  // ratio 1: no reduction at all
    p.ganho_db = c.ganho_db;
    p.mix = c.mix;
    p.entrada_db = c.entrada_db;
    p.teto_db = c.teto_db;
    EstadoDoCompressor e;
    std::vector<float> x = seno(4800, 440, 0.5);
    const std::vector<float> seco = x;
    comprimir_sem_chave(e, p, fs, x);
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (c.mix == 0) {
        // With mix 0 the input must come back bit for bit, although both gains are set to 12 dB.
        ASSERT_EQ(x[i], seco[i]) << c.nome;
      } else {
        ASSERT_NEAR(x[i], seco[i] * c.fator, 1e-6) << c.nome << " " << i;
      }
    }
  }
}

TEST(Compressor, TetoLimitaAsAmostras) {
  ParametrosDoCompressor p = comp(0, 1);
  p.ganho_db = 12;
  p.teto_db = -6.0f;
  EstadoDoCompressor e;
  std::vector<float> x = seno(4800, 440, 0.9);
  comprimir_sem_chave(e, p, fs, x);
  // The sine peaks at 0.9 * 3.98, about 3.58, and the ceiling is about 0.501, so some 17 dB must
  // go. The ratio of 1 leaves that to the ceiling alone, and the meter check below shows that it
  // is counted as reduction.
  for (float v : x) ASSERT_LE(std::fabs(v), nivel(-6) + 1e-6f);
  EXPECT_GT(e.reducao_db, 10.0f);
}

TEST(Compressor, ChaveCurtaLiberaDepoisDoFim) {
  // While the key sounds at 0 dB it is 20 dB over, so 20 * (1 - 1/10) = 18 dB come off and 0.1
  // falls to about 0.0126. The audio's own level sits at the threshold and plays no part.
  ParametrosDoCompressor p = comp(-20, 10);
  p.solta_ms = 5;
  EstadoDoCompressor e;
  std::vector<float> x = constante(4800, 0.1f);
  std::vector<float> chave = constante(2400, 1.0f);
  comprimir(e, p, fs, x, std::span<const float>(chave));
  EXPECT_LT(x[2000], 0.02f);            // the loud key pulls the gain down
  EXPECT_NEAR(x[4799], 0.1f, 1e-4f);    // past its end the detector sees 0 and lets go
  // A key given but empty reads as silence: nothing is compressed.
  EstadoDoCompressor f;
  std::vector<float> y = constante(480, 1.0f);
  // An empty span is still a key. If the detector fell back to the audio at 0 dB, the meter would
  // show 18 dB.
  comprimir(f, p, fs, y, std::span<const float>());
  EXPECT_EQ(f.reducao_db, 0.0f);
}

TEST(Compressor, SoltaAutomaticaSeguraReducaoSustentada) {
  ParametrosDoCompressor p = comp(-30, 10);
  p.ataque_ms = 1;
  // Deliberately long: a full second of plain release would still hold most of the 30 * (1 - 1/10)
  // = 27 dB after the 200 ms of quiet, so the short burst passes only if the automatic release
  // overrides it.
  p.solta_ms = 1000;
  p.solta_auto = true;
  // A short burst releases at 60 ms; a long one is held by the slow envelope.
  auto apos_rajada = [&](std::size_t amostras) {
    EstadoDoCompressor e;
    std::vector<float> alto = constante(amostras, 1.0f);
    comprimir_sem_chave(e, p, fs, alto);
    std::vector<float> baixo = constante(9600, 0.001f);
    comprimir_sem_chave(e, p, fs, baixo);
    // The larger of the two envelopes decides how much reduction is still held.
    return e.envelope_lento_db > e.envelope_db ? e.envelope_lento_db : e.envelope_db;
  };
  EXPECT_LT(apos_rajada(240), 5.0f);
  EXPECT_GT(apos_rajada(96000), 15.0f);
}

TEST(Compressor, BlocoVazio) {
  EstadoDoCompressor e;
  // A stale reading, to show that a call with no samples still resets the meter. It also prepares
  // the state and adopts the makeup gain, as the checks below demand.
  e.reducao_db = 5;
  std::vector<float> nada;
  ParametrosDoCompressor p = comp(-10, 2);
  p.ganho_db = 6;
  comprimir_sem_chave(e, p, fs, nada);
  EXPECT_EQ(e.reducao_db, 0.0f);
  EXPECT_TRUE(e.preparado);
  EXPECT_EQ(e.ganho_atual, nivel(6));
}

TEST(Compressor, NaoFinitosNaoFicamPresos) {
  struct Caso {
    const char* nome;
    float limiar, amostra;
  } casos[] = {{"NaN input", -20, std::nanf("")},
               {"infinite input", -20, std::numeric_limits<float>::infinity()},
               {"NaN threshold", std::nanf(""), 0.5f}};
  for (const Caso& c : casos) {
    ParametrosDoCompressor p = comp(c.limiar, 4);
    // The mean square and the high-pass filter both feed on their past values, so one bad sample
    // kept there would spoil all that follow. Turning them on puts those memories to the test, and
    // the clean second block would show any damage.
    p.rms = true;
    p.hpf_hz = 100;
    EstadoDoCompressor e;
    std::vector<float> x = seno(480, 440, 0.5);
    x[10] = c.amostra;
    comprimir_sem_chave(e, p, fs, x);
    std::vector<float> y = seno(480, 440, 0.5);
    comprimir_sem_chave(e, p, fs, y);
    for (float v : y) ASSERT_TRUE(std::isfinite(v)) << c.nome;
    EXPECT_TRUE(std::isfinite(e.envelope_db)) << c.nome;
    EXPECT_TRUE(std::isfinite(e.media_quadratica)) << c.nome;
    EXPECT_TRUE(std::isfinite(e.filtro.s1)) << c.nome;
  }
}

// Gains past the largest float (771 dB and up, or 1e39 read as an infinity) act as silence on
// the wet path, as the gate's floor does, and leave nothing behind: back at 0 dB the
// compressor passes the signal again.
TEST(Compressor, GanhosAlemDoFloatNaoEnvenenamASaida) {
  const float infinito = std::numeric_limits<float>::infinity();
  struct Caso {
    const char* nome;
    float ganho_db, entrada_db;
  } casos[] = {{"makeup 771 dB", 771, 0},
               {"makeup infinite", infinito, 0},
               {"input 771 dB", 0, 771},
               {"input infinite", 0, infinito},
               {"both", infinito, infinito}};
  for (const Caso& c : casos) {
    for (bool com_teto : {false, true}) {
      SCOPED_TRACE(std::string(c.nome) + (com_teto ? " with ceiling" : ""));
      // 771 dB is 10^38.55, about 3.5e38, just past the largest float of about 3.4e38. With mix at
      // 0.5 the dry half still sounds, so an infinity or NaN on the wet path would show in the
      // sum.
      ParametrosDoCompressor p = comp(-20, 4);
      p.ganho_db = c.ganho_db;
      p.entrada_db = c.entrada_db;
      p.mix = 0.5f;
      if (com_teto) p.teto_db = 0.0f;
      EstadoDoCompressor e;
      std::vector<float> x = seno(4800, 440, 0.5);
      comprimir_sem_chave(e, p, fs, x);
      for (float v : x) ASSERT_TRUE(std::isfinite(v));
      EXPECT_TRUE(std::isfinite(e.reducao_db));

      p.ganho_db = 0;
      p.entrada_db = 0;
      p.razao = 1;
      p.mix = 1;
      std::vector<float> y = seno(9600, 440, 0.5);
      const std::vector<float> seco = y;
      comprimir_sem_chave(e, p, fs, y);
      // The first 4800 samples are skipped while the gains move back to their new targets. Where a
      // ceiling was set it stays on, but a peak of 0.5 is under 0 dB and is left alone.
      for (std::size_t i = 4800; i < y.size(); ++i) ASSERT_NEAR(y[i], seco[i], 1e-3) << i;
    }
  }
}

// Attack is nearly instant, hold is off and release is 100 ms; tests that measure closing replace
// the last two as needed.
ParametrosDoPortao gate(float limiar, float faixa) {
  ParametrosDoPortao p;
  p.limiar_db = limiar;
  p.faixa_db = faixa;
  p.ataque_ms = 0.05f;
  p.segura_ms = 0;
  p.solta_ms = 100;
  return p;
}

// The time is held to 0..10 ms, so 20 ms gives 480 like 10 ms does. Halves round up: 5 ms at 44100
// is 220.5 and gives 221. NaN, negative times and negative rates give 0, and a result too big for
// 32 bits stops at 4294967295.
TEST(Portao, AmostrasDeAntecipacao) {
  struct Caso {
    float ms, taxa;
    std::uint32_t amostras;
  } casos[] = {{10, 48000, 480},  {20, 48000, 480}, {-5, 48000, 0},     {std::nanf(""), 48000, 0},
               {5, 44100, 221},   {1, 44100, 44},   {10, -48000, 0},    {10, 1e30f, 4294967295u},
               {3, 48000, 144}};
  for (const Caso& c : casos) EXPECT_EQ(amostras_de_antecipacao(c.ms, c.taxa), c.amostras) << c.ms << " " << c.taxa;
  ParametrosDoPortao p;
  p.antecipacao_ms = 10;
  EXPECT_EQ(amostras_de_antecipacao(p, 48000), 480u);
}

TEST(Portao, AntecipacaoAtrasaOAudio) {
  // 25 ms is cut to 10 ms, so both cases must move the impulse to sample 480. At this threshold
  // the gate is open and leaves its height unchanged.
  for (float ms : {10.0f, 25.0f}) {
    ParametrosDoPortao p = gate(-120, -120);
    p.antecipacao_ms = ms;
    EstadoDoPortao e;
    std::vector<float> x(2000, 0.0f);
    x[0] = 1;
    processar_portao_sem_chave(e, p, fs, x);
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (i == 480) {
        EXPECT_NEAR(x[i], 1.0f, 1e-6f);
      } else {
        ASSERT_EQ(x[i], 0.0f) << i;
      }
    }
  }
}

TEST(Portao, LimiarMinimoSempreAberto) {
  // The gate passes everything; the ducker holds the floor.
  struct Caso {
    ModeloDoPortao modelo;
    float fator;
  } casos[] = {{ModeloDoPortao::gate, 1.0f}, {ModeloDoPortao::ducker, nivel(-20)}};
  for (const Caso& c : casos) {
    ParametrosDoPortao p = gate(-130, -20);
    p.modelo = c.modelo;
    EstadoDoPortao e;
    std::vector<float> x = seno(4800, 300, 0.3);
    const std::vector<float> seco = x;
    processar_portao_sem_chave(e, p, fs, x);
    // The first 100 samples are skipped for the attack. After that even the zero crossings of the
    // sine must not change the state: the gate stays at 1 and the ducker at 0.1.
    for (std::size_t i = 100; i < x.size(); ++i) ASSERT_NEAR(x[i], seco[i] * c.fator, 1e-5) << i;
  }
}

TEST(Portao, FaixaMinimaFechaEmZeroExato) {
  ParametrosDoPortao p = gate(-20, -130);
  p.solta_ms = 5;
  EstadoDoPortao e;
  std::vector<float> alto = constante(4800, 0.5f);
  processar_portao_sem_chave(e, p, fs, alto);
  std::vector<float> baixo = constante(48000, 0.01f);
  processar_portao_sem_chave(e, p, fs, baixo);
  std::vector<float> fim = constante(480, 0.01f);
  processar_portao_sem_chave(e, p, fs, fim);
  // A floor at or below -120 dB means true silence, not a tiny remainder, and the meter then reads
  // exactly 120 even though -130 was asked for.
  for (float v : fim) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(e.reducao_db, 120.0f);
}

// Gain the gate applies over a run of constant input: output / input.
std::vector<float> ganhos(EstadoDoPortao& e, const ParametrosDoPortao& p, std::size_t n, float v) {
  std::vector<float> x = constante(n, v);
  processar_portao_sem_chave(e, p, fs, x);
  // Dividing by the input turns the output into a gain, so v must not be zero. Lookahead has to be
  // off, or the output would belong to an earlier input.
  for (float& g : x) g /= v;
  return x;
}

TEST(Portao, SeguraAntesDeSoltar) {
  ParametrosDoPortao p = gate(-20, -60);
  p.segura_ms = 10;
  EstadoDoPortao e;
  ganhos(e, p, 48000, nivel(-10));
  std::vector<float> g = ganhos(e, p, 1000, nivel(-40));
  // The hold of 10 ms is 480 samples, during which the gain may not move. By sample 482 the
  // release must have begun.
  for (std::size_t i = 0; i < 480; ++i) ASSERT_NEAR(g[i], 1.0f, 1e-6f) << i;
  EXPECT_LT(g[482], 1.0f - 2e-4f);
  EXPECT_LT(g[999], g[482]);
}

// The gate opens at -20 but closes only below -20 minus the hysteresis. With 6 dB that is -26, so
// -23 stays open and -27 closes; with 0 dB, -23 closes too.
TEST(Portao, HistereseMantemAberto) {
  struct Caso {
    float histerese, nivel_intermediario;
    bool aberto;
  } casos[] = {{6, -23, true}, {0, -23, false}, {6, -27, false}};
  for (const Caso& c : casos) {
    ParametrosDoPortao p = gate(-20, -60);
    p.histerese_db = c.histerese;
    p.solta_ms = 5;
    EstadoDoPortao e;
    ganhos(e, p, 4800, nivel(-10));
    std::vector<float> g = ganhos(e, p, 9600, nivel(c.nivel_intermediario));
    EXPECT_EQ(g.back() > 0.99f, c.aberto) << c.histerese << " " << c.nivel_intermediario;
    EXPECT_EQ(e.aberto, c.aberto);
  }
}

// The level is 10 dB under the threshold, so 3:1 takes off 10 * (3 - 1) = 20 dB. A range of -12
// caps that at 12, while -130 leaves it alone.
TEST(Portao, ExpansorAssentaNaReducao) {
  struct Caso {
    float faixa, reducao;
  } casos[] = {{-80, 20}, {-12, 12}, {-130, 20}};
  for (const Caso& c : casos) {
    ParametrosDoPortao p = gate(-40, c.faixa);
    p.modelo = ModeloDoPortao::expander;
    p.razao = 3;
    EstadoDoPortao e;
    ganhos(e, p, 96000, nivel(-50));
    ganhos(e, p, 480, nivel(-50));
    EXPECT_NEAR(e.reducao_db, c.reducao, 0.05f) << c.faixa;
  }
}

TEST(Portao, RazaoDoExpansor) {
  struct Caso {
    float razao, reducao;
  } casos[] = {{0, 10}, {0.5f, 0}, {2, 10}, {500, 80}};  // absent acts as 2:1; 0..1 does nothing
  // At 500:1 the slope alone would ask for 10 * 499 = 4990 dB, so the 80 comes from the range.
  for (const Caso& c : casos) {
    ParametrosDoPortao p = gate(-40, -80);
    p.modelo = ModeloDoPortao::expander;
    p.razao = c.razao;
    EstadoDoPortao e;
    ganhos(e, p, 96000, nivel(-50));
    ganhos(e, p, 480, nivel(-50));
    EXPECT_NEAR(e.reducao_db, c.reducao, 0.05f) << c.razao;
  }
}

TEST(Portao, EscutarMostraACadeiaLateral) {
  ParametrosDoPortao p = gate(-20, -60);
  p.escutar = true;
  EstadoDoPortao e;
  std::vector<float> warm = seno(10, 440, 0.5);
  ParametrosDoPortao sem = p;
  sem.escutar = false;
  // Runs with listening off first, so that switching it on is a change in a state already running
  // and has to fade over 480 samples.
  processar_portao_sem_chave(e, sem, fs, warm);
  std::vector<float> x = seno(2000, 440, 0.001);
  std::vector<float> chave = seno(2000, 1000, 0.7);
  processar_portao(e, p, fs, x, std::span<const float>(chave));
  EXPECT_GT(std::fabs(x[100] - chave[100]), 1e-3f);  // still fading
  for (std::size_t i = 480; i < x.size(); ++i) ASSERT_NEAR(x[i], chave[i], 1e-6f) << i;
}

TEST(Portao, TrocaDeModeloCruzaOGanho) {
  ParametrosDoPortao p = gate(-20, -40);
  EstadoDoPortao e;
  ganhos(e, p, 4800, nivel(-10));  // open gate: gain 1
  p.modelo = ModeloDoPortao::ducker;
  p.ataque_ms = 0.05f;
  std::vector<float> g = ganhos(e, p, 960, nivel(-10));  // the ducker pulls down to the floor
  // The swap must start from the open gate's gain of 1. Without a fade, the ducker's fast attack
  // would drop it almost at once to the floor of 0.01.
  EXPECT_NEAR(g[0], 1.0f, 1e-2f);
  for (std::size_t i = 1; i < 480; ++i) {
    ASSERT_LE(g[i], g[i - 1] + 1e-6f) << i;
    // An even fade from 1 to 0.01 over 480 samples falls about 0.99 / 480 per sample; the bound
    // allows roughly two and a half times that.
    ASSERT_LT(g[i - 1] - g[i], 2.5f / 480) << i;  // no jump
  }
  EXPECT_NEAR(g[900], nivel(-40), 1e-3f);
}

TEST(Portao, BlocoVazio) {
  EstadoDoPortao e;
  e.reducao_db = 7;
  std::vector<float> nada;
  processar_portao_sem_chave(e, gate(-20, -60), fs, nada);
  EXPECT_EQ(e.reducao_db, 0.0f);
  EXPECT_TRUE(e.preparado);
}

TEST(Portao, NaoFinitosNaoFicamPresos) {
  ParametrosDoPortao p = gate(-30, -60);
  // RMS, both filters and a lookahead of 2 ms give a bad sample several places to linger. The
  // delay buffer is checked directly as well, since it holds audio that has not been output yet.
  p.rms = true;
  p.filtro_hz = 100;
  p.filtro_alto_hz = 5000;
  p.antecipacao_ms = 2;
  EstadoDoPortao e;
  std::vector<float> x = seno(960, 440, 0.5);
  x[5] = std::nanf("");
  x[6] = std::numeric_limits<float>::infinity();
  processar_portao_sem_chave(e, p, fs, x);
  std::vector<float> y = seno(960, 440, 0.5);
  processar_portao_sem_chave(e, p, fs, y);
  for (float v : y) ASSERT_TRUE(std::isfinite(v));
  for (float v : e.atraso) ASSERT_TRUE(std::isfinite(v));
  EXPECT_TRUE(std::isfinite(e.media_quadratica));
}

}  // namespace
}  // namespace qz::dsp

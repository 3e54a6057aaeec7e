// The resampler: its design figures, its lengths, bit-exact streaming, against an independent
// float64 model in numpy, and against libsoxr, whose error is measured and stated here.
#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "apoio.hpp"
#include "qz-comum/simd.hpp"
#include "qz-studio-motor/conversao/resampler.hpp"

namespace qz::motor {
namespace {

using namespace teste;

std::vector<float> converter(std::uint32_t de, std::uint32_t para, std::size_t canais, const std::vector<float>& x,
                             std::size_t bloco = 4096) {
  Resampler r = criar_resampler(de, para, canais);
  std::vector<float> y;
  for (std::size_t i = 0; i < x.size(); i += bloco * canais) {
    const std::size_t n = std::min(bloco * canais, x.size() - i);
    alimentar_resampler(r, std::span<const float>(x).subspan(i, n), y);
  }
  esvaziar_resampler(r, y);
  return y;
}

std::vector<float> tons(std::uint32_t taxa, std::size_t quadros, std::size_t canais) {
  std::vector<float> v(quadros * canais);
  const double f[] = {440, 1000, 5000, 12000};
  for (std::size_t i = 0; i < quadros; ++i)
    for (std::size_t c = 0; c < canais; ++c) {
      double s = 0;
      for (double hz : f) s += 0.12 * std::sin(2 * M_PI * hz * (c + 1) / (canais + 0.5) * i / taxa + c);
      v[i * canais + c] = static_cast<float>(s);
    }
  return v;
}

TEST(Resampler, ProjetoDoFiltro) {
  struct Caso {
    std::uint32_t de, para;
    std::uint64_t subida, descida, n;
    bool tabela;
  };
  for (auto c : {Caso{48000, 44100, 147, 160, 77, true}, {44100, 48000, 160, 147, 71, true},
                 {96000, 44100, 147, 320, 154, true}, {376000, 48000, 6, 47, 554, true}, {48000, 48000, 1, 1, 71, true},
                 {192000, 44100, 147, 640, 308, true}, {44100, 48001, 48001, 44100, 71, false},
                 {0, 0, 1, 1, 71, true}}) {
    SCOPED_TRACE(std::to_string(c.de) + " -> " + std::to_string(c.para));
    const Resampler r = criar_resampler(c.de, c.para, 2);
    EXPECT_EQ(r.subida, c.subida);
    EXPECT_EQ(r.descida, c.descida);
    EXPECT_EQ(r.meio_comprimento, c.n);
    EXPECT_EQ(r.tem_tabela, c.tabela);
    EXPECT_EQ(r.base, -static_cast<std::int64_t>(c.n));
    if (c.tabela) {
      EXPECT_EQ(r.tabela.size(), c.subida * 2 * c.n);
    }
  }
  EXPECT_EQ(criar_resampler(192000, 44100, 1).tabela.size(), 90552u);
  EXPECT_EQ(criar_resampler(48000, 44100, 1).tabela.size(), 22638u);
  EXPECT_EQ(criar_resampler(48000, 44100, 1).corte, 0.4375);
  EXPECT_EQ(criar_resampler(44100, 48000, 1).corte, 0.47619047619047616);
  EXPECT_EQ(criar_resampler(1, 1, 0).canais, 1u);
  std::uint64_t bits;
  const double beta = criar_resampler(1, 1, 1).beta;
  std::memcpy(&bits, &beta, 8);
  EXPECT_EQ(bits, 0x40241f5d78811b1eull);
  // Every phase has a DC gain of 1 (to f32 rounding), and phase 0 ends on a zero tap.
  const Resampler r = criar_resampler(48000, 44100, 1);
  for (std::uint64_t p = 0; p < r.subida; ++p) {
    double soma = 0;
    for (std::uint64_t k = 0; k < 2 * r.meio_comprimento; ++k) soma += r.tabela[p * 2 * r.meio_comprimento + k];
    ASSERT_NEAR(soma, 1.0, 1e-5) << p;
  }
  EXPECT_EQ(r.tabela[2 * r.meio_comprimento - 1], 0.0f);
}

TEST(Resampler, Comprimentos) {
  Resampler r = criar_resampler(48000, 44100, 1);
  std::vector<float> y;
  alimentar_resampler(r, std::vector<float>(77, 0.5f), y);
  EXPECT_TRUE(y.empty()) << "N frames or fewer give nothing";
  alimentar_resampler(r, std::vector<float>(23, 0.5f), y);
  EXPECT_FALSE(y.empty());
  esvaziar_resampler(r, y);
  EXPECT_EQ(y.size(), 92u) << "ceil(100 x 147 / 160)";

  Resampler vazio = criar_resampler(48000, 44100, 2);
  y.clear();
  alimentar_resampler(vazio, std::vector<float>{1.0f}, y);  // less than a frame
  esvaziar_resampler(vazio, y);
  EXPECT_TRUE(y.empty());
  EXPECT_EQ(vazio.entradas_recebidas, 0u);

  Resampler cinco = criar_resampler(44100, 44100, 2);
  alimentar_resampler(cinco, std::vector<float>(5, 0.1f), y);
  EXPECT_EQ(cinco.entradas_recebidas, 2u) << "the fifth sample is dropped";

  // Equal rates: the same length, low-passed rather than copied.
  const auto x = tons(44100, 3000, 1);
  auto ruido = x;
  std::mt19937 g(7);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (auto& v : ruido) v += u(g);
  const auto igual = converter(44100, 44100, 1, ruido);
  ASSERT_EQ(igual.size(), ruido.size());
  EXPECT_NE(igual, ruido);
  for (std::uint32_t para : {44100u, 48000u, 96000u, 8000u, 48001u}) {
    const auto saida = converter(44100, para, 1, x);
    EXPECT_EQ(saida.size(), quadros_apos_resampler(x.size(), 44100, para)) << para;
  }
  EXPECT_EQ(quadros_apos_resampler(100, 48000, 44100), 92u);
}

TEST(Resampler, BlocosEFasesSobDemandaDaoOsMesmosBits) {
  const auto x = tons(48000, 20000, 2);
  const auto inteiro = converter(48000, 44100, 2, x, 20000);
  for (std::size_t bloco : {1u, 7u, 333u, 4096u}) EXPECT_EQ(converter(48000, 44100, 2, x, bloco), inteiro) << bloco;
  // The queues are trimmed in long runs: a long stream keeps them short.
  Resampler r = criar_resampler(48000, 44100, 2);
  std::vector<float> y;
  for (int i = 0; i < 10; ++i) alimentar_resampler(r, x, y);
  EXPECT_LT(r.historicos[0].size(), 20000u + 16384u + 200u);
  // Without the table each phase is computed on demand, with the same result.
  Resampler sem = criar_resampler(48000, 44100, 2);
  sem.tem_tabela = false;
  std::vector<float> z;
  alimentar_resampler(sem, x, z);
  esvaziar_resampler(sem, z);
  EXPECT_EQ(z, inteiro);
}

// The dot products run with the widest instructions the width allows (AVX-512 or AVX2), four
// at a time, phase by phase (a phase's last two or three in a group with spare places); the
// portable ones one by one in output order. Every width the processor runs gives the same bits,
// NaN and infinity included, whatever the tap count leaves for the tail (2N mod 16: 14, 10, 4,
// 0, 8 and 2 below) and however many channels share a phase's taps.
TEST(Resampler, CalculoVetorialDaOsBitsDoPortatil) {
  struct Caso {
    std::uint32_t de, para;
  };
  const auto larguras = simd::larguras_disponiveis();
  for (auto c : {Caso{44100, 48000}, {48000, 44100}, {96000, 44100}, {48000, 47500}, {48000, 45000}, {48000, 47000},
                 {48000, 48000}, {44100, 48001}}) {
    for (std::size_t canais : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::to_string(c.de) + " -> " + std::to_string(c.para) + ", " + std::to_string(canais) + " channels");
      std::vector<float> x = tons(c.de, 3000, canais);
      x[1000 * canais] = NAN;
      x[2000 * canais + canais - 1] = INFINITY;
      std::vector<float> portatil;
      for (const simd::Largura l : larguras) {
        SCOPED_TRACE(simd::nome(l));
        const simd::LimiteDaLargura limite(l);
        const auto y = converter(c.de, c.para, canais, x, 777);
        if (l == simd::Largura::sse2) {
          portatil = y;
          EXPECT_TRUE(std::isnan(y[quadros_apos_resampler(1000, c.de, c.para) * canais]));
          continue;
        }
        ASSERT_EQ(y.size(), portatil.size());
        EXPECT_EQ(std::memcmp(y.data(), portatil.data(), y.size() * sizeof(float)), 0);
      }
    }
  }
}

TEST(Resampler, IgualAoModeloEmNumpy) {
  PastaTemporaria pasta;
  const char* raiz = std::getenv("QZ_RAIZ");
  ASSERT_NE(raiz, nullptr);
  const fs::path script = fs::path(raiz) / "libs/qz-studio-motor/conversao/tests/referencia_do_resampler.py";
  const char* python = std::getenv("QZ_PYTHON");
  struct Caso {
    std::uint32_t de, para;
  };
  for (auto c : {Caso{48000, 44100}, {44100, 48000}, {8000, 48000}, {44100, 48001}}) {
    SCOPED_TRACE(std::to_string(c.de) + " -> " + std::to_string(c.para));
    std::vector<float> x = tons(c.de, 1500, 2);
    std::mt19937 g(c.de + c.para);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    for (auto& v : x) v += u(g);
    escrever_bytes(pasta / "x.f32", std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(x.data()),
                                                              reinterpret_cast<const std::uint8_t*>(x.data() + x.size())));
    const fs::path y = pasta / ("y-" + std::to_string(c.de) + "-" + std::to_string(c.para) + ".f64");
    gerar(y, {python ? python : "/usr/bin/python3", script.string(), std::to_string(c.de), std::to_string(c.para), "2",
              (pasta / "x.f32").string(), y.string()});
    const auto bytes = ler_bytes(y);
    std::vector<double> modelo(bytes.size() / 8);
    std::memcpy(modelo.data(), bytes.data(), modelo.size() * 8);
    const auto nosso = converter(c.de, c.para, 2, x, 500);
    ASSERT_EQ(nosso.size(), modelo.size());
    double pior = 0;
    for (std::size_t i = 0; i < nosso.size(); ++i) pior = std::max(pior, std::fabs(nosso[i] - modelo[i]));
    // The f32 dot product against the float64 model: a few f32 steps of the accumulated sum.
    EXPECT_LT(pior, 2e-6);
  }
}

// A 1 kHz sine against the exact sine at the output rate (the filter adds no delay): the
// signal-to-error ratio, away from the stream's edges, stays at or above 115 dB.
TEST(Resampler, RelacaoSinalErroDeUmSenoDe1kHz) {
  constexpr double SNR_MINIMA_DB = 115;
  struct Caso {
    std::uint32_t de, para;
  };
  for (auto c : {Caso{44100, 48000}, {48000, 44100}, {96000, 44100}, {44100, 96000}, {96000, 48000}}) {
    std::vector<float> x(c.de);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / c.de));
    const auto y = converter(c.de, c.para, 1, x);
    double sinal = 0, erro = 0;
    for (std::size_t j = 1000; j + 1000 < y.size(); ++j) {
      const double ideal = 0.5 * std::sin(2 * M_PI * 1000.0 * j / c.para);
      sinal += ideal * ideal;
      erro += (y[j] - ideal) * (y[j] - ideal);
    }
    const double snr = 10 * std::log10(sinal / erro);
    std::printf("  %u -> %u Hz: SNR %.1f dB on a 1 kHz sine\n", c.de, c.para, snr);
    EXPECT_GE(snr, SNR_MINIMA_DB) << c.de << " -> " << c.para;
  }
}

// libsoxr's very-high-quality converter on band-limited tones: the two agree to about
// -128 dBFS RMS. This is the figure the import matrix is held to.
TEST(Resampler, ErroFrenteAoSoxr) {
  struct Caso {
    std::uint32_t de, para;
  };
  for (auto c : {Caso{44100, 48000}, {48000, 44100}, {96000, 44100}, {48000, 96000}, {96000, 48000}}) {
    const auto x = tons(c.de, c.de, 2);  // one second
    const auto nosso = converter(c.de, c.para, 2, x);
    std::vector<float> ref((x.size() / 2 * c.para / c.de + 64) * 2);
    std::size_t feitos = 0;
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    ASSERT_EQ(soxr_oneshot(c.de, c.para, 2, x.data(), x.size() / 2, nullptr, ref.data(), ref.size() / 2, &feitos, nullptr,
                           &q, nullptr),
              nullptr);
    const std::size_t n = std::min(feitos, nosso.size() / 2);
    double pior = 0, quadrado = 0;
    std::size_t contados = 0;
    for (std::size_t i = 256; i + 256 < n; ++i)
      for (std::size_t k = 0; k < 2; ++k) {
        const double d = static_cast<double>(nosso[2 * i + k]) - ref[2 * i + k];
        pior = std::max(pior, std::fabs(d));
        quadrado += d * d;
        ++contados;
      }
    const double rms = std::sqrt(quadrado / static_cast<double>(contados));
    std::printf("  %u -> %u Hz: worst %.3g (%.1f dBFS), rms %.3g (%.1f dBFS) against libsoxr VHQ\n", c.de, c.para, pior,
                20 * std::log10(pior), rms, 20 * std::log10(rms));
    EXPECT_LT(pior, 4e-6);
    EXPECT_LT(rms, 1e-6);
  }
}

// The stop check reaches work that would otherwise run for hours: a block fed towards a rate
// of 2^31 - 1 (a phase of millions of taps per output frame) and the building of a phase table.
TEST(Resampler, PararAlcancaOTrabalhoLongo) {
  int perguntas = 0;
  Resampler longo = criar_resampler(48000, 0x7FFFFFFF, 1, [&] { return ++perguntas >= 3; });
  EXPECT_FALSE(longo.parado);
  std::vector<float> saida;
  alimentar_resampler(longo, std::vector<float>(8192, 0.5f), saida);
  EXPECT_TRUE(longo.parado);
  EXPECT_EQ(perguntas, 3);
  EXPECT_LT(saida.size(), 4096u);
  // Once stopped, nothing more is computed, also at the flush.
  esvaziar_resampler(longo, saida);
  EXPECT_LT(saida.size(), 4096u);
  EXPECT_EQ(perguntas, 3);

  Resampler tabela = criar_resampler(44100, 48000, 2, [] { return true; });
  EXPECT_TRUE(tabela.parado);
  // Without a check, the same design builds its whole table.
  EXPECT_FALSE(criar_resampler(44100, 48000, 2).parado);
}

}  // namespace
}  // namespace qz::motor

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "qz-mesa-web/mesa_do_demo.hpp"

namespace qz::mesaweb {
namespace {

constexpr float TAXA = 48000;
constexpr std::uint32_t FADE = 480;  // 10 ms

// Parameters for `canais` channels at unity with nothing switched on.
std::vector<float> neutro(std::uint32_t canais) {
  std::vector<float> v(vetor::CABECALHO + canais * vetor::POR_CANAL, 0.0f);
  for (std::uint32_t c = 0; c < canais; ++c) {
    const auto b = vetor::CABECALHO + c * vetor::POR_CANAL;
    v[b + vetor::MEDIO_HZ] = 1000;
    v[b + vetor::MEDIO_Q] = 1;
    v[b + vetor::COMP_RAZAO] = 1;
    v[b + vetor::COMP_ATAQUE_MS] = 10;
    v[b + vetor::COMP_SOLTA_MS] = 100;
  }
  return v;
}
float& de(std::vector<float>& v, std::uint32_t canal, std::uint32_t campo) {
  return v[vetor::CABECALHO + canal * vetor::POR_CANAL + campo];
}

// Runs `quanta` blocks with constant inputs; the left and right outputs, frame by frame.
std::pair<std::vector<float>, std::vector<float>> rodar(MesaDoDemo& m, std::vector<float> niveis, int quanta) {
  std::vector<float> e, d;
  for (int q = 0; q < quanta; ++q) {
    for (std::uint32_t c = 0; c < niveis.size(); ++c) std::fill_n(m.entrada(c), QUANTUM, niveis[c]);
    m.processar(QUANTUM);
    e.insert(e.end(), m.saida(0), m.saida(0) + QUANTUM);
    d.insert(d.end(), m.saida(1), m.saida(1) + QUANTUM);
  }
  return {e, d};
}

TEST(MesaDoDemo, FadesInAndOutLinearlyOverTenMilliseconds) {
  MesaDoDemo m;
  ASSERT_TRUE(m.preparar(1, TAXA));
  m.aplicar(neutro(1));
  EXPECT_TRUE(m.sumiu());
  auto [parado, _] = rodar(m, {0.5f}, 2);
  EXPECT_EQ(*std::max_element(parado.begin(), parado.end()), 0.0f);  // starts faded out

  m.surgir();
  auto [e, d] = rodar(m, {0.5f}, 8);
  const float centro = 0.5f * std::cos(3.14159265f / 4);
  for (std::uint32_t i : {0u, 119u, 239u, 359u})
    EXPECT_NEAR(e[i], centro * static_cast<float>(i + 1) / FADE, 1e-5f) << i;
  EXPECT_NEAR(e[FADE - 1], centro, 1e-5f);
  EXPECT_NEAR(e[900], centro, 1e-6f);
  EXPECT_NEAR(d[900], centro, 1e-6f);
  EXPECT_FALSE(m.sumiu());

  m.sumir();
  auto [f, g] = rodar(m, {0.5f}, 4);
  EXPECT_NEAR(f[239], centro * (1.0f - 240.0f / FADE), 1e-5f);
  EXPECT_EQ(f[FADE - 1], 0.0f);
  EXPECT_EQ(f[511], 0.0f);
  EXPECT_TRUE(m.sumiu());
}

TEST(MesaDoDemo, FaderPanMuteAndSoloRouteTheChannels) {
  MesaDoDemo m;
  ASSERT_TRUE(m.preparar(3, TAXA));
  auto v = neutro(3);
  de(v, 0, vetor::PAN) = -1;    // 0: hard left
  de(v, 1, vetor::PAN) = 1;     // 1: hard right, -6 dB
  de(v, 1, vetor::FADER_DB) = -6.0206f;
  de(v, 2, vetor::MUDO) = 1;    // 2: muted
  m.aplicar(v);
  m.surgir();
  auto [e, d] = rodar(m, {0.2f, 0.4f, 0.8f}, 10);
  EXPECT_NEAR(e.back(), 0.2f, 1e-5f);
  EXPECT_NEAR(d.back(), 0.2f, 1e-5f);
  // Meters: each channel after its fader, then the master pair.
  auto med = m.medidores();
  ASSERT_EQ(med.size(), 5u);
  EXPECT_NEAR(med[0], 0.2f, 1e-5f);
  EXPECT_NEAR(med[1], 0.2f, 1e-5f);
  EXPECT_EQ(med[2], 0.0f);
  EXPECT_NEAR(med[3], 0.2f, 1e-5f);

  // A solo silences every channel that is not soloed; the master fader scales the rest.
  de(v, 1, vetor::SOLO) = 1;
  v[vetor::MESTRE_DB] = -6.0206f;
  m.aplicar(v);
  auto [e2, d2] = rodar(m, {0.2f, 0.4f, 0.8f}, 2);
  EXPECT_NEAR(e2.back(), 0.0f, 1e-6f);
  EXPECT_NEAR(d2.back(), 0.1f, 1e-5f);
  v[vetor::MESTRE_MUDO] = 1;
  m.aplicar(v);
  auto [e3, d3] = rodar(m, {0.2f, 0.4f, 0.8f}, 2);
  EXPECT_EQ(d3.back(), 0.0f);
}

TEST(MesaDoDemo, CompressorAndDynamicsReport) {
  MesaDoDemo m;
  ASSERT_TRUE(m.preparar(2, TAXA));
  auto v = neutro(2);
  de(v, 0, vetor::COMP_LIMIAR_DB) = -20;
  de(v, 0, vetor::COMP_RAZAO) = 4;
  de(v, 0, vetor::COMP_ATAQUE_MS) = 1;
  m.aplicar(v);
  m.surgir();
  rodar(m, {0.9f, 0.9f}, 40);
  auto din = m.dinamica();
  ASSERT_EQ(din.size(), 6u);
  EXPECT_NEAR(din[0], 0.9f, 1e-6f);        // input
  EXPECT_LT(din[1], 0.3f);                 // compressed output
  EXPECT_GT(din[2], 10.0f);                // reduction, dB
  EXPECT_NEAR(din[3], 0.9f, 1e-6f);
  EXPECT_NEAR(din[4], 0.9f, 1e-6f);        // no compressor on channel 1
  EXPECT_EQ(din[5], 0.0f);
}

TEST(MesaDoDemo, RefusesBadSizesAndIgnoresBadValues) {
  MesaDoDemo m;
  EXPECT_FALSE(m.preparar(0, TAXA));
  EXPECT_FALSE(m.preparar(MAIS_CANAIS + 1, TAXA));
  EXPECT_FALSE(m.preparar(2, std::numeric_limits<float>::quiet_NaN()));
  ASSERT_TRUE(m.preparar(2, TAXA));
  EXPECT_EQ(m.entrada(2), nullptr);
  auto v = neutro(2);
  de(v, 0, vetor::FADER_DB) = std::numeric_limits<float>::quiet_NaN();  // ignored
  de(v, 0, vetor::PAN) = -1;
  v.resize(vetor::CABECALHO + vetor::POR_CANAL);  // channel 1 keeps what it had
  m.aplicar(v);
  m.surgir();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto [e, d] = rodar(m, {0.5f, nan}, 8);  // a sample that is not finite is silence
  EXPECT_NEAR(e.back(), 0.5f, 1e-5f);
  EXPECT_NEAR(d.back(), 0.0f, 1e-6f);
  m.processar(100000);  // at most one quantum
  EXPECT_TRUE(std::isfinite(m.saida(0)[QUANTUM - 1]));
}

}  // namespace
}  // namespace qz::mesaweb

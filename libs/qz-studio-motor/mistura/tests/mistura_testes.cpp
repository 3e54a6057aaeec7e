// Block mixing: ramps, levels and pan, solo through buses, sends, click, regions and fades, the
// source table.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <cmath>
#include <limits>
#include <atomic>
#include <numbers>

#include "apoio.hpp"

namespace qz::motor {
namespace {

using namespace teste;
using plano::Plano;

constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// A project folder with a constant file "um.wav" (1.0) and a ramp file "rampa.wav" (k x 1e-4).
struct Projeto {
  // Owns the folder, so it must outlive the states made from it. Each call of estado() gives a
  // state with no ramps and no open files, which lets one test start several independent runs on
  // the same files.
  PastaTemporaria pasta;
  Projeto() {
    std::vector<float> um(100000, 1.0f), rampa(100000);
    for (std::size_t k = 0; k < rampa.size(); ++k) rampa[k] = static_cast<float>(k) * 1e-4f;
    escrever_wav_f32(pasta / "um.wav", um, 48000);
    escrever_wav_f32(pasta / "rampa.wav", rampa, 48000);
  }
  std::unique_ptr<EstadoDaMistura> estado() { return preparar_mistura(*pasta); }
};

TEST(Rampas, ChegamExatamenteAoAlvoSemPassar) {
  Rampa r = rampa_parada(0);
  // The arguments are the target, the length in samples and the position where the movement
  // starts; 480 samples are 10 ms at 48 kHz.
  mirar_rampa(r, 1, 480, 0);
  float anterior = 0;
  for (int k = 1; k <= 480; ++k) {
    const float v = proximo_valor(r);
    EXPECT_LE(v, 1.0f);
    EXPECT_GE(v, anterior);
    anterior = v;
  }
  // Equality, not closeness: 480 additions of 1/480 in float need not sum to 1, so the last step
  // has to land on the target itself.
  EXPECT_EQ(r.valor, 1.0f);
  EXPECT_EQ(proximo_valor(r), 1.0f);
  const Rampa antes = r;
  mirar_rampa(r, 1, 480, 99);  // the same target changes nothing
  EXPECT_EQ(r, antes);

  // Halfway through 0 -> 1, a retarget to 0.5 keeps the running segment and arrives in n samples.
  Rampa s = rampa_parada(0);
  mirar_rampa(s, 1, 480, 0);
  for (int k = 0; k < 240; ++k) proximo_valor(s);
  // At sample 240 the value is already near 0.5, the new target. The first movement still runs on
  // as the previous segment, with its target of 1, while the new one takes over, and the exact 0.5
  // is reached 480 samples after the change.
  mirar_rampa(s, 0.5f, 480, 240);
  ASSERT_TRUE(s.anterior);
  EXPECT_EQ(s.anterior->alvo, 1.0f);
  for (int k = 0; k < 480; ++k) proximo_valor(s);
  EXPECT_EQ(s.valor, 0.5f);

  // n below 1 (a rate of 0) arrives on the next sample.
  Rampa t = rampa_parada(0);
  mirar_rampa(t, 0.25f, 0.1f, 0);
  EXPECT_EQ(proximo_valor(t), 0.25f);

  // A settled gain of 1 leaves the samples bit-identical; a NaN value lands on the target.
  std::vector<float> a = {0.1f, -3.0f, 1e-30f};
  const auto a0 = a;
  Rampa um = rampa_parada(1);
  aplicar_ganho(um, a, true);
  EXPECT_EQ(a, a0);
  Rampa n = rampa_parada(NAN_F);
  // The fields are set by hand because the value is NaN. Comparisons with NaN are false, so a ramp
  // that waited for its value to pass the target would never finish.
  n.alvo = 0.5f;
  n.passo = 0.1f;
  EXPECT_EQ(proximo_valor(n), 0.5f);
}

TEST(Rampas, AjustarJanelaRetomaDoValorOuvido) {
  // A 0 -> 1 ramp from position 1000 over 100 frames, heard up to 1050 and resumed at 5000.
  Rampa r = rampa_parada(0);
  mirar_rampa(r, 1, 100, 1000);
  // The ramp is run to its end first: the mixer has already computed more than was heard when the
  // cut comes at 1050.
  for (int k = 0; k < 100; ++k) proximo_valor(r);
  // The cut at 1050 is 50 frames into a ramp of 100, so the value goes back from 1 to 0.5. The
  // rest of the movement counts from the resume point at 5000, with no wait.
  ajustar_janela(r, 1050, 5000);
  EXPECT_NEAR(r.valor, 0.5f, 1e-6f);
  EXPECT_EQ(r.espera, 0u);
  EXPECT_EQ(r.inicio, 5000u);
  // A movement that had not begun by the cut is re-armed to count from the resume point.
  Rampa s = rampa_parada(0);
  mirar_rampa(s, 1, 100, 2000);
  // The cut at 1500 comes 500 frames before the movement was to start at 2000. That distance is
  // kept: a wait of 500, and a start at 7000 + 500 = 7500.
  ajustar_janela(s, 1500, 7000);
  EXPECT_EQ(s.valor, 0.0f);
  EXPECT_EQ(s.espera, 500u);
  EXPECT_EQ(s.inicio, 7500u);
}

// A volume and a pan with the gain expected on the left and right outputs.
struct CasoDeNivel {
  float volume_db, pan;
  float esquerda, direita;
};

class NivelEPan : public testing::TestWithParam<CasoDeNivel> {};

// The source is a constant 1.0, so the output samples are the gains themselves. Frame 100 is read,
// at indexes 200 and 201 of the interleaved stereo.
TEST_P(NivelEPan, GanhoEPanDeUmaFaixa) {
  const auto c = GetParam();
  Projeto pr;
  Plano p = plano_vazio();
  auto f = faixa("a", {regiao("um.wav", 0, 4096)});
  f.volume_db = c.volume_db;
  f.pan = c.pan;
  p.faixas.push_back(f);
  auto e = pr.estado();
  auto s = renderizar(p, *e, 0, 256, 2);
  EXPECT_NEAR(s[200], c.esquerda, 1e-7f);
  EXPECT_NEAR(s[201], c.direita, 1e-7f);
  // At hard left the other side must be exactly zero, which the tolerance above would not show.
  if (c.esquerda == 1.0f) {
    EXPECT_EQ(s[201], 0.0f);
  }
}

const float G = 0.70710677f;
// Besides plain values, the cases fix the handling of odd ones: a pan of 5 acts as 1, a NaN pan as
// centre, and a volume of -120 dB or NaN is silence. At -6 dB and centre, both sides get 0.7071 x
// 0.5012, about 0.354.
INSTANTIATE_TEST_SUITE_P(
    Casos, NivelEPan,
    testing::Values(CasoDeNivel{0, 0, G, G}, CasoDeNivel{0, -1, 1, 0}, CasoDeNivel{0, 1, 0, 1},
                    CasoDeNivel{0, NAN_F, G, G}, CasoDeNivel{0, 5, 0, 1}, CasoDeNivel{-120, 0, 0, 0},
                    CasoDeNivel{NAN_F, 0, 0, 0}, CasoDeNivel{-6, 0, G * std::pow(10.0f, -6.0f / 20.0f), G * std::pow(10.0f, -6.0f / 20.0f)}));

// Guards the edge of the silence floor from above: -120 dB is zero, but -119.9 dB must still give
// 10^(-5.995), about 1.01e-6. A direct channel output keeps the centre-pan factor out of the
// number.
TEST(Mistura, MenosCentoEDezenoveVirgulaNoveAindaSoa) {
  Projeto pr;
  Plano p = plano_vazio();
  auto f = faixa("a", {regiao("um.wav", 0, 4096)});
  f.volume_db = -119.9f;
  f.saida = para_canal(0);
  p.faixas.push_back(f);
  auto e = pr.estado();
  auto s = renderizar(p, *e, 0, 16, 2);
  EXPECT_NEAR(s[10], 1.0e-6f, 2e-8f);
}

TEST(Mistura, MudancaDeVolumeEmRampaDe10msAteOValorFinal) {
  Projeto pr;
  Plano p = plano_vazio();
  auto f = faixa("a", {regiao("um.wav", 0, 100000)});
  f.saida = para_canal(0);
  p.faixas.push_back(f);
  auto e = pr.estado();
  // Settles the gain at 1 before the change. Blocks of 480 frames put the change on a block edge,
  // so the ramp starts with the first frame of the next call.
  renderizar(p, *e, 0, 480, 1, 480);
  p.faixas[0].volume_db = -120;
  auto s = renderizar(p, *e, 480, 960, 1, 480);
  // The first sample after the change has already moved one step: k = 0 expects 479/480 and k =
  // 479 expects 0.
  for (int k = 0; k < 480; ++k) EXPECT_NEAR(s[k], 1.0f - static_cast<float>(k + 1) / 480.0f, 1e-5f) << k;
  EXPECT_EQ(s[479], 0.0f);
  for (int k = 480; k < 960; ++k) EXPECT_EQ(s[k], 0.0f);
  // Back up: it rises again to exactly 1.
  p.faixas[0].volume_db = 0;
  auto t = renderizar(p, *e, 1440, 960, 1, 480);
  EXPECT_EQ(t[479], 1.0f);
  EXPECT_EQ(t[900], 1.0f);
}

TEST(Mistura, SoloDeUmBusAbreAsFaixasQueChegamNeleTambemPorOutroBus) {
  Projeto pr;
  Plano p = plano_vazio();
  auto a = faixa("a", {regiao("um.wav", 0, 50000)});
  a.saida = para_bus("X");
  auto b = faixa("b", {regiao("um.wav", 0, 50000)});
  b.saida = para_canal(2);
  auto c = faixa("c", {regiao("um.wav", 0, 50000)});
  c.saida = para_bus("Y");
  p.faixas = {a, b, c};
  // Y is heard on channel 3 and receives c straight and a by way of X, while b bypasses both on
  // channel 2.
  p.buses = {bus("X", para_bus("Y")), bus("Y", para_canal(3))};
  auto e = pr.estado();
  auto s = renderizar(p, *e, 0, 480, 4, 480);
  EXPECT_FLOAT_EQ(s[400 * 4 + 2], 1.0f);
  EXPECT_FLOAT_EQ(s[400 * 4 + 3], 2.0f * 2.0f * G * G);  // two tracks, each folded (L + R) x G
  // Soloing Y must keep open what feeds it at any depth. Checking direct outputs alone would close
  // a, whose output is X, and channel 3 would drop to half.
  p.buses[1].solo = true;
  auto t = renderizar(p, *e, 480, 960, 4, 480);
  // Track b goes silent with a 10 ms fade; a (through X) and c stay.
  EXPECT_NEAR(t[240 * 4 + 2], 1 - 241 / 480.0f, 1e-5f);
  EXPECT_EQ(t[500 * 4 + 2], 0.0f);
  EXPECT_FLOAT_EQ(t[500 * 4 + 3], 2.0f * 2.0f * G * G);
}

TEST(Mistura, SendsRepetidosParaOMesmoBusSoContamUmaVez) {
  Projeto pr;
  Plano p = plano_vazio();
  auto a = faixa("a", {regiao("um.wav", 0, 50000)});
  a.saida = para_canal(3);
  a.volume_db = -120;  // only the sends are heard
  // Both sends leave before the fader, so the track volume of -120 dB does not touch them. The
  // first one counts: 2 x G x 0.5012 x G is about 0.501, while the second at 0 dB would give 1,
  // and both together about 1.5.
  a.sends = {plano::SendDoPlano{"X", -6, true}, plano::SendDoPlano{"X", 0, true}};
  p.faixas = {a};
  p.buses = {bus("X", para_canal(0))};
  auto e = pr.estado();
  auto s = renderizar(p, *e, 0, 256, 4);
  const float nivel = std::pow(10.0f, -6.0f / 20.0f);
  EXPECT_NEAR(s[200 * 4], 2 * G * nivel * G, 1e-6f);
  EXPECT_EQ(s[200 * 4 + 3], 0.0f);
}

TEST(Mistura, SendRetiradoSaiEm10ms) {
  Projeto pr;
  Plano p = plano_vazio();
  auto a = faixa("a", {regiao("um.wav", 0, 50000)});
  a.saida = para_canal(3);
  a.sends = {plano::SendDoPlano{"X", 0, false}};
  p.faixas = {a};
  p.buses = {bus("X", para_canal(0))};
  auto e = pr.estado();
  renderizar(p, *e, 0, 480, 4, 480);
  // The send is no longer in the plan, so its fade-out must run from what the state remembers of
  // it. The output starts at 479/480 of its level and is half gone by frame 240.
  p.faixas[0].sends.clear();
  auto s = renderizar(p, *e, 480, 960, 4, 480);
  EXPECT_NEAR(s[0], 2 * G * G * (1 - 1 / 480.0f), 1e-5f);
  EXPECT_NEAR(s[240 * 4], 2 * G * G * (1 - 241 / 480.0f), 1e-5f);
  EXPECT_EQ(s[600 * 4], 0.0f);
  // Once silent, the ramp of the removed send is dropped, so entries do not pile up as sends come
  // and go.
  EXPECT_EQ(e->rampas.sends.size(), 0u);
}

TEST(Mistura, DestinoNovoDeFaixaAudivelEmCruzamentoDe10ms) {
  Projeto pr;
  Plano p = plano_vazio();
  auto a = faixa("a", {regiao("um.wav", 0, 50000)});
  a.saida = para_canal(0);
  p.faixas = {a};
  auto e = pr.estado();
  renderizar(p, *e, 0, 480, 2, 480);
  p.faixas[0].saida = para_canal(1);
  auto s = renderizar(p, *e, 480, 480, 2, 480);
  for (int k : {0, 100, 239, 479}) {
    // The two outputs are complementary at each checked frame, so their sum stays 1 through the
    // change. At k = 100 the old one has 1 - 101/480, about 0.79, and the new one 0.21.
    const float v = std::max(1.0f - static_cast<float>(k + 1) / 480.0f, 0.0f);
    EXPECT_NEAR(s[2 * k], v, 1e-5f);
    EXPECT_NEAR(s[2 * k + 1], 1 - v, 1e-5f);
  }
}

TEST(Buses, OrdemPorDependenciaBalancoELacos) {
  Projeto pr;
  Plano p = plano_vazio();
  // C -> A -> B -> master; processing order C, A, B: C's signal reaches the output this block.
  auto t = faixa("t", {regiao("um.wav", 0, 50000)});
  t.saida = para_bus("C");
  p.faixas = {t};
  // The buses are listed out of order on purpose. Taken in list order, A would be mixed before C
  // had delivered its signal, and the output would lack it in this block.
  p.buses = {bus("A", para_bus("B")), bus("B"), bus("C", para_bus("A"))};
  p.buses[1].pan = 0.5f;  // B: left 0.5, right 1
  auto e = pr.estado();
  auto s = renderizar(p, *e, 0, 64, 2);
  EXPECT_FLOAT_EQ(s[20], 0.5f * G);
  EXPECT_FLOAT_EQ(s[21], G);
  EXPECT_EQ(e->grafo.ordem_dos_bus, (std::vector<std::uint32_t>{2, 0, 1}));

  // A loop (A -> B -> A) is silent and does not hang.
  p.buses = {bus("A", para_bus("B")), bus("B", para_bus("A"))};
  p.faixas[0].saida = para_bus("A");
  auto e2 = pr.estado();
  auto l = renderizar(p, *e2, 0, 64, 2);
  for (float v : l) EXPECT_EQ(v, 0.0f);

  // A bus on a stereo pair at the last channel goes nowhere; a track there sends only its left;
  // a bus on a direct channel folds (L + R) x 0.70710677.
  Plano q = plano_vazio();
  auto u = faixa("u", {regiao("um.wav", 0, 50000)});
  u.saida = para_par(1);
  auto v = faixa("v", {regiao("um.wav", 0, 50000)});
  v.saida = para_bus("P");
  auto w = faixa("w", {regiao("um.wav", 0, 50000)});
  w.saida = para_bus("D");
  q.faixas = {u, v, w};
  // With two outputs, the pair starting at channel 1 has no right side. Channel 1 must hold just
  // the G of track u; if bus P also wrote there, the value would be higher.
  q.buses = {bus("P", para_par(1)), bus("D", para_canal(0))};
  auto e3 = pr.estado();
  auto r = renderizar(q, *e3, 0, 64, 2);
  EXPECT_FLOAT_EQ(r[2 * 20], 2 * G * G);
  EXPECT_FLOAT_EQ(r[2 * 20 + 1], G);
}

TEST(Master, SaidasIguaisSomamNoMesmoCanalMudoNaoEscreve) {
  Projeto pr;
  Plano p = plano_vazio();
  // Both master sides go to channel 0, where they add up to 2 x 0.7071, about 1.414. The sum
  // passes 1 and is expected unclipped.
  p.master.saida_l = p.master.saida_r = 0;
  p.faixas = {faixa("a", {regiao("um.wav", 0, 50000)})};
  std::vector<float> medidores(slots_de_medidores(p), 0.0f);
  auto e = pr.estado();
  auto s = renderizar(p, *e, 0, 64, 2, 64, &medidores);
  EXPECT_FLOAT_EQ(s[40], 2 * G);
  EXPECT_EQ(s[41], 0.0f);
  // With one track and no buses, slot 0 is the track, metered at 1 before its pan, and slot 1 is
  // the master, which sees the panned G.
  EXPECT_FLOAT_EQ(medidores[0], 1.0f);
  EXPECT_FLOAT_EQ(medidores[1], G);
  p.master.mudo = true;
  auto e2 = pr.estado();
  std::vector<float> m2(slots_de_medidores(p), 0.0f);
  auto t = renderizar(p, *e2, 0, 64, 2, 64, &m2);
  // A muted master writes nothing to the outputs, and its meter stays at zero as well.
  for (float v : t) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(m2[1], 0.0f);
}

TEST(Master, FadeDaBandaPelaMetadeDa0_25) {
  Projeto pr;
  Plano p = plano_vazio();
  p.faixas = {faixa("a", {regiao("um.wav", 0, 50000)})};
  p.faixas[0].saida = para_bus("M");
  p.buses = {bus("M")};
  p.buses[0].pan = 0;
  auto e = pr.estado();
  // The fade starts at output frame 0 and lasts 1000 frames, so frame 500 lies halfway through it.
  // The remaining gain is the centre pan of the track.
  e->fade_da_banda = FadeDaBandaEmCurso{0, 1000, 0, 100000, true, 1.0f};
  auto s = renderizar(p, *e, 0, 600, 2, 600);
  // At output frame 500 the level is 0.5; the factor is its square.
  EXPECT_NEAR(s[2 * 500], G * 0.25f, 1e-6f);
}

TEST(Clique, NaGradeA48kE120bpm) {
  Projeto pr;
  Plano p = plano_vazio();
  p.clique = plano::Clique{{plano::TrechoDeTempo{0, 120, 4}}, 0, std::nullopt};
  auto e = pr.estado();
  auto s = canal(renderizar(p, *e, 0, 100000, 2, 4096), 2, 0);
  // At 120 bpm and 48 kHz a beat lasts 24000 frames and a bar of four 96000, so beats 0 and 96000
  // are accented with the higher and louder tone.
  for (std::uint64_t batida : {0u, 24000u, 48000u, 72000u, 96000u}) {
    const bool primeira = batida % 96000 == 0;
    const double w = 2 * std::numbers::pi * (primeira ? 1760.0 : 1320.0);
    const double A = primeira ? 0.9 : 0.6;
    // Offset 0 is left out because the sine is zero there, and 1439 is the last frame of the 30 ms
    // click. At offset 100 the envelope is 1 - 100/1440, about 0.931, and its cube 0.806.
    for (std::uint64_t o : {1u, 7u, 100u, 1439u}) {
      const double env = 1 - o / 1440.0;
      EXPECT_NEAR(s[batida + o], std::sin(o * w / 48000) * env * env * env * A, 1e-6) << batida << " " << o;
    }
    EXPECT_EQ(s[batida + 1440], 0.0f);
    EXPECT_EQ(s[batida + 20000], 0.0f);
  }
  // The click uses the master's two outputs, each once.
  auto e2 = pr.estado();
  auto d = renderizar(p, *e2, 0, 64, 2);
  EXPECT_EQ(d[2 * 10], d[2 * 10 + 1]);
  EXPECT_NE(d[2 * 10], 0.0f);
}

TEST(Clique, CanaisRepetidosUmaVezForaDaSaidaIgnoradosENivelInvalidoMudo) {
  Projeto pr;
  Plano p = plano_vazio();
  // Channel 3 is named twice but must get the click once, not at double level. Channel 5 does not
  // exist in a four-channel output and is skipped.
  p.clique = plano::Clique{{plano::TrechoDeTempo{0, 120, 4}}, 0, std::vector<std::uint16_t>{3, 3, 5}};
  auto e = pr.estado();
  auto s = renderizar(p, *e, 0, 64, 4);
  ConfiguracaoDoClique c{p.clique->trechos, std::nullopt, 0};
  EXPECT_FLOAT_EQ(s[4 * 10 + 3], amostra_do_clique(c, 48000, 10));
  EXPECT_EQ(s[4 * 10 + 0], 0.0f);
  for (float db : {-120.0f, NAN_F}) {
    p.clique->volume_db = db;
    auto e2 = pr.estado();
    for (float v : renderizar(p, *e2, 0, 64, 4)) EXPECT_EQ(v, 0.0f);
  }
  // A section's own start begins a bar; a bad tempo is silence.
  c.trechos = {plano::TrechoDeTempo{0, 120, 4}, plano::TrechoDeTempo{30000, 120, 4}};
  EXPECT_GT(amostra_do_clique(c, 48000, 30010), 0.0f);
  // One frame into the section the value is that of the accented beat: 1760 Hz at 0.9.
  EXPECT_NEAR(amostra_do_clique(c, 48000, 30001), std::sin(2 * std::numbers::pi * 1760 / 48000) * std::pow(1 - 1 / 1440.0, 3) * 0.9, 1e-6);
  c.trechos = {plano::TrechoDeTempo{0, 0, 4}};
  EXPECT_EQ(amostra_do_clique(c, 48000, 10), 0.0f);
  c.trechos = {plano::TrechoDeTempo{100, 120, 0}};
  EXPECT_EQ(amostra_do_clique(c, 48000, 10), 0.0f);
}

TEST(Clique, TrocaDeCanaisCruzaEm10msESairDoPlanoApaga) {
  Projeto pr;
  Plano p = plano_vazio();
  // At 60 bpm the next beat is at frame 48000. The channel change at 47520 leaves just the 480
  // frames of the crossfade before it, so the beat tests the finished state.
  p.clique = plano::Clique{{plano::TrechoDeTempo{0, 60, 4}}, 0, std::nullopt};
  auto e = pr.estado();
  renderizar(p, *e, 0, 48000 - 480, 4, 480);  // up to 480 frames before the next beat
  p.clique->canais = std::vector<std::uint16_t>{2};
  auto s = renderizar(p, *e, 48000 - 480, 960, 4, 480);
  // At the beat (480 frames into this stretch) the fades are done: only channel 2 sounds.
  EXPECT_EQ(s[4 * 490 + 0], 0.0f);
  EXPECT_NE(s[4 * 490 + 2], 0.0f);
  // The click is gone from the plan, so its state has to fade out and then be removed. The 960
  // frames rendered here are twice the fade.
  p.clique.reset();
  renderizar(p, *e, 48000 + 480, 960, 4, 480);
  EXPECT_FALSE(e->rampas.clique.has_value());
}

TEST(Regioes, LoopFadesCurvasEGanhos) {
  Projeto pr;
  auto e = pr.estado();
  // Plays one region alone on a new state, so no ramp remains from the previous region. The direct
  // mono output makes a sample equal to the file value times the gain of the region.
  auto tocar = [&](plano::Regiao r, std::uint64_t de, std::uint64_t n) {
    Plano p = plano_vazio();
    auto f = faixa("a", {r});
    f.saida = para_canal(0);
    p.faixas = {f};
    auto est = pr.estado();
    return renderizar(p, *est, de, n, 1);
  };
  auto r = regiao("rampa.wav", 1000, 500, 10);
  // The loop length counts from the region start, so the 500 frames repeat until 1000 + 2000 =
  // 3000. At frame 1600 the place in the region is 600 mod 500 = 100, which with the offset of 10
  // is file frame 110.
  r.ate_loop = 2000;
  auto s = tocar(r, 0, 4000);
  EXPECT_EQ(s[999], 0.0f);
  EXPECT_FLOAT_EQ(s[1000], 10 * 1e-4f);
  EXPECT_FLOAT_EQ(s[1600], 110 * 1e-4f);
  EXPECT_FLOAT_EQ(s[2999], 509 * 1e-4f);
  EXPECT_EQ(s[3000], 0.0f);
  // Zero means no loop: the region ends after its own 500 frames, at 1500.
  r.ate_loop = 0;
  auto t = tocar(r, 0, 4000);
  EXPECT_FLOAT_EQ(t[1499], 509 * 1e-4f);
  EXPECT_EQ(t[1500], 0.0f);

  struct Caso {
    float curva;
    float esperado;
  };
  // Frame 50 is halfway through the fade of 100. A curve of 0 is a straight line (0.5), 1 gives
  // 0.5^(1/4), or 0.8409, and -1 gives 0.5^4, or 0.0625. A NaN curve counts as straight.
  for (auto c : {Caso{0, 0.5f}, Caso{1, 0.84089642f}, Caso{-1, 0.0625f}, Caso{NAN_F, 0.5f}}) {
    auto u = regiao("um.wav", 0, 500);
    u.fade_in = 100;
    u.curva_in = c.curva;
    EXPECT_NEAR(tocar(u, 0, 200)[50], c.esperado, 1e-6f) << c.curva;
  }
  auto o = regiao("um.wav", 0, 500);
  o.fade_out = 100;
  EXPECT_NEAR(tocar(o, 0, 500)[450], 0.5f, 1e-6f);
  auto g = regiao("um.wav", 0, 500);
  // The two gains cancel in dB, and the result must be exactly 1. A region gain that is NaN makes
  // the region silent.
  g.ganho_db = -6;
  g.normalizar_db = 6;
  EXPECT_EQ(tocar(g, 0, 100)[50], 1.0f);
  g.ganho_db = NAN_F;
  EXPECT_EQ(tocar(g, 0, 100)[50], 0.0f);
  (void)e;
}

TEST(FonteDasRegioes, CaminhoForaDaPastaEhRecusadoUmaVez) {
  Projeto pr;
  PastaTemporaria fora;
  escrever_wav_f32(fora / "x.wav", std::vector<float>(100, 1.0f), 48000);
  fs::create_directories(*pr.pasta / "sub");
  fs::create_symlink(fora / "x.wav", *pr.pasta / "sub" / "link.wav");
  fs::create_directory_symlink(*fora, *pr.pasta / "atalho");
  escrever_wav_f32(pr.pasta / "sub" / "dentro.wav", std::vector<float>(100, 0.5f), 48000);
  // The ways out of the folder: an empty name, an absolute path, climbing with dots at the front
  // or in the middle, a link to a file and a link to a folder. The last two look local until the
  // links are resolved.
  for (std::string nome : {"", "/etc/passwd", "../x.wav", "sub/../../x.wav", "sub/link.wav", "atalho/x.wav"}) {
    auto e = pr.estado();
    EXPECT_EQ(abrir_fonte_da_regiao(*e, nome), nullptr) << nome;
    // The second request must find the refusal remembered: it fails again but adds no second
    // notice.
    EXPECT_EQ(abrir_fonte_da_regiao(*e, nome), nullptr);
    ASSERT_EQ(e->avisos.size(), 1u) << nome;
    EXPECT_EQ(e->avisos[0], nome + ": caminho fora da pasta do projeto");
  }
  auto e = pr.estado();
  // A leading dot and a real subfolder stay within the project and are accepted, so the check is
  // on where the path leads and not on how it is written.
  EXPECT_NE(abrir_fonte_da_regiao(*e, "./sub/dentro.wav"), nullptr);
  EXPECT_TRUE(e->avisos.empty());
}

TEST(FonteDasRegioes, TaxaDiferenteAvisaETocaEEstereoNaoToca) {
  Projeto pr;
  escrever_wav_f32(pr.pasta / "44.wav", std::vector<float>(1000, 0.5f), 44100);
  escrever_wav_f32(pr.pasta / "st.wav", std::vector<float>(1000, 0.5f), 48000, 2);
  Plano p = plano_vazio();
  // Four regions but three files. The first two share 44.wav, which tells notices given per file
  // from notices given per region.
  auto f = faixa("a", {regiao("44.wav", 0, 500), regiao("44.wav", 500, 500), regiao("st.wav", 0, 500),
                       regiao("falta.wav", 0, 500)});
  f.saida = para_canal(0);
  p.faixas = {f};
  auto e = pr.estado();
  auto s = renderizar(p, *e, 0, 1000, 1);
  // The samples of the 44.1 kHz file come out unchanged, one file frame per output frame.
  EXPECT_EQ(s[100], 0.5f);
  EXPECT_EQ(s[700], 0.5f);
  ASSERT_EQ(e->avisos.size(), 3u);
  EXPECT_EQ(e->avisos[0], "44.wav: gravado a 44100 Hz e o projeto está a 48000 Hz (toca sem converter)");
  EXPECT_EQ(e->avisos[1], "st.wav: o arquivo tem 2 canais; só mono é aceito");
  // The rest of the message is the error text of the system, so just the beginning is compared.
  EXPECT_EQ(e->avisos[2].rfind("falta.wav: não abriu: ", 0), 0u);
  // The refused stereo file and the absent one keep an entry too. That entry is what stops a new
  // attempt, and a new notice, in later blocks.
  EXPECT_EQ(e->leitores.size(), 3u);  // the two regions of 44.wav share one reader
  renderizar(p, *e, 0, 1000, 1);
  EXPECT_EQ(e->avisos.size(), 3u);
}

TEST(FonteDasRegioes, ArquivosAbertosTemLimiteEReabremQuandoPrecisam) {
  Projeto pr;
  Plano p = plano_vazio();
  for (int k = 0; k < 5; ++k) {
    escrever_wav_f32(pr.pasta / fmt::format("f{}.wav", k), std::vector<float>(2000, 0.1f * (k + 1)), 48000);
    auto f = faixa(fmt::format("t{}", k), {regiao(fmt::format("f{}.wav", k), 0, 2000)});
    f.saida = para_canal(static_cast<std::uint16_t>(k));
    p.faixas.push_back(f);
  }
  auto e = pr.estado();
  // Five files sound in each block with room for two, so files must be closed and reopened within
  // a block. The limit may cost time but must not cost sound: each channel still carries the level
  // of its own file.
  e->limite_de_fontes = 2;
  auto s = renderizar(p, *e, 0, 2000, 5, 100);
  EXPECT_LE(e->fontes_abertas, 2u);
  for (int k = 0; k < 5; ++k) EXPECT_FLOAT_EQ(s[5 * 1500 + k], 0.1f * (k + 1)) << k;
  EXPECT_TRUE(e->avisos.empty());
}

TEST(FonteDasRegioes, EmTempoRealSoTocaOQueFoiAbertoAntes) {
  Projeto pr;
  Plano p = plano_vazio();
  auto f = faixa("a", {regiao("um.wav", 0, 1000)});
  f.saida = para_canal(0);
  p.faixas = {f};
  auto e = pr.estado();
  // In real time a block does not open files: a source that is not ready is silent instead of
  // making the block wait for the disk. Opening is the job of preparar_fontes, called outside the
  // block.
  e->tempo_real = true;
  auto s = renderizar(p, *e, 0, 100, 1);
  EXPECT_EQ(s[50], 0.0f);
  preparar_fontes(*e, p);
  auto t = renderizar(p, *e, 100, 100, 1);
  EXPECT_EQ(t[50], 1.0f);

  // With the open count bounded, the owner opens what the next stretch needs.
  Plano q = plano_vazio();
  for (int k = 0; k < 4; ++k) {
    const std::string nome = "g" + std::to_string(k) + ".wav";
    escrever_wav_f32(pr.pasta / nome, std::vector<float>(1000, 0.25f * (k + 1)), 48000);
    auto g = faixa("g" + std::to_string(k), {regiao(nome, 1000u * k, 1000)});
    g.saida = para_canal(0);
    q.faixas.push_back(g);
  }
  auto r = pr.estado();
  r->tempo_real = true;
  r->limite_de_fontes = 2;
  // The regions follow one another at 0, 1000, 2000 and 3000, so the stretch from 0 to 2000 needs
  // g0 and g1, which fills the limit of two. Frame 2500 belongs to g2, hence the silence below.
  preparar_fontes(*r, q, 0, 2000);
  EXPECT_EQ(renderizar(q, *r, 500, 1, 1)[0], 0.25f);
  EXPECT_EQ(renderizar(q, *r, 2500, 1, 1)[0], 0.0f);  // not opened yet
  // Moving on to 2000 to 4000 has to make room by closing g0 and g1, since g2 and g3 both sound
  // afterwards with no more than two files open.
  preparar_fontes(*r, q, 2000, 4000);
  EXPECT_LE(r->fontes_abertas, 2u);
  EXPECT_EQ(renderizar(q, *r, 2500, 1, 1)[0], 0.75f);
  EXPECT_EQ(renderizar(q, *r, 3500, 1, 1)[0], 1.0f);
  EXPECT_TRUE(r->avisos.empty());
}

TEST(Mistura, SemCanaisOuSemSaidaNadaMuda) {
  Projeto pr;
  Plano p = plano_vazio();
  p.faixas = {faixa("a", {regiao("um.wav", 0, 1000)})};
  auto e = pr.estado();
  std::vector<float> vazio;
  misturar_bloco(p, *e, 0, 0, 100, 0, vazio, {}, nullptr, {}, ModoDoBloco::normal);
  std::vector<float> um(1);
  // One float cannot hold 100 stereo frames. The call must return before it touches the ramps or
  // the block count, as it does with zero channels.
  misturar_bloco(p, *e, 0, 0, 100, 2, um, {}, nullptr, {}, ModoDoBloco::normal);
  EXPECT_TRUE(e->rampas.faixas.empty());
  EXPECT_EQ(e->rampas.blocos, 0u);
}

TEST(Mistura, ChaveDeUmaFaixaComprimeOutraNoBus) {
  Projeto pr;
  std::vector<float> baixo(50000, 0.01f);
  escrever_wav_f32(pr.pasta / "baixo.wav", baixo, 48000);
  Plano p = plano_vazio();
  auto chave = faixa("kick", {regiao("um.wav", 0, 50000)});
  chave.saida = para_canal(3);
  // At 0.01 the target is at -40 dB, below the threshold of -30 dB, so it would not trigger the
  // compressor itself. The key at 0 dB is 30 dB over, which at a ratio of 10 asks for about 27 dB
  // less.
  auto alvo = faixa("baixo", {regiao("baixo.wav", 0, 50000)});
  alvo.saida = para_bus("B");
  p.faixas = {chave, alvo};
  plano::CompDoPlano c;
  c.limiar_db = -30;
  c.razao = 10;
  c.ataque_ms = 1;
  c.solta_ms = 50;
  c.fonte = "kick";
  p.buses = {bus("B", para_canal(0))};
  p.buses[0].cadeia = {{c}};
  auto e = pr.estado();
  auto s = renderizar(p, *e, 0, 4800, 4);
  // A key that names no track gives the reference run. Both runs are compared at frame 4000, long
  // after the 1 ms attack.
  c.fonte = "ninguem";
  p.buses[0].cadeia = {{c}};
  auto e2 = pr.estado();
  auto t = renderizar(p, *e2, 0, 4800, 4);
  EXPECT_LT(std::fabs(s[4 * 4000]), 0.5f * std::fabs(t[4 * 4000]));
}

}  // namespace
}  // namespace qz::motor

namespace qz::motor {
namespace {

using namespace teste;

TEST(Buses, CaudaDoReverbSegueNoDestinoAntigoAteMorrerESoEntaoTroca) {
  PastaTemporaria pasta;
  // The burst lasts 100 frames and the first render 8192, so by the time the output changes just
  // the reverb tail is left in the bus.
  std::vector<float> rajada(200, 0.0f);
  for (int k = 0; k < 100; ++k) rajada[k] = 0.5f * std::sin(0.3f * static_cast<float>(k));
  escrever_wav_f32(pasta / "rajada.wav", rajada, 48000);
  plano::Plano p = plano_vazio();
  auto t = faixa("t", {regiao("rajada.wav", 0, 100)});
  t.saida = para_bus("V");
  p.faixas = {t};
  p.buses = {bus("V", para_canal(2))};
  p.buses[0].cadeia = {{plano::ReverbDoPlano{0.5f, 0.5f, 0, 1, 1.0f}}};
  auto e = preparar_mistura(*pasta);
  renderizar(p, *e, 0, 8192, 4, 4096);
  p.buses[0].saida = plano::SaidaDaFaixa{};  // now to the master
  const std::size_t n = 48000 * 3;
  auto s = renderizar(p, *e, 8192, n, 4, 4096);
  const auto direta = canal(s, 4, 2), esquerda = canal(s, 4, 0);
  // While the tail rings it stays on the old output and the master hears nothing.
  std::size_t ultimo = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (direta[i] != 0.0f) ultimo = i;
  // Guards for the checks below: the old output must outlast one block, and must end early enough
  // within the three seconds to leave room for observing the master. The first also keeps the
  // index arithmetic on ultimo from going below zero.
  ASSERT_GT(ultimo, 4096u);
  ASSERT_LT(ultimo + 4096, n);
  float antes = 0;
  // The last 4096 frames, one block, are left out of the silence check, as the switch may take
  // place in there.
  for (std::size_t i = 0; i + 4096 < ultimo; ++i) antes = std::max(antes, std::fabs(esquerda[i]));
  EXPECT_EQ(antes, 0.0f);
  float no_inicio = 0;
  for (std::size_t i = 0; i < 4096; ++i) no_inicio = std::max(no_inicio, std::fabs(direta[i]));
  EXPECT_GT(no_inicio, 1e-3f);
  // It switched only once the tail was below 1e-4, fading out over 10 ms; then the master
  // takes the bus after ceil(10 ms) of waiting and a 10 ms fade-in.
  float fim = 0;
  for (std::size_t i = ultimo - 1000; i <= ultimo; ++i) fim = std::max(fim, std::fabs(direta[i]));
  EXPECT_LE(fim, 1e-4f);
  float depois = 0;
  for (std::size_t i = ultimo + 1; i < n; ++i) depois = std::max(depois, std::fabs(esquerda[i]));
  EXPECT_GT(depois, 0.0f);
  // The pending old output is cleared from the state once the switch is done, or the bus would
  // keep treating itself as leaving.
  EXPECT_FALSE(e->rampas.bus.begin()->second.saida_saindo.has_value());
}

}  // namespace
}  // namespace qz::motor

// Counting replacements of the global operator new and delete (the effects library's).
extern std::atomic<bool> contando;
// The tests set this to zero and raise contando just around the blocks they measure, so setup and
// checks are not counted.
extern std::atomic<long> alocacoes;

namespace qz::motor {
namespace {

TEST(TempoReal, BlocoConstanteNaoAloca) {
  PastaTemporaria pasta;
  plano::Plano p = plano_vazio();
  std::vector<float> sinal(200000);
  for (std::size_t k = 0; k < sinal.size(); ++k) sinal[k] = 0.3f * std::sin(0.01f * static_cast<float>(k));
  escrever_wav_f32(pasta / "s.wav", sinal, 48000);
  plano::CompDoPlano c;
  c.limiar_db = -20;
  c.razao = 4;
  c.ataque_ms = 5;
  c.solta_ms = 80;
  for (int k = 0; k < 8; ++k) {
    auto f = faixa(fmt::format("f{}", k), {regiao("s.wav", 0, 200000)});
    f.processamento = plano::ProcessamentoDaFaixa{};
    f.processamento->eq = {plano::SecaoDoFiltro{0.9, 0.1, 0, 0.05, 0}};
    f.processamento->comp = c;
    // One track has look-ahead and the others none, so the others must be delayed to match it.
    // That puts the compensation delays under the allocation check too.
    f.processamento->cadeia = {{c}, gate_com_antecipacao(k == 0 ? 2.0f : 0.0f)};
    f.saida = para_bus(k % 2 ? "A" : "B");
    f.sends = {plano::SendDoPlano{"R", -10, k % 3 == 0}};
    f.pan = 0.1f * k - 0.4f;
    p.faixas.push_back(f);
  }
  p.buses = {bus("A"), bus("B"), bus("R")};
  p.buses[2].cadeia = {{plano::ReverbQzDoPlano{}}, {plano::DelayQzDoPlano{}}};
  p.master.cadeia = {{plano::EqQzDoPlano{}}};
  p.clique = plano::Clique{{plano::TrechoDeTempo{0, 120, 4}}, -10, std::nullopt};
  p.analise = plano::AnaliseDoPlano{"R", 1, true};
  p.medidores_de_pasta = {plano::MedidorDePasta{"p", {"f0", "f1"}}};
  auto e = preparar_mistura(*pasta);
  std::vector<float> saida(256 * 2), medidores(slots_de_medidores(p));
  std::uint64_t pos = 0;
  // The first blocks may allocate: they open the file, build the stages and size the buffers.
  // Counting starts when 20 blocks have gone by with an unchanged plan.
  for (int k = 0; k < 20; ++k, pos += 256) preparar_bloco(p, *e, pos, 256, 2, saida, medidores);
  // Without latency the delay lines would not be used and the count of zero would say less.
  ASSERT_GT(e->compensacao.latencia_total, 0u);
  alocacoes = 0;
  contando = true;
  for (int k = 0; k < 50; ++k, pos += 256) preparar_bloco(p, *e, pos, 256, 2, saida, medidores);
  contando = false;
  EXPECT_EQ(alocacoes.load(), 0);
  float pk = 0;
  for (float v : saida) pk = std::max(pk, std::fabs(v));
  // A silent mix could also run without allocating, so the output has to carry signal for the
  // result to count.
  EXPECT_GT(pk, 0.01f);
}

// More region files than the idle count, all read by every block: none closes while a block
// reads it, so steady blocks open nothing and allocate nothing. Once they fall silent, the idle
// ones close down to the idle count as new files open.
TEST(FonteDasRegioes, MaisArquivosQueOLimiteDeOciososFicamAbertosEmUso) {
  constexpr std::size_t N = 300;
  static_assert(N > FONTES_OCIOSAS_NO_MAXIMO);
  PastaTemporaria pasta;
  Plano p = plano_vazio();
  for (std::size_t k = 0; k < N; ++k) {
    const std::string nome = fmt::format("f{}.wav", k);
    // Each file holds its own constant, 0.001 for the first up to 0.3 for the last, and hard-left
    // tracks pass them at full gain. The sum, 0.001 x 300 x 301 / 2 = 45.15, falls short if one
    // track is missing.
    escrever_wav_f32(pasta / nome, std::vector<float>(8192, 1e-3f * static_cast<float>(k + 1)), 48000);
    auto f = faixa(fmt::format("t{}", k), {regiao(nome, 0, 8192)});
    f.pan = -1;
    p.faixas.push_back(f);
  }
  auto e = preparar_mistura(*pasta);
  // The limit follows the number of files the process may open. On a machine with a low one the
  // files would be closed and reopened, so the test stops here with a clear reason.
  ASSERT_GE(e->limite_de_fontes, N + 1) << "the test process may hold this many files";
  std::vector<float> saida(2 * 256);
  std::uint64_t pos = 0;
  for (int k = 0; k < 4; ++k, pos += 256) preparar_bloco(p, *e, pos, 256, 2, saida, {});
  alocacoes = 0;
  contando = true;
  for (int k = 0; k < 8; ++k, pos += 256) preparar_bloco(p, *e, pos, 256, 2, saida, {});
  contando = false;
  EXPECT_EQ(alocacoes.load(), 0);
  EXPECT_EQ(e->fontes_abertas, N);
  EXPECT_EQ(e->aberturas_de_fontes, N) << "each file opened once";
  EXPECT_NEAR(saida[0], 1e-3 * N * (N + 1) / 2, 1e-3) << "every track sounds";

  escrever_wav_f32(pasta / "novo.wav", std::vector<float>(2000, 0.5f), 48000);
  auto novo = faixa("novo", {regiao("novo.wav", 10000, 2000)});
  novo.pan = -1;
  p.faixas.push_back(novo);
  std::vector<float> mais(2 * 1024);
  // At frame 10000 the 300 regions, which end at 8192, are silent and their files idle. Opening
  // novo.wav is what triggers the closing, and the new file counts within the idle number.
  preparar_bloco(p, *e, 10000, 1024, 2, mais, {});
  EXPECT_EQ(e->fontes_abertas, FONTES_OCIOSAS_NO_MAXIMO);
  EXPECT_FLOAT_EQ(mais[2 * 1000], 0.5f) << "past its fade-in";
}

// Short blocks are served from each source's read-ahead, long ones read straight through: the
// same frames either way, across the region's loop and its offset.
// "a.wav" of 10000 distinct frames, and a plan of one track, hard left, over one region of it.
std::vector<float> rampa_em_arquivo(const PastaTemporaria& pasta) {
  // Each frame holds its own index plus one, scaled, so a wrong sample shows which frame was read,
  // and frame 0 differs from silence. The vector is returned as the expected data.
  std::vector<float> a(10000);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i + 1) * 1e-5f;
  escrever_wav_f32(pasta / "a.wav", a, 48000);
  return a;
}
// Hard left has a gain of exactly 1 on channel 0, which lets the tests compare samples for
// equality with the file.
Plano uma_faixa_a_esquerda(plano::Regiao r) {
  Plano p = plano_vazio();
  auto f = faixa("a", {std::move(r)});
  f.pan = -1;
  p.faixas.push_back(f);
  return p;
}

TEST(FonteDasRegioes, LeituraAdiantadaDaOsMesmosQuadros) {
  PastaTemporaria pasta;
  const std::vector<float> a = rampa_em_arquivo(pasta);
  auto r = regiao("a.wav", 100, 6000, 3000);
  r.ate_loop = 20000;
  const Plano p = uma_faixa_a_esquerda(r);
  constexpr std::uint64_t Q = 21000;
  std::vector<float> esperado(Q);
  // The region starts at 100 and loops until 20100. At 6100 the index wraps back to file frame
  // 3000, and the highest one read is 8999, inside the file.
  for (std::uint64_t q = 100; q < Q && q < 20100; ++q) esperado[q] = a[3000 + (q - 100) % 6000];
  auto e = preparar_mistura(*pasta);
  const auto direto = canal(renderizar(p, *e, 0, Q, 2, 4096), 2, 0);
  for (std::uint64_t q = 1000; q < Q; ++q) ASSERT_EQ(direto[q], esperado[q]) << q;
  // Neither size divides the 6000 frames of the loop, so blocks straddle the point where it wraps.
  // Here the whole run is compared, including the first 1000 frames that the check above leaves
  // out.
  for (std::uint64_t bloco : {std::uint64_t{128}, std::uint64_t{333}}) {
    auto e2 = preparar_mistura(*pasta);
    EXPECT_EQ(canal(renderizar(p, *e2, 0, Q, 2, bloco), 2, 0), direto) << "blocks of " << bloco;
  }
}

// A read-ahead that cannot be filled (the file lost its end after it was opened) does not
// silence the frames a block could still read on its own.
TEST(FonteDasRegioes, LeituraAdiantadaQueFalhaLeSoOBloco) {
  PastaTemporaria pasta;
  const std::vector<float> a = rampa_em_arquivo(pasta);
  const Plano p = uma_faixa_a_esquerda(regiao("a.wav", 0, 10000));
  auto e = preparar_mistura(*pasta);
  (void)renderizar(p, *e, 0, 4096, 2, 128);
  // Four bytes per sample: the file keeps frames 0 to 4999. The reads below end at 4991, still
  // inside it, but a read-ahead from there reaches past the new end and fails, so the block has to
  // fall back to its own frames.
  fs::resize_file(pasta / "a.wav", fs::file_size(pasta / "a.wav") - 4 * 5000);  // 5000 frames left
  const auto s = canal(renderizar(p, *e, 4096, 896, 2, 128), 2, 0);
  for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], a[4096 + i]) << i;
}

// Each block starts a track's source from the entry that track used last: when the plan moves
// tracks around or points a track at another file, the track reads its own file still.
TEST(FonteDasRegioes, FaixaQueMudaDeLugarOuDeArquivoLeOArquivoDoPlano) {
  PastaTemporaria pasta;
  // Constant files, so a sample tells which file it came from. The values are powers of two and
  // survive the gains without rounding.
  for (auto [nome, v] : {std::pair{"a.wav", 0.125f}, {"b.wav", 0.25f}, {"c.wav", 0.5f}})
    escrever_wav_f32(pasta / nome, std::vector<float>(20000, v), 48000);
  auto faixa_em = [](std::string id, std::string arquivo, std::uint16_t c) {
    auto f = faixa(std::move(id), {regiao(std::move(arquivo), 0, 20000)});
    f.saida = para_canal(c);
    return f;
  };
  Plano p = plano_vazio();
  p.faixas = {faixa_em("A", "a.wav", 0), faixa_em("B", "b.wav", 1)};
  auto e = preparar_mistura(*pasta);
  auto s = renderizar(p, *e, 0, 2048, 2, 512);
  EXPECT_EQ(s[2 * 2000], 0.125f);
  EXPECT_EQ(s[2 * 2000 + 1], 0.25f);
  struct Caso {
    const char* nome;
    std::vector<plano::FaixaDoPlano> faixas;
    float canal0, canal1;
  };
  const Caso casos[] = {
      {"swapped places", {faixa_em("B", "b.wav", 1), faixa_em("A", "a.wav", 0)}, 0.125f, 0.25f},
      {"another file at the same place", {faixa_em("B", "c.wav", 1), faixa_em("A", "a.wav", 0)}, 0.125f, 0.5f},
      {"one track fewer in front", {faixa_em("A", "b.wav", 0)}, 0.25f, 0.0f},
  };
  std::uint64_t pos = 2048;
  // The state is kept between the cases on purpose: what it remembers per track comes from the
  // previous plan and is wrong for the new one. The position goes on without a jump, so a mistake
  // cannot be hidden by a restart.
  for (const Caso& c : casos) {
    p.faixas = c.faixas;
    s = renderizar(p, *e, pos, 2048, 2, 512);  // cross-fades of 10 ms done well before the end
    pos += 2048;
    EXPECT_EQ(s[2 * 2000], c.canal0) << c.nome;
    EXPECT_EQ(s[2 * 2000 + 1], c.canal1) << c.nome;
  }
  // Finding the right file again must come from the files already open, not from opening them
  // anew.
  EXPECT_EQ(e->aberturas_de_fontes, 3u) << "each file opened once";
}

TEST(FonteDasRegioes, LimiteVemDoLimiteDoProcesso) {
  struct Caso {
    std::uint64_t processo;
    std::size_t fontes;
  };
  // The expected values leave 256 descriptors to the rest of the process, as in 1024 - 256 = 768.
  // Below 512 that would leave too little, so half is taken (100 gives 50), and the result does
  // not fall below 1.
  for (const Caso& c : {Caso{1024, 768}, Caso{513, 257}, Caso{512, 256}, Caso{100, 50}, Caso{1, 1}, Caso{0, 1},
                        Caso{1048576, 1048320}})
    EXPECT_EQ(limite_de_fontes_para(c.processo), c.fontes) << c.processo;
  rlimit r{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
  // The soft limit is the one in force. The folder does not have to exist for the limit to be set.
  EXPECT_EQ(preparar_mistura("/nonexistent")->limite_de_fontes, limite_de_fontes_para(r.rlim_cur));
}

// Every kind that reads a key gets the block of the track its stage names: a quiet track (-40 dB)
// whose chain is keyed by a loud one comes out unlike the same chain keyed by nothing, whether
// the chain is the track's or a bus's.
TEST(Chaves, CadaTipoComFonteRecebeOBlocoDaFaixaQueNomeia) {
  Projeto pr;
  escrever_wav_f32(pr.pasta / "baixo.wav", std::vector<float>(100000, 0.01f), 48000);
  // The key: a full-scale 200 Hz tone, inside the dynamic band it drives.
  std::vector<float> tom(100000);
  for (std::size_t k = 0; k < tom.size(); ++k)
    tom[k] = static_cast<float>(std::sin(2 * std::numbers::pi * 200 * static_cast<double>(k) / 48000));
  escrever_wav_f32(pr.pasta / "tom.wav", tom, 48000);
  // The threshold of -20 dB is above the quiet track and below the key, so gain reduction can come
  // from the key alone. The ducker below uses the same threshold.
  auto comp = [](std::optional<std::string> fonte) {
    plano::CompDoPlano c;
    c.limiar_db = -20;
    c.razao = 10;
    c.ataque_ms = 1;
    c.solta_ms = 50;
    c.fonte = std::move(fonte);
    return plano::EtapaDoPlano{c};
  };
  auto ducker = [](std::optional<std::string> fonte) {
    plano::GateDoPlano g;
    g.modelo = plano::ModeloDoGateNoPlano::ducker;
    g.limiar_db = -20;
    g.faixa_db = -30;
    g.ataque_ms = 1;
    g.solta_ms = 50;
    g.fonte = std::move(fonte);
    return plano::EtapaDoPlano{g};
  };
  auto eq_dinamico = [](std::optional<std::string> fonte) {
    plano::BandaNoPlano b;
    b.tipo = plano::TipoDaBandaNoPlano::low_shelf;
    b.freq_hz = 200;
    b.dinamica = plano::DinamicaNoPlano{-30, -12, 1, 50};
    b.fonte = std::move(fonte);
    plano::EqQzDoPlano eq;
    // The keyed band comes second, after a default one, so the key has to reach the band that
    // names it and not simply the first in the list.
    eq.bandas = {plano::BandaNoPlano{}, b};
    return plano::EtapaDoPlano{eq};
  };
  using Montar = plano::EtapaDoPlano (*)(std::optional<std::string>);
  // The plus turns each lambda, which captures nothing, into a plain function pointer, so the
  // three fit one element type.
  for (const auto& [nome, montar] : std::vector<std::pair<std::string, Montar>>{
           {"comp", +comp}, {"gate", +ducker}, {"eq-qz", +eq_dinamico}}) {
    for (bool no_bus : {false, true}) {
      auto saida = [&, montar = montar](std::optional<std::string> fonte) {
        Plano p = plano_vazio();
        auto voz = faixa("voz", {regiao("tom.wav", 0, 100000)});
        // The key track goes to channel 2, so channel 0 carries just the processed track and the
        // key can act on it through the chain alone.
        voz.saida = para_canal(2);
        auto musica = faixa("musica", {regiao("baixo.wav", 0, 100000)});
        if (no_bus) {
          musica.saida = para_bus("B");
          p.buses = {bus("B", para_canal(0))};
          p.buses[0].cadeia = {montar(fonte)};
        } else {
          musica.saida = para_canal(0);
          musica.processamento = plano::ProcessamentoDaFaixa{};
          musica.processamento->cadeia = {montar(fonte)};
        }
        p.faixas = {voz, musica};
        auto e = pr.estado();
        const auto s = renderizar(p, *e, 0, 9600, 4);
        // The last of 9600 frames, 200 ms in, is long after the 1 ms attack, so the gain has had
        // time to settle.
        return std::abs(canal(s, 4, 0).back());
      };
      const float sem = saida(std::nullopt), com = saida("voz");
      // The unkeyed run must be audible, or a chain that silenced both runs would leave the
      // comparison below without meaning.
      EXPECT_GT(sem, 1e-3f) << nome << (no_bus ? " on a bus" : "");
      EXPECT_LT(com, sem * 0.5f) << nome << (no_bus ? " on a bus" : "") << ": keyed " << com << ", unkeyed " << sem;
    }
  }
}

}  // namespace
}  // namespace qz::motor

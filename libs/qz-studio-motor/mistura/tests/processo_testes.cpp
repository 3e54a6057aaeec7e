// Processing chains, stage mapping and the analyser.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apoio.hpp"

namespace qz::motor {
namespace {

using plano::EtapaDoPlano;
using teste::PluginsFalsos;

// A single filter section with only its first coefficient set has no memory and multiplies each
// sample by g, so expected output can be worked out by hand: g 0.5 halves the block, g 0 silences
// it, g 1 leaves it alone.
EtapaDoPlano eq_de_ganho(double g) { return {plano::Eq{{plano::SecaoDoFiltro{g, 0, 0, 0, 0}}}}; }
// The threshold of -40 dB lies far below the 0.5 test sine, which peaks near -6 dB, so one run is
// enough to move the envelope off its starting value.
EtapaDoPlano comp() {
  plano::CompDoPlano c;
  c.limiar_db = -40;
  c.razao = 4;
  c.ataque_ms = 1;
  c.solta_ms = 50;
  return {c};
}
EtapaDoPlano gate() {
  plano::GateDoPlano g;
  g.limiar_db = -60;
  g.faixa_db = -80;
  g.ataque_ms = 1;
  g.segura_ms = 10;
  g.solta_ms = 50;
  return {g};
}
EtapaDoPlano reverb() { return {plano::ReverbDoPlano{0.5f, 0.5f, 0, 1, 0.5f}}; }
EtapaDoPlano delay_qz() { return {plano::DelayQzDoPlano{}}; }

// A context with no plugins, no analyser, no bin for removed stages, and a key lookup that finds
// nothing. The lambda is static so that it still exists after this function returns the context.
ContextoDaCadeia sem_nada() {
  static auto nada = [](std::string_view) -> std::optional<std::span<const float>> { return std::nullopt; };
  return ContextoDaCadeia{nullptr, nullptr, AcharChave(nada), nullptr};
}

// Deterministic: two calls with the same arguments give equal buffers, which lets tests compare a
// processed block with a separately made copy.
std::vector<float> seno(std::size_t n, float a = 0.5f) {
  std::vector<float> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = a * std::sin(0.05f * static_cast<float>(k));
  return v;
}

// The audio is thrown away; only the state left in c matters. With n = 0 the stage list is still
// brought up to date but no sample is processed, so gains and envelopes can be read before a fade
// or a detector moves them.
void rodar(CadeiaEstereo& c, const std::vector<EtapaDoPlano>& etapas, std::size_t n = 256) {
  auto l = seno(n), r = seno(n);
  processar_cadeia_estereo(c, etapas, 48000, l, r, sem_nada());
}

// Lists the variant index of each current stage, to be compared with POSICAO_DO_ESTADO. Stages
// that are fading out sit in c.saindo and do not show up here.
std::vector<std::size_t> tipos(const CadeiaEstereo& c) {
  std::vector<std::size_t> t;
  for (const auto& e : c.etapas) t.push_back(e.estado.index());
  return t;
}

TEST(CadeiaDeProcessamento, ReconstruirGuardaOEstadoDeQuemFicaComoNosExemplos) {
  // [eq, comp] -> [comp]: eq leaves at position 0 and comp keeps its state.
  CadeiaEstereo c;
  rodar(c, {eq_de_ganho(1), comp()});
  const float env = std::get<EfeitoComp>(c.etapas[1].estado).l.envelope_db;
  // A fresh compressor starts at 0, so the equality check after the rebuild only proves that state
  // was carried over if this value differs from 0.
  ASSERT_NE(env, 0.0f);
  rodar(c, {comp()}, 0);
  ASSERT_EQ(tipos(c), (std::vector<std::size_t>{POSICAO_DO_ESTADO<EfeitoComp>}));
  EXPECT_EQ(std::get<EfeitoComp>(c.etapas[0].estado).l.envelope_db, env);
  // Gain 1 right after the rebuild means that the kept stage did not start a new fade.
  EXPECT_EQ(c.etapas[0].ganho, 1.0f);
  ASSERT_EQ(c.saindo.size(), 1u);
  EXPECT_EQ(c.saindo[0].posicao, 0u);
  EXPECT_EQ(c.saindo[0].etapa.estado.index(), POSICAO_DO_ESTADO<EfeitoEq>);

  // [comp, eq] -> [eq, comp]: eq is matched at old index 1, comp leaves at 0 and a fresh comp
  // fades in.
  CadeiaEstereo d;
  rodar(d, {comp(), eq_de_ganho(1)});
  rodar(d, {eq_de_ganho(1), comp()}, 0);
  ASSERT_EQ(tipos(d), (std::vector<std::size_t>{POSICAO_DO_ESTADO<EfeitoEq>, POSICAO_DO_ESTADO<EfeitoComp>}));
  EXPECT_EQ(d.etapas[0].ganho, 1.0f);
  EXPECT_EQ(d.etapas[1].ganho, 0.0f);
  // The envelope is back at 0 although the earlier compressor had processed 256 samples, so this
  // one is new and took nothing over from the one that is leaving.
  EXPECT_EQ(std::get<EfeitoComp>(d.etapas[1].estado).l.envelope_db, 0.0f);
  ASSERT_EQ(d.saindo.size(), 1u);
  EXPECT_EQ(d.saindo[0].posicao, 0u);
  EXPECT_EQ(d.saindo[0].etapa.estado.index(), POSICAO_DO_ESTADO<EfeitoComp>);

  // [gate, gate] -> [gate]: the first gate keeps its state, the second leaves at position 1.
  CadeiaEstereo g;
  rodar(g, {gate(), gate()});
  auto* primeiro = &std::get<EfeitoGate>(g.etapas[0].estado);
  // The value is copied out before the rebuild, because changing the stage list can invalidate the
  // pointer.
  const float env_gate = primeiro->l.envelope;
  rodar(g, {gate()}, 0);
  ASSERT_EQ(tipos(g), (std::vector<std::size_t>{POSICAO_DO_ESTADO<EfeitoGate>}));
  EXPECT_EQ(std::get<EfeitoGate>(g.etapas[0].estado).l.envelope, env_gate);
  ASSERT_EQ(g.saindo.size(), 1u);
  EXPECT_EQ(g.saindo[0].posicao, 1u);
}

TEST(CadeiaDeProcessamento, PrimeiroBlocoSemFadeEListaVaziaNaoToca) {
  CadeiaEstereo c;
  auto l = seno(64), r = seno(64);
  const auto l0 = l;
  processar_cadeia_estereo(c, {}, 48000, l, r, sem_nada());
  EXPECT_EQ(l, l0);
  // An empty list still counts as a run. From then on an inserted stage fades in, which the next
  // test relies on when it starts with an empty chain.
  EXPECT_TRUE(c.ja_rodou);

  // A chain built at its first block plays its stages fully at once.
  CadeiaEstereo d;
  auto a = seno(64), b = seno(64);
  processar_cadeia_estereo(d, {eq_de_ganho(0.5)}, 48000, a, b, sem_nada());
  for (std::size_t k = 0; k < 64; ++k) EXPECT_FLOAT_EQ(a[k], 0.5f * l0[k]);
}

TEST(CadeiaDeProcessamento, EtapaQueSaiDesapareceEm10msEaQueEntraChegaExatamenteA1) {
  // Removing the only stage of a running chain: it runs 480 more samples, fading out after the
  // now empty list, then it is gone.
  CadeiaEstereo c;
  // A stage with gain 0 outputs silence, so on a constant input of 1 the mixed block shows the
  // fade gain directly.
  rodar(c, {eq_de_ganho(0)});
  std::vector<float> l(300, 1.0f), r(300, 1.0f);
  processar_cadeia_estereo(c, {}, 48000, l, r, sem_nada());
  ASSERT_EQ(c.saindo.size(), 1u);
  // The stage's output is 0, so the block is the dry signal times (1 - g).
  for (std::size_t k = 0; k < 300; ++k) {
    // 10 ms at 48000 Hz is 480 samples, and the gain has already moved one step at the first
    // sample. Sample 0 gives 1/480 and sample 299 gives 300/480 = 0.625.
    const float g = std::max(1.0f - static_cast<float>(k + 1) / 480.0f, 0.0f);
    EXPECT_NEAR(l[k], 1.0f - g, 1e-5f) << k;
  }
  // 180 samples of the fade are left, so it ends inside this second block and the last sample is
  // the dry input again.
  std::vector<float> l2(300, 1.0f), r2(300, 1.0f);
  processar_cadeia_estereo(c, {}, 48000, l2, r2, sem_nada());
  EXPECT_TRUE(c.saindo.empty());
  EXPECT_EQ(l2[299], 1.0f);

  // Inserting a stage into a running chain: it fades in over 480 samples and lands on 1.
  CadeiaEstereo d;
  // This run with no stages marks the chain as started; without it the stage below would play at
  // full gain at once.
  rodar(d, {});
  std::vector<float> a(500, 1.0f), b(500, 1.0f);
  processar_cadeia_estereo(d, {eq_de_ganho(0)}, 48000, a, b, sem_nada());
  EXPECT_EQ(d.etapas[0].ganho, 1.0f);
  // An exact comparison: the dry part vanishes completely only if the gain lands on 1 itself, not
  // merely close to it.
  EXPECT_EQ(a[499], 0.0f);
  // Sample 239 is step 240 of 480, so the mix is half dry and half silent.
  EXPECT_NEAR(a[239], 0.5f, 1e-5f);
}

TEST(CadeiaDeProcessamento, TrocaDeParametroNaoReconstroiNemFazFade) {
  CadeiaEstereo c;
  rodar(c, {eq_de_ganho(1), comp()});
  // The address is kept to show that the stage objects stay in place when only parameters differ.
  const auto* antes = &c.etapas[1];
  const float env = std::get<EfeitoComp>(c.etapas[1].estado).l.envelope_db;
  auto outro = comp();
  std::get<plano::CompDoPlano>(outro.conteudo).razao = 8;
  auto l = seno(1), r = seno(1);
  // Empty spans update the parameters without running the detector, so the envelope must match the
  // earlier value exactly.
  processar_cadeia_estereo(c, {eq_de_ganho(2), outro}, 48000, std::span<float>(l).subspan(0, 0),
                           std::span<float>(r).subspan(0, 0), sem_nada());
  EXPECT_EQ(&c.etapas[1], antes);
  EXPECT_EQ(std::get<EfeitoComp>(c.etapas[1].estado).l.envelope_db, env);
  EXPECT_TRUE(c.saindo.empty());
  EXPECT_EQ(std::get<dsp::ParametrosDoCompressor>(c.etapas[1].parametros).razao, 8.0f);
}

TEST(CadeiaMono, EtapasDeTempoPassamDiretoETrocamSemFade) {
  EstadoDoProcessamento est;
  plano::ProcessamentoDaFaixa proc;
  proc.cadeia = {reverb()};
  auto m = seno(256);
  const auto m0 = m;
  processar_faixa(est, proc, 48000, m, sem_nada());
  EXPECT_EQ(m, m0);
  proc.cadeia = {delay_qz()};
  auto n = seno(256);
  processar_faixa(est, proc, 48000, n, sem_nada());
  // n began as the same sine as m, so the untouched copy m0 serves for both blocks.
  EXPECT_EQ(n, m0);
  EXPECT_TRUE(est.cadeia.saindo.empty());
  EXPECT_EQ(est.cadeia.etapas[0].ganho, 1.0f);
  EXPECT_EQ(est.cadeia.etapas[0].estado.index(), POSICAO_DO_ESTADO<EfeitoPassagem>);
}

TEST(CadeiaMono, PluginDobraParaMonoSoQuandoResponde) {
  PluginsFalsos plugins;
  static auto nada = [](std::string_view) -> std::optional<std::span<const float>> { return std::nullopt; };
  ContextoDaCadeia ctx{&plugins, nullptr, AcharChave(nada), nullptr};
  // An instance that writes different channels: its left is the block, its right zero.
  struct MeioAMeio : ClienteDePlugins {
    bool resposta = true;
    bool processar(std::string_view, std::span<float>, std::span<float> r) override {
      // The right channel is cleared even when the answer is false, so the test can tell whether
      // the output of a failed call is discarded.
      std::fill(r.begin(), r.end(), 0.0f);
      return resposta;
    }
    std::uint32_t latencia(std::string_view) override { return 0; }
  } meio;
  ctx.plugins = &meio;
  EstadoDoProcessamento est;
  plano::ProcessamentoDaFaixa proc;
  proc.cadeia = {teste::vst("x")};
  std::vector<float> m(16, 0.8f);
  processar_faixa(est, proc, 48000, m, ctx);
  // Folding to mono averages the two sides: (0.8 + 0) / 2 = 0.4.
  for (float v : m) EXPECT_FLOAT_EQ(v, 0.4f);
  meio.resposta = false;
  std::vector<float> n(16, 0.8f);
  processar_faixa(est, proc, 48000, n, ctx);
  for (float v : n) EXPECT_FLOAT_EQ(v, 0.8f);
  // Without a processor the stage leaves the block as it is.
  EstadoDoProcessamento est2;
  std::vector<float> o(16, 0.8f);
  processar_faixa(est2, proc, 48000, o, sem_nada());
  for (float v : o) EXPECT_FLOAT_EQ(v, 0.8f);
}

TEST(CadeiaMono, EtapasFixasNaOrdemEPolaridade) {
  EstadoDoProcessamento est;
  plano::ProcessamentoDaFaixa proc;
  proc.inverter = true;
  std::vector<float> m = {0.5f, -0.25f, 0.0f, std::numeric_limits<float>::quiet_NaN()};
  processar_faixa(est, proc, 48000, m, sem_nada());
  EXPECT_EQ(m[0], -0.5f);
  EXPECT_EQ(m[1], 0.25f);
  // Negative zero compares equal to zero, so only the sign bit shows that the polarity was
  // flipped.
  EXPECT_TRUE(std::signbit(m[2]));
  EXPECT_TRUE(std::isnan(m[3]));
  // Filter sections and a chain stage multiply: polarity, sections, then the chain.
  proc.eq = {plano::SecaoDoFiltro{0.5, 0, 0, 0, 0}};
  proc.cadeia = {eq_de_ganho(3)};
  EstadoDoProcessamento est2;
  std::vector<float> n(8, 1.0f);
  processar_faixa(est2, proc, 48000, n, sem_nada());
  // 1 * -1 * 0.5 * 3 = -1.5. The state is new, so the chain stage plays at full gain from the
  // first sample.
  for (float v : n) EXPECT_FLOAT_EQ(v, -1.5f);
}

TEST(MapeamentoDasEtapas, EqQzDeOitoBandasEGateComLimites) {
  plano::EqQzDoPlano eq;
  // Ten bands at 100 to 1000 Hz, two more than the eight that the parameters hold.
  for (int k = 0; k < 10; ++k) {
    plano::BandaNoPlano b;
    b.freq_hz = 100.0f * (k + 1);
    eq.bandas.push_back(b);
  }
  // Bands 8 and 9 exist in the plan but have no slot among the eight, so a solo on them is
  // dropped.
  for (std::uint64_t solo : {8u, 9u}) {
    eq.solo = solo;
    EXPECT_FALSE(montar_parametros_do_eq_qz(eq).solo.has_value());
  }
  eq.solo = 7;
  auto p = montar_parametros_do_eq_qz(eq);
  EXPECT_EQ(p.solo, 7u);
  EXPECT_EQ(p.bandas[7].freq_hz, 800.0f);
  EXPECT_TRUE(p.bandas[7].ligada);

  plano::EqQzDoPlano duas;
  duas.bandas.resize(2);
  duas.bandas[0].freq_hz = 50;
  // Index 3 is a valid slot, but the plan has only two bands, so this solo is dropped too.
  duas.solo = 3;
  auto q = montar_parametros_do_eq_qz(duas);
  EXPECT_FALSE(q.solo.has_value());
  EXPECT_EQ(q.bandas[0].freq_hz, 50.0f);
  // Slots without a band in the plan are switched off and hold neutral values.
  for (std::size_t k = 2; k < 8; ++k) {
    EXPECT_FALSE(q.bandas[k].ligada);
    EXPECT_EQ(q.bandas[k].freq_hz, 1000.0f);
    EXPECT_EQ(q.bandas[k].ganho_db, 0.0f);
    EXPECT_EQ(q.bandas[k].q, 1.0f);
    EXPECT_EQ(q.bandas[k].tipo, dsp::TipoDaBanda::bell);
    EXPECT_EQ(q.bandas[k].canal, dsp::CanalDaBanda::stereo);
  }

  plano::GateDoPlano g;
  // Negative and NaN values for these three fields become 0, while ratio and threshold pass
  // through unchanged.
  g.antecipacao_ms = -5;
  g.histerese_db = std::numeric_limits<float>::quiet_NaN();
  g.filtro_hz = -1;
  g.razao = 3;
  g.limiar_db = -30;
  const auto pg = parametros_do_gate(g);
  EXPECT_EQ(pg.antecipacao_ms, 0.0f);
  EXPECT_EQ(pg.histerese_db, 0.0f);
  EXPECT_EQ(pg.filtro_hz, 0.0f);
  EXPECT_EQ(pg.razao, 3.0f);
  EXPECT_EQ(pg.limiar_db, -30.0f);
}

TEST(MapeamentoDasEtapas, CompUsaAChaveQueAFonteNomeia) {
  plano::CompDoPlano c = std::get<plano::CompDoPlano>(comp().conteudo);
  c.fonte = "kick";
  std::vector<float> chave(256, 0.9f);
  std::string pedida;
  auto achar = [&](std::string_view n) -> std::optional<std::span<const float>> {
    pedida = std::string(n);
    if (n == "kick") return std::span<const float>(chave);
    return std::nullopt;
  };
  ContextoDaCadeia ctx{nullptr, nullptr, AcharChave(achar), nullptr};
  // A quiet signal keyed by a loud key is compressed; unkeyed it is not.
  CadeiaEstereo com, sem;
  // 0.001 is -60 dB, below the -40 dB threshold, while the key at 0.9 is far above it. Reduction
  // can therefore come only from the key.
  std::vector<float> l(256, 0.001f), r(256, 0.001f);
  processar_cadeia_estereo(com, {{c}}, 48000, l, r, ctx);
  EXPECT_EQ(pedida, "kick");
  // The lookup finds no key under this name, and the stage runs without reducing anything.
  c.fonte = "ninguem";
  std::vector<float> l2(256, 0.001f), r2(256, 0.001f);
  processar_cadeia_estereo(sem, {{c}}, 48000, l2, r2, ctx);
  EXPECT_LT(l[255], l2[255]);
  EXPECT_GT(std::get<EfeitoComp>(com.etapas[0].estado).l.reducao_db, 1.0f);
  EXPECT_EQ(std::get<EfeitoComp>(sem.etapas[0].estado).l.reducao_db, 0.0f);
}

TEST(Analisador, PontoAlemDaCadeiaMedeASaidaEInativoMedeAEntrada) {
  auto a = criar_analisador("b", 5, true, 48000);
  static auto nada = [](std::string_view) -> std::optional<std::span<const float>> { return std::nullopt; };
  ContextoDaCadeia ctx{nullptr, a.get(), AcharChave(nada), nullptr};
  CadeiaEstereo c;
  std::vector<float> l(256, 0.5f), r(256, 0.5f);
  processar_cadeia_estereo(c, {eq_de_ganho(0.5), eq_de_ganho(0.5)}, 48000, l, r, ctx);
  std::vector<float> v(VALORES_DA_ANALISE, 0.0f);
  ler_analisador(*a, v);
  // Point 5 lies past the two stages, so both values measure the final output: 0.5 * 0.5 * 0.5 =
  // 0.125.
  EXPECT_FLOAT_EQ(v[0], 0.125f);
  EXPECT_EQ(v[0], v[1]);
  EXPECT_EQ(v[2], 0.0f);

  // Inactive at a compressor: both sides show the input, the reduction stays 0, the audio is
  // still compressed.
  auto b = criar_analisador("b", 0, false, 48000);
  ctx.analisador = b.get();
  CadeiaEstereo d;
  // 2048 samples are about 43 ms, many times the 1 ms attack, so the last sample is well into
  // compression.
  std::vector<float> l2(2048, 0.9f), r2(2048, 0.9f);
  processar_cadeia_estereo(d, {comp()}, 48000, l2, r2, ctx);
  std::vector<float> w(VALORES_DA_ANALISE, 0.0f);
  ler_analisador(*b, w);
  EXPECT_FLOAT_EQ(w[0], 0.9f);
  EXPECT_FLOAT_EQ(w[1], 0.9f);
  EXPECT_EQ(w[2], 0.0f);
  EXPECT_LT(l2[2047], 0.8f);
  // Active: the reduction is the compressor's.
  b->ativo = true;
  // The same chain goes on with its envelope from the previous block, and the earlier read has
  // already reset the analyser's peaks.
  std::vector<float> l3(2048, 0.9f), r3(2048, 0.9f);
  processar_cadeia_estereo(d, {comp()}, 48000, l3, r3, ctx);
  std::vector<float> x(VALORES_DA_ANALISE, 0.0f);
  ler_analisador(*b, x);
  EXPECT_GT(x[2], 1.0f);
  EXPECT_LT(x[1], x[0]);
}

TEST(Analisador, LeituraJuntaSemBaixarValoresEReinicia) {
  auto a = criar_analisador("m", 0, true, 48000);
  std::vector<float> bloco = {0.25f, -0.75f, std::numeric_limits<float>::quiet_NaN(), 0.5f};
  // The peak is the largest absolute value, 0.75 from the negative sample, and the NaN is skipped.
  analisar_antes(*a, bloco, std::nullopt);
  analisar_depois(*a, bloco, std::nullopt, 3);
  // Boosts and cuts are kept as separate maxima for each band, so the later +2 does not cancel the
  // -4.
  marcar_bandas(*a, {0, 0, 0, -4, 0, 0, 0, 0});
  marcar_bandas(*a, {0, 0, 0, 2, 0, 0, 0, 0});
  std::vector<float> curto(10, 0.0f);
  curto[2] = 7;  // a larger stored value stays
  // A NaN already in the destination is replaced by the measured value, not kept as a larger one.
  curto[1] = std::numeric_limits<float>::quiet_NaN();
  ler_analisador(*a, curto);
  EXPECT_EQ(curto[0], 0.75f);
  EXPECT_EQ(curto[1], 0.75f);
  EXPECT_EQ(curto[2], 7.0f);
  // Everything was reset, also what did not fit.
  EXPECT_EQ(a->pico_antes, 0.0f);
  // The boosts start at index 34, outside the ten values read, yet they are cleared as well.
  EXPECT_EQ(a->reforcos[3], 0.0f);
  EXPECT_FALSE(a->capturou);
  std::vector<float> v(VALORES_DA_ANALISE, 0.0f);
  marcar_bandas(*a, {0, 0, 0, -4, 0, 0, 0, 0});
  marcar_bandas(*a, {0, 0, 0, 2, 0, 0, 0, 0});
  ler_analisador(*a, v);
  // Band 3 lands at 37 for its boost and at 45 for its cut, which is stored as a positive amount.
  EXPECT_EQ(v[34 + 3], 2.0f);
  EXPECT_EQ(v[42 + 3], 4.0f);
  EXPECT_EQ(v[0], 0.0f);
}

TEST(Lixeira, EtapasQueSaemVaoParaALixeiraDoDono) {
  Lixeira lixo;
  static auto nada = [](std::string_view) -> std::optional<std::span<const float>> { return std::nullopt; };
  ContextoDaCadeia ctx{nullptr, nullptr, AcharChave(nada), &lixo};
  CadeiaEstereo c;
  // 600 samples are more than the 480 of the fade, so the removed stage finishes within one block.
  std::vector<float> l(600, 0.1f), r(600, 0.1f);
  processar_cadeia_estereo(c, {reverb()}, 48000, l, r, ctx);
  processar_cadeia_estereo(c, {}, 48000, l, r, ctx);
  EXPECT_TRUE(c.saindo.empty());
  ASSERT_EQ(lixo.etapas.size(), 1u);
  // The reverb's state reaches the bin still allocated, so it is released with lixo and not during
  // the processing call.
  EXPECT_NE(std::get<EfeitoEspaco>(lixo.etapas[0].estado).s, nullptr);
}

}  // namespace
}  // namespace qz::motor

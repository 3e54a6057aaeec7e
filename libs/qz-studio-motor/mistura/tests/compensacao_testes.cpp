// Latency compensation: the planner's tables, the delay lines and their take-over, and impulses
// through paths of different latency coming out aligned to the sample.
#include <gtest/gtest.h>

#include <limits>

#include "apoio.hpp"

namespace qz::motor {
namespace {

using namespace teste;
using plano::Plano;

TabelasDeCompensacao planejar(const Plano& p, std::uint16_t canais, PluginsFalsos* plugins = nullptr) {
  auto todas = [](const plano::FaixaDoPlano&) { return true; };
  auto lat = [&](std::string_view id) -> std::uint32_t { return plugins ? plugins->latencia(id) : 0; };
  return planejar_compensacao(p, canais, FiltroDeFaixas(todas), LatenciaDoPlugin(lat));
}

plano::FaixaDoPlano com_cadeia(std::string id, std::vector<plano::EtapaDoPlano> cadeia) {
  auto f = faixa(std::move(id));
  f.processamento = plano::ProcessamentoDaFaixa{};
  f.processamento->cadeia = std::move(cadeia);
  return f;
}

// The rows the compensation and the key blocks read: the gate's look-ahead and the plug-in's
// report are latencies; the key sources are found in a record's own fields and in its bands.
static_assert(LINHA_COM_LATENCIA<plano::GateDoPlano> && LINHA_COM_LATENCIA<plano::VstDoPlano> &&
              !LINHA_COM_LATENCIA<plano::ReverbDoPlano>);
static_assert(LINHA_COM_FONTES_DE_CHAVE<plano::CompDoPlano> && LINHA_COM_FONTES_DE_CHAVE<plano::EqQzDoPlano> &&
              !LINHA_COM_FONTES_DE_CHAVE<plano::DelayDoPlano>);
static_assert(detalhe::tem_campo<plano::EqQzDoPlano>("fonte") && !detalhe::tem_campo<plano::ReverbQzDoPlano>("fonte"));

TEST(PlanoDeCompensacao, SemAtrasoNadaACompensar) {
  Plano p = plano_vazio();
  p.faixas = {com_cadeia("a", {{plano::ReverbDoPlano{}}, gate_com_antecipacao(0.005f)})};
  p.buses = {bus("X")};
  p.buses[0].cadeia = {{plano::CompDoPlano{}}};
  EXPECT_FALSE(algum_atraso(p));
  EXPECT_EQ(planejar(p, 2), TabelasDeCompensacao{});
  // A plug-in stage switches compensation on even when it reports no latency.
  p.master.cadeia = {vst("m")};
  EXPECT_TRUE(algum_atraso(p));
  const auto t = planejar(p, 2);
  EXPECT_EQ(t.latencia_total, 0u);
  EXPECT_EQ(t.atraso_das_faixas.size(), 1u);
}

TEST(PlanoDeCompensacao, LatenciaDoGate) {
  struct Caso {
    float ms;
    std::uint32_t quadros;
  };
  for (auto c : {Caso{5, 240}, Caso{25, 480}, Caso{-5, 0}, Caso{std::numeric_limits<float>::quiet_NaN(), 0}})
    EXPECT_EQ(latencia_da_etapa(gate_com_antecipacao(c.ms), 48000, [](std::string_view) { return 0u; }), c.quadros);
}

TEST(PlanoDeCompensacao, LatenciaDePluginTemTeto) {
  // The host is a peer: what it reports must not size the delay lines without a bound.
  auto enorme = [](std::string_view) { return std::numeric_limits<std::uint32_t>::max(); };
  EXPECT_EQ(latencia_da_etapa(vst("x"), 48000, enorme), LATENCIA_MAXIMA_DO_PLUGIN);
  Plano p = plano_vazio();
  p.faixas = {com_cadeia("a", {vst("x"), vst("y")}), faixa("b")};
  auto todas = [](const plano::FaixaDoPlano&) { return true; };
  const auto t = planejar_compensacao(p, 2, FiltroDeFaixas(todas), LatenciaDoPlugin(enorme));
  EXPECT_EQ(t.latencia_total, 2 * LATENCIA_MAXIMA_DO_PLUGIN);
}

TEST(PlanoDeCompensacao, TabelasDosCasos) {
  PluginsFalsos pl;
  pl.latencias = {{"p480", 480}, {"p100", 100}};
  {
    // A gated track (240) and a plain one, both to master.
    Plano p = plano_vazio();
    p.faixas = {com_cadeia("g", {gate_com_antecipacao(5)}), faixa("plana")};
    const auto t = planejar(p, 2);
    EXPECT_EQ(t.atraso_das_faixas, (std::vector<std::uint32_t>{0, 240}));
    EXPECT_EQ(t.latencia_total, 240u);
    EXPECT_EQ(t.atraso_do_master, 0u);
    EXPECT_EQ(t.chegada_das_faixas, (std::vector<std::uint32_t>{240, 240}));
  }
  {
    // A track sending to X with 480 of its own, another routed to X with none.
    Plano p = plano_vazio();
    auto a = com_cadeia("a", {vst("p480")});
    a.sends = {plano::SendDoPlano{"X", 0, false}};
    auto b = faixa("b");
    b.saida = para_bus("X");
    p.faixas = {a, b};
    p.buses = {bus("X")};
    const auto t = planejar(p, 2, &pl);
    EXPECT_EQ(t.atraso_das_faixas[1], 480u);
    EXPECT_EQ(t.atrasos_dos_envios[0], (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(t.atraso_das_faixas[0], 0u);  // to master, which the bus reaches at 480 too
    EXPECT_EQ(t.latencia_total, 480u);
  }
  {
    // A direct output with 0 and a master chain of 100.
    Plano p = plano_vazio();
    auto d = faixa("d");
    d.saida = para_canal(2);
    p.faixas = {d, faixa("m")};
    p.master.cadeia = {vst("p100")};
    const auto t = planejar(p, 4, &pl);
    EXPECT_EQ(t.latencia_total, 100u);
    EXPECT_EQ(t.atraso_do_master, 0u);
    EXPECT_EQ(t.atraso_das_faixas, (std::vector<std::uint32_t>{100, 0}));
  }
  {
    // Two buses feeding each other, and a bus id given twice (the first one counts).
    Plano p = plano_vazio();
    auto a = com_cadeia("a", {vst("p480")});
    a.saida = para_bus("L1");
    auto b = faixa("b");
    b.saida = para_bus("D");
    p.faixas = {a, b};
    p.buses = {bus("L1", para_bus("L2")), bus("L2", para_bus("L1")), bus("D"), bus("D", para_canal(0))};
    p.buses[0].cadeia = {vst("p100")};
    const auto t = planejar(p, 2, &pl);
    EXPECT_EQ(t.atraso_dos_bus[0], 0u);
    EXPECT_EQ(t.atraso_dos_bus[1], 0u);
    EXPECT_EQ(t.latencia_total, 0u);
    EXPECT_EQ(t.atraso_das_faixas[0], 0u);
  }
}

TEST(LinhaDeAtraso, AtrasaExatamenteELimpaAoIrAZero) {
  LinhaDeAtraso l;
  std::vector<float> a = {1, 2, 3, 4, 5};
  atrasar(l, 2, a);
  EXPECT_EQ(a, (std::vector<float>{0, 0, 1, 2, 3}));
  std::vector<float> b = {6, 7};
  atrasar(l, 2, b);
  EXPECT_EQ(b, (std::vector<float>{4, 5}));
  // 2 -> 0 -> 2: the old audio does not come back.
  std::vector<float> c = {8, 9};
  atrasar(l, 0, c);
  EXPECT_EQ(c, (std::vector<float>{8, 9}));
  EXPECT_FALSE(l.em_uso);
  std::vector<float> d = {1, 1, 1};
  atrasar(l, 2, d);
  EXPECT_EQ(d, (std::vector<float>{0, 0, 1}));
}

TEST(AtrasosDeCompensacao, TrocaEntregaAsLinhasVelhasSemCrescerSemFim) {
  Plano p = plano_vazio();
  auto a = com_cadeia("a", {gate_com_antecipacao(5)});
  a.sends = {plano::SendDoPlano{"X", 0, false}};
  p.faixas = {a, faixa("b")};
  p.buses = {bus("X")};
  const auto t = planejar(p, 2);
  auto em_curso = criar_atrasos_de_compensacao_reservados();
  auto novo = montar_atrasos_de_compensacao(p, t);
  EXPECT_EQ(novo.faixas.size(), 2u);
  EXPECT_EQ(novo.faixas[chave_fnv("b")].linha.buffer.size(), 240u);
  EXPECT_EQ(novo.sends.size(), 1u);
  // A running line the new set lacks (an old track and an old send).
  em_curso.faixas[chave_fnv("velha")].linha.buffer.assign(10, 1.0f);
  em_curso.sends[12345].buffer.assign(10, 1.0f);
  em_curso.faixas[chave_fnv("b")].linha.buffer.assign(240, 0.5f);
  trocar_atrasos_de_compensacao(em_curso, novo);
  EXPECT_EQ(em_curso.faixas.size(), 2u);
  EXPECT_EQ(em_curso.sends.size(), 1u);
  EXPECT_EQ(em_curso.faixas[chave_fnv("b")].linha.buffer, std::vector<float>(240, 0.0f));
  // What was replaced went back with the new set, to be released elsewhere.
  ASSERT_TRUE(novo.faixas.contains(chave_fnv("velha")));
  EXPECT_TRUE(novo.faixas[chave_fnv("velha")].linha.devolvida);
  EXPECT_EQ(novo.faixas[chave_fnv("b")].linha.buffer, std::vector<float>(240, 0.5f));
  EXPECT_TRUE(novo.sends.contains(12345));
  EXPECT_EQ(montar_atrasos_de_compensacao(p, TabelasDeCompensacao{}).faixas.size(), 0u);
}

TEST(AtrasosDeCompensacao, ImpressaoMudaComAsChaves) {
  Plano p = plano_vazio();
  p.faixas = {com_cadeia("a", {gate_com_antecipacao(5)}), faixa("b")};
  const auto t = planejar(p, 2);
  EXPECT_EQ(impressao_das_chaves(p, TabelasDeCompensacao{}), 0u);
  const auto h = impressao_das_chaves(p, t);
  EXPECT_NE(h, 0u);
  p.faixas[1].sends = {plano::SendDoPlano{"X", 0, true}};
  EXPECT_NE(impressao_das_chaves(p, t), h);
  p.faixas[1].sends[0].pre = false;
  const auto h2 = impressao_das_chaves(p, t);
  p.faixas[1].sends[0].pre = true;
  EXPECT_NE(impressao_das_chaves(p, t), h2);
}

// Impulses at these frames of every source file.
const std::vector<std::uint64_t> IMPULSOS = {10000, 15000, 22222};

struct ProjetoDeImpulsos {
  PastaTemporaria pasta;
  PluginsFalsos* plugins = nullptr;
  std::shared_ptr<PluginsFalsos> dono = std::make_shared<PluginsFalsos>();
  ProjetoDeImpulsos() {
    std::vector<float> a(30000, 0.0f), b(30000, 0.0f);
    for (auto k : IMPULSOS) a[k] = 1.0f;
    b[12345] = 1.0f;
    escrever_wav_f32(pasta / "imp.wav", a, 48000);
    escrever_wav_f32(pasta / "outro.wav", b, 48000);
    plugins = dono.get();
    plugins->latencias = {{"p3000", 3000}, {"p3000b", 3000}, {"p9000", 9000}, {"p1000", 1000}};
    instalar_cliente_de_plugins(dono);
  }
  ~ProjetoDeImpulsos() { instalar_cliente_de_plugins(nullptr); }
};

std::vector<float> referencia(const std::vector<std::uint64_t>& picos, std::size_t n) {
  std::vector<float> r(n, 0.0f);
  for (auto k : picos) r[k] = 1.0f;
  return r;
}

TEST(AlinhamentoPorImpulsos, CaminhosDe3000E9000BusEMasterSaemJuntos) {
  ProjetoDeImpulsos pr;
  Plano p = plano_vazio();
  // The region ends right after its last impulse, so that impulse leaves through the tail.
  auto a = com_cadeia("a", {vst("p3000")});
  a.regioes = {regiao("imp.wav", 0, 22223)};
  a.saida = para_canal(0);
  auto b = com_cadeia("b", {vst("p9000")});
  b.regioes = {regiao("imp.wav", 0, 22223)};
  b.saida = para_canal(1);
  auto c = faixa("c", {regiao("imp.wav", 0, 22223)});
  c.saida = para_canal(2);
  // Through a bus with a 3000 chain to the master, beside a track straight to the master; the
  // master chain adds 1000.
  auto d = faixa("d", {regiao("imp.wav", 0, 22223)});
  d.saida = para_bus("X");
  d.pan = -1;
  auto m = faixa("m", {regiao("outro.wav", 0, 30000)});
  m.pan = 1;
  p.faixas = {a, b, c, d, m};
  p.buses = {bus("X")};
  p.buses[0].cadeia = {vst("p3000b")};  // each instance keeps its own delay
  p.master.cadeia = {vst("p1000")};
  p.master.saida_l = 3;
  p.master.saida_r = 4;
  auto e = preparar_mistura(*pr.pasta);
  auto s = renderizar(p, *e, 0, 30000, 5, 1024);
  EXPECT_EQ(e->compensacao.latencia_total, 9000u);
  EXPECT_EQ(e->compensacao.atraso_do_master, 5000u);
  const auto ref = referencia(IMPULSOS, 30000);
  for (std::uint16_t k : {0, 1, 2}) {
    const auto ch = canal(s, 5, k);
    EXPECT_EQ(atraso_por_correlacao(ref, ch, 10000), 0) << k;
    for (auto i : IMPULSOS) EXPECT_FLOAT_EQ(ch[i], 1.0f) << k << " " << i;
  }
  const auto l = canal(s, 5, 3), r = canal(s, 5, 4);
  EXPECT_EQ(atraso_por_correlacao(ref, l, 10000), 0);
  for (auto i : IMPULSOS) EXPECT_FLOAT_EQ(l[i], 1.0f) << i;
  EXPECT_EQ(atraso_por_correlacao(referencia({12345}, 30000), r, 10000), 0);
  EXPECT_FLOAT_EQ(r[12345], 1.0f);
  // Nothing else sounds: every path was delayed by exactly its share.
  float resto = 0;
  for (std::uint16_t k = 0; k < 5; ++k) {
    auto ch = canal(s, 5, k);
    for (auto i : IMPULSOS) ch[i] = 0;
    ch[12345] = 0;
    for (float v : ch) resto = std::max(resto, std::fabs(v));
  }
  EXPECT_LT(resto, 1e-6f);
}

TEST(AlinhamentoPorImpulsos, GateComAntecipacaoDeVerdade) {
  ProjetoDeImpulsos pr;
  Plano p = plano_vazio();
  auto g = faixa("g", {regiao("imp.wav", 0, 30000)});
  g.processamento = plano::ProcessamentoDaFaixa{};
  g.processamento->cadeia = {gate_com_antecipacao(5)};
  g.saida = para_canal(0);
  auto c = faixa("c", {regiao("imp.wav", 0, 30000)});
  c.saida = para_canal(1);
  p.faixas = {g, c};
  auto e = preparar_mistura(*pr.pasta);
  auto s = renderizar(p, *e, 5000, 20000, 2, 512);
  std::vector<std::uint64_t> dentro;
  for (auto i : IMPULSOS) dentro.push_back(i - 5000);
  const auto ref = referencia(dentro, 20000);
  EXPECT_EQ(atraso_por_correlacao(ref, canal(s, 2, 0), 2000), 0);
  EXPECT_EQ(atraso_por_correlacao(ref, canal(s, 2, 1), 2000), 0);
}

TEST(PreRolagem, SoNoPrimeiroBlocoNumSaltoEQuandoUmaLatenciaMuda) {
  ProjetoDeImpulsos pr;
  Plano p = plano_vazio();
  auto b = com_cadeia("b", {vst("p9000")});
  b.regioes = {regiao("imp.wav", 0, 30000)};
  p.faixas = {b};
  auto e = preparar_mistura(*pr.pasta);
  renderizar(p, *e, 0, 2048, 2, 1024);
  EXPECT_EQ(pr.plugins->chamadas, (std::vector<std::size_t>{4096, 4096, 808, 1024, 1024}));
  pr.plugins->chamadas.clear();
  renderizar(p, *e, 5000, 1024, 2, 1024);  // a jump
  EXPECT_EQ(pr.plugins->chamadas.size(), 4u);
  pr.plugins->chamadas.clear();
  pr.plugins->latencias["p9000"] = 3000;  // the plug-in's latency changed
  renderizar(p, *e, 6024, 1024, 2, 1024);
  EXPECT_EQ(pr.plugins->chamadas, (std::vector<std::size_t>{3000, 1024}));
  pr.plugins->chamadas.clear();
  // A reposition is served once, with a pre-roll.
  e->rampas.reposicionamento = std::make_pair(std::uint64_t{100}, std::uint64_t{200});
  renderizar(p, *e, 7048, 1024, 2, 1024);
  renderizar(p, *e, 8072, 1024, 2, 1024);
  EXPECT_EQ(pr.plugins->chamadas, (std::vector<std::size_t>{3000, 1024, 1024}));
  EXPECT_FALSE(e->rampas.reposicionamento);
}

TEST(PreRolagem, SemLatenciaLeNaPropriaPosicao) {
  ProjetoDeImpulsos pr;
  Plano p = plano_vazio();
  auto c = faixa("c", {regiao("imp.wav", 0, 30000)});
  c.saida = para_canal(0);
  p.faixas = {c};
  auto e = preparar_mistura(*pr.pasta);
  auto s = renderizar(p, *e, 9000, 2000, 1);
  EXPECT_EQ(s[1000], 1.0f);
  EXPECT_EQ(e->compensacao.latencia_total, 0u);
  EXPECT_TRUE(e->atrasos.faixas.empty());
}

}  // namespace
}  // namespace qz::motor

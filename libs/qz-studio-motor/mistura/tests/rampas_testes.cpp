// Strip updates, the crossfade window, the ramp history and the re-timing after a cut; live
// input, side-chain lookups and folder meters through the mixer.
#include <gtest/gtest.h>

#include <cmath>

#include "apoio.hpp"

namespace qz::motor {
namespace {

using namespace teste;

TEST(JanelaDeCruzamento, QuadrosZeroValeUmQuadro) {
  JanelaDeCruzamento j;
  Cruzamento c{1000, 5000, 0, 7, 480, 1};
  ASSERT_TRUE(janela_de_cruzamento(j, c, 999, 3, 48000, std::nullopt, 0));
  EXPECT_EQ(j.ganho_atual, (std::vector<float>{1, 1, 0}));
  EXPECT_EQ(j.ganho_outro, (std::vector<float>{0, 0, 1}));
  // Far before the short fade (lado 1) the block is not relevant and the lists stay.
  EXPECT_FALSE(janela_de_cruzamento(j, c, 0, 100, 48000, std::nullopt, 0));
  EXPECT_EQ(j.ganho_atual.size(), 3u);
}

TEST(JanelaDeCruzamento, OutroLadoQueComecaAntesDoZeroEhSilencio) {
  PastaTemporaria pasta;
  std::vector<float> rampa(5000);
  for (std::size_t k = 0; k < rampa.size(); ++k) rampa[k] = static_cast<float>(k + 1) * 1e-4f;
  escrever_wav_f32(pasta / "r.wav", rampa, 48000);
  plano::Plano p = plano_vazio();
  auto f = faixa("a", {regiao("r.wav", 0, 5000)});
  f.pan = -1;
  p.faixas = {f};
  auto e = preparar_mistura(*pasta);
  e->cruzamento = Cruzamento{1000, 700, 2000, 1, 480, 0};
  auto s = canal(renderizar(p, *e, 0, 600, 2, 600), 2, 0);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(s[i], 0.0f) << i;
  EXPECT_FLOAT_EQ(s[300], rampa[0]);
  EXPECT_FLOAT_EQ(s[599], rampa[299]);
}

TEST(Historico, EntradasEmOrdemComLimiteERestauracao) {
  HistoricoDeRampas h;
  EstadoDasRampas r;
  for (std::uint64_t p : {10u, 20u, 30u}) {
    r.blocos = p;
    rearmar_rampas(h, p, r);
  }
  r.blocos = 99;
  rearmar_rampas(h, 20, r);  // at or below the newest: the newer entries go
  ASSERT_EQ(h.entradas.size(), 2u);
  EXPECT_EQ(h.entradas.back().first, 20u);
  EXPECT_EQ(h.entradas.back().second->blocos, 99u);
  EXPECT_FALSE(h.reserva.empty());
  for (std::uint64_t p = 100; p < 100 + 300; ++p) rearmar_rampas(h, p, r);
  EXPECT_EQ(h.entradas.size(), ENTRADAS_DO_HISTORICO);
  EXPECT_EQ(h.entradas.front().first, 100u + 300 - ENTRADAS_DO_HISTORICO);

  // At or after the newest: nothing changes.
  EstadoDasRampas atual;
  atual.blocos = 5;
  avancar_rampas(h, 1000, atual);
  EXPECT_EQ(atual.blocos, 5u);
  // Before the oldest: the oldest comes back and the queue empties; a pending reposition stays.
  h.entradas.front().second->blocos = 4242;
  atual.reposicionamento = std::make_pair(std::uint64_t{1}, std::uint64_t{2});
  avancar_rampas(h, 0, atual);
  EXPECT_EQ(atual.blocos, 4242u);
  EXPECT_TRUE(atual.reposicionamento);
  EXPECT_TRUE(h.entradas.empty());
}

TEST(FaixaEBus, TrocasDeDestino) {
  const DestinoResolvido master{1, 0, 0}, canal2{4, 2, 0}, bus_a{2, 0, 77};
  // A silent track allowed to switch changes at once.
  EstadoDaFaixa t;
  t.audivel = rampa_parada(0);
  t.ganho = rampa_parada(1);
  t.saida = master;
  atualizar_estado_de_fader(t, 1, 1, 1, 1, canal2, true, 480, 0);
  EXPECT_EQ(t.saida, canal2);
  EXPECT_FALSE(t.saida_saindo);
  // An audible track that is to be muted fades out and switches later.
  EstadoDaFaixa u;
  u.audivel = rampa_parada(1);
  u.ganho = rampa_parada(1);
  u.saida = master;
  atualizar_estado_de_fader(u, 1, 0, 1, 1, canal2, false, 480, 0);
  EXPECT_EQ(u.saida, master);
  ASSERT_TRUE(u.saida_pendente);
  EXPECT_EQ(*u.saida_pendente, canal2);
  EXPECT_EQ(u.audivel.alvo, 0.0f);

  // A bus going back to where it is still fading away from starts from the level reached.
  EstadoDoBus b;
  b.audivel = b.ganho = b.esquerda = b.direita = rampa_parada(1);
  b.saida = bus_a;
  atualizar_rampa_de_ganho(b, 1, 1, 1, 1, canal2, false, false, 480, 0, 0);
  ASSERT_TRUE(b.saida_saindo);
  for (int k = 0; k < 192; ++k) {
    proximo_valor(*b.saida_saindo);
    proximo_valor(b.rampa_de_entrada);
  }
  const float alcancado = b.saida_saindo->valor;
  atualizar_rampa_de_ganho(b, 1, 1, 1, 1, bus_a, false, false, 480, 0, 192);
  EXPECT_EQ(b.rampa_de_entrada.valor, alcancado);
  EXPECT_EQ(b.saida, bus_a);

  // A silent bus with `sequencial` and h = 480: 0 for 480 samples, then up over 10 ms.
  EstadoDoBus c;
  c.audivel = rampa_parada(0);
  c.ganho = rampa_parada(1);
  c.saida = canal2;
  atualizar_rampa_de_ganho(c, 1, 1, 1, 1, master, true, true, 480, 480, 0);
  EXPECT_EQ(c.saida, master);
  for (int k = 0; k < 480; ++k) ASSERT_EQ(proximo_valor(c.rampa_de_entrada), 0.0f) << k;
  for (int k = 0; k < 479; ++k) proximo_valor(c.rampa_de_entrada);
  EXPECT_LT(c.rampa_de_entrada.valor, 1.0f);
  EXPECT_EQ(proximo_valor(c.rampa_de_entrada), 1.0f);
}

TEST(Reposicionamento, CorteAntesDaLatenciaComecaDoZero) {
  EstadoDasRampas r;
  EstadoDaFaixa t;
  t.audivel = rampa_parada(0);
  mirar_rampa(t.audivel, 1, 100, 50);
  t.ganho = rampa_parada(1);
  t.esquerda = rampa_parada(0);
  mirar_rampa(t.esquerda, 1, 100, 50);
  r.faixas[1] = t;
  reposicionar_mistura(r, 100, 200, 300);
  // The shifted ramp is re-timed with (0, 0): it had not begun by 0 and waits its 50 frames
  // from 0; the plain one, heard halfway at 100, resumes at 200.
  EXPECT_EQ(r.faixas[1].audivel.inicio, 50u);
  EXPECT_EQ(r.faixas[1].audivel.espera, 50u);
  EXPECT_EQ(r.faixas[1].esquerda.inicio, 200u);
  EXPECT_NEAR(r.faixas[1].esquerda.valor, 0.5f, 1e-6f);
  EXPECT_EQ(r.faixas[1].quadros_em_silencio, 0u);
}

TEST(MisturaAoVivo, EntradaDoCanalMonitoradoSoQuandoExiste) {
  PastaTemporaria pasta;
  plano::Plano p = plano_vazio();
  auto a = faixa("a");
  a.monitor = 1;
  a.saida = para_canal(0);
  auto b = faixa("b");
  b.monitor = 3;
  b.saida = para_canal(1);
  p.faixas = {a, b};
  auto e = preparar_mistura(*pasta);
  e->canais_de_entrada = 2;
  e->entrada_ao_vivo.assign(2 * 64, 0.0f);
  for (std::size_t i = 0; i < 64; ++i) e->entrada_ao_vivo[2 * i + 1] = 0.5f;
  std::vector<float> saida(2 * 64);
  misturar_bloco(p, *e, 0, 0, 64, 2, saida, {}, nullptr, {}, ModoDoBloco::normal);
  EXPECT_EQ(saida[2 * 10], 0.5f);
  EXPECT_EQ(saida[2 * 10 + 1], 0.0f);
  // Live input shorter than the block is ignored.
  e->entrada_ao_vivo.resize(10);
  misturar_bloco(p, *e, 0, 0, 64, 2, saida, {}, nullptr, {}, ModoDoBloco::normal);
  EXPECT_EQ(saida[2 * 10], 0.0f);
}

TEST(MisturaAoVivo, NomeDeFaixaEBusIguaisDaAChaveDaFaixaEMedidoresDePasta) {
  PastaTemporaria pasta;
  escrever_wav_f32(pasta / "um.wav", std::vector<float>(5000, 1.0f), 48000);
  plano::Plano p = plano_vazio();
  auto x = faixa("x", {regiao("um.wav", 0, 5000)});
  auto y = faixa("y", {regiao("um.wav", 0, 5000)});
  y.volume_db = -6;
  y.saida = para_bus("x");
  p.faixas = {x, y};
  plano::CompDoPlano c;
  c.fonte = "x";
  p.buses = {bus("x")};
  p.buses[0].cadeia = {{c}};
  p.medidores_de_pasta = {plano::MedidorDePasta{"pasta", {"x", "y"}}, plano::MedidorDePasta{"vazia", {}}};
  auto e = preparar_mistura(*pasta);
  std::vector<float> medidores(slots_de_medidores(p), 0.0f);
  ASSERT_EQ(medidores.size(), 2u + 1 + 1 + 2);
  auto s = renderizar(p, *e, 0, 256, 2, 256, &medidores);
  EXPECT_EQ(e->grafo.fonte_faixa, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(e->grafo.fonte_bus, (std::vector<std::uint8_t>{0}));
  const float g = std::pow(10.0f, -6.0f / 20.0f);
  EXPECT_FLOAT_EQ(medidores[0], 1.0f);
  EXPECT_FLOAT_EQ(medidores[1], g);
  EXPECT_FLOAT_EQ(medidores[4], (1.0f + g) * 0.70710677f);
  EXPECT_EQ(medidores[5], 0.0f);
}

TEST(TempoReal, OQueOBlocoSoltaFicaParaODonoLiberarForaDaThread) {
  PastaTemporaria pasta;
  escrever_wav_f32(pasta / "um.wav", std::vector<float>(50000, 0.5f), 48000);
  plano::Plano p = plano_vazio();
  auto a = faixa("a", {regiao("um.wav", 0, 50000)});
  a.sends = {plano::SendDoPlano{"R", 0, false}};
  p.faixas = {a};
  p.buses = {bus("R")};
  p.buses[0].cadeia = {{plano::ReverbQzDoPlano{}}};
  auto e = preparar_mistura(*pasta);
  e->tempo_real = true;
  preparar_fontes(*e, p);
  renderizar(p, *e, 0, 4800, 2, 480);
  p.buses[0].cadeia.clear();
  p.faixas[0].sends.clear();
  renderizar(p, *e, 4800, 4800, 2, 480);
  EXPECT_FALSE(e->lixeira.vazia());
  EXPECT_FALSE(e->soltas.vazias());
  Lixeira lixo;
  EntradasSoltas soltas;
  trocar_lixeira(*e, lixo, soltas);
  EXPECT_TRUE(e->lixeira.vazia());
  EXPECT_TRUE(e->soltas.vazias());
  ASSERT_EQ(lixo.etapas.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<EfeitoReverbQz>(lixo.etapas[0].estado));
  ASSERT_EQ(soltas.sends.size(), 1u);
  EXPECT_EQ(soltas.sends[0].key(), chave_do_send("R", chave_fnv("a"), false));
}

// A mono track of 0.5 at each pan: its own meter is its signal after the fader (0.5 whatever
// the pan); the master's, the folder meter's and the master's analysis peaks are the larger
// side of what reaches the master after the pan law (cos and sin of (pan + 1) x pi/4): 0.354
// on both sides at the centre.
TEST(Medidores, MasterMedeOQueSaiDepoisDoPanorama) {
  PastaTemporaria pasta;
  escrever_wav_f32(pasta / "meio.wav", std::vector<float>(4096, 0.5f), 48000);
  for (const float pan : {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}) {
    SCOPED_TRACE(pan);
    plano::Plano p = plano_vazio();
    auto a = faixa("a", {regiao("meio.wav", 0, 4096)});
    a.pan = pan;
    p.faixas = {a};
    p.medidores_de_pasta = {plano::MedidorDePasta{"pasta", {"a"}}};
    p.analise = plano::AnaliseDoPlano{std::string(NOME_DO_MASTER), 0, true};
    auto e = preparar_mistura(*pasta);
    std::vector<float> medidores(slots_de_medidores(p), 0.0f);
    ASSERT_EQ(medidores.size(), 3u + VALORES_DA_ANALISE);
    const auto s = renderizar(p, *e, 0, 1024, 2, 1024, &medidores);
    const double angulo = (static_cast<double>(pan) + 1.0) * 3.14159265358979323846 / 4.0;
    const float l = 0.5f * static_cast<float>(std::cos(angulo)), r = 0.5f * static_cast<float>(std::sin(angulo));
    EXPECT_NEAR(s[2 * 512], l, 1e-6f);
    EXPECT_NEAR(s[2 * 512 + 1], r, 1e-6f);
    const float master = std::max(std::fabs(l), std::fabs(r));
    EXPECT_FLOAT_EQ(medidores[0], 0.5f);       // the track
    EXPECT_NEAR(medidores[1], master, 1e-6f);  // the master
    EXPECT_NEAR(medidores[2], master, 1e-6f);  // the folder meter of that one track
    EXPECT_NEAR(medidores[3], master, 1e-6f);  // the master's analysis, before
    EXPECT_NEAR(medidores[4], master, 1e-6f);  // and after
  }
}

TEST(Analise, DonoDaAnaliseRodaMesmoSemProcessamentoESaiDepoisDosMedidores) {
  PastaTemporaria pasta;
  escrever_wav_f32(pasta / "um.wav", std::vector<float>(5000, 0.5f), 48000);
  plano::Plano p = plano_vazio();
  auto a = faixa("a", {regiao("um.wav", 0, 5000)});
  a.volume_db = -6;
  p.faixas = {a};
  p.analise = plano::AnaliseDoPlano{"a", 0, true};
  auto e = preparar_mistura(*pasta);
  std::vector<float> medidores(slots_de_medidores(p), 0.0f);
  ASSERT_EQ(medidores.size(), 2u + VALORES_DA_ANALISE);
  renderizar(p, *e, 0, 1024, 2, 1024, &medidores);
  EXPECT_FLOAT_EQ(medidores[2], 0.5f);  // before the fader: the chain's input and output
  EXPECT_FLOAT_EQ(medidores[3], 0.5f);
  EXPECT_TRUE(e->cadeias_das_faixas.contains(std::string("a")));
  // The same settings keep the analyser; another owner replaces it; none releases it.
  const Analisador* antes = e->analise.get();
  p.analise->ativo = false;
  renderizar(p, *e, 1024, 256, 2);
  EXPECT_EQ(e->analise.get(), antes);
  EXPECT_FALSE(e->analise->ativo);
  p.analise->dono = std::string(NOME_DO_MASTER);
  std::vector<float> m2(slots_de_medidores(p), 0.0f);
  renderizar(p, *e, 1280, 256, 2, 256, &m2);
  EXPECT_NE(e->analise.get(), antes);
  EXPECT_FLOAT_EQ(m2[2], 0.5f * std::pow(10.0f, -6.0f / 20.0f) * 0.70710677f);
  p.analise.reset();
  renderizar(p, *e, 1536, 256, 2);
  EXPECT_EQ(e->analise, nullptr);
}

TEST(PreRolagem, DepoisDeUmCorteOsGanhosAntesDoAtrasoAndamENaSimplesFicam) {
  PastaTemporaria pasta;
  escrever_wav_f32(pasta / "um.wav", std::vector<float>(50000, 1.0f), 48000);
  plano::Plano p = plano_vazio();
  auto a = faixa("a", {regiao("um.wav", 0, 50000)});
  a.saida = para_canal(0);
  p.faixas = {a};
  TabelasDeCompensacao t;
  t.latencia_total = 100;
  t.atraso_das_faixas = {0};
  t.atrasos_dos_envios = {{}};
  t.chegada_das_faixas = {0};
  for (ModoDoBloco modo : {ModoDoBloco::apos_corte, ModoDoBloco::segurando}) {
    auto e = preparar_mistura(*pasta);
    std::vector<float> saida(2 * 100);
    misturar_bloco(p, *e, 0, 0, 100, 2, saida, {}, nullptr, t, ModoDoBloco::normal);
    auto& st = e->rampas.faixas.begin()->second;
    mirar_rampa(st.ganho, 0, 480, 0);
    misturar_bloco(p, *e, 0, 0, 100, 2, saida, {}, nullptr, t, modo);
    if (modo == ModoDoBloco::apos_corte) EXPECT_NEAR(st.ganho.valor, 1 - 100 / 480.0f, 1e-5f);
    else EXPECT_EQ(st.ganho.valor, 1.0f);
    EXPECT_EQ(e->rampas.blocos, 1u);
  }
}

}  // namespace
}  // namespace qz::motor

// The player end to end on the virtual output device. The fixture's track file holds, at
// every frame i, the value (i + 1) / 2^19, exact in single precision, so each output sample
// tells which plan frame was heard: jumps, repeats and stop points can be checked to the frame.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "../../placa/tests/apoio.hpp"
#include "apoio.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"
#include "qz-studio-motor/reproducao/mapa_do_tempo.hpp"
#include "qz-studio-motor/reproducao/tocar.hpp"

namespace qz::motor {
namespace {

using teste::PastaTemporaria;

constexpr float ESCALA = 524288.0f;  // 2^19
constexpr std::uint64_t QUADROS_DO_ARQUIVO = 400000;
constexpr std::uint32_t PEDIDO = 480;

std::int64_t quadro_ouvido(float v) { return v == 0.0f ? -1 : std::llround(v * ESCALA) - 1; }

class Tocar : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<float> a(QUADROS_DO_ARQUIVO);
    for (std::uint64_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i + 1) / ESCALA;
    teste::escrever_wav_f32(pasta_ / "pos.wav", a, 48000);
    std::vector<float> dc(QUADROS_DO_ARQUIVO, 0.5f);
    teste::escrever_wav_f32(pasta_ / "dc.wav", dc, 48000);
  }

  // The position track straight to output 0, or through the master panned hard left (gain 1).
  plano::Plano plano_de_posicao(bool pelo_master = false) {
    plano::Plano p = teste::plano_vazio();
    auto f = teste::faixa("pos", {teste::regiao("pos.wav", 0, QUADROS_DO_ARQUIVO)});
    if (pelo_master) f.pan = -1;
    else f.saida = teste::para_canal(0);
    p.faixas.push_back(f);
    return p;
  }

  // Opens the player on a manual virtual output of `canais` channels that asks 480 frames a time.
  void comecar(plano::Plano p, std::uint64_t posicao, std::uint16_t canais = 1,
               std::vector<PassoDeSaida> passos = {}, bool repetir = true) {
    const std::string id = "s" + std::to_string(++aparelhos_);
    AparelhoVirtual s;
    s.id = id;
    s.nome = id;
    s.canais = canais;
    s.sentido = Sentido::saida;
    s.frames_do_buffer = PEDIDO;
    if (passos.empty()) passos.push_back(PedidoDeSaida{PEDIDO});
    s.roteiro_de_saida = {std::move(passos), repetir, RitmoDaCaptura::manual};
    placa_.acrescentar_aparelho(s);
    auto r = iniciar_reproducao(placa_, {id, canais, 48000, std::nullopt}, std::move(p), *pasta_, posicao);
    ASSERT_TRUE(r) << r.error();
    r_ = std::move(*r);
    controle_ = placa_.saida(id);
    ASSERT_TRUE(controle_);
    canais_ = canais;
  }

  // Runs device buffers, each once the player has the audio for it (so no buffer underruns).
  void tocar(std::size_t chamadas) {
    auto& c = *r_->compartilhada;
    for (std::size_t i = 0; i < chamadas; ++i) {
      ASSERT_TRUE(teste::esperar([&] { return c.base_do_adiante.load() == c.tocados.load() && c.adiante.load() >= 2 * PEDIDO; }));
      ASSERT_TRUE(controle_->executar_proximo());
    }
  }

  // Waits until the playback thread has applied every command sent so far.
  void aplicados(std::uint64_t n) {
    ASSERT_TRUE(teste::esperar([&] { return r_->compartilhada->comandos_aplicados.load() >= n; }));
  }

  // What the device played after the silent buffer the stream writes before it starts.
  std::vector<float> recebidas() {
    auto a = controle_->amostras_recebidas();
    a.erase(a.begin(), a.begin() + std::min<std::size_t>(a.size(), std::size_t{PEDIDO} * canais_));
    return a;
  }

  std::vector<std::int64_t> ouvidos(std::uint16_t canal = 0) {
    const auto a = recebidas();
    std::vector<std::int64_t> q;
    for (std::size_t i = canal; i < a.size(); i += canais_) q.push_back(quadro_ouvido(a[i]));
    return q;
  }

  // Two channels from plan frame 1000, a 4800-frame crossfade ending at plan frame 21000 into
  // 100000: the jump is made at 16200 (output frame 15200) and the new range is alone from
  // output frame 20000 on.
  void cruzou_de_16200_para_100000() {
    const auto a = recebidas();
    const auto q = ouvidos();
    seguidos(q, 720, 15200 - 480, 1720);  // the mixer's own 10 ms cut ramps aside
    seguidos(q, 20000 + 480, q.size(), 100000 + 4800 + 480);
    // Inside the fade the two ranges are mixed: the old one falling, the new one rising.
    const std::size_t meio = 2 * (15200 + 2400);
    const float antigo = static_cast<float>(16200 + 2400 + 1) / ESCALA;
    const float novo = static_cast<float>(100000 + 2400 + 1) / ESCALA;
    EXPECT_GT(a[meio], antigo * 0.3f);
    EXPECT_LT(a[meio], novo * 0.9f);
    EXPECT_EQ(painel_da_reproducao(*r_).pulos_atrasados, 0u);
  }

  // Checks that output frames [de, ate) heard plan frames inicio, inicio + 1, ...
  static void seguidos(const std::vector<std::int64_t>& q, std::size_t de, std::size_t ate, std::int64_t inicio) {
    ASSERT_LE(ate, q.size());
    for (std::size_t k = de; k < ate; ++k)
      ASSERT_EQ(q[k], inicio + static_cast<std::int64_t>(k - de)) << "output frame " << k;
  }

  PastaTemporaria pasta_;
  PlacaVirtual placa_;
  std::unique_ptr<EstadoDaReproducao> r_;
  std::optional<ControleDaSaidaVirtual> controle_;
  std::uint16_t canais_ = 1;
  int aparelhos_ = 0;
};

TEST(TamanhosDaReproducao, BlocoEAnelPelaTaxa) {
  struct Caso {
    std::uint32_t taxa, bloco;
    std::uint64_t anel;
  };
  for (const Caso& k : {Caso{44100, 441, 11025}, Caso{48000, 480, 12000}, Caso{6000, 64, 1500},
                        Caso{96000, 512, 24000}, Caso{192000, 512, 48000}, Caso{1000, 64, 512}}) {
    EXPECT_EQ(bloco_da_reproducao(k.taxa), k.bloco) << k.taxa;
    EXPECT_EQ(quadros_do_anel_da_reproducao(k.taxa), k.anel) << k.taxa;
  }
  PlacaVirtual placa;
  for (const ConfiguracaoDaPlaca& c : {ConfiguracaoDaPlaca{std::nullopt, 0, 48000, {}},
                                       ConfiguracaoDaPlaca{std::nullopt, 2, 0, {}}}) {
    auto r = iniciar_reproducao(placa, c, teste::plano_vazio(), std::filesystem::temp_directory_path(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TEXTO_CANAIS_E_TAXA);
  }
}

TEST(MapaDoTempo, ProximoQuadroDeSaidaDeUmQuadroDaFonte) {
  std::deque<MarcoDoTempo> dois{{0, 0, 0, 0}, {48000, 96000, 1, 0}};
  EXPECT_EQ(achar_proximo_evento(dois, 96010, 1, 0, 100000), 48010u);
  EXPECT_EQ(achar_proximo_evento(dois, 1000, 1, 0, 100000), 1000u);
  EXPECT_EQ(achar_proximo_evento(dois, 1000, 1, 2000, 100000), std::nullopt);
  EXPECT_EQ(achar_proximo_evento(dois, 96000 + 52000, 1, 0, 100000), std::nullopt) << "past the clock";
  std::deque<MarcoDoTempo> um{{0, 0, 0, 0}};
  EXPECT_EQ(achar_proximo_evento(um, 48000, 0, 0, 48000), std::nullopt) << "the last stretch excludes its end";
  std::deque<MarcoDoTempo> fronteira{{0, 0, 0, 0}, {48000, 500, 0, 0}};
  EXPECT_EQ(achar_proximo_evento(fronteira, 48000, 1, 0, 90000), 48000u) << "the boundary belongs to the earlier";
  std::deque<MarcoDoTempo> sem_fonte{{0, 0, 0, 1}, {100, 0, 0, 0}};
  EXPECT_EQ(achar_proximo_evento(sem_fonte, 10, 1, 0, 1000), 110u) << "a gap never matches";
  EXPECT_EQ(achar_proximo_evento({}, 10, 0, 0, 1000), std::nullopt);
}

TEST_F(Tocar, TocaQuadroAQuadroDesdeAPosicaoPedida) {
  comecar(plano_de_posicao(), 1000);
  // The pre-fill: ten blocks, the 100 ms lead, before the output opened.
  EXPECT_GE(r_->compartilhada->renderizados.load(), 4800u);
  tocar(20);
  const auto q = ouvidos();
  ASSERT_EQ(q.size(), 20u * PEDIDO);
  seguidos(q, 720, q.size(), 1000 + 720);  // after the 15 ms fade-in
  for (std::size_t k = 0; k < 720; ++k) ASSERT_LE(q[k], 1000 + static_cast<std::int64_t>(k));
  const auto p = painel_da_reproducao(*r_);
  EXPECT_EQ(p.posicao, 1000u + 20 * PEDIDO);
  EXPECT_EQ(p.faltas, 0u);
  EXPECT_FALSE(p.parou_no_fim);
  EXPECT_EQ(chamadas_da_reproducao(*r_), 20u);
  EXPECT_EQ(taxa_da_reproducao(*r_), 48000u);
}

// A scheduled jump lands on its frame whether it is still ahead of the rendering, already
// rendered but not yet safe, or too late (counted and made at the safe point).
TEST_F(Tocar, PuloAgendadoNoQuadroCertoOuNoPontoSeguro) {
  comecar(plano_de_posicao(), 1000);
  tocar(2);
  // Ahead of the rendering (R is about 5760 frames).
  agendar_pulo(*r_, 1000 + 20000, 100000);
  aplicados(1);
  EXPECT_TRUE(painel_da_reproducao(*r_).pulo_pendente);
  tocar(48);
  auto q = ouvidos();
  seguidos(q, 720, 20000, 1720);
  seguidos(q, 20000, q.size(), 100000);
  EXPECT_FALSE(painel_da_reproducao(*r_).pulo_pendente);

  // Already rendered, after the safe point: the rendered audio is cut back and redone.
  // Played P = 24000 (plan 104000); the safe point is P + 1920; R is about P + 4800.
  agendar_pulo(*r_, 104000 + 3000, 200000);
  aplicados(2);
  tocar(20);
  q = ouvidos();
  seguidos(q, 24000, 27000, 104000);
  seguidos(q, 27000, q.size(), 200000);
  EXPECT_EQ(painel_da_reproducao(*r_).pulos_atrasados, 0u);

  // Already heard: late, counted once, made at the safe point P + max(4 x 480, 48000 / 25, 2 x 480).
  // (The output timeline also counts the discarded frames; h counts heard frames only.) The
  // player first renders well past the safe point, so that the safe point is not its end.
  auto& c = *r_->compartilhada;
  ASSERT_TRUE(teste::esperar([&] { return c.base_do_adiante.load() == c.tocados.load() && c.adiante.load() >= 4000; }));
  const std::size_t h = q.size();
  agendar_pulo(*r_, 200000 + 100, 300000);
  aplicados(3);
  tocar(10);
  q = ouvidos();
  seguidos(q, h, h + 1920, static_cast<std::int64_t>(200000 + (h - 27000)));
  seguidos(q, h + 1920, q.size(), 300000);
  ASSERT_TRUE(teste::esperar([&] { return painel_da_reproducao(*r_).pulos_atrasados == 1; }));
}

TEST_F(Tocar, CancelarUmPuloJaRenderizadoDesfazOPulo) {
  comecar(plano_de_posicao(), 0);
  agendar_pulo(*r_, 4000, 100000);  // inside the pre-fill, past the safe point
  aplicados(1);
  cancelar_pulo(*r_);
  EXPECT_FALSE(painel_da_reproducao(*r_).pulo_pendente);
  aplicados(2);
  tocar(20);
  seguidos(ouvidos(), 720, 20 * PEDIDO, 720);
}

TEST_F(Tocar, CruzamentoComecaNoInicioDoFadeETerminaNoAlvo) {
  comecar(plano_de_posicao(true), 1000, 2);
  agendar_cruzamento(*r_, 21000, 100000, 4800);
  aplicados(1);
  tocar(50);
  cruzou_de_16200_para_100000();
}

TEST_F(Tocar, RepeticaoVoltaNoFimEUmaCurtaDemaisEDesligada) {
  struct Caso {
    TrechoRepetido trecho;
    bool repete;
  };
  for (const Caso& k : {Caso{{2000, 8000}, true}, Caso{{2000, 2100}, false}, Caso{{9000, 3000}, false}}) {
    SCOPED_TRACE(k.trecho.inicio);
    r_.reset();
    comecar(plano_de_posicao(), 1000);
    repetir_trecho(*r_, k.trecho);
    aplicados(1);
    tocar(40);
    const auto q = ouvidos();
    if (k.repete) {
      seguidos(q, 720, 7000, 1720);
      seguidos(q, 7000, 13000, 2000);
      seguidos(q, 13000, 19000, 2000);
    } else {
      seguidos(q, 720, q.size(), 1720);
    }
  }
}

TEST_F(Tocar, PontoDeParadaSeguraAPosicaoEDesligarDesfaz) {
  comecar(plano_de_posicao(), 1000);
  parar_em(*r_, 6000);
  aplicados(1);
  tocar(20);
  auto q = ouvidos();
  seguidos(q, 720, 5000, 1720);
  for (std::size_t k = 5000; k < q.size(); ++k) ASSERT_EQ(q[k], -1) << k;
  auto p = painel_da_reproducao(*r_);
  EXPECT_TRUE(p.parou_no_fim);
  EXPECT_EQ(p.posicao, 6000u);
  // A jump resumes.
  pular_para(*r_, 50000);
  aplicados(2);
  tocar(10);
  q = ouvidos();
  seguidos(q, 20 * PEDIDO, q.size(), 50000);
  EXPECT_FALSE(painel_da_reproducao(*r_).parou_no_fim);

  // A stop point removed before it is heard never stops the output.
  parar_em(*r_, 50000 + 5000);
  parar_em(*r_, std::nullopt);
  aplicados(4);
  tocar(20);
  q = ouvidos();
  seguidos(q, 20 * PEDIDO, q.size(), 50000);
}

TEST_F(Tocar, RoteiroPulaEParaNosPassosDasPartes) {
  comecar(plano_de_posicao(), 1000);
  plano::MusicaDoRoteiro m;
  m.id = "m";
  m.inicio = 0;
  m.fim = 100000;
  m.partes = {{0, 20000}, {20000, 40000}};
  m.passos = {{0, {plano::AcaoDoRoteiro::Pular{10000, 30000}}}, {1, {plano::AcaoDoRoteiro::Parar{35000}}}};
  mandar_roteiro(*r_, std::vector{m});
  aplicados(1);
  tocar(30);
  const auto q = ouvidos();
  seguidos(q, 720, 9000, 1720);
  seguidos(q, 9000, 14000, 30000);
  for (std::size_t k = 14000; k < q.size(); ++k) ASSERT_EQ(q[k], -1) << k;
  const auto p = painel_da_reproducao(*r_);
  EXPECT_TRUE(p.parou_no_fim);
  ASSERT_TRUE(p.roteiro);
  EXPECT_EQ(*p.roteiro, (CursorDoRoteiro{0, 1, 1})) << "the second step of the song";
  // A set list replaced by none un-renders what it owned and the stop is gone.
  mandar_roteiro(*r_, std::nullopt);
  pular_para(*r_, 60000);
  aplicados(3);
  tocar(10);
  seguidos(ouvidos(), 30 * PEDIDO, 40 * PEDIDO, 60000);
}

// A set-list step that cross-fades into the next song: playback reaches em - quadros (plan
// frame 16200, output frame 15200) and goes on from the next song's first frame, the outgoing
// song fading out until em (output 20000); the cursor moves to the next song's step there.
TEST_F(Tocar, RoteiroCruzaParaAProximaMusicaNoInicioDoFade) {
  comecar(plano_de_posicao(true), 1000, 2);
  plano::MusicaDoRoteiro a;
  a.id = "a";
  a.inicio = 0;
  a.fim = 50000;
  a.partes = {{0, 50000}};
  a.passos = {{0, {plano::AcaoDoRoteiro::Cruzar{21000, 100000, 4800}}}};
  plano::MusicaDoRoteiro b;
  b.id = "b";
  b.inicio = 100000;
  b.fim = 200000;
  b.partes = {{100000, 200000}};
  b.passos = {{0, {plano::AcaoDoRoteiro::Nada{}}}};
  mandar_roteiro(*r_, std::vector{a, b});
  aplicados(1);
  tocar(50);
  cruzou_de_16200_para_100000();

  // Output frame 15200 is where the step was taken: the cursor history changes song there.
  std::deque<std::pair<std::uint64_t, CursorDoRoteiro>> h;
  {
    std::lock_guard l(r_->compartilhada->m_cursores);
    h = r_->compartilhada->cursores;
  }
  std::optional<std::uint64_t> na_proxima;
  for (const auto& [quadro, cursor] : h)
    if (cursor.musica == 1 && !na_proxima) na_proxima = quadro;
  ASSERT_TRUE(na_proxima) << "the cursor reached the next song";
  EXPECT_EQ(*na_proxima, 15200u);
  const auto p = painel_da_reproducao(*r_);
  ASSERT_TRUE(p.roteiro);
  EXPECT_EQ(*p.roteiro, (CursorDoRoteiro{1, 1, 0})) << "the next song's only step";
}

TEST_F(Tocar, SegundoFadeDaBandaPartedoGanhoAlcancado) {
  plano::Plano p = plano_de_posicao();
  auto dc = teste::faixa("dc", {teste::regiao("dc.wav", 0, QUADROS_DO_ARQUIVO)});
  p.faixas.push_back(dc);  // to the master: channels 0 and 1
  p.faixas[0].saida = teste::para_canal(2);
  comecar(p, 0, 3);
  mandar_fade_da_banda(*r_, plano::FadeDaBanda{true, 24000, 0, 10'000'000});
  aplicados(1);
  tocar(20);
  mandar_fade_da_banda(*r_, plano::FadeDaBanda{false, 24000, 0, 10'000'000});
  aplicados(2);
  tocar(60);
  const auto a = recebidas();
  std::vector<float> l;
  for (std::size_t i = 0; i < a.size(); i += 3) l.push_back(a[i]);
  const float cheio = l[1000];
  ASSERT_GT(cheio, 0.1f);
  float menor = cheio, maior_salto = 0;
  for (std::size_t i = 1000; i < l.size(); ++i) {
    menor = std::min(menor, l[i]);
    maior_salto = std::max(maior_salto, std::abs(l[i] - l[i - 1]));
  }
  EXPECT_LT(maior_salto, cheio * 0.002f) << "the second fade starts where the first had got to";
  EXPECT_LT(menor, cheio * 0.9f);
  EXPECT_GT(menor, cheio * 0.05f);
  EXPECT_NEAR(l.back(), cheio, cheio * 0.01f);
}

TEST_F(Tocar, ParadaEsperaQuatroChamadasSilenciosas) {
  comecar(plano_de_posicao(), 0);
  std::atomic<bool> fim{false};
  std::thread aparelho([&] {
    while (!fim && controle_->executar_proximo()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(teste::esperar([&] { return chamadas_da_reproducao(*r_) >= 3; }));
  auto c = r_->compartilhada;
  parar_reproducao(*r_);
  fim = true;
  aparelho.join();
  EXPECT_GE(c->silenciosas.load(), 4u);
  EXPECT_TRUE(c->silenciada.load());
  EXPECT_FALSE(controle_->aberta());
  const auto a = controle_->amostras_recebidas();
  ASSERT_GE(a.size(), 4u * PEDIDO);
  for (std::size_t i = a.size() - 4 * PEDIDO; i < a.size(); ++i) ASSERT_EQ(a[i], 0.0f);
}

TEST_F(Tocar, AparelhoQueSomeParaNaHora) {
  comecar(plano_de_posicao(), 0, 1,
          {PedidoDeSaida{PEDIDO}, PedidoDeSaida{PEDIDO}, FalhaDeEscrita{codigo::aparelho_invalidado},
           PedidoDeSaida{PEDIDO}},
          false);
  controle_->executar_tudo();
  auto c = r_->compartilhada;
  ASSERT_TRUE(teste::esperar([&] { return painel_da_reproducao(*r_).placa_sumiu; }));
  parar_reproducao(*r_);
  EXPECT_FALSE(c->pedir_silencio.load()) << "no fade is waited for on a device that is gone";
  EXPECT_TRUE(c->parar.load());
  EXPECT_FALSE(trocar_plano_da_reproducao(*r_, plano_de_posicao())) << "the ended player takes no command";
}

TEST_F(Tocar, MedidoresDoPainelSoOQueJaFoiOuvido) {
  comecar(plano_de_posicao(), 100000);
  tocar(10);
  auto p = painel_da_reproducao(*r_);
  ASSERT_EQ(p.picos.size(), 2u);  // the track and the master
  EXPECT_GT(p.picos[0], 100000.0f / ESCALA);
  EXPECT_LT(p.picos[0], (100000.0f + 10 * PEDIDO + 2 * 480) / ESCALA);
  p = painel_da_reproducao(*r_);
  EXPECT_EQ(p.picos, (std::vector<float>{0, 0})) << "nothing was heard between the reads";
}

}  // namespace
}  // namespace qz::motor

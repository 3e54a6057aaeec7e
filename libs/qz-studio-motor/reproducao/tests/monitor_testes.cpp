// The live monitor, driven by hand: a sound card whose streams hand their callbacks to the test,
// which then plays capture packets and render requests in a chosen order on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "../../placa/tests/apoio.hpp"
#include "apoio.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"
#include "qz-studio-motor/reproducao/monitor.hpp"
#include "qz-studio-motor/reproducao/tocar.hpp"

extern std::atomic<bool> contando;
extern std::atomic<long> alocacoes;

namespace qz::motor {
namespace {

class PlacaDeMao;

class FluxoDeMao final : public Fluxo {
 public:
  FluxoDeMao(std::function<void()> ao_fechar, std::uint16_t canais, std::uint32_t taxa, std::uint64_t latencia)
      : ao_fechar_(std::move(ao_fechar)), canais_(canais), taxa_(taxa), latencia_(latencia) {}
  ~FluxoDeMao() override { ao_fechar_(); }
  std::uint16_t canais() const override { return canais_; }
  std::uint32_t taxa() const override { return taxa_; }
  std::uint64_t latencia() const override { return latencia_; }

 private:
  std::function<void()> ao_fechar_;
  std::uint16_t canais_;
  std::uint32_t taxa_;
  std::uint64_t latencia_;
};

// Streams whose callbacks the test runs; closing a stream drops its callbacks, as a device does.
class PlacaDeMao final : public Placa {
 public:
  std::expected<std::vector<AparelhoDeAudio>, ErroDaPlaca> listar_placas() override { return {}; }
  std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> abrir_entrada(const ConfiguracaoDaPlaca& c, RetornoDeCaptura r,
                                                                   RetornoDeAviso a) override {
    if (recusar_entrada) return std::unexpected(ErroDaPlaca::em_uso());
    captura = std::move(r);
    aviso_da_entrada = std::move(a);
    return std::make_unique<FluxoDeMao>([this] { captura = nullptr; aviso_da_entrada = nullptr; }, c.canais, c.taxa, 96);
  }
  std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> abrir_saida(const ConfiguracaoDaPlaca& c, RetornoDeSaida r,
                                                                 RetornoDeAviso a) override {
    saida = std::move(r);
    aviso_da_saida = std::move(a);
    return std::make_unique<FluxoDeMao>([this] { saida = nullptr; aviso_da_saida = nullptr; }, c.canais, c.taxa, 128);
  }
  void capturar(std::size_t quadros, std::uint16_t canais, float valor) {
    buffer_de_entrada.assign(quadros * canais, valor);
    captura(buffer_de_entrada.data(), buffer_de_entrada.size(), true, 0, 0);
  }
  void tocar(std::vector<float>& buffer) { saida(buffer.data(), buffer.size()); }

  RetornoDeCaptura captura;
  RetornoDeSaida saida;
  RetornoDeAviso aviso_da_entrada, aviso_da_saida;
  std::vector<float> buffer_de_entrada;
  bool recusar_entrada = false;
};

constexpr std::size_t Q = 256;  // frames per packet and per render request
constexpr float NIVEL = 0.25f;

plano::Plano plano_ao_vivo() {
  plano::Plano p = teste::plano_vazio();
  auto f = teste::faixa("voz");
  f.monitor = 0;
  f.pan = -1;  // hard left: the input reaches output 0 at gain 1
  p.faixas.push_back(f);
  return p;
}

class Monitor : public testing::Test {
 protected:
  void SetUp() override {
    // The monitor's region folder goes under this folder, not under the shared /tmp.
    setenv("XDG_RUNTIME_DIR", (*pasta_).c_str(), 1);
  }
  void TearDown() override {
    m_.reset();
    unsetenv("XDG_RUNTIME_DIR");
  }
  void ligar(plano::Plano p = plano_ao_vivo(), std::optional<std::uint32_t> buffer = {}) {
    auto m = iniciar_monitor(placa_, {"e", 1, 48000, {}}, {"s", 2, 48000, buffer}, std::move(p));
    ASSERT_TRUE(m) << m.error();
    m_ = std::move(*m);
  }
  // One capture packet and one render request; gives output 0 of the request.
  std::vector<float> rodada(bool capturar = true) {
    if (capturar) placa_.capturar(Q, 1, NIVEL);
    placa_.tocar(buffer_);
    std::vector<float> l;
    for (std::size_t i = 0; i < buffer_.size(); i += 2) l.push_back(buffer_[i]);
    return l;
  }
  std::vector<float> rodadas(std::size_t n) {
    std::vector<float> r;
    for (std::size_t i = 0; i < n; ++i) {
      auto l = rodada();
      r.insert(r.end(), l.begin(), l.end());
    }
    return r;
  }

  teste::PastaTemporaria pasta_;
  PlacaDeMao placa_;
  std::unique_ptr<EstadoDoMonitor> m_;
  std::vector<float> buffer_ = std::vector<float>(2 * Q);
};

TEST(AtrasoDoMonitor, BlocoEAtrasoPeloBuffer) {
  struct Caso {
    std::optional<std::uint32_t> buffer;
    std::uint32_t bloco;
    float atraso_ms;
  };
  for (const Caso& k : {Caso{32, 64, 2.6666667f}, Caso{128, 128, 8.0f}, Caso{4096, 2048, (2048 + 8192) / 48.0f},
                        Caso{std::nullopt, 256, 26.666666f}}) {
    ConfiguracaoDaPlaca s{"s", 2, 48000, k.buffer};
    EXPECT_EQ(bloco_do_monitor(s), k.bloco);
    EXPECT_FLOAT_EQ(atraso_do_monitor(s, 48000), k.atraso_ms);
  }
}

// The monitor on a card whose first output is cabled back to its input, so an impulse fed into
// the capture side goes round the loop for ever: once through the monitor, once through the
// cable. Its spacing in the rendered output is the end-to-end delay from the input's converter
// to the output's (the two streams' latencies, as the layer reports them, plus the monitor's
// queue). The input's packets come one block after the output's callbacks, the phase at which
// the monitor holds its whole block queued: there the delay is the monitor's set estimate.
TEST_F(Monitor, IdaEVoltaNoCaboIgualAoAtrasoEstimado) {
  struct Caso {
    std::optional<std::uint32_t> buffer;
    std::uint32_t quadros;     // device period
    float atraso_ms;           // the monitor's estimate for this buffer
  };
  constexpr std::uint64_t IMPULSO = 2400;  // input frame, well after the start fade
  for (const Caso& k : {Caso{32, 32, 2.6666667f}, Caso{128, 128, 8.0f}, Caso{std::nullopt, 256, 26.666666f}}) {
    SCOPED_TRACE(k.quadros);
    PlacaVirtual placa;
    auto [s, e] = teste::par_no_cabo(2, 1, k.buffer, k.quadros);
    e.gerador = [](std::uint32_t, std::uint64_t quadro) { return quadro == IMPULSO ? 0.5f : 0.0f; };
    placa.acrescentar_aparelho(s);
    placa.acrescentar_aparelho(e);
    auto m = iniciar_monitor(placa, {"e", 1, 48000, k.buffer}, {"s", 2, 48000, k.buffer}, plano_ao_vivo());
    ASSERT_TRUE(m) << m.error();
    const SaudeDoMonitor saude = estado_do_monitor(**m);
    ASSERT_FLOAT_EQ(saude.atraso_ms, k.atraso_ms);
    const LatenciasDoMonitor lat = latencias_do_monitor(**m);
    const std::uint64_t bloco = (*m)->bloco, cabo = lat.entrada + lat.saida;
    EXPECT_EQ(cabo, k.buffer ? 2 * *k.buffer : 2 * 512u) << "each stream: its buffer";

    auto ce = placa.entrada("e");
    auto cs = placa.saida("s");
    for (std::uint64_t r = 0; r < bloco; r += k.quadros) ASSERT_TRUE(cs->executar_proximo());
    const std::uint64_t volta = bloco + cabo;
    const std::uint64_t fim = IMPULSO + bloco + 3 * volta + 2 * k.quadros;
    for (std::uint64_t c = 0; c < fim; c += k.quadros) {
      ASSERT_TRUE(ce->executar_proximo());
      ASSERT_TRUE(cs->executar_proximo());
    }

    // Output 0 of what the device played, from the first frame the monitor rendered.
    const auto a = cs->amostras_recebidas();
    const std::size_t previo = cs->frames_do_buffer();
    std::vector<std::uint64_t> impulsos;
    for (std::size_t i = 2 * previo; i < a.size(); i += 2) {
      ASSERT_EQ(a[i + 1], 0.0f) << "output 1 stays silent";
      if (a[i] == 0.0f) continue;
      ASSERT_EQ(a[i], 0.5f) << "only the impulse goes round, at full level";
      impulsos.push_back(i / 2 - previo);
    }
    ASSERT_GE(impulsos.size(), 3u);
    EXPECT_EQ(impulsos[0], IMPULSO + bloco) << "the monitor's own share: its queued block";
    for (std::size_t i = 1; i < impulsos.size(); ++i) {
      EXPECT_EQ(impulsos[i] - impulsos[i - 1], volta);
      EXPECT_FLOAT_EQ(static_cast<float>(impulsos[i] - impulsos[i - 1]) * 1000.0f / 48000.0f, k.atraso_ms)
          << "measured end to end, as estimated";
    }
    EXPECT_EQ(estado_do_monitor(**m).faltas, 0u);
    EXPECT_EQ(estado_do_monitor(**m).descartados, 0u);
  }
}

TEST_F(Monitor, RecusasAntesDeAbrirQualquerCoisa) {
  plano::Plano sem_taxa = plano_ao_vivo();
  sem_taxa.taxa = 0;
  auto r = iniciar_monitor(placa_, {"e", 1, 48000, {}}, {"s", 2, 48000, {}}, sem_taxa);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TEXTO_CANAIS_E_TAXA);
  r = iniciar_monitor(placa_, {"e", 0, 48000, {}}, {"s", 2, 48000, {}}, plano_ao_vivo());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TEXTO_CANAIS_E_TAXA);
  plano::Plano grande = plano_ao_vivo();
  grande.faixas.assign(FAIXAS_DO_MONITOR + 1, grande.faixas[0]);
  EXPECT_FALSE(iniciar_monitor(placa_, {"e", 1, 48000, {}}, {"s", 2, 48000, {}}, grande));
  EXPECT_FALSE(placa_.saida) << "nothing was opened";
  // An input that cannot open closes the output again.
  placa_.recusar_entrada = true;
  r = iniciar_monitor(placa_, {"e", 1, 48000, {}}, {"s", 2, 48000, {}}, plano_ao_vivo());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), mostrar_erro_da_placa(ErroDaPlaca::em_uso()));
  EXPECT_FALSE(placa_.saida);
}

TEST_F(Monitor, FadeDeEntradaEDepoisAEntradaInteira) {
  ligar(plano_ao_vivo(), 128);
  EXPECT_FLOAT_EQ(estado_do_monitor(*m_).atraso_ms, 8.0f);
  const auto l = rodadas(6);
  for (std::size_t i = 0; i < 719; ++i) ASSERT_NEAR(l[i], NIVEL * static_cast<float>(i + 1) / 720, 1e-5f) << i;
  for (std::size_t i = 720; i < l.size(); ++i) ASSERT_EQ(l[i], NIVEL) << i;
  const auto s = estado_do_monitor(*m_);
  EXPECT_EQ(s.faltas, 0u);
  EXPECT_EQ(s.descartados, 0u);
  const auto lat = latencias_do_monitor(*m_);
  EXPECT_EQ(lat.entrada, 96u);
  EXPECT_EQ(lat.saida, 128u);
  EXPECT_EQ(lat.taxa, 48000u);
}

TEST_F(Monitor, FaltaEDescarteSaoContados) {
  ligar();
  rodada(false);  // before any input: not a fault
  EXPECT_EQ(estado_do_monitor(*m_).faltas, 0u);
  rodada();
  rodada(false);
  EXPECT_EQ(estado_do_monitor(*m_).faltas, 1u);
  // Four packets queued for one request: all but one request and one block (256) are dropped.
  for (int i = 0; i < 4; ++i) placa_.capturar(Q, 1, NIVEL);
  rodada(false);
  EXPECT_EQ(estado_do_monitor(*m_).descartados, 4 * Q - Q - 256);
  // A capture ring that overflows (24000 frames at 48 kHz, the kept block still in it) loses
  // the rest of the packet, and says how much.
  placa_.capturar(24000 + 100, 1, NIVEL);
  EXPECT_EQ(m_->c->sobras_perdidas.load(), 100u + 256);
}

TEST_F(Monitor, TrocaComNovasLinhasDeAtrasoFadeSilencioEFadeDeVolta) {
  ligar();
  rodadas(4);
  plano::Plano p = plano_ao_vivo();
  plano::ProcessamentoDaFaixa proc;
  proc.cadeia.push_back(teste::gate_com_antecipacao(5));  // T = 240 frames
  p.faixas[0].processamento = proc;
  ASSERT_TRUE(trocar_plano_do_monitor(*m_, p));
  const auto l = rodadas(6);
  auto ganho = [](std::size_t i) -> float {
    if (i < 480) return 1.0f - static_cast<float>(i + 1) / 480;  // fade-out within two callbacks
    if (i < 512) return 0;                                       // the rest of that callback
    if (i < 512 + 240) return 0;                                 // T frames held from the next
    if (i < 512 + 240 + 480) return static_cast<float>(i - 752 + 1) / 480;
    return 1;
  };
  for (std::size_t i = 0; i < l.size(); ++i) ASSERT_NEAR(l[i], NIVEL * ganho(i), 2e-5f) << i;
}

TEST_F(Monitor, TrocaSoDeVolumeValeNaProximaChamadaSemSilencio) {
  ligar();
  rodadas(4);
  plano::Plano p = plano_ao_vivo();
  p.faixas[0].volume_db = -6;
  ASSERT_TRUE(trocar_plano_do_monitor(*m_, p));
  const auto l = rodadas(4);
  const float alvo = NIVEL * std::pow(10.0f, -6.0f / 20);
  EXPECT_LT(l[0], NIVEL) << "the change starts at the next callback";
  for (float v : l) ASSERT_GE(v, alvo * 0.999f);
  EXPECT_NEAR(l.back(), alvo, 1e-5f);
}

TEST_F(Monitor, NonaTrocaNaFilaERecusadaEPlanoGrandeDemaisTambem) {
  ligar();
  plano::Plano com_gate = plano_ao_vivo();
  plano::ProcessamentoDaFaixa proc;
  proc.cadeia.push_back(teste::gate_com_antecipacao(5));
  com_gate.faixas[0].processamento = proc;
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(trocar_plano_do_monitor(*m_, i % 2 ? plano_ao_vivo() : com_gate)) << i;
  EXPECT_FALSE(trocar_plano_do_monitor(*m_, com_gate)) << "the ninth waits in no ring";
  // The cache went back to the eighth (no delay lines): the render side sees eight changes.
  EXPECT_EQ(m_->cache.latencia_total, 0u);
  rodadas(8);
  EXPECT_TRUE(trocar_plano_do_monitor(*m_, com_gate));
  plano::Plano grande = plano_ao_vivo();
  grande.buses.assign(BUS_DO_MONITOR + 1, teste::bus("b"));
  EXPECT_FALSE(trocar_plano_do_monitor(*m_, grande));
}

TEST_F(Monitor, MedidoresLidosEZerados) {
  ligar();
  rodadas(4);
  auto v = ler_medidores_do_monitor(*m_, 1000);
  ASSERT_EQ(v.size(), MEDIDORES_DO_MONITOR);
  EXPECT_FLOAT_EQ(v[0], NIVEL);
  v = ler_medidores_do_monitor(*m_, 1000);
  EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return x == 0; })) << "nothing ran in between";
  EXPECT_TRUE(ler_medidores_do_monitor(*m_, 0).empty());
  rodada();
  EXPECT_EQ(ler_medidores_do_monitor(*m_, 1).size(), 1u);
  EXPECT_FLOAT_EQ(ler_medidores_do_monitor(*m_, 2)[1], NIVEL) << "meters past the count keep their values";
}

TEST_F(Monitor, PastaDeRegioesParticularDoUsuario) {
  const auto pasta = pasta_do_monitor();
  EXPECT_EQ(pasta.parent_path().parent_path(), *pasta_);
  EXPECT_EQ(std::filesystem::status(pasta).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(Monitor, ChamadasFirmesNaoAlocam) {
  ligar();
  rodadas(8);
  std::vector<float> entrada(5000, NIVEL), longo(2 * 5000);
  contando = true;
  alocacoes = 0;
  for (int i = 0; i < 16; ++i) {
    placa_.captura(placa_.buffer_de_entrada.data(), Q, true, 0, 0);
    placa_.tocar(buffer_);
  }
  // A request longer than the reserved 4096 frames is mixed in pieces, still without allocating.
  placa_.captura(entrada.data(), entrada.size(), true, 0, 0);
  placa_.tocar(longo);
  contando = false;
  EXPECT_EQ(alocacoes.load(), 0);
  for (std::size_t i = 0; i < 5000; ++i) ASSERT_EQ(longo[2 * i], NIVEL) << i;
}

// Plan changes that add and remove a stage of every kind on the live track's chain, a bus's and
// the master's: the new states come made (and sized for the rate) from the caller's thread, so
// the render callback only swaps them in, and what leaves goes back through the used mixes.
TEST_F(Monitor, TrocasDeEtapaNaoAlocamNaChamada) {
  const auto base = [] {
    plano::Plano p = plano_ao_vivo();
    p.faixas[0].saida = teste::para_bus("b");
    p.buses = {teste::bus("b")};
    return p;
  };
  const auto com = [&](const plano::EtapaDoPlano& etapa) {
    plano::Plano p = base();
    p.faixas[0].processamento = plano::ProcessamentoDaFaixa{};
    p.faixas[0].processamento->cadeia = {etapa};
    p.buses[0].cadeia = {etapa};
    p.master.cadeia = {etapa};
    return p;
  };
  plano::CompDoPlano comp;
  comp.limiar_db = -30;
  plano::EqQzDoPlano eq_qz;
  eq_qz.bandas.resize(2);
  const std::vector<plano::EtapaDoPlano> etapas = {
      {plano::Eq{{{0.9, 0.1, 0, 0.05, 0}, {1, 0, 0, 0, 0}}}}, {comp}, teste::gate_com_antecipacao(0),
      {plano::ReverbDoPlano{}}, {plano::DelayDoPlano{}}, {plano::ReverbQzDoPlano{}}, {plano::DelayQzDoPlano{}},
      {eq_qz}, teste::vst("x")};
  ASSERT_EQ(etapas.size(), std::variant_size_v<plano::EtapaDoPlano::Conteudo>);
  ligar(base());
  rodadas(8);
  const auto chamadas_contadas = [&] {
    contando = true;
    alocacoes = 0;
    for (int i = 0; i < 12; ++i) {
      placa_.captura(placa_.buffer_de_entrada.data(), Q, true, 0, 0);
      placa_.tocar(buffer_);
    }
    contando = false;
    return alocacoes.load();
  };
  for (std::size_t k = 0; k < etapas.size(); ++k) {
    ASSERT_TRUE(trocar_plano_do_monitor(*m_, com(etapas[k])));
    EXPECT_EQ(chamadas_contadas(), 0) << "stage kind " << k << " added";
    ASSERT_TRUE(trocar_plano_do_monitor(*m_, base()));
    EXPECT_EQ(chamadas_contadas(), 0) << "stage kind " << k << " removed";
  }
  // Two changes before one callback: the second finds no change against the first and brings
  // no states; the first, never mixed, still hands over its own.
  plano::Plano longo = com({plano::ReverbQzDoPlano{}});
  ASSERT_TRUE(trocar_plano_do_monitor(*m_, longo));
  std::get<plano::ReverbQzDoPlano>(longo.master.cadeia[0].conteudo).mix = 0.5f;
  ASSERT_TRUE(trocar_plano_do_monitor(*m_, longo));
  EXPECT_EQ(chamadas_contadas(), 0);
  auto v = rodada();
  EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); }));
}

TEST_F(Monitor, ParadaComFadeEChamadasSilenciosasOuPlacaPerdida) {
  ligar();
  rodadas(4);
  std::atomic<bool> fim{false};
  std::thread aparelho([&] {
    std::vector<float> b(2 * Q);
    while (!fim) {
      {
        if (!placa_.saida) break;
        placa_.saida(b.data(), b.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // (The test's device thread stops before the stream closes, as the real one would.)
  auto c = m_->c;
  c->parar = true;
  ASSERT_TRUE(teste::esperar([&] { return c->silenciosas.load() > 3; }));
  fim = true;
  aparelho.join();
  parar_monitor(*m_);
  EXPECT_FALSE(placa_.saida);
  EXPECT_FALSE(placa_.captura);

  // Lost device: the stop does not wait.
  m_.reset();
  ligar();
  placa_.aviso_da_saida(AvisoDaPlaca::Sumiu);
  EXPECT_TRUE(estado_do_monitor(*m_).placa_sumiu);
  parar_monitor(*m_);
  EXPECT_EQ(m_->c->silenciosas.load(), 0u);
}

}  // namespace
}  // namespace qz::motor

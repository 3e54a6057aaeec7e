// The disk writer with real track files, driven message by message on virtual time.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "apoio_de_teste.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-studio-motor/disco/escritor.hpp"
#include "qz-studio-motor/disco/falhas.hpp"

namespace qz::motor {
namespace {

using namespace std::chrono_literals;
using teste::PastaTemporaria;

// Polls (real time) until the condition holds; the writer runs on its own thread.
bool esperar(const std::function<bool()>& f) {
  for (int i = 0; i < 10000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

class Escritor : public testing::Test {
 protected:
  void SetUp() override { instalar_relogio(&relogio_); }
  void TearDown() override {
    anel_.reset();
    instalar_relogio(nullptr);
  }

  void iniciar(std::size_t faixas, SincronizarArquivo sincronizar = sincronizar_arquivo) {
    std::vector<EscritorDeFaixa> escritores;
    std::vector<FaixaDoDiario> do_diario;
    for (std::size_t i = 0; i < faixas; ++i) {
      const std::string nome = fmt::format("f{}.wav", i);
      auto e = criar_wav_de_faixa(pasta_ / nome, 48000, sa_);
      ASSERT_TRUE(e);
      escritores.push_back(std::move(*e));
      do_diario.push_back({nome, static_cast<std::uint16_t>(i), nome});
    }
    Diario d = novo_diario("teste", 48000, static_cast<std::uint16_t>(faixas), do_diario, 1);
    ASSERT_TRUE(gravar_diario(*pasta_, d));
    auto m = montar_captura(static_cast<std::uint16_t>(faixas), 48000, 0.1f);
    contadores_ = m.contadores;
    ConfiguracaoDaGravacao cfg;
    cfg.pasta = *pasta_;
    cfg.periodo = 1s;
    cfg.sincronizar = std::move(sincronizar);
    cfg.canais = static_cast<std::uint16_t>(faixas);
    cfg.taxa = 48000;
    cfg.sistema = &sa_;
    auto anel = iniciar_escritor(std::move(cfg), d, std::move(escritores), std::move(m.anel_de_audio),
                                 std::move(m.anel_de_lacunas), contadores_, estado_,
                                 std::make_shared<ControleDaParada>());
    ASSERT_TRUE(anel);
    anel_.emplace(std::move(*anel));
    ASSERT_TRUE(relogio_.esperar_adormecidos(1));
  }

  // A block of n frames for `fatias` tracks; track i holds the value i + 1 in every frame.
  void bloco(std::uint64_t n, std::size_t fatias) {
    MensagemAoEscritor::Bloco b;
    b.quadros = n;
    for (std::size_t i = 0; i < fatias; ++i)
      for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint8_t s[3] = {static_cast<std::uint8_t>(i + 1), 0, 0};
        b.bytes.insert(b.bytes.end(), s, s + 3);
      }
    ASSERT_TRUE(enviar_ao_escritor(*anel_, {std::move(b)}));
  }
  void bloco_vazio(std::size_t bytes) {
    ASSERT_TRUE(enviar_ao_escritor(*anel_, {MensagemAoEscritor::Bloco{BytesDoBloco(bytes, 9), 0}}));
  }

  // Advances virtual time and waits for the checkpoint it makes due (moving time on while
  // the journal's rename pauses between attempts).
  void checkpoint() {
    const auto antes = estado_->checkpoints.load();
    ASSERT_TRUE(relogio_.esperar_adormecidos(1));
    relogio_.avancar(1s);
    ASSERT_TRUE(esperar([&] {
      if (estado_->checkpoints.load() > antes) return true;
      if (relogio_.adormecidos() > 0) relogio_.avancar(30ms);
      return false;
    }));
    ASSERT_TRUE(relogio_.esperar_adormecidos(1));
  }
  void ocioso() {  // lets the writer take every queued message
    ASSERT_TRUE(esperar([&] { return estado_->bytes_pendentes.load() == 0; }));
    ASSERT_TRUE(relogio_.esperar_adormecidos(1));
  }

  ResultadoDoEscritor fim(std::optional<MotivoDaParada> motivo) {
    EXPECT_TRUE(anel_->remetente->enviar({MensagemAoEscritor::Fim{std::move(motivo)}}));
    anel_->remetente.reset();
    auto r = anel_->escritor->juntar();
    anel_->escritor.reset();
    EXPECT_TRUE(r);
    return r.value_or(ResultadoDoEscritor{});
  }

  Diario diario() { return ler_diario(*pasta_).value(); }
  std::uint64_t tamanho(std::size_t faixa) { return fs::file_size(pasta_ / ("f" + std::to_string(faixa) + ".wav")); }

  RelogioVirtual relogio_{false};
  PastaTemporaria pasta_;
  SistemaDeArquivosComFalhas sa_;
  std::shared_ptr<EstadoDoGravador> estado_ = std::make_shared<EstadoDoGravador>();
  std::shared_ptr<ContadoresDaCaptura> contadores_;
  std::optional<EstadoDoAnel> anel_;
};

TEST_F(Escritor, CheckpointUmPeriodoDepoisDoInicioEDepoisACadaPeriodoMesmoSemAudio) {
  iniciar(2);
  const auto renomeios = sa_.chamadas(OperacaoDeArquivo::renomear);
  relogio_.avancar(999ms);
  // A writer whose wait ended by now is no longer counted asleep until it waits again, so once
  // it sleeps whatever it did on waking is done.
  ASSERT_TRUE(relogio_.esperar_adormecidos(1));
  EXPECT_EQ(estado_->checkpoints.load(), 0u) << "not before one period";
  contadores_->sobrecargas.store(3);
  contadores_->quadros_perdidos.store(7);
  const auto antes = estado_->checkpoints.load();
  relogio_.avancar(1ms);
  ASSERT_TRUE(esperar([&] { return estado_->checkpoints.load() > antes; }));
  checkpoint();
  checkpoint();
  EXPECT_EQ(estado_->checkpoints.load(), 3u);
  EXPECT_EQ(sa_.chamadas(OperacaoDeArquivo::renomear) - renomeios, 3u) << "one journal write per checkpoint";
  const Diario d = diario();
  EXPECT_EQ(d.quadros_confirmados, 0u);
  EXPECT_EQ(d.sobrecargas, 3u);
  EXPECT_EQ(d.quadros_perdidos, 7u);
  EXPECT_FALSE(d.parada);
  const auto r = fim(std::nullopt);
  EXPECT_EQ(r.motivo, MotivoDaParada::de(MotivoDaParada::Tipo::parou));
  EXPECT_EQ(diario().parada, MotivoDaParada::de(MotivoDaParada::Tipo::parou));
}

TEST_F(Escritor, BlocosCompletosIncompletosEVazios) {
  iniciar(3);
  bloco(100, 3);
  bloco(50, 2);  // only two track slices
  bloco_vazio(17);
  ASSERT_TRUE(enviar_ao_escritor(*anel_, {MensagemAoEscritor::Lacuna{10}}));
  ocioso();
  checkpoint();
  EXPECT_EQ(estado_->bytes_pendentes.load(), 0u);
  EXPECT_EQ(estado_->quadros_escritos.load(), 160u);
  EXPECT_EQ(estado_->quadros_confirmados.load(), 110u) << "the last track's frames";
  EXPECT_EQ(diario().quadros_confirmados, 110u);
  EXPECT_EQ(tamanho(0), 80u + 3 * 160);
  EXPECT_EQ(tamanho(2), 80u + 3 * 110);
  const auto r = fim(MotivoDaParada::de(MotivoDaParada::Tipo::cabo_saiu));
  EXPECT_EQ(r.motivo, MotivoDaParada::de(MotivoDaParada::Tipo::cabo_saiu));
  EXPECT_EQ(r.quadros_escritos, 160u);
  EXPECT_EQ(r.quadros_confirmados, 110u);
  const auto a0 = teste::amostras_24(pasta_ / "f0.wav");
  ASSERT_EQ(a0.size(), 160u);
  EXPECT_EQ(a0[99], 1);
  EXPECT_EQ(a0[149], 1);
  EXPECT_EQ(a0[159], 0) << "silence for the gap";
  EXPECT_EQ(teste::amostras_24(pasta_ / "f1.wav")[120], 2);
  EXPECT_EQ(conferir_faixa_gravada(pasta_ / "f2.wav", sa_), false);
}

TEST_F(Escritor, DepoisDeUmErroNadaMaisEEscritoEODiarioGuardaOUltimoCheckpoint) {
  iniciar(2);
  bloco(480, 2);
  ocioso();
  checkpoint();
  ASSERT_EQ(estado_->quadros_confirmados.load(), 480u);
  // From now on every write to a track fails.
  sa_.acrescentar({OperacaoDeArquivo::escrever, 0, UINT64_MAX, EIO, terminado_em(".wav")});
  bloco(480, 2);
  ocioso();
  checkpoint();  // its flush fails
  ASSERT_TRUE(estado_->erro_no_disco.load());
  const auto checkpoints = estado_->checkpoints.load();
  bloco(480, 2);
  bloco(480, 2);
  ocioso();
  EXPECT_EQ(estado_->bytes_pendentes.load(), 0u) << "blocks are still taken, and not written";
  relogio_.avancar(3s);
  ASSERT_TRUE(relogio_.esperar_adormecidos(1));  // woken past three periods and asleep again
  EXPECT_EQ(estado_->checkpoints.load(), checkpoints) << "no checkpoint after an error";
  const auto r = fim(MotivoDaParada::de(MotivoDaParada::Tipo::parou));
  EXPECT_EQ(r.motivo, MotivoDaParada::disco(std::strerror(EIO)));
  EXPECT_EQ(r.quadros_confirmados, 480u);
  const Diario d = diario();
  EXPECT_EQ(d.parada, MotivoDaParada::disco(std::strerror(EIO)));
  EXPECT_EQ(d.quadros_confirmados, 480u);
  EXPECT_EQ(ler_erro_guardado(*estado_), std::strerror(EIO));
}

// The disk fills in the middle of a long silence (it overflows the tracks' buffers): the
// reserve is given back, the silence is completed on every track without a frame twice, a
// checkpoint lands and the take stops because the disk is full, not for a failing disk.
TEST_F(Escritor, DiscoCheioNumaLacunaCompletaALacunaEParaPeloDiscoCheio) {
  iniciar(2);
  bloco(100, 2);
  ocioso();
  checkpoint();
  sa_.encher_disco_apos(0);
  constexpr std::uint64_t lacuna = 400000;  // 1.2 MB per track, more than a buffer
  ASSERT_TRUE(enviar_ao_escritor(*anel_, {MensagemAoEscritor::Lacuna{lacuna}}));
  ASSERT_TRUE(esperar([&] { return estado_->aviso_de_disco_cheio.load(); }));
  EXPECT_FALSE(estado_->erro_no_disco.load());
  EXPECT_EQ(ler_erro_guardado(*estado_), std::nullopt);
  EXPECT_EQ(estado_->quadros_confirmados.load(), 100 + lacuna) << "the last checkpoint used the reserve";
  const auto checkpoints = estado_->checkpoints.load();
  bloco(480, 2);
  ocioso();
  EXPECT_EQ(estado_->bytes_pendentes.load(), 0u) << "later blocks are taken, and not written";
  relogio_.avancar(3s);
  ASSERT_TRUE(relogio_.esperar_adormecidos(1));  // woken past three periods and asleep again
  EXPECT_EQ(estado_->checkpoints.load(), checkpoints) << "no checkpoint on a full disk";
  // The user's stop crossing the drain's: the take still ended for the full disk.
  const auto r = fim(MotivoDaParada::de(MotivoDaParada::Tipo::parou));
  EXPECT_EQ(r.motivo, MotivoDaParada::de(MotivoDaParada::Tipo::disco_cheio));
  EXPECT_EQ(r.quadros_confirmados, 100 + lacuna);
  const Diario d = diario();
  EXPECT_EQ(d.parada, MotivoDaParada::de(MotivoDaParada::Tipo::disco_cheio));
  EXPECT_EQ(d.quadros_confirmados, 100 + lacuna);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(tamanho(i), 80 + 3 * (100 + lacuna)) << i;
    EXPECT_EQ(conferir_faixa_gravada(pasta_ / ("f" + std::to_string(i) + ".wav"), sa_), false);
  }
}

struct CasoDoFim {
  MotivoDaParada::Tipo pedido;
  bool vira_disco;
};

class FimDoEscritor : public Escritor, public testing::WithParamInterface<CasoDoFim> {};

TEST_P(FimDoEscritor, FalhaNoCabecalhoFinalMudaOMotivoSoQuandoEleCede) {
  const auto& c = GetParam();
  iniciar(2);
  bloco(100, 2);
  ocioso();
  checkpoint();
  bloco(100, 2);
  ocioso();
  sa_.acrescentar({OperacaoDeArquivo::posicionar, 0, 1, ESPIPE, terminado_em("f1.wav")});
  const auto r = fim(MotivoDaParada::de(c.pedido));
  const MotivoDaParada esperado = c.vira_disco ? MotivoDaParada::disco(std::strerror(ESPIPE)) : MotivoDaParada::de(c.pedido);
  EXPECT_EQ(r.motivo, esperado);
  EXPECT_EQ(r.quadros_confirmados, 100u) << "the last good checkpoint";
  EXPECT_EQ(r.quadros_escritos, 200u);
  EXPECT_EQ(diario().parada, esperado);
  EXPECT_FALSE(ler_erro_guardado(*estado_)) << "an error of the end pass is not stored";
}

INSTANTIATE_TEST_SUITE_P(Motivos, FimDoEscritor,
                         testing::Values(CasoDoFim{MotivoDaParada::Tipo::parou, true},
                                         CasoDoFim{MotivoDaParada::Tipo::cabo_saiu, true},
                                         CasoDoFim{MotivoDaParada::Tipo::taxa_mudou, true},
                                         CasoDoFim{MotivoDaParada::Tipo::disco_cheio, false},
                                         CasoDoFim{MotivoDaParada::Tipo::interrompida, false}),
                         [](const auto& i) { return std::string(nome_do_motivo(i.param.pedido)); });

TEST_F(Escritor, CanalFechadoSemFimTerminaComoParou) {
  iniciar(1);
  bloco(10, 1);
  anel_->remetente.reset();
  auto r = anel_->escritor->juntar();
  anel_->escritor.reset();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->motivo, MotivoDaParada::de(MotivoDaParada::Tipo::parou));
  EXPECT_EQ(r->quadros_confirmados, 10u) << "the end pass wrote the block and its header";
  EXPECT_EQ(diario().quadros_confirmados, 10u);
}

TEST_F(Escritor, SincronismoQueFalhaNoCheckpointParaAGravacao) {
  std::atomic<int> chamadas{0};  // the tracks sync from several threads
  iniciar(2, [&chamadas](Arquivo& a) -> ResultadoDeES<void> {
    if (++chamadas == 2) return FalhaDeES(ErroDeES::do_sistema(EIO));
    return a.sincronizar();
  });
  bloco(10, 2);
  ocioso();
  checkpoint();
  EXPECT_TRUE(estado_->erro_no_disco.load());
  EXPECT_EQ(estado_->quadros_confirmados.load(), 0u) << "the journal is not written after a failed sync";
  EXPECT_EQ(diario().quadros_confirmados, 0u);
  // The drain ends such a take with the stored error; the count stays at the last good one.
  const auto r = fim(MotivoDaParada::disco(*ler_erro_guardado(*estado_)));
  EXPECT_EQ(r.motivo, MotivoDaParada::disco(std::strerror(EIO)));
  EXPECT_EQ(r.quadros_confirmados, 0u);
}

// A checkpoint syncs its tracks together, not one after another: here every sync waits until
// all eight of its round are under way (and fails after 2 s of real time if they never are).
// The error that counts is the first in track order.
TEST_F(Escritor, CheckpointSincronizaAsFaixasJuntasEOErroEODaPrimeira) {
  std::atomic<int> dentro{0};
  iniciar(8, [&](Arquivo& a) -> ResultadoDeES<void> {
    const int rodada = dentro.fetch_add(1) / 8 + 1;
    const auto fim = std::chrono::steady_clock::now() + 2s;
    while (dentro.load() < 8 * rodada && std::chrono::steady_clock::now() < fim) std::this_thread::sleep_for(1ms);
    if (dentro.load() < 8 * rodada) return FalhaDeES(ErroDeES::do_sistema(ETIMEDOUT));
    return a.sincronizar();
  });
  bloco(10, 8);
  ocioso();
  checkpoint();
  EXPECT_FALSE(estado_->erro_no_disco.load()) << ler_erro_guardado(*estado_).value_or("");
  EXPECT_EQ(estado_->quadros_confirmados.load(), 10u);

  sa_.acrescentar({OperacaoDeArquivo::sincronizar, 0, UINT64_MAX, EIO, terminado_em("f6.wav")});
  sa_.acrescentar({OperacaoDeArquivo::sincronizar, 0, UINT64_MAX, EACCES, terminado_em("f3.wav")});
  bloco(10, 8);
  ocioso();
  checkpoint();
  EXPECT_EQ(ler_erro_guardado(*estado_), std::strerror(EACCES));
  EXPECT_EQ(estado_->quadros_confirmados.load(), 10u);
  EXPECT_EQ(dentro.load(), 16);
  // The writer's end syncs once more: it ends here, while the sync it calls still exists.
  (void)fim(MotivoDaParada::disco(*ler_erro_guardado(*estado_)));
}

// Half a period after a checkpoint the buffers go to the files (the header still says the
// last checkpoint's count), so the next checkpoint's syncs find that audio written already.
TEST_F(Escritor, MeioPeriodoDepoisOsBuffersVaoParaOsArquivos) {
  iniciar(2);
  bloco(100, 2);
  ocioso();
  EXPECT_EQ(tamanho(0), 80u) << "still in the buffer";
  relogio_.avancar(500ms);
  ASSERT_TRUE(esperar([&] { return tamanho(0) == 80 + 300 && tamanho(1) == 80 + 300; }));
  ASSERT_TRUE(relogio_.esperar_adormecidos(1));
  EXPECT_EQ(estado_->checkpoints.load(), 0u);
  EXPECT_EQ(conferir_faixa_gravada(pasta_ / "f0.wav", sa_), true) << "the header follows at the checkpoint";
  relogio_.avancar(500ms);
  ASSERT_TRUE(esperar([&] { return estado_->checkpoints.load() == 1; }));
  ASSERT_TRUE(relogio_.esperar_adormecidos(1));
  EXPECT_EQ(estado_->quadros_confirmados.load(), 100u);
  EXPECT_EQ(conferir_faixa_gravada(pasta_ / "f0.wav", sa_), false);
}

TEST_F(Escritor, DiarioQueFalhaSoAvisa) {
  iniciar(1);
  bloco(10, 1);
  ocioso();
  sa_.acrescentar({OperacaoDeArquivo::renomear, 0, 5, EACCES});  // one journal write's 5 attempts
  checkpoint();
  EXPECT_TRUE(estado_->diario_falhou.load());
  EXPECT_FALSE(estado_->erro_no_disco.load()) << "the recording goes on";
  EXPECT_EQ(diario().quadros_confirmados, 0u);
  bloco(10, 1);
  ocioso();
  checkpoint();
  EXPECT_FALSE(estado_->diario_falhou.load());
  EXPECT_EQ(diario().quadros_confirmados, 20u);
}

TEST(EscritorQueMorre, ODrenoRelataDiscoEZeroConfirmados) {
  PastaTemporaria pasta;
  auto e = criar_wav_de_faixa(pasta / "a.wav", 48000);
  ASSERT_TRUE(e);
  std::vector<EscritorDeFaixa> faixas;
  faixas.push_back(std::move(*e));
  auto m = montar_captura(1, 48000, 0.1f);
  ConfiguracaoDaGravacao cfg;
  cfg.pasta = *pasta;
  cfg.canais_das_faixas = {0};
  cfg.canais = 1;
  cfg.taxa = 48000;
  cfg.sincronizar = [](Arquivo&) -> ResultadoDeES<void> { throw std::runtime_error("quebrou"); };
  auto controle = std::make_shared<ControleDaParada>();
  auto anel = iniciar_escritor(cfg, novo_diario("x", 48000, 1, {{"a.wav", 0, "a"}}, 0), std::move(faixas),
                               std::move(m.anel_de_audio), std::move(m.anel_de_lacunas), m.contadores,
                               std::make_shared<EstadoDoGravador>(), controle);
  ASSERT_TRUE(anel);
  std::vector<float> a(100, 0.5f);
  ao_capturar(m.captura, a.data(), a.size(), false, 0);
  controle->parar.store(true);
  const auto r = drenar_anel_de_gravacao(std::move(*anel));
  EXPECT_EQ(r.escritor.motivo, MotivoDaParada::disco(TEXTO_ESCRITOR_PAROU_COM_ERRO));
  EXPECT_EQ(r.escritor.quadros_confirmados, 0u);
  EXPECT_EQ(r.escritor.quadros_escritos, 0u);
  EXPECT_EQ(r.caminhos, std::vector<fs::path>{pasta / "a.wav"});
}

}  // namespace
}  // namespace qz::motor

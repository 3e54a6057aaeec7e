// The recording commands on virtual devices driven step by step: placement over a running
// playback, the checks of a start, the watchdog's stop and its kept outcome, and broken locks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "aparelhos_manuais.hpp"
#include "apoio.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"
#include "qz-studio-projeto/biblioteca.hpp"
#include "studio/em_curso/comandos_de_gravacao.hpp"
#include "studio/em_curso/gravacao_em_curso.hpp"
#include "studio/em_curso/motor_em_curso.hpp"
#include "studio/em_curso/placa_do_studio.hpp"
#include "studio/em_curso/vigia.hpp"

namespace qz::studio {
namespace {

using namespace std::chrono_literals;
using json::Json;
namespace fs = std::filesystem;

// A FIFO whose reader stays blocked until the test lets it go: the shape of a page-named path
// that never answers (a FIFO, a stalled network disk).
class Fifo {
 public:
  explicit Fifo(fs::path caminho) : caminho_(std::move(caminho)) { EXPECT_EQ(::mkfifo(caminho_.c_str(), 0600), 0); }
  ~Fifo() { soltar(); }
  const fs::path& caminho() const { return caminho_; }
  // Waits until a reader has the FIFO open (it then waits for data), or the call is over.
  template <class F>
  bool esperar_leitor(const F& chamada) {
    return motor::teste::esperar([&] {
      if (chamada.wait_for(0s) == std::future_status::ready) return true;
      escrita_ = ::open(caminho_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return escrita_ >= 0;
    });
  }
  bool leitor_preso() const { return escrita_ >= 0; }
  // End of file for the reader.
  void soltar() {
    if (escrita_ >= 0) ::close(escrita_);
    escrita_ = -1;
  }

 private:
  fs::path caminho_;
  int escrita_ = -1;
};

// Answers within the limit (the command must not wait for the blocked one).
template <class R>
bool responde(std::future<R>& f) {
  return f.wait_for(20s) == std::future_status::ready;
}

class Gravacao : public testing::Test {
 protected:
  static void SetUpTestSuite() { teste::sem_thread_do_vigia(); }
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", fs::temp_directory_path().c_str(), 1);
    // Outputs: buffer 256 + 244 = 500 frames of latency; inputs: 256 + 44 = 300.
    placa_.acrescentar_aparelho(teste::aparelho_manual("s", motor::Sentido::saida, 2, 244));
    for (auto a : {teste::aparelho_manual("e8", motor::Sentido::captura, 8, 44),
                   teste::aparelho_manual("e2", motor::Sentido::captura, 2, 44, true)}) {
      a.nome = "Placa " + a.id;
      placa_.acrescentar_aparelho(std::move(a));
    }
    usar_placa_no_studio(&placa_);
    pasta_ = fs::temp_directory_path() / ("qz-gravacao-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(pasta_);
    auto r = projeto::criar_projeto(pasta_, "Ensaio", projeto::TipoDoProjeto::vazio, "2026-12-16", "id-1");
    ASSERT_TRUE(r) << r.error();
    documento_ = r->arquivo;
  }
  void TearDown() override {
    gravacao_em_curso().curar_para_teste();
    ultima_gravacao().curar_para_teste();
    reproducao_em_curso().curar_para_teste();
    (void)encerrar_gravacao_global();
    (void)studio_parar();
    parar_reproducao_global();
    usar_placa_no_studio(nullptr);
    fs::remove_all(pasta_);
  }
  PedidoDeGravacao pedido(std::string aparelho = "e8") {
    PedidoDeGravacao p;
    p.projeto = documento_;
    p.aparelho_id = std::move(aparelho);
    p.faixas = {{"Voz", 0}, {"Baixo", 3}};
    return p;
  }
  // Starts the take on another thread and lets the device deliver one packet once it is open.
  Resultado<Json> gravar_com_um_pacote(PedidoDeGravacao p, const std::string& id) {
    auto f = std::async(std::launch::async, [p = std::move(p)]() mutable { return gravar(std::move(p)); });
    EXPECT_TRUE(motor::teste::esperar([&] {
      auto e = placa_.entrada(id);
      return e && e->aberta();
    }));
    placa_.entrada(id)->executar_proximo();
    return f.get();
  }
  void tocar(std::uint64_t posicao) {
    auto p = plano::ler_plano_para_tocar(
        Json{{"taxa", 48000},
             {"faixas", Json::array()},
             {"master", Json{{"volume_db", 0}, {"saida_l", 0}, {"saida_r", 1}, {"cadeia", Json::array()}, {"mudo", false}}},
             {"buses", Json::array()}});
    ASSERT_TRUE(p);
    ASSERT_TRUE(comecar_a_tocar(placa_, {"s", 2, 48000, {}}, *p, fs::temp_directory_path(), posicao));
  }
  motor::PlacaVirtual placa_;
  fs::path pasta_;
  std::string documento_;
};

// Over a playback at frame 480000, 256 captured frames, capture latency 300 and output 500.
TEST_F(Gravacao, AlinhaComAReproducao) {
  struct Caso {
    std::int64_t ajuste;
    std::uint64_t deslocamento;
    std::int64_t inicio;
  };
  for (const Caso c : {Caso{-100, 0, 479044}, Caso{-2000, 0, 479744}, Caso{0, 1000, 477944}}) {
    tocar(480000);
    auto p = pedido();
    p.ajuste = c.ajuste;
    p.deslocamento = c.deslocamento;
    p.ponto = 96000;
    auto r = gravar_com_um_pacote(std::move(p), "e8");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["inicio"], c.inicio) << "ajuste " << c.ajuste;
    const auto latencia = latencia_da_gravacao();
    ASSERT_TRUE(latencia);
    EXPECT_EQ(latencia->latencia, 300u);
    EXPECT_EQ(latencia->taxa, 48000u);
    ASSERT_TRUE(studio_descartar_gravacao());
    parar_reproducao_global();
  }
  // Nothing plays: the take starts at the point asked for.
  auto p = pedido();
  p.ponto = 96000;
  auto r = gravar(std::move(p));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"numero":1,"inicio":96000})");
}

TEST_F(Gravacao, PedidosRecusados) {
  struct Caso {
    std::optional<std::string> aparelho;
    std::vector<FaixaPedida> faixas;
    std::optional<std::uint32_t> taxa;
    const char* erro;
  };
  const Caso casos[] = {
      {"nenhum", {{"Voz", 0}}, {}, "O aparelho de áudio não está mais ligado."},
      {"e8", {}, {}, "Arme pelo menos uma faixa para gravar."},
      {"e8", {{"Voz", 3}, {"Gaita", 3}}, {}, "Duas faixas pedem a mesma entrada."},
      {"e8", {{"Voz", 9}, {"Gaita", 9}}, {}, "O aparelho tem 8 entradas; a faixa Voz pede a 10."},
      {"e8", {{"Voz", 0}}, 44100, "Esta placa não trabalha em 44,1 kHz. Troque a placa ou a taxa do projeto."},
  };
  for (const auto& c : casos) {
    PedidoDeGravacao p;
    p.projeto = documento_;
    p.aparelho_id = c.aparelho;
    p.faixas = c.faixas;
    p.taxa = c.taxa;
    auto r = gravar(std::move(p));
    ASSERT_FALSE(r) << c.erro;
    EXPECT_EQ(r.error(), c.erro);
  }
  EXPECT_FALSE(fs::exists(fs::path(documento_).parent_path() / "Audio" / "Take 1")) << "nothing written";
  EXPECT_FALSE(gravando_agora());

  // Without a device id the system's default records; a second start is refused.
  auto p = pedido();
  p.aparelho_id.reset();
  p.faixas = {{"Voz", 1}};
  ASSERT_TRUE(gravar(std::move(p)));
  EXPECT_EQ(studio_painel_gravacao()->at("picos_db").size(), 2u) << "the default device has two inputs";
  auto outra = gravar(pedido());
  ASSERT_FALSE(outra);
  EXPECT_EQ(outra.error(), "Já tem uma gravação em andamento.");
  EXPECT_TRUE(gravando_agora());
}

TEST_F(Gravacao, TaxasDaPlaca) {
  EXPECT_TRUE(conferir_taxa_da_placa({}, 12345));
  EXPECT_TRUE(conferir_taxa_da_placa({44100, 48000}, 48000));
  EXPECT_EQ(conferir_taxa_da_placa({48000}, 96000).error(),
            "Esta placa não trabalha em 96 kHz. Troque a placa ou a taxa do projeto.");
  EXPECT_EQ(conferir_taxa_da_placa({48000}, 22050).error(),
            "Esta placa não trabalha em 22,0 kHz. Troque a placa ou a taxa do projeto.");
}

// Frames the device skipped reach the take as silence and the panel and the stop as lost;
// frames dropped on a full ring count beside them.
TEST_F(Gravacao, LacunaDaPlacaChegaAoPainelEAParada) {
  motor::AparelhoVirtual a = teste::aparelho_manual("lacuna", motor::Sentido::captura, 2);
  a.roteiro = {{motor::PacoteDeCaptura{256}, motor::SaltoDoRelogio{1000}, motor::PacoteDeCaptura{256}},
               false,
               motor::RitmoDaCaptura::manual};
  placa_.acrescentar_aparelho(std::move(a));
  PedidoDeGravacao p = pedido("lacuna");
  p.faixas = {{"Voz", 0}};
  ASSERT_TRUE(gravar_com_um_pacote(std::move(p), "lacuna"));
  auto entrada = placa_.entrada("lacuna");
  while (entrada->executar_proximo()) {}
  auto painel = studio_painel_gravacao();
  ASSERT_TRUE(painel) << painel.error();
  EXPECT_EQ(painel->at("perdidos"), 1000) << painel->dump();
  auto parada = studio_parar();
  ASSERT_TRUE(parada) << parada.error();
  EXPECT_EQ(parada->at("perdidos"), 1000) << parada->dump();
  EXPECT_EQ(parada->at("quadros"), 1512) << "the gap is in the take, as silence";
  auto diario = motor::ler_diario(fs::path(documento_).parent_path() / "Audio" / "Take 1");
  ASSERT_TRUE(diario);
  EXPECT_EQ(diario->quadros_de_lacuna, 1000u);
}

// A device that stops delivering: stopped 1 s after the first check that saw the counter
// still, added to the project, kept for the panel and for `studio_parar`.
TEST_F(Gravacao, PlacaParadaPeloVigia) {
  auto r = gravar_com_um_pacote(pedido(), "e8");
  ASSERT_TRUE(r) << r.error();
  const auto t0 = std::chrono::steady_clock::now();
  vigiar_gravacao(t0);
  vigiar_gravacao(t0 + 999ms);
  EXPECT_TRUE(gravando_agora());
  vigiar_gravacao(t0 + 1000ms);
  EXPECT_FALSE(gravando_agora());
  auto painel = studio_painel_gravacao();
  ASSERT_TRUE(painel);
  EXPECT_EQ(painel->at("parou_por"), "placa_parou");
  EXPECT_EQ(painel->at("placa_sumiu"), true) << "the panel agrees with the stop and the journal";
  EXPECT_EQ(painel->at("numero"), 1);
  EXPECT_DOUBLE_EQ(painel->at("segundos").get<double>(), 256.0 / 48000);
  auto diario = motor::ler_diario(fs::path(documento_).parent_path() / "Audio" / "Take 1");
  ASSERT_TRUE(diario);
  EXPECT_EQ(diario->parada->tipo, motor::MotivoDaParada::Tipo::cabo_saiu);
  auto aberto = projeto::abrir_projeto(documento_);
  ASSERT_TRUE(aberto);
  ASSERT_EQ(aberto->tomadas.size(), 1u);
  EXPECT_EQ(aberto->tomadas[0].quadros, 256u);
  EXPECT_EQ(aberto->tomadas[0].faixas[1].arquivo, "Audio/Take 1/02 Baixo.wav");

  auto parada = studio_parar();
  ASSERT_TRUE(parada) << parada.error();
  EXPECT_EQ(parada->dump(), R"({"numero":1,"aparelho":"Placa e8","taxa":48000,"quadros":256,"faixas":[)"
                            R"({"canal":0,"nome":"Voz","arquivo":"Audio/Take 1/01 Voz.wav"},)"
                            R"({"canal":3,"nome":"Baixo","arquivo":"Audio/Take 1/02 Baixo.wav"}],"perdidos":0})");
  EXPECT_EQ(studio_painel_gravacao().value(), nullptr);
  EXPECT_EQ(studio_parar().error(), "Não tem gravação em andamento.");
}

TEST_F(Gravacao, TravasQuebradasEProjetoSemPasta) {
  gravacao_em_curso().envenenar_para_teste();
  EXPECT_TRUE(gravando_agora());
  for (auto* comando : {&studio_parar, &studio_descartar_gravacao, &studio_painel_gravacao})
    EXPECT_EQ(comando().error(), plano::TEXTO_STUDIO_TRAVOU);
  EXPECT_EQ(gravar(pedido()).error(), plano::TEXTO_STUDIO_TRAVOU);
  EXPECT_FALSE(latencia_da_gravacao());
  gravacao_em_curso().curar_para_teste();

  // A broken record of the last stop: the panel answers null, the stop has nothing to give.
  ultima_gravacao().envenenar_para_teste();
  EXPECT_EQ(studio_painel_gravacao().value(), nullptr);
  EXPECT_EQ(studio_parar().error(), "Não tem gravação em andamento.");
  ultima_gravacao().curar_para_teste();

  // The take is finished on disk; a project path without a folder cannot take it.
  ASSERT_TRUE(gravar_com_um_pacote(pedido(), "e8"));
  {
    auto slot = gravacao_em_curso().travar();
    (**slot)->projeto = "Ensaio.dorevera";
  }
  EXPECT_EQ(studio_parar().error(), "Projeto sem pasta.");
  auto diario = motor::ler_diario(fs::path(documento_).parent_path() / "Audio" / "Take 1");
  ASSERT_TRUE(diario);
  EXPECT_EQ(diario->parada->tipo, motor::MotivoDaParada::Tipo::parou);
}

// Take folders in and out of the document, under names that are and are not take numbers.
TEST_F(Gravacao, PendentesERecuperacao) {
  const fs::path audio = fs::path(documento_).parent_path() / "Audio";
  const auto numeros = [&] {
    std::vector<std::uint32_t> v;
    const Json lista = studio_pendentes(documento_).value();
    for (const auto& p : lista) v.push_back(p["numero"]);
    return v;
  };
  ASSERT_TRUE(gravar_com_um_pacote(pedido(), "e8"));
  ASSERT_TRUE(studio_parar());  // Take 1, in the document
  ASSERT_TRUE(gravar_com_um_pacote(pedido(), "e8"));
  EXPECT_TRUE(numeros().empty()) << "the take that records is not pending";
  ASSERT_TRUE(encerrar_gravacao_global());  // Take 2: finished by the exit, outside the document
  EXPECT_EQ(numeros(), std::vector<std::uint32_t>{2});

  for (const char* nome : {"Take +4", "Take -4", "Take 4a", "take 4", "Take ", "Importados", "Take 10", "Take 9", "Take 11"})
    fs::copy(audio / "Take 2", audio / nome, fs::copy_options::recursive);
  fs::create_directories(audio / "Take 3");
  fs::remove(audio / "Take 11" / "gravando.json");
  EXPECT_EQ(numeros(), (std::vector<std::uint32_t>{2, 4, 9, 10}));

  // Take 9 died before its end and lost a track file: the other track is recovered.
  auto diario = motor::ler_diario(audio / "Take 9").value();
  diario.parada.reset();
  ASSERT_TRUE(motor::gravar_diario(audio / "Take 9", diario));
  fs::remove(audio / "Take 9" / "02 Baixo.wav");
  auto nove = studio_recuperar(documento_, 9);
  ASSERT_TRUE(nove) << nove.error();
  EXPECT_EQ((*nove)["quadros"], 256);
  EXPECT_EQ((*nove)["faixas"].dump(), R"([{"canal":0,"nome":"Voz","arquivo":"Audio/Take 9/01 Voz.wav"}])");
  EXPECT_EQ(motor::ler_diario(audio / "Take 9")->parada->tipo, motor::MotivoDaParada::Tipo::interrompida);

  // Nothing confirmed and nothing to repair: no sound.
  diario = motor::ler_diario(audio / "Take 10").value();
  diario.quadros_confirmados = 0;
  ASSERT_TRUE(motor::gravar_diario(audio / "Take 10", diario));
  EXPECT_EQ(studio_recuperar(documento_, 10).error(), "Esta gravação não chegou a ter som no disco.");

  // The folder's own name goes into the take.
  auto quatro = studio_recuperar(documento_, 4);
  ASSERT_TRUE(quatro) << quatro.error();
  EXPECT_EQ((*quatro)["faixas"][1]["arquivo"], "Audio/Take +4/02 Baixo.wav");
  EXPECT_EQ((*quatro)["quadros"], 256);
  EXPECT_EQ(studio_recuperar(documento_, 4).error(), "Esta gravação já está no projeto.");
  EXPECT_EQ(studio_recuperar(documento_, 77).error(), "Esta gravação já está no projeto.");
  EXPECT_EQ(numeros(), (std::vector<std::uint32_t>{2, 10}));
  auto tomadas = projeto::abrir_projeto(documento_)->tomadas;
  ASSERT_EQ(tomadas.size(), 3u);
  EXPECT_EQ(tomadas[2].numero, 4u);
  EXPECT_EQ(studio_pendentes((audio / "falta.dorevera").string()).error(), "Não deu para abrir o projeto.");

  // A take out of the slot whose finish still runs has a writer on its journal: not pending
  // until the finish is over.
  ASSERT_TRUE(gravar_com_um_pacote(pedido(), "e8"));
  const std::uint32_t numero = (**gravacao_em_curso().travar())->numero;
  {
    auto slot = gravacao_em_curso().travar();
    TomadaRetirada retirada(std::exchange(**slot, std::nullopt));
    slot.reset();
    EXPECT_FALSE(gravando_agora());
    EXPECT_EQ(numeros(), (std::vector<std::uint32_t>{2, 10}));
  }
  EXPECT_EQ(numeros(), (std::vector<std::uint32_t>{2, 10, numero}));
}

// A start whose project path never answers holds no lock the main thread takes: the panel
// answers, and a second start is refused at once.
TEST_F(Gravacao, ProjetoQueNaoRespondeNaoPrendeOPainel) {
  Fifo fifo(pasta_ / "Preso.dorevera");
  auto p = pedido();
  p.projeto = fifo.caminho().string();
  auto inicio = std::async(std::launch::async, [p]() mutable { return gravar(std::move(p)); });
  ASSERT_TRUE(fifo.esperar_leitor(inicio));
  // Where the read does not block (a reader that refuses a FIFO), the start is over already.
  const bool preso = fifo.leitor_preso();
  auto painel = std::async(std::launch::async, [] { return studio_painel_gravacao(); });
  const bool painel_respondeu = responde(painel);
  std::future<Resultado<Json>> outra;
  bool outra_respondeu = true;
  if (preso) {
    outra = std::async(std::launch::async, [this] { return gravar(pedido()); });
    outra_respondeu = responde(outra);
  }
  fifo.soltar();
  EXPECT_TRUE(painel_respondeu) << "the panel waited for the start's read";
  EXPECT_TRUE(outra_respondeu) << "the second start waited for the first one's read";
  ASSERT_TRUE(responde(inicio));
  EXPECT_FALSE(inicio.get());
  EXPECT_EQ(painel.get().value(), nullptr);
  if (preso) {
    auto r = outra.get();
    if (r) (void)studio_descartar_gravacao();  // started once the first one had let go
    else EXPECT_EQ(r.error(), "Já tem uma gravação em andamento.");
  }
  EXPECT_FALSE(gravando_agora());
  ASSERT_TRUE(gravar(pedido())) << "the start's mark is gone";
}

// A recovery whose document never answers leaves the next recovery free to run.
TEST_F(Gravacao, RecuperacaoQueNaoRespondeNaoPrendeAsOutras) {
  ASSERT_TRUE(gravar_com_um_pacote(pedido(), "e8"));
  ASSERT_TRUE(encerrar_gravacao_global());  // Take 1, pending
  Fifo fifo(pasta_ / "Preso.dorevera");
  auto presa = std::async(std::launch::async, [&] { return studio_recuperar(fifo.caminho().string(), 1); });
  ASSERT_TRUE(fifo.esperar_leitor(presa));
  auto outra = std::async(std::launch::async, [this] { return studio_recuperar(documento_, 1); });
  const bool respondeu = responde(outra);
  fifo.soltar();
  ASSERT_TRUE(responde(presa));
  EXPECT_FALSE(presa.get());
  ASSERT_TRUE(respondeu) << "the recovery waited for another one's read";
  auto t = outra.get();
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ((*t)["quadros"], 256);
}

// A take that died while its journal said fewer frames than its tracks hold: the recovered
// journal says what the shortest track holds.
TEST_F(Gravacao, RecuperacaoReescreveOsQuadrosConfirmados) {
  ASSERT_TRUE(gravar_com_um_pacote(pedido(), "e8"));
  ASSERT_TRUE(encerrar_gravacao_global());
  const fs::path take = fs::path(documento_).parent_path() / "Audio" / "Take 1";
  auto diario = motor::ler_diario(take).value();
  diario.parada.reset();
  diario.quadros_confirmados = 100;
  ASSERT_TRUE(motor::gravar_diario(take, diario));
  EXPECT_DOUBLE_EQ(studio_pendentes(documento_).value()[0]["segundos"].get<double>(), 100.0 / 48000);
  auto t = studio_recuperar(documento_, 1);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ((*t)["quadros"], 256);
  const auto depois = motor::ler_diario(take).value();
  EXPECT_EQ(depois.quadros_confirmados, 256u);
  EXPECT_EQ(depois.parada->tipo, motor::MotivoDaParada::Tipo::interrompida);
}

// Takes that never got a sample into a file: offered until a recovery has found them without
// sound, never again after; one that ended so is not offered at all.
TEST_F(Gravacao, TomadaSemSomNaoFicaPendenteParaSempre) {
  struct Caso {
    const char* nome;
    bool morreu;  // the process died: the journal has no end
  };
  const fs::path audio = fs::path(documento_).parent_path() / "Audio";
  for (const Caso c : {Caso{"morreu", true}, Caso{"saida", false}}) {
    SCOPED_TRACE(c.nome);
    auto r = gravar(pedido());  // no packet ever comes
    ASSERT_TRUE(r) << r.error();
    const std::uint32_t numero = (*r)["numero"];
    ASSERT_TRUE(encerrar_gravacao_global());
    const fs::path take = audio / ("Take " + std::to_string(numero));
    EXPECT_EQ(fs::file_size(take / "01 Voz.wav"), motor::BYTES_DO_CABECALHO);
    if (c.morreu) {
      auto d = motor::ler_diario(take).value();
      d.parada.reset();
      ASSERT_TRUE(motor::gravar_diario(take, d));
      EXPECT_EQ(studio_pendentes(documento_).value().dump(),
                R"([{"numero":)" + std::to_string(numero) + R"(,"faixas":2,"segundos":0.0}])");
      EXPECT_EQ(studio_recuperar(documento_, numero).error(), "Esta gravação não chegou a ter som no disco.");
      EXPECT_EQ(motor::ler_diario(take)->parada->tipo, motor::MotivoDaParada::Tipo::interrompida);
    }
    EXPECT_EQ(studio_pendentes(documento_).value(), Json::array());
    EXPECT_EQ(studio_recuperar(documento_, numero).error(), "Esta gravação já está no projeto.");
  }
}

// A journal that no longer reads: the take is still offered, and recovered from its track
// files' own headers and lengths; the journal is left as it was.
TEST_F(Gravacao, DiarioEstragadoRecuperadoPelasFaixas) {
  ASSERT_TRUE(gravar_com_um_pacote(pedido(), "e8"));
  ASSERT_TRUE(encerrar_gravacao_global());
  const fs::path take = fs::path(documento_).parent_path() / "Audio" / "Take 1";
  const std::string estragado = "{\"formato\": \"qz-studio-grav";
  { std::ofstream(take / "gravando.json", std::ios::binary | std::ios::trunc) << estragado; }
  // A half-written track file beside them: its header is not a track's, so it is left out.
  { std::ofstream(take / "03 Resto.wav", std::ios::binary) << "RIFF"; }
  EXPECT_EQ(studio_pendentes(documento_).value().dump(),
            R"([{"numero":1,"faixas":2,"segundos":)" + Json(256.0 / 48000).dump() + "}]");
  auto t = studio_recuperar(documento_, 1);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->dump(), R"({"numero":1,"aparelho":"","taxa":48000,"quadros":256,"faixas":[)"
                       R"({"canal":0,"nome":"Voz","arquivo":"Audio/Take 1/01 Voz.wav"},)"
                       R"({"canal":1,"nome":"Baixo","arquivo":"Audio/Take 1/02 Baixo.wav"}]})");
  std::ifstream f(take / "gravando.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), estragado);
  EXPECT_EQ(studio_pendentes(documento_).value(), Json::array());
}

// The panel shows the free space of the take's file system, as statvfs tells it.
TEST_F(Gravacao, PainelMostraOEspacoLivre) {
  ASSERT_TRUE(gravar(pedido()));
  const Json painel = studio_painel_gravacao().value();
  struct statvfs v {};
  ASSERT_EQ(::statvfs(pasta_.c_str(), &v), 0);
  const double livre = static_cast<double>(v.f_bavail) * static_cast<double>(v.f_frsize);
  ASSERT_TRUE(painel["livre"].is_number_unsigned()) << painel.dump();
  // Other programs write to the same disk meanwhile: the same figure within a gigabyte.
  EXPECT_NEAR(painel["livre"].get<double>(), livre, 1024.0 * 1024 * 1024);
  EXPECT_EQ(painel["disco_quase_cheio"], livre < 900.0 * 48000 * 2);
}

}  // namespace
}  // namespace qz::studio

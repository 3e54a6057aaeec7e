/*
 * Tests the update commands at two levels: the small helpers for search time, discovery JSON and
 * overall percentage, then firmware_gravar run end to end against a simulated console. The fixture
 * prepares its own XDG folders, a current index and the matching package on disk, so a flashing
 * needs no download. The answer of a run arrives through a future while its progress events
 * collect in the test window. A test must wait for the runs it starts, because they hold a pointer
 * to that window.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

#include "apoio_de_firmware.hpp"
#include "apoio_de_pacotes.hpp"
#include "atualizar_mesa/download.hpp"
#include "atualizar_mesa/gravar.hpp"
#include "console_de_atualizacao.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/pastas.hpp"
#include "tests/janela_de_teste.hpp"

using namespace qz;
using namespace qz::atualizar_mesa;
using namespace std::chrono_literals;
using korva::teste::imagem_de;
using korva::teste::sp_imagem;
using korva::teste::zip_de;
using qz::teste::sha;

namespace {

// With no request the search lasts 1500 ms. A requested time is clamped to 300..8000 ms: 299 gives
// 300, 301 stays 301, 100000 gives 8000.
TEST(TempoDeBusca, PadraoELimites) {
  EXPECT_EQ(tempo_de_busca(std::nullopt), 1500ms);
  for (auto [pedido, dado] : {std::pair<std::uint64_t, long>{0, 300}, {299, 300}, {300, 300}, {301, 301}, {8000, 8000},
                              {100000, 8000}})
    EXPECT_EQ(tempo_de_busca(pedido), std::chrono::milliseconds(dado)) << pedido;
}

// The address is a number with the first octet in the top byte, so 0x0A000002 is written 10.0.0.2.
// Code 34 fits two models and both are offered; without a code the list is empty.
TEST(MesaEncontrada, CandidatosPeloCodigo) {
  korva::RespostaDeDescoberta r;
  r.nome = "Palco";
  r.maquina = 34;
  r.pela_porta_a = true;
  EXPECT_EQ(json::escrever(mesa_encontrada(0x0A000002, r)),
            R"({"ip":"10.0.0.2","maquina":34,"nome":"Palco","fw_ver":null,"sp1_uid":null,"atualizacao":false,)"
            R"("candidatos":[{"sku":"qz16e","nome":"VELMO 16E"},{"sku":"qz16s","nome":"VELMO 16S"}]})");
  korva::RespostaDeDescoberta sem;
  sem.pela_porta_b = true;
  sem.fw_ver = "1.2";
  sem.identificador = "u";
  EXPECT_EQ(json::escrever(mesa_encontrada(0xC0A80001, sem)),
            R"({"ip":"192.168.0.1","maquina":null,"nome":"","fw_ver":"1.2","sp1_uid":"u","atualizacao":true,"candidatos":[]})");
}

TEST(AvisosDoEnvio, PercentualSobreTodasAsPecas) {
  using T = korva::AvisoDoEnvio::Tipo;
  // Percentages run over the 4 blocks of the whole job: part 1 gives 1/4, 2/4 and 3/4, and the
  // single block of part 6 counts on from those 3 to 4/4. The resend notice in between must not
  // move the figure.
  AvisosDoEnvio a(contrato::App{}, 4);  // parts of 3 and 1 blocks
  std::vector<double> pcts;
  auto progresso = [&](std::uint8_t sp, std::uint64_t e, std::uint64_t t) {
    auto j = a.evento({T::Progresso, sp, e, t, 0});
    EXPECT_EQ(j["tipo"], "progresso");
    pcts.push_back(j["pct"].get<double>());
  };
  a.evento({T::Conectando, 1});
  progresso(1, 1, 3);
  progresso(1, 2, 3);
  EXPECT_EQ(json::escrever(a.evento({T::Reenvio, 1, 0, 0, 512})), R"({"tipo":"reenvio","sp":1,"posicao":512})");
  progresso(1, 3, 3);
  a.evento({T::Gravando, 1});
  EXPECT_EQ(json::escrever(a.evento({T::Concluido, 1})), R"({"tipo":"concluido","sp":1})");
  progresso(6, 1, 1);
  EXPECT_EQ(pcts, (std::vector<double>{25, 50, 75, 100}));
  // A job of zero blocks reports 0.0 instead of dividing by zero.
  AvisosDoEnvio vazio(contrato::App{}, 0);
  EXPECT_EQ(json::escrever(vazio.evento({T::Progresso, 5, 0, 0, 0})),
            R"({"tipo":"progresso","sp":5,"enviados":0,"total":0,"pct":0.0})");
}

// ---- firmware_gravar against the simulated console ----

class Gravar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plataforma::iniciar(2); }
  void SetUp() override {
    ASSERT_TRUE(mesa_.pronto());
    // The process id keeps test processes that run at the same time out of each other's folders.
    pasta_ = fs::temp_directory_path() / ("qz-gravar-" + std::to_string(::getpid()));
    fs::remove_all(pasta_);
    ::setenv("XDG_CONFIG_HOME", pasta_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (pasta_ / "execucao").c_str(), 1);
    esperas(5s);
    // A package of 600 + 100 bytes: parts of 3 and 1 blocks.
    const std::string sp1 = sp_imagem(imagem_de(600, 1), 1), sp6 = sp_imagem(imagem_de(100, 6), 6);
    // SP6 comes first in the zip while the tests expect part 1 to be sent first, so the sending
    // order can't rest on the order inside the archive.
    const std::string zip = zip_de({{"QZ32.SP6", sp6}, {"QZ32.SP1", sp1}});
    ItemIndice i{"qz32", "oficial", "5", "https://www.qz.test/p.zip", sha(zip), zip.size(),
                 {{1, "QZ32.SP1", sha(sp1), 0}, {6, "QZ32.SP6", sha(sp6), 0}}, ""};
    // The package is stored under the name derived from its index entry, here qz32-oficial-5.zip,
    // and its content must match that entry or the flashing ends with "pacote".
    definir_indice_atual(Indice{"hoje", {i}});
    teste::escrever(*pasta_de_firmware() / nome_do_pacote(i), zip);
  }
  // Generous where the console answers, short where a test waits out a silence.
  void esperas(std::chrono::milliseconds espera) {
    // Each call starts from a fresh configuration, so the port has to be set again along with the
    // deadlines.
    korva::ConfigDeEnvio c;
    c.porta = mesa_.porta_tcp();
    c.prazo_inicio = c.prazo_confirmacao = c.prazo_fim = c.prazo_fim_sp6 = espera;
    c.pausa_entre_pecas = 100ms;
    definir_config_de_envio(c);
  }
  void TearDown() override {
    definir_config_de_envio(std::nullopt);
    fs::remove_all(pasta_);
  }

  std::future<std::pair<bool, Json>> gravar(const std::string& ip, std::optional<std::uint8_t> desde = {},
                                             const std::string& versao = "5") {
    // Shared with the callback because the answer may come after this function has returned. It
    // takes one answer only: a second set_value would throw.
    auto p = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto f = p->get_future();
    firmware_gravar(plataforma::Respondedor([p](bool ok, Json v) { p->set_value({ok, std::move(v)}); }),
                    contrato::App{&casca_}, ip, "qz32", "oficial", versao, desde);
    return f;
  }
  // A lost answer fails the test after 30 s instead of hanging it. get() empties the future, so
  // call this once per future.
  static std::pair<bool, Json> esperar(std::future<std::pair<bool, Json>>& f) {
    if (f.wait_for(30s) != std::future_status::ready) return {false, "no answer"};
    return f.get();
  }
  std::vector<Json> eventos() {
    std::vector<Json> r;
    for (const auto& s : casca_.saidas())
      if (s.nome == EVENTO_DO_ENVIO) r.push_back(s.valor);
    return r;
  }

  korva::teste::ConsoleDeAtualizacao mesa_;
  fs::path pasta_;
  teste::JanelaDeTeste casca_;
};

TEST_F(Gravar, ProgressoDeTodasAsPecas) {
  auto f = gravar("127.0.0.1");
  auto [ok, v] = esperar(f);
  ASSERT_TRUE(ok) << v;
  EXPECT_TRUE(v.is_null());
  std::vector<std::string> tipos;
  std::vector<double> pcts;
  for (const auto& e : eventos()) {
    tipos.push_back(e["tipo"].get<std::string>() + std::to_string(e["sp"].get<int>()));
    if (e["tipo"] == "progresso") pcts.push_back(e["pct"].get<double>());
  }
  EXPECT_EQ(pcts, (std::vector<double>{25, 50, 75, 100}));
  EXPECT_EQ(tipos, (std::vector<std::string>{"conectando1", "iniciado1", "progresso1", "progresso1", "progresso1",
                                             "gravando1", "concluido1", "conectando6", "iniciado6", "progresso6",
                                             "gravando6", "concluido6"}));
}

TEST_F(Gravar, ErrosComCodigoEOcupado) {
  // The error carries the requested start part, here 5, though the package has no such part.
  // Without a start part it carries 1, as in the last check of this test.
  auto ip = gravar("10.0.0.256", 5);
  EXPECT_EQ(esperar(ip).second, (Json{{"sp", 5}, {"codigo", "ip"}, {"detalhe", "endereço da mesa inválido"}}));
  auto indice = gravar("127.0.0.1", {}, "9");
  EXPECT_EQ(esperar(indice).second["codigo"], "indice");

  // A slow console keeps the first flashing busy.
  ASSERT_TRUE(mesa_.comportamento(R"({"atraso_do_ack": 0.1})"));
  auto primeira = gravar("127.0.0.1");
  // Without this wait the second request could get in first, and the busy answer would depend on
  // timing.
  ASSERT_TRUE(mesa_.esperar("INICIO 1"));
  auto segunda = gravar("127.0.0.1", 6);
  EXPECT_EQ(esperar(segunda).second, (Json{{"sp", 6}, {"codigo", "ocupado"}, {"detalhe", "já há uma gravação em andamento"}}));
  // Octets padded with zeros are refused as an address. Neither this refusal nor the busy one may
  // disturb the first flashing, which still has to succeed.
  auto ruim = gravar("192.168.001.010");
  EXPECT_EQ(esperar(ruim).second["codigo"], "ip");
  EXPECT_TRUE(esperar(primeira).first);

  // A console that refuses the start: the code names the part; the flag is free again.
  esperas(200ms);
  ASSERT_TRUE(mesa_.comportamento(R"({"recusar_inicio": true})"));
  auto recusada = gravar("127.0.0.1", 6);
  EXPECT_EQ(esperar(recusada).second,
            (Json{{"sp", 6}, {"codigo", "sem_inicio"}, {"detalhe", "a mesa não aceitou o início da atualização"}}));
  // Missing confirmations end as "queda", a different code from a refused start; the 200 ms set
  // above keeps the wait short.
  ASSERT_TRUE(mesa_.comportamento(R"({"sem_ack": {"0": -1}})"));
  auto queda = gravar("127.0.0.1");
  EXPECT_EQ(esperar(queda).second["codigo"], "queda");

  // Above every part: nothing sent, no event.
  ASSERT_TRUE(mesa_.comportamento("{}"));
  // The window still holds the events of the earlier runs, so the counts are compared.
  const auto antes = eventos().size();
  auto nada = gravar("127.0.0.1", 7);
  EXPECT_EQ(esperar(nada), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(eventos().size(), antes);

  // The package on disk is checked again before every flashing.
  teste::escrever(*pasta_de_firmware() / "qz32-oficial-5.zip", "trocado");
  auto pacote = gravar("127.0.0.1");
  EXPECT_EQ(esperar(pacote).second,
            (Json{{"sp", 1}, {"codigo", "pacote"}, {"detalhe", "o pacote baixado não confere (corrompido ou trocado)"}}));
}

// Another program flashing the same console holds its lock: this one answers busy and sends
// nothing; the console is free again once that program lets go.
TEST_F(Gravar, OutroProgramaComAMesmaMesa) {
  // The lock file is named after the console's address and lies under XDG_RUNTIME_DIR, which SetUp
  // points at "execucao". A wait of 0 ms makes a lock held elsewhere show at once.
  auto outro = arquivos::travar_entre_processos(
      pasta_ / "execucao" / pastas::IDENTIFICADOR / "firmware" / "127.0.0.1.trava", arquivos::SeAPastaFaltar::criar, 0ms);
  ASSERT_TRUE(outro);
  auto f = gravar("127.0.0.1", 6);
  EXPECT_EQ(esperar(f).second, (Json{{"sp", 6}, {"codigo", "ocupado"}, {"detalhe", "já há uma gravação em andamento"}}));
  // Not even "conectando" is reported: the lock is tried before the first event.
  EXPECT_TRUE(eventos().empty());
  *outro = arquivos::TravaEntreProcessos{};
  auto g = gravar("127.0.0.1");
  EXPECT_TRUE(esperar(g).first);
  // A flashing that ended left the console's lock behind for the next program.
  EXPECT_TRUE(arquivos::travar_entre_processos(
      pasta_ / "execucao" / pastas::IDENTIFICADOR / "firmware" / "127.0.0.1.trava", arquivos::SeAPastaFaltar::criar, 0ms));
}

// The flashing command on a console that confirms data it never got: an error, and no commit.
TEST_F(Gravar, ConfirmacaoAdiantadaEhQueda) {
  // The early confirmation is set at 256 and the error names 512, a position the console had not
  // received. Accepting it would count data as delivered that never arrived.
  ASSERT_TRUE(mesa_.comportamento(R"({"ack_adiantado": [256]})"));
  auto f = gravar("127.0.0.1");
  EXPECT_EQ(esperar(f).second,
            (Json{{"sp", 1},
                  {"codigo", "queda"},
                  {"detalhe", "a conexão com a mesa caiu (a mesa confirmou a posição 512 antes de recebê-la)"}}));
  for (const auto& l : mesa_.eventos()) EXPECT_FALSE(l.starts_with("FIM")) << l;
}

}  // namespace

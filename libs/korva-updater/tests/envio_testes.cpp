/*
 * Checks the sending of firmware parts over TCP against a simulated console, from the start
 * request through the 256-byte blocks to the confirmation of the end. A typical test builds a
 * part, tells the console how to misbehave, runs the send and then compares two records: the
 * notices collected by the callback and the event lines logged by the console. Both records keep
 * growing across sends, so a test that sends twice clears the notices, subtracts earlier lines or
 * starts a new console. Behaviour has to be set before the send it is meant for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "console_de_atualizacao.hpp"
#include "korva-updater/envio.hpp"

using namespace qz::korva;
using namespace std::chrono_literals;
using T = AvisoDoEnvio::Tipo;

namespace {

constexpr Ipv4 LOCAL = 0x7F000001;

// Fills the part with a repeatable pattern that depends on its kind, so images of two kinds
// differ: kind 1 starts 1, 14, 27 and kind 6 starts 6, 19, 32. The cast keeps the low eight bits.
PecaDeFirmware peca(std::uint8_t sp, std::size_t n) {
  PecaDeFirmware p;
  p.sp = sp;
  p.nome = "QZ32.SP" + std::to_string(sp);
  for (std::size_t i = 0; i < n; ++i) p.dados.push_back(static_cast<std::uint8_t>(i * 13 + sp));
  return p;
}

// Every wait `espera` long: generous where the console answers (a loaded machine must not turn
// a slow answer into a resend), short where a test waits out a silence.
ConfigDeEnvio config(std::uint16_t porta, std::chrono::milliseconds espera = 5s) {
  ConfigDeEnvio c;
  c.porta = porta;
  c.prazo_conexao = 5s;
  c.prazo_inicio = espera;
  c.prazo_confirmacao = espera;
  c.prazo_fim = espera;
  c.prazo_fim_sp6 = espera;
  c.pausa_entre_pecas = 200ms;
  return c;
}

// Turns a notice into one short line so that a whole send can be compared as a list of strings.
// Progress and resend lines carry no part number.
std::string texto(const AvisoDoEnvio& a) {
  switch (a.tipo) {
    case T::Conectando: return "conectando " + std::to_string(a.sp);
    case T::Iniciado: return "iniciado " + std::to_string(a.sp);
    case T::Progresso: return "progresso " + std::to_string(a.enviados) + "/" + std::to_string(a.total);
    case T::Reenvio: return "reenvio " + std::to_string(a.posicao);
    case T::Gravando: return "gravando " + std::to_string(a.sp);
    case T::Concluido: return "concluido " + std::to_string(a.sp);
  }
  // Reached when the value matches none of the cases; a new kind of notice would be recorded as an
  // empty string until it gets a case.
  return {};
}

// Owns the console and the notice list. GoogleTest builds a new fixture for each test, so neither
// carries over to the next one.
class Envio : public ::testing::Test {
 protected:
  // The member initialiser has already created the console; a failed assertion here keeps the test
  // body from running.
  void SetUp() override { ASSERT_TRUE(mesa_->pronto()); }
  // Starts again with an empty event log. Callers must ask for porta_tcp() again afterwards, since
  // the port belongs to the replaced console.
  void nova_mesa() { mesa_ = std::make_unique<teste::ConsoleDeAtualizacao>(); }
  // The callback holds this, so it must not outlive the fixture.
  AoAvisar gravar() {
    return [this](const AvisoDoEnvio& a) { avisos_.push_back(texto(a)); };
  }
  // Searching backwards from position 0 can match just at the start of a line, so "BLOCO 1 512"
  // picks that block of that part, once per time the console logged it.
  std::vector<std::string> linhas_com(const std::string& prefixo) {
    std::vector<std::string> r;
    for (const auto& l : mesa_->eventos())
      if (l.rfind(prefixo, 0) == 0) r.push_back(l);
    return r;
  }
  std::unique_ptr<teste::ConsoleDeAtualizacao> mesa_ = std::make_unique<teste::ConsoleDeAtualizacao>();
  std::vector<std::string> avisos_;
};

// 600 bytes need three blocks: two full ones reach 512 and the last carries the remaining 88,
// filled up to 256.
TEST_F(Envio, SeiscentosBytesEmTresBlocos) {
  const auto p = peca(1, 600);
  ASSERT_TRUE(enviar_peca(LOCAL, p, config(mesa_->porta_tcp()), gravar()));
  EXPECT_EQ(avisos_, (std::vector<std::string>{"conectando 1", "iniciado 1", "progresso 1/3", "progresso 2/3",
                                              "progresso 3/3", "gravando 1", "concluido 1"}));
  EXPECT_EQ(linhas_com("BLOCO"), (std::vector<std::string>{"BLOCO 1 0", "BLOCO 1 256", "BLOCO 1 512"}));
  // The console got the image and 168 zero bytes after it.
  auto dados = p.dados;
  // The digest covers the padded length, 3 × 256 = 768, so the expected image is padded before it
  // is hashed.
  dados.resize(768, 0);
  EXPECT_EQ(linhas_com("FIM"), std::vector<std::string>{"FIM 1 768 " + sha256_hex(dados)});
}

// An exact multiple gets no extra block: 512 bytes give two. An empty part still goes through
// start and end, with no progress notice in between.
TEST_F(Envio, ExatosDoisBlocosOuNenhum) {
  ASSERT_TRUE(enviar_peca(LOCAL, peca(1, 512), config(mesa_->porta_tcp()), gravar()));
  EXPECT_EQ(linhas_com("BLOCO").size(), 2u);
  avisos_.clear();
  ASSERT_TRUE(enviar_peca(LOCAL, peca(5, 0), config(mesa_->porta_tcp()), gravar()));
  EXPECT_EQ(avisos_, (std::vector<std::string>{"conectando 5", "iniciado 5", "gravando 5", "concluido 5"}));
}

// A refusal and an answer without the expected bit end the same way: three start requests, the
// default tentativas_inicio, and no block sent. The 150ms wait keeps the retries quick.
TEST_F(Envio, InicioRecusadoOuSemOBit) {
  for (const char* modo : {R"({"recusar_inicio": true})", R"({"responder_inicio_sem_bit": true})"}) {
    ASSERT_TRUE(mesa_->comportamento(modo));
    auto r = enviar_peca(LOCAL, peca(6, 10), config(mesa_->porta_tcp(), 150ms), gravar());
    ASSERT_FALSE(r) << modo;
    EXPECT_EQ(r.error().tipo, ErroDeEnvio::Tipo::InicioRecusado);
    EXPECT_EQ(r.error().texto(), "a mesa não aceitou o início da atualização");
    EXPECT_EQ(linhas_com("INICIO 6").size(), 3u) << modo;
    EXPECT_TRUE(linhas_com("BLOCO").empty());
    // Without a fresh log the second round would count six start requests instead of three.
    nova_mesa();
  }
}

// The first send loses two confirmations of position 256 and recovers. The second never gets one
// for 512, so the block goes out five times, which is one first attempt plus four announced
// resends.
TEST_F(Envio, BlocoSemConfirmacaoOuComUmaFalta) {
  ASSERT_TRUE(mesa_->comportamento(R"({"sem_ack": {"256": 2}})"));
  ASSERT_TRUE(enviar_peca(LOCAL, peca(1, 600), config(mesa_->porta_tcp(), 1s), gravar()));
  EXPECT_EQ(avisos_, (std::vector<std::string>{"conectando 1", "iniciado 1", "progresso 1/3", "reenvio 256",
                                              "reenvio 256", "progresso 2/3", "progresso 3/3", "gravando 1",
                                              "concluido 1"}));
  avisos_.clear();
  // The console's log still holds the first send, so its lines for position 512 are counted now
  // and subtracted later.
  const auto antes = linhas_com("BLOCO 1 512").size();
  ASSERT_TRUE(mesa_->comportamento(R"({"sem_ack": {"512": -1}})"));
  auto r = enviar_peca(LOCAL, peca(1, 600), config(mesa_->porta_tcp(), 300ms), gravar());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, ErroDeEnvio::Tipo::SemConfirmacao);
  EXPECT_EQ(r.error().texto(), "a mesa parou de confirmar os dados (posição 512)");
  EXPECT_EQ(std::count(avisos_.begin(), avisos_.end(), "reenvio 512"), 4);
  EXPECT_EQ(linhas_com("BLOCO 1 512").size() - antes, 5u);
}

TEST_F(Envio, MesaQueSomeOuNaoConfirmaOFim) {
  ASSERT_TRUE(mesa_->comportamento(R"({"cair_apos": 2})"));
  auto r = enviar_peca(LOCAL, peca(1, 600), config(mesa_->porta_tcp()), gravar());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto(), "a conexão com a mesa caiu (a mesa encerrou a conexão)");

  for (const char* fim : {R"({"fim": "fecha"})", R"({"fim": "nunca"})"}) {
    ASSERT_TRUE(mesa_->comportamento(fim));
    auto c = config(mesa_->porta_tcp());
    // Part 6 has its own end deadline, so shortening this one is enough; the other waits stay at
    // 5s.
    c.prazo_fim_sp6 = 400ms;
    auto f = enviar_peca(LOCAL, peca(6, 300), c, gravar());
    ASSERT_FALSE(f) << fim;
    EXPECT_EQ(f.error().tipo, ErroDeEnvio::Tipo::FimNaoConfirmado) << fim;
    EXPECT_EQ(f.error().texto(), "a mesa não confirmou o fim da gravação");
  }
}

// A console that confirms block 11 together with block 10, before block 11 was sent, and then
// drops the real block 11: taking that confirmation would commit an image without block 11.
TEST_F(Envio, ConfirmacaoDeBlocoAindaNaoEnviadoParaSemGravar) {
  for (const std::uint8_t sp : {1, 6}) {
    // Position 2560 is 10 × 256 and 2816 is 11 × 256. The image has 17 blocks, so plenty would
    // remain to be sent after the early confirmation.
    ASSERT_TRUE(mesa_->comportamento(R"({"ack_adiantado": [2560]})"));
    auto r = enviar_peca(LOCAL, peca(sp, 16 * 256 + 7), config(mesa_->porta_tcp()), gravar());
    ASSERT_FALSE(r) << int(sp);
    EXPECT_EQ(r.error().tipo, ErroDeEnvio::Tipo::ConexaoCaiu);
    EXPECT_EQ(r.error().texto(), "a conexão com a mesa caiu (a mesa confirmou a posição 2816 antes de recebê-la)");
    // Nothing after block 10 went out: no further block and no end frame, so no commit.
    const auto blocos = linhas_com("BLOCO " + std::to_string(sp));
    ASSERT_FALSE(blocos.empty());
    EXPECT_EQ(blocos.back(), "BLOCO " + std::to_string(sp) + " 2560");
    EXPECT_TRUE(linhas_com("FIM").empty());
    EXPECT_EQ(std::count(avisos_.begin(), avisos_.end(), "gravando " + std::to_string(sp)), 0);
    avisos_.clear();
    nova_mesa();
  }
  // Confirmations repeated for blocks already sent (a lossy link's duplicates) stay harmless.
  ASSERT_TRUE(mesa_->comportamento(R"({"ack_duplo": true})"));
  // 2000 bytes make eight blocks, the last one padded by 48 bytes to reach 2048.
  const auto p = peca(1, 2000);
  ASSERT_TRUE(enviar_peca(LOCAL, p, config(mesa_->porta_tcp()), gravar()));
  auto dados = p.dados;
  dados.resize(2048, 0);
  EXPECT_EQ(linhas_com("FIM"), std::vector<std::string>{"FIM 1 2048 " + sha256_hex(dados)});
}

TEST_F(Envio, SemMesaNaPorta) {
  // The port has to be read while the console still exists.
  const auto porta = mesa_->porta_tcp();
  mesa_.reset();  // gone
  auto r = enviar_peca(LOCAL, peca(1, 10), config(porta), gravar());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, ErroDeEnvio::Tipo::NaoConectou);
  // Just the start is compared, because the reason in parentheses comes from the system.
  EXPECT_TRUE(r.error().texto().starts_with("não conectou na porta de atualização da mesa (")) << r.error().texto();
}

// The third argument is the lowest kind to send: 5 leaves out part 1, and 7 leaves out all three.
TEST_F(Envio, DesdeUmaPecaComPausaEParadaNaPrimeiraFalha) {
  const std::vector<PecaDeFirmware> pecas{peca(1, 10), peca(5, 300), peca(6, 20)};
  const auto antes = std::chrono::steady_clock::now();
  ASSERT_TRUE(enviar_pecas(LOCAL, pecas, 5, config(mesa_->porta_tcp()), gravar()));
  EXPECT_GE(std::chrono::steady_clock::now() - antes, 200ms);  // one pause, between the two parts
  EXPECT_EQ(linhas_com("INICIO"), (std::vector<std::string>{"INICIO 5", "INICIO 6"}));
  EXPECT_EQ(avisos_.front(), "conectando 5");

  // Part 1 has 10 bytes and so no block at 256; it goes through. Part 5 has 300 bytes and stops
  // there, and part 6 is not started.
  ASSERT_TRUE(mesa_->comportamento(R"({"sem_ack": {"256": -1}})"));
  auto curta = config(mesa_->porta_tcp());
  curta.prazo_confirmacao = 300ms;
  auto r = enviar_pecas(LOCAL, pecas, 0, curta, gravar());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sp, 5);
  EXPECT_EQ(linhas_com("INICIO 6").size(), 1u);  // only the first run's
  // Nothing above every kind: nothing sent.
  avisos_.clear();
  EXPECT_TRUE(enviar_pecas(LOCAL, pecas, 7, config(mesa_->porta_tcp()), gravar()));
  EXPECT_TRUE(avisos_.empty());
}

// Pins the defaults: five minutes for kind 6 against 90 seconds for the others, and the retry
// counts that the tests above expect as three starts and five block sends.
TEST(PrazoDoFim, SeisEsperaMais) {
  const ConfigDeEnvio c;
  EXPECT_EQ(prazo_do_fim(c, 6), 300s);
  EXPECT_EQ(prazo_do_fim(c, 1), 90s);
  EXPECT_EQ(prazo_do_fim(c, 5), 90s);
  EXPECT_EQ(c.tentativas_inicio, 3u);
  EXPECT_EQ(c.tentativas_bloco, 5u);
  EXPECT_EQ(c.porta, 9000);
}

}  // namespace

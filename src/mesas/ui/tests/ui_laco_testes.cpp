// The Ui session loop on virtual time with a scripted connection: start, synchronisation,
// silence, the console's changes, writes, analyser selection, meters, media and the ends.
#include <gtest/gtest.h>

#include <deque>

#include "mesas/tests/mesas_ajuda.hpp"
#include "mesas/ui/ui.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/relogio.hpp"

using namespace qz;
using namespace qz::mesas;
using namespace std::chrono_literals;
using json::Json;
using Tipo = TransporteUi::Leitura::Tipo;

namespace {

// The console's side of a scripted connection.
struct Rede {
  // The transport is moved into the session, so the test keeps hold of this shared record instead:
  // it queues what the console says in `entradas` and reads what the loop sent in `enviados`.
  std::deque<TransporteUi::Leitura> entradas;
  std::vector<std::string> enviados;
  // A positive count lets that many sends through, then stays at 0, where each further send fails.
  int envios_ate_falhar = -1;  // -1: never fails
  bool fechada = false;
};

class TransporteRoteirizado final : public TransporteUi {
 public:
  explicit TransporteRoteirizado(std::shared_ptr<Rede> r) : r_(std::move(r)) {}
  Leitura ler() override {
    // An empty queue gives a default reading, which the loop takes as nothing to read for now, not
    // as a closed connection.
    if (r_->entradas.empty()) return {};
    auto l = std::move(r_->entradas.front());
    r_->entradas.pop_front();
    return l;
  }
  Resultado<void> enviar(std::string_view texto) override {
    if (r_->envios_ate_falhar == 0) return falha("a mesa parou de receber");
    if (r_->envios_ate_falhar > 0) --r_->envios_ate_falhar;
    r_->enviados.emplace_back(texto);
    return {};
  }
  void fechar() override { r_->fechada = true; }

 private:
  std::shared_ptr<Rede> r_;
};

// One message with many lines. It reports the mix of eight inputs, so input 9 does not exist for
// this console, and it leaves out keys such as i.0.pan, which lets tests write to an unreported
// key. The value a.2 of var.rta is what the analyser tests expect to see restored.
std::string estado_ui12() {
  std::string m = "SETS^model^ui12\nSETS^firmware^1.0.5\n";
  for (int i = 0; i < 8; ++i) m += "SETD^i." + std::to_string(i) + ".mix^0.5\n";
  m += "SETD^m.mix^0.76470588235\nSETD^i.0.mute^0\nSETD^i.1.mute^1\nSETD^var.rta^a.2\nSETS^i.0.name^Voz";
  return m;
}

class LacoUiTeste : public ::testing::Test {
 protected:
  // The virtual clock goes in before the loop is prepared and started, so its deadlines count from
  // virtual time. No thread runs: the handle gets an empty one, and each test makes the passes
  // itself with `turno()`.
  void SetUp() override {
    instalar_relogio(&relogio_);
    rede = std::make_shared<Rede>();
    fila = std::make_shared<FilaDeComandosUi>();
    pronta = std::make_shared<std::atomic<bool>>(false);
    estado = std::make_shared<TravaDoEstadoUi>();
    plataforma::Canal canal(1, "main", [this](std::uint32_t, const Json& j) {
      eventos.push_back(j);
      return true;
    });
    laco.emplace(preparar_estado_ui(std::make_unique<TransporteRoteirizado>(rede), "10.0.0.9", cadencia_ui(), fila,
                                    pronta, estado, canal));
    controle.emplace(fila, pronta, estado, std::thread{});
    laco->iniciar();
  }
  // The handle and the loop go before the clock is taken out, so neither outlives the clock it was
  // run with.
  void TearDown() override {
    controle.reset();
    laco.reset();
    instalar_relogio(nullptr);
  }

  // Only queues the message, with the prefix the loop expects; nothing is handled until the next
  // `turno()`.
  void chega(const std::string& corpo) { rede->entradas.push_back({Tipo::texto, "3:::" + corpo}); }
  void passar(Relogio::Duracao d) { relogio_.avancar(d); }

  // Synchronised: the state, then 300 ms of quiet.
  void ao_vivo() {
    // Leaves the clock at 300 ms after the start, which the tests that count seconds rely on.
    chega(estado_ui12());
    ASSERT_TRUE(laco->turno());
    passar(300ms);
    ASSERT_TRUE(laco->turno());
    ASSERT_EQ(ultimo_status(), "ao-vivo");
  }

  std::vector<std::string> estados() const {
    std::vector<std::string> r;
    for (const auto& e : eventos)
      if (e["type"] == "Status") r.push_back(e["data"].get<std::string>());
    return r;
  }
  std::string ultimo_status() const {
    auto s = estados();
    return s.empty() ? "" : s.back();
  }
  // `desde` is a position in `eventos`, not among the events of this type, so a test can note
  // `eventos.size()` and later ask only for what came after.
  std::vector<Json> do_tipo(const char* tipo, std::size_t desde = 0) const {
    std::vector<Json> r;
    for (std::size_t k = desde; k < eventos.size(); ++k)
      if (eventos[k]["type"] == tipo) r.push_back(eventos[k]);
    return r;
  }
  // Every change reported from event `desde` on, in order.
  std::vector<Json> mudancas(std::size_t desde = 0) const {
    std::vector<Json> r;
    for (const auto& m : do_tipo("Mudancas", desde))
      for (const auto& c : m["data"]) r.push_back(c);
    return r;
  }
  std::vector<std::string> enviados_desde(std::size_t k) const {
    return {rede->enviados.begin() + static_cast<std::ptrdiff_t>(k), rede->enviados.end()};
  }

  RelogioVirtual relogio_{false};
  std::shared_ptr<Rede> rede;
  std::shared_ptr<FilaDeComandosUi> fila;
  std::shared_ptr<std::atomic<bool>> pronta;
  EstadoUiCompartilhado estado;
  std::vector<Json> eventos;
  std::optional<LacoUi> laco;
  std::optional<ControleUi> controle;
};

TEST_F(LacoUiTeste, InicioESincronia) {
  // The start itself sends the first keep-alive and asks for the playlists, before the console has
  // said anything.
  EXPECT_EQ(rede->enviados, (std::vector<std::string>{"3:::ALIVE", "3:::MEDIA_GET_PLISTS"}));
  ASSERT_EQ(eventos.size(), 4u);
  EXPECT_EQ(eventos[0], (Json{{"type", "Status"}, {"data", "conectando"}}));
  EXPECT_EQ(eventos[1]["type"], "Identidade");
  // Until the console reports its model, the identity carries the general name and no firmware
  // field at all.
  EXPECT_EQ(eventos[1]["data"]["modelo"], "Ui");
  EXPECT_FALSE(eventos[1]["data"].contains("firmware"));
  EXPECT_EQ(eventos[2]["data"]["estado"], "pendente");
  EXPECT_EQ(eventos[3], (Json{{"type", "Status"}, {"data", "sincronizando"}}));
  EXPECT_FALSE(pronta->load());
  // Not live yet: writes find no connection.
  EXPECT_EQ(escrever_ui(*controle, "entrada/1/strip/mute", ValorDaMesa{true}), 2);

  const auto antes = eventos.size();
  chega(estado_ui12());
  ASSERT_TRUE(laco->turno());
  // Identity and capabilities again, then the state as one Mudancas event.
  ASSERT_EQ(eventos.size(), antes + 3);
  EXPECT_EQ(eventos[antes]["data"]["modelo"], "Ui12");
  EXPECT_EQ(eventos[antes]["data"]["firmware"], "1.0.5");
  EXPECT_EQ(eventos[antes + 1]["data"]["estado"], "confirmado");
  const auto m = eventos[antes + 2]["data"];
  // In byte order of the keys: i.0.mix, i.0.mute, i.0.name, i.1.mix ...
  EXPECT_EQ(m[0], (Json::array({"entrada/1/strip/fader", -11.6})));
  // Keys count inputs from 0 and paths from 1, so i.0.mute is the mute of entrada/1.
  EXPECT_EQ(m[1], (Json::array({"entrada/1/strip/mute", false})));
  EXPECT_EQ(m[2], (Json::array({"entrada/1/strip/nome", "Voz"})));
  EXPECT_NE(std::find(m.begin(), m.end(), Json::array({"entrada/1/strip/nome", "Voz"})), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), Json::array({"master/1/strip/fader", 0.0})), m.end());
  // The empty library is sent too: later changes tell only a part of it, and the page needs a
  // whole one to apply them to.
  EXPECT_NE(std::find(m.begin(), m.end(), Json::array({"sistema/playerBiblioteca", "[]"})), m.end());

  // The quiet time must reach 300 ms in full: at 299 the loop still synchronises, and one more
  // millisecond makes it live.
  passar(299ms);
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(ultimo_status(), "sincronizando");
  passar(1ms);
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(ultimo_status(), "ao-vivo");
  EXPECT_TRUE(pronta->load());
}

TEST_F(LacoUiTeste, LinhasDeEstadoSeguidasAdiamAteOPrazo) {
  chega(estado_ui12());
  ASSERT_TRUE(laco->turno());
  for (int k = 0; k < 29; ++k) {
    passar(200ms);
    chega("SETD^i.0.mix^0.6");
    ASSERT_TRUE(laco->turno());
    EXPECT_EQ(ultimo_status(), "sincronizando") << k;
  }
  passar(200ms);  // 6 s since the start
  chega("SETD^i.0.mix^0.7");
  ASSERT_TRUE(laco->turno());
  // At 6 s the session goes live although a line has just come, because the model is already
  // known.
  EXPECT_EQ(ultimo_status(), "ao-vivo");
}

TEST_F(LacoUiTeste, SemModeloPerdidaNoPrazo) {
  // The 59 steps of 100 ms end at 5.9 s. State lines alone do not make the session live: with no
  // model by 6 s it is lost.
  for (int k = 0; k < 59; ++k) {
    chega("SETD^i.0.mix^0.5");
    ASSERT_TRUE(laco->turno());
    passar(100ms);
  }
  EXPECT_EQ(ultimo_status(), "sincronizando");
  passar(100ms);
  EXPECT_FALSE(laco->turno());
  EXPECT_EQ(ultimo_status(), "perdida");
  EXPECT_FALSE(pronta->load());
}

TEST_F(LacoUiTeste, SilencioAtrasaEPerde) {
  ao_vivo();
  chega("ALIVE");
  ASSERT_TRUE(laco->turno());
  // The silence counts from the ALIVE just read, not from the start of the session.
  passar(3s);
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(ultimo_status(), "ao-vivo");  // exactly 3 s is not yet late
  passar(1ns);
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(ultimo_status(), "atrasada");
  // A late link stays ready, so writes are still taken.
  EXPECT_TRUE(pronta->load());
  // A binary frame does not count; a text frame, even without the prefix, does.
  rede->entradas.push_back({Tipo::outra, {}});
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(ultimo_status(), "atrasada");
  rede->entradas.push_back({Tipo::texto, "outra coisa"});
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(ultimo_status(), "ao-vivo");

  // The count starts again at the text frame read just above, so this is 8 s without a word from
  // the console.
  passar(8s);
  ASSERT_TRUE(laco->turno());  // exactly 8 s is not yet lost
  EXPECT_EQ(ultimo_status(), "atrasada");
  passar(1ns);
  EXPECT_FALSE(laco->turno());
  // Each change of status is reported once: passes that leave it as it was add no event.
  EXPECT_EQ(estados(), (std::vector<std::string>{"conectando", "sincronizando", "ao-vivo", "atrasada", "ao-vivo",
                                                 "atrasada", "perdida"}));
  EXPECT_FALSE(pronta->load());
}

TEST_F(LacoUiTeste, AliveACadaSegundo) {
  ao_vivo();
  const auto k = rede->enviados.size();
  // `ao_vivo()` has used 300 ms, so 699 more make 999, one short of the next keep-alive.
  passar(699ms);  // 999 ms since the start
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(rede->enviados.size(), k);
  passar(1ms);
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(enviados_desde(k), std::vector<std::string>{"3:::ALIVE"});
  rede->envios_ate_falhar = 0;
  // Only 2 s have passed since the console last spoke, below the 3 s that make a link late, so the
  // loss comes from the failed send.
  passar(1s);
  EXPECT_FALSE(laco->turno());
  EXPECT_EQ(ultimo_status(), "perdida");
}

TEST_F(LacoUiTeste, MudancaNaMesaEFiltro) {
  ao_vivo();
  const auto desde = eventos.size();
  chega("SETD^i.2.mix^0.76470588235\nSETD^i.1.mute^1\nSETD^i.3.mute^1");
  ASSERT_TRUE(laco->turno());
  // i.1.mute repeats its reported value: filtered out.
  EXPECT_EQ(mudancas(desde), (std::vector<Json>{Json::array({"entrada/3/strip/fader", 0.0}),
                                                Json::array({"entrada/4/strip/mute", true})}));
  // A text frame without the prefix is ignored; what the pass gathered before it still goes.
  const auto desde2 = eventos.size();
  // The write and the stray frame meet in one pass. The frame must not make the loop drop the
  // change that the write has already put aside for the page.
  ASSERT_EQ(escrever_ui(*controle, "entrada/1/strip/mute", ValorDaMesa{true}), 0);
  rede->entradas.push_back({Tipo::texto, "lixo"});
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(mudancas(desde2), (std::vector<Json>{Json::array({"entrada/1/strip/mute", true})}));
}

TEST_F(LacoUiTeste, FirmwareSempreRecarrega) {
  ao_vivo();
  const auto desde = eventos.size();
  // The same firmware as before still brings identity and capabilities again, while the filter
  // holds back the values that the page already has.
  chega("SETS^firmware^1.0.5");
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(do_tipo("Identidade", desde).size(), 1u);
  EXPECT_EQ(do_tipo("Capacidades", desde).size(), 1u);
  EXPECT_TRUE(mudancas(desde).empty());  // everything re-read, nothing new
  // Blanks and letter case do not matter in a model code, so this one is accepted and the page
  // gets the plain name.
  chega("SETS^model^ Ui16 ");
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(do_tipo("Identidade", desde).back()["data"]["modelo"], "Ui16");
  chega("SETS^model^Ui24R");  // not a model code: ignored
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(do_tipo("Identidade", desde).size(), 2u);
}

TEST_F(LacoUiTeste, EscritasChegamNaOrdemEVoltamComoMudancas) {
  ao_vivo();
  const auto k = rede->enviados.size();
  const auto desde = eventos.size();
  // The results of `escrever_ui` in these tests are 0 when the write is taken, 1 when it is
  // refused and 2 when there is no live session.
  EXPECT_EQ(escrever_ui(*controle, "entrada/2/strip/mute", ValorDaMesa{false}), 0);
  EXPECT_EQ(escrever_ui(*controle, "entrada/1/strip/fader", ValorDaMesa{-10.0}), 0);
  EXPECT_EQ(escrever_ui(*controle, "entrada/1/strip/nome", ValorDaMesa{std::string("Baixo")}), 0);
  // Unknown keys, refused paths and a write that needs no frame.
  EXPECT_EQ(escrever_ui(*controle, "entrada/1/strip/pan", ValorDaMesa{0.0}), 1);  // i.0.pan never reported
  // Only inputs 1 to 8 were reported, so input 9 has no key to write to.
  EXPECT_EQ(escrever_ui(*controle, "entrada/9/strip/mute", ValorDaMesa{true}), 1);
  EXPECT_EQ(escrever_ui(*controle, "nao/e/caminho", ValorDaMesa{true}), 1);
  // Accepted, yet it adds no frame to the three expected below.
  EXPECT_EQ(escrever_ui(*controle, "entrada/1/eq/banda/1/tipo", ValorDaMesa{std::string("bell")}), 0);
  {
    // The written value is in the shared state as soon as the call returns, before a pass has sent
    // it, and a refused write leaves no key behind. The braces give the lock back before that
    // pass.
    auto g = estado->travar();
    EXPECT_EQ((*g)->valores.at("i.0.mix"), "0.52941176471");
    EXPECT_FALSE((*g)->valores.contains("i.0.pan"));
  }
  ASSERT_TRUE(laco->turno());
  // The frames leave in the order of the calls. Numbers and switches go as SETD and text as SETS;
  // the fader's -10 dB becomes 0.52941176471.
  EXPECT_EQ(enviados_desde(k), (std::vector<std::string>{"3:::SETD^i.1.mute^0", "3:::SETD^i.0.mix^0.52941176471",
                                                         "3:::SETS^i.0.name^Baixo"}));
  EXPECT_EQ(mudancas(desde), (std::vector<Json>{Json::array({"entrada/2/strip/mute", false}),
                                                Json::array({"entrada/1/strip/fader", -10.0}),
                                                Json::array({"entrada/1/strip/nome", "Baixo"})}));
  // The console's echo of the same values adds nothing.
  const auto desde2 = eventos.size();
  chega("SETD^i.1.mute^0\nSETD^i.0.mix^0.52941176471");
  ASSERT_TRUE(laco->turno());
  EXPECT_TRUE(mudancas(desde2).empty());
}

// Writes taken while the link is late wait for the console (the newest per key; the page is
// told at once) and leave with the first frame it sends again.
TEST_F(LacoUiTeste, EscritasDoAtrasoSaemQuandoAMesaVolta) {
  ao_vivo();
  // One nanosecond past the 3 s limit is enough to make the link late.
  passar(3s + 1ns);
  ASSERT_TRUE(laco->turno());
  ASSERT_EQ(ultimo_status(), "atrasada");
  const auto k = rede->enviados.size();
  const auto desde = eventos.size();
  EXPECT_EQ(escrever_ui(*controle, "entrada/2/strip/mute", ValorDaMesa{false}), 0);
  // This -20 is replaced by the -10 written next to the same key, so neither the page nor the
  // console ever sees it.
  EXPECT_EQ(escrever_ui(*controle, "entrada/1/strip/fader", ValorDaMesa{-20.0}), 0);
  EXPECT_EQ(escrever_ui(*controle, "entrada/1/strip/fader", ValorDaMesa{-10.0}), 0);
  ASSERT_TRUE(laco->turno());
  // The keep-alive goes on during the delay; it is the only thing sent, and the two writes wait.
  passar(1s);
  ASSERT_TRUE(laco->turno());
  for (const auto& e : enviados_desde(k)) EXPECT_EQ(e, "3:::ALIVE");
  EXPECT_EQ(mudancas(desde), (std::vector<Json>{Json::array({"entrada/2/strip/mute", false}),
                                                Json::array({"entrada/1/strip/fader", -10.0})}));
  const auto k2 = rede->enviados.size();
  // One text frame makes the link live again, and the held writes leave in that same pass, the
  // fader with its last value only.
  chega("ALIVE");
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(ultimo_status(), "ao-vivo");
  EXPECT_EQ(enviados_desde(k2), (std::vector<std::string>{"3:::SETD^i.1.mute^0", "3:::SETD^i.0.mix^0.52941176471"}));
}

TEST_F(LacoUiTeste, EnvioQueFalhaPerdeAsMudancas) {
  ao_vivo();
  ASSERT_EQ(escrever_ui(*controle, "entrada/2/strip/mute", ValorDaMesa{false}), 0);
  ASSERT_EQ(escrever_ui(*controle, "entrada/1/strip/mute", ValorDaMesa{true}), 0);
  // The first frame goes out and the second fails. The changes of the pass are then dropped
  // together, even the one whose frame was sent.
  rede->envios_ate_falhar = 1;
  const auto desde = eventos.size();
  EXPECT_FALSE(laco->turno());
  EXPECT_EQ(ultimo_status(), "perdida");
  EXPECT_TRUE(do_tipo("Mudancas", desde).empty());
  // The four are conectando, sincronizando, ao-vivo and a single perdida, though the failure ends
  // the pass halfway.
  EXPECT_EQ(estados().size(), 4u);  // one perdida
}

TEST_F(LacoUiTeste, FechamentoPelaMesaEntregaAsMudancas) {
  ao_vivo();
  ASSERT_EQ(escrever_ui(*controle, "entrada/2/strip/mute", ValorDaMesa{false}), 0);
  // A close by the console is an orderly end: the changes gathered in the pass reach the page
  // first, and the lost status comes after them.
  rede->entradas.push_back({Tipo::fechada, {}});
  const auto desde = eventos.size();
  EXPECT_FALSE(laco->turno());
  ASSERT_EQ(eventos.size(), desde + 2);
  EXPECT_EQ(eventos[desde]["type"], "Mudancas");
  EXPECT_EQ(eventos[desde + 1], (Json{{"type", "Status"}, {"data", "perdida"}}));
}

TEST_F(LacoUiTeste, ErroDeLeituraDescartaAsMudancas) {
  ao_vivo();
  ASSERT_EQ(escrever_ui(*controle, "entrada/2/strip/mute", ValorDaMesa{false}), 0);
  // Unlike a close, a read error discards what the pass had gathered, so the lost status is the
  // only event.
  rede->entradas.push_back({Tipo::erro, "reset"});
  const auto desde = eventos.size();
  EXPECT_FALSE(laco->turno());
  ASSERT_EQ(eventos.size(), desde + 1);
  EXPECT_EQ(eventos[desde], (Json{{"type", "Status"}, {"data", "perdida"}}));
}

TEST_F(LacoUiTeste, AnalisadorSalvaERestauraUmaVez) {
  ao_vivo();
  // The sign is accepted and means the same input as the plain 3 in the next call, so the two
  // together cost one frame, for i.2.
  EXPECT_EQ(escrever_ui(*controle, "rta.ligar", ValorDaMesa{ValorDaMesa::Objeto{{"fonte", std::string("entrada/+3")}}}), 0);
  EXPECT_EQ(escrever_ui(*controle, "rta.ligar", ValorDaMesa{ValorDaMesa::Objeto{{"fonte", std::string("entrada/3")}}}), 0);
  // Refused are a strip that is no source, input 0, a sign without digits, a missing slash and an
  // input this console does not have.
  for (const char* f : {"dca/1", "entrada/0", "entrada/+", "entrada3", "entrada/9"})
    EXPECT_EQ(escrever_ui(*controle, "rta.ligar", ValorDaMesa{ValorDaMesa::Objeto{{"fonte", std::string(f)}}}), 1) << f;
  // The source must be text inside an object; a number there, or bare text as in the next line, is
  // refused.
  EXPECT_EQ(escrever_ui(*controle, "rta.ligar", ValorDaMesa{ValorDaMesa::Objeto{{"fonte", 3.0}}}), 1);
  EXPECT_EQ(escrever_ui(*controle, "rta.ligar", ValorDaMesa{std::string("entrada/3")}), 1);
  const auto k = rede->enviados.size();
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(enviados_desde(k), std::vector<std::string>{"3:::SETS^var.rta^i.2"});
  // RTA lines reach the page only while a source is selected.
  const auto desde = eventos.size();
  // Each byte is one band, counted from 1: here 0 reads as -80 dB and 240 as 0 dB.
  chega("RTA^" + cripto::para_base64(std::vector<std::uint8_t>{0, 240}, cripto::Base64::padrao));
  ASSERT_TRUE(laco->turno());
  ASSERT_EQ(do_tipo("Medidores", desde).size(), 1u);
  EXPECT_EQ(do_tipo("Medidores", desde)[0]["data"], (Json::array({Json::array({"rta/1", -80.0}), Json::array({"rta/2", 0.0})})));

  // Changing from one source to another must not save again. Otherwise i.2, chosen by the program,
  // would be restored below instead of the console's own a.2.
  ASSERT_EQ(escrever_ui(*controle, "rta.ligar", ValorDaMesa{ValorDaMesa::Objeto{{"fonte", std::string("master/1")}}}), 0);
  ASSERT_EQ(escrever_ui(*controle, "rta.desligar", ValorDaMesa{1.0}), 0);
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(enviados_desde(k), (std::vector<std::string>{"3:::SETS^var.rta^i.2", "3:::SETS^var.rta^m",
                                                         "3:::SETS^var.rta^a.2"}));
  const auto desde2 = eventos.size();
  // With no source selected the line is dropped, even though the console keeps sending it.
  chega("RTA^AAAA");
  ASSERT_TRUE(laco->turno());
  EXPECT_TRUE(do_tipo("Medidores", desde2).empty());
  // Closing restores nothing more: it was restored already.
  fila->enviar(ComandoUi{ComandoUi::Parar{}});
  const auto k2 = rede->enviados.size();
  EXPECT_FALSE(laco->turno());
  EXPECT_EQ(rede->enviados.size(), k2);
  // A stop asked for by the program closes the connection and ends as desconectada, which the page
  // can tell from a lost link.
  EXPECT_TRUE(rede->fechada);
  EXPECT_EQ(ultimo_status(), "desconectada");
}

TEST_F(LacoUiTeste, RestauroSemValorGuardadoEFimDaFila) {
  chega(estado_ui12());
  ASSERT_TRUE(laco->turno());
  {
    // Takes the console's selection out of the state by hand, so the analyser finds nothing to
    // save when it is switched on.
    auto g = estado->travar();
    (*g)->valores.erase("var.rta");
  }
  passar(300ms);
  ASSERT_TRUE(laco->turno());
  ASSERT_EQ(escrever_ui(*controle, "rta.ligar", ValorDaMesa{ValorDaMesa::Objeto{{"fonte", std::string("aux/1")}}}), 0);
  ASSERT_TRUE(laco->turno());
  const auto k = rede->enviados.size();
  // The fixture still holds the queue, so it is the handle's own end that closes the session, not
  // the last reference to the queue.
  controle.reset();  // the handle is dropped: the session closes as on Parar
  EXPECT_FALSE(laco->turno());
  // With nothing saved, the restore sends an empty value rather than leaving the program's source
  // selected.
  EXPECT_EQ(enviados_desde(k), std::vector<std::string>{"3:::SETS^var.rta^"});
  EXPECT_EQ(ultimo_status(), "desconectada");
}

TEST_F(LacoUiTeste, Vu2ComIntervaloEMidia) {
  const std::string vu2 =
      "VU2^" + cripto::para_base64(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 120, 0, 0, 0}, cripto::Base64::padrao);
  chega(vu2);  // no model yet: dropped
  ASSERT_TRUE(laco->turno());
  EXPECT_TRUE(do_tipo("Medidores").empty());
  // The empty name between the two separators is skipped, and the tracks of each named playlist
  // are asked for.
  chega("PLISTS^Show^^Ensaio");
  ASSERT_TRUE(laco->turno());
  // The first two sends are the keep-alive and the playlist request of the start.
  EXPECT_EQ(enviados_desde(2), (std::vector<std::string>{"3:::MEDIA_GET_PLIST_TRACKS^Show",
                                                         "3:::MEDIA_GET_PLIST_TRACKS^Ensaio"}));
  EXPECT_TRUE(mudancas().empty());  // no counts yet: no library change
  ao_vivo();
  chega(vu2);
  ASSERT_TRUE(laco->turno());
  ASSERT_EQ(do_tipo("Medidores").size(), 1u);
  // The byte 120 lies halfway between 0 and 240 and reads as -40 dB.
  EXPECT_EQ(do_tipo("Medidores")[0]["data"], (Json::array({Json::array({"entrada/1", -40.0})})));
  // Meters go to the page at most once in 50 ms: the line at 49 ms is dropped, the one at 50 ms
  // passes, and its twin in the same message is dropped again.
  passar(49ms);
  chega(vu2);
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(do_tipo("Medidores").size(), 1u);
  passar(1ms);
  chega(vu2 + "\n" + vu2);
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(do_tipo("Medidores").size(), 2u);

  const auto desde = eventos.size();
  chega("PLIST_TRACKS^Show^Intro.mp3^Final.mp3");
  ASSERT_TRUE(laco->turno());
  // The page has the library since the model came: it is told only the playlist that changed.
  EXPECT_EQ(mudancas(desde), (std::vector<Json>{Json::array(
                                 {"sistema/playerBiblioteca", R"({"faixas":["Intro.mp3","Final.mp3"],"lista":"Show"})"})}));
  {
    auto g = estado->travar();
    (*g)->valores["var.currentState"] = "0";
  }
  const auto k = rede->enviados.size();
  EXPECT_EQ(escrever_ui(*controle, "sistema/playerCarregar", ValorDaMesa{std::string("Show^Final.mp3")}), 0);
  // Ensaio exists, but no tracks are known for it, so this track cannot be loaded from it and
  // nothing is sent.
  EXPECT_EQ(escrever_ui(*controle, "sistema/playerCarregar", ValorDaMesa{std::string("Ensaio^Final.mp3")}), 1);
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(enviados_desde(k), std::vector<std::string>{"3:::MEDIA_SWITCH_TRACK^Show^Final.mp3"});
}

// Big media lines: the library stays within its bound and the page gets each line's share, not
// the whole library again.
TEST_F(LacoUiTeste, BibliotecaGrandeCustaAPaginaSoOQueMudou) {
  ao_vivo();
  auto desde = eventos.size();
  chega("PLISTS^A^B^C");
  ASSERT_TRUE(laco->turno());
  EXPECT_EQ(mudancas(desde), (std::vector<Json>{Json::array({"sistema/playerBiblioteca", R"({"listas":["A","B","C"]})"})}));
  // Measures the changes as JSON text, so they can be set against the size of the lines that
  // caused them.
  auto bytes_para_a_pagina = [&](std::size_t de) {
    std::size_t n = 0;
    for (const auto& m : do_tipo("Mudancas", de)) n += m.dump().size();
    return n;
  };
  std::size_t linhas = 0;
  desde = eventos.size();
  for (int i = 0; i < 8; ++i) {
    // The eight lines go to A, B and C in turn, and each uses another letter in its track names,
    // so every line replaces or fills a playlist with new content.
    std::string l = "PLIST_TRACKS^" + std::string(1, static_cast<char>('A' + i % 3));
    // Eight characters are left free for the track's number, which keeps each name within the
    // longest value allowed.
    for (std::size_t k = 0; k < MAIS_FAIXAS_UI; ++k) l += "^" + std::string(MAIOR_VALOR_UI - 8, 'a' + i) + std::to_string(k);
    linhas += l.size();
    chega(l);
    ASSERT_TRUE(laco->turno());
    chega("SETS^firmware^1.0." + std::to_string(i));  // a full refresh does not send the library again
    ASSERT_TRUE(laco->turno());
  }
  // The allowance of one fiftieth covers the JSON around the names. Sending the whole library
  // after each firmware line would go far past it.
  EXPECT_LE(bytes_para_a_pagina(desde), linhas + linhas / 50);
  auto g = estado->travar();
  ASSERT_TRUE(g);
  EXPECT_LE(bytes_da_biblioteca_ui((*g)->biblioteca), BIBLIOTECA_MAXIMA_UI);
  // The library must also come close to its bound, within two of the longest values, so that
  // tracks are cut singly and not a playlist at a time.
  EXPECT_GT(bytes_da_biblioteca_ui((*g)->biblioteca), BIBLIOTECA_MAXIMA_UI - 2 * MAIOR_VALOR_UI);
  // What the page was told adds up to the library as it is.
  Json pagina = Json::array();
  // Plays the page's part from the first event on. An array replaces the library, `listas` gives
  // the new names and their order, and any other object brings the tracks of one playlist.
  for (const auto& c : mudancas()) {
    if (c[0] != "sistema/playerBiblioteca") continue;
    const Json v = Json::parse(c[1].get<std::string>());
    if (v.is_array()) {
      pagina = v;
    } else if (v.contains("listas")) {
      Json nova = Json::array();
      for (const auto& nome : v["listas"]) {
        // A name seen for the first time starts without tracks; a known one keeps those it had,
        // and a playlist missing from the names disappears.
        Json l = {{"faixas", Json::array()}, {"lista", nome}};
        for (const auto& x : pagina)
          if (x["lista"] == nome) l = x;
        nova.push_back(l);
      }
      pagina = nova;
    } else {
      bool achou = false;
      for (auto& x : pagina)
        if (x["lista"] == v["lista"]) x = v, achou = true;
      if (!achou) pagina.push_back(v);
    }
  }
  // The texts are compared, so the order of playlists and tracks has to agree as well as their
  // content.
  EXPECT_EQ(pagina.dump(), biblioteca_em_json_ui((*g)->biblioteca));
}

TEST_F(LacoUiTeste, ChavesDoConsoleTemLimite) {
  ao_vivo();
  std::string m;
  // Ten keys more than the limit, on top of those already reported, so the table is certainly full
  // before the lines that follow.
  for (std::size_t i = 0; i < MAIS_CHAVES_UI + 10; ++i) m += "SETD^x." + std::to_string(i) + "^1\n";
  m += "SETD^" + std::string(MAIOR_CHAVE_UI + 1, 'k') + "^1\n";
  // One character too long: the line is ignored whole and the old name stays, not a shortened new
  // one.
  m += "SETD^i.0.name^" + std::string(MAIOR_VALOR_UI + 1, 'v') + "\n";
  // Comes last on purpose, when the table is full: the limit stops new keys but must not freeze
  // the known ones.
  m += "SETD^i.0.mute^1";
  chega(m);
  ASSERT_TRUE(laco->turno());
  auto g = estado->travar();
  EXPECT_EQ((*g)->valores.size(), MAIS_CHAVES_UI);
  EXPECT_EQ((*g)->valores.at("i.0.name"), "Voz");
  EXPECT_EQ((*g)->valores.at("i.0.mute"), "1");  // known keys still take new values
}

// A connection that throws inside the loop: the session ends as lost, the program goes on.
class TransporteQueFalha final : public TransporteUi {
 public:
  // Throws on the first read, inside the loop's pass.
  Leitura ler() override { throw std::runtime_error("falhou"); }
  Resultado<void> enviar(std::string_view) override { return {}; }
  void fechar() override {}
};

TEST(SessaoUiFalha, ExcecaoNoLacoTerminaComoPerdida) {
  auto fila = std::make_shared<FilaDeComandosUi>();
  // Starts as true, so the check at the end proves that the failing session cleared it.
  auto pronta = std::make_shared<std::atomic<bool>>(true);
  std::vector<Json> eventos;
  plataforma::Canal canal(1, "main", [&](std::uint32_t, const Json& j) {
    eventos.push_back(j);
    return true;
  });
  // Runs the whole session on this thread and returns once it has ended, so the events and the
  // flag can be read without waiting.
  sessao_ui(preparar_estado_ui(std::make_unique<TransporteQueFalha>(), "h", cadencia_ui(), fila, pronta,
                               std::make_shared<TravaDoEstadoUi>(), canal));
  ASSERT_FALSE(eventos.empty());
  EXPECT_EQ(eventos.back(), (Json{{"type", "Status"}, {"data", "perdida"}}));
  EXPECT_FALSE(pronta->load());
  // The session closes the receiving side on its way out, so a later command is refused instead of
  // waiting in a queue nobody reads.
  EXPECT_FALSE(fila->enviar(ComandoUi{ComandoUi::Parar{}}));
}

TEST_F(LacoUiTeste, FilaFechadaDepoisDoFim) {
  ao_vivo();
  fila->enviar(ComandoUi{ComandoUi::Parar{}});
  EXPECT_FALSE(laco->turno());
  // Done by hand here, since the fixture runs the loop without a thread.
  fila->fechar_receptor();  // what the thread does when the session ends
  // With the receiver gone, a command and both kinds of write give the same answer as a session
  // that is not live, whatever the values still in the shared state.
  EXPECT_EQ(enviar_comando_ui(*controle, ComandoUi{ComandoUi::Rta{std::nullopt}}), 2);
  EXPECT_EQ(escrever_ui(*controle, "rta.desligar", ValorDaMesa{true}), 2);
  EXPECT_EQ(escrever_ui(*controle, "entrada/1/strip/mute", ValorDaMesa{true}), 2);
}

}  // namespace

// The session loop turn by turn on its own timeline: a console in memory answers or stays
// silent, and every timed rule runs on the times the test hands to each turn.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>

#include "mesas/x32/x32.hpp"
#include "mesas/x32/x32_listas.hpp"
#include "mesas/x32/tests/x32_ajuda.hpp"

using namespace qz::mesas;
using namespace qz::mesas::teste;
using namespace std::chrono_literals;
using qz::json::Json;

namespace {

constexpr std::uint32_t IP_DA_MESA = 0x7F000002;

struct Rede {
  std::vector<MensagemOsc> enviadas;
  std::deque<std::pair<std::uint32_t, std::vector<std::uint8_t>>> chegando;
  bool erro = false;
  // Answers queued the moment the loop sends (the console in memory).
  std::function<std::optional<MensagemOsc>(const MensagemOsc&)> responder;
};

class TransporteDeMemoria final : public TransporteX32 {
 public:
  explicit TransporteDeMemoria(std::shared_ptr<Rede> r) : r_(std::move(r)) {}
  void enviar(std::span<const std::uint8_t> d) override {
    for (auto& m : decodificar_osc(d)) {
      if (r_->responder)
        if (auto resposta = r_->responder(m))
          r_->chegando.emplace_back(IP_DA_MESA, codificar_osc(resposta->endereco, resposta->args));
      r_->enviadas.push_back(std::move(m));
    }
  }
  Recebido receber(std::span<std::uint8_t> buffer) override {
    if (r_->erro) return Recebido{Recebido::Tipo::erro, 0, 0, "falhou"};
    if (r_->chegando.empty()) return {};
    auto [ip, d] = std::move(r_->chegando.front());
    r_->chegando.pop_front();
    std::memcpy(buffer.data(), d.data(), d.size());
    return Recebido{Recebido::Tipo::datagrama, d.size(), ip, {}};
  }

 private:
  std::shared_ptr<Rede> r_;
};

// Answers every query with int 0, as a console that knows every address.
std::optional<MensagemOsc> responde_tudo(const MensagemOsc& m) {
  static const std::set<std::string> nao{"/xinfo", "/xremote", "/status", "/unsubscribe"};
  if (!m.args.empty() || nao.contains(m.endereco)) return std::nullopt;
  return MensagemOsc{m.endereco, {ArgOsc{std::int32_t{0}}}};
}

// A console that holds what it is written and answers a query with it; what it has never been
// written it does not answer.
std::function<std::optional<MensagemOsc>(const MensagemOsc&)> mesa_que_guarda(
    std::shared_ptr<std::map<std::string, ArgOsc>> valores = std::make_shared<std::map<std::string, ArgOsc>>()) {
  return [valores](const MensagemOsc& m) -> std::optional<MensagemOsc> {
    if (!m.args.empty()) {
      valores->insert_or_assign(m.endereco, m.args.front());
      return std::nullopt;
    }
    auto it = valores->find(m.endereco);
    if (it == valores->end()) return std::nullopt;
    return MensagemOsc{m.endereco, {it->second}};
  };
}

// One loop and its console in memory.
struct Bancada {
  std::shared_ptr<Rede> rede = std::make_shared<Rede>();
  std::shared_ptr<CanalX32> comandos = std::make_shared<CanalX32>();
  std::shared_ptr<std::vector<Json>> eventos = std::make_shared<std::vector<Json>>();
  std::unique_ptr<LacoX32> laco;
  Instante agora = Instante{} + 1000s;

  void abrir(const char* modelo = nullptr, CadenciaX32 cadencia = cadencia_x32()) {
    const ModeloXair* linha = modelo ? modelo_xair(modelo) : nullptr;
    auto estado = std::make_shared<qz::TravaEnvenenavel<EstadoX32>>();
    (*estado->travar())->linha_xair = linha;
    auto e = preparar_estado_x32(std::make_unique<TransporteDeMemoria>(rede), IP_DA_MESA, cadencia, comandos,
                                 std::make_shared<std::atomic<bool>>(false), estado, linha);
    InfoDaMesa info{"x32osc", "Behringer", modelo ? modelo : "X32", "127.0.0.2", std::nullopt, std::nullopt, true};
    qz::plataforma::Canal canal(1, "main", [ev = eventos](std::uint32_t, const Json& m) {
      ev->push_back(m);
      return true;
    });
    laco = std::make_unique<LacoX32>(std::move(e), std::move(info), canal);
    laco->iniciar(agora);
  }
  bool turno(qz::Relogio::Duracao passo = 0ms) {
    agora += passo;
    return laco->turno(agora);
  }
  void chega(std::string endereco, std::vector<ArgOsc> args = {}, std::uint32_t ip = IP_DA_MESA) {
    rede->chegando.emplace_back(ip, codificar_osc(endereco, args));
  }
  void comando(ComandoX32 c) { ASSERT_TRUE(comandos->enviar(std::move(c))); }
  void escrever(std::string endereco, ArgOsc arg) { comando(ComandoX32{ComandoX32::Escrever{std::move(endereco), std::move(arg)}}); }

  std::vector<MensagemOsc> tirar() { return std::exchange(rede->enviadas, {}); }
  std::vector<std::string> enderecos_enviados() {
    std::vector<std::string> r;
    for (const auto& m : tirar()) r.push_back(m.endereco);
    return r;
  }
  // "Status:ao-vivo", "Identidade", "Mudancas", ... in order, taken out.
  std::vector<std::string> tirar_eventos() {
    std::vector<std::string> r;
    for (const auto& e : *eventos) {
      const std::string tipo = e["type"];
      r.push_back(tipo == "Status" ? "Status:" + e["data"].get<std::string>() : tipo);
    }
    eventos->clear();
    return r;
  }
  std::vector<Json> eventos_do_tipo(const std::string& tipo) {
    std::vector<Json> r;
    for (const auto& e : *eventos)
      if (e["type"] == tipo) r.push_back(e);
    return r;
  }
  EstadoDaLigacao ligacao() { return laco->estado().ligacao; }

  // Identifies the console and answers every query until the session is live.
  void sincronizar(std::string modelo = "X32") {
    rede->responder = responde_tudo;
    chega("/xinfo", {s("127.0.0.2"), s("palco"), s(modelo), s("4.06")});
    for (int k = 0; k < 20000 && ligacao() != EstadoDaLigacao::ao_vivo; ++k) ASSERT_TRUE(turno(1ms));
    ASSERT_EQ(ligacao(), EstadoDaLigacao::ao_vivo);
    rede->responder = nullptr;
    tirar();
  }
};

struct Laco : ::testing::Test, Bancada {};

TEST_F(Laco, PartidaESubscricoes) {
  abrir();
  EXPECT_EQ(tirar_eventos(), (std::vector<std::string>{"Identidade", "Capacidades", "Status:conectando"}));
  EXPECT_EQ(tirar(), (std::vector<MensagemOsc>{{"/xinfo", {}},
                                               {"/xremote", {}},
                                               {"/status", {}},
                                               {"/meters", {s("/meters/0")}},
                                               {"/meters", {s("/meters/2")}},
                                               {"/meters", {s("/meters/1")}}}));
  // Renewal every 8 s.
  chega("/xinfo", {s("a"), s("b"), s("X32"), s("1")});
  EXPECT_TRUE(turno(1ms));
  EXPECT_TRUE(turno(7998ms));
  auto antes = enderecos_enviados();
  EXPECT_EQ(std::count(antes.begin(), antes.end(), "/xremote"), 0);
  EXPECT_TRUE(turno(1ms));
  auto depois = enderecos_enviados();
  EXPECT_EQ(std::count(depois.begin(), depois.end(), "/xremote"), 1);
  EXPECT_EQ(std::count(depois.begin(), depois.end(), "/meters"), 3);
}

TEST_F(Laco, PartidaDeUmXair) {
  abrir("XR18");
  EXPECT_EQ(eventos_do_tipo("Capacidades")[0]["data"]["faixas"]["entrada"], 16);
  EXPECT_EQ(tirar(), (std::vector<MensagemOsc>{{"/xinfo", {}},
                                               {"/xremote", {}},
                                               {"/status", {}},
                                               {"/meters", {s("/meters/1")}},
                                               {"/meters", {s("/meters/6")}}}));
}

TEST_F(Laco, MesaMudaFicaPerdidaSemUnsubscribe) {
  abrir();
  tirar();
  tirar_eventos();
  for (int k = 0; k < 2; ++k) {
    EXPECT_TRUE(turno(399ms));
    EXPECT_TRUE(enderecos_enviados().empty());
    EXPECT_TRUE(turno(1ms));
    EXPECT_EQ(enderecos_enviados(), (std::vector<std::string>{"/xinfo"}));
  }
  EXPECT_TRUE(turno(399ms));
  EXPECT_FALSE(turno(1ms));  // 1.2 s after the start: three sends unanswered
  EXPECT_TRUE(enderecos_enviados().empty());
  EXPECT_EQ(tirar_eventos(), (std::vector<std::string>{"Status:perdida"}));
}

TEST_F(Laco, IdentificacaoESincronia) {
  abrir();
  tirar();
  tirar_eventos();
  chega("/xinfo", {s("10.0.0.9"), s("palco"), s(" X32C "), s(" 4.06 ")});
  EXPECT_TRUE(turno(1ms));
  EXPECT_EQ(tirar_eventos(), (std::vector<std::string>{"Identidade", "Capacidades", "Status:sincronizando"}));
  EXPECT_TRUE(turno(1ms));
  EXPECT_EQ(laco->info().modelo, "X32C");
  EXPECT_EQ(laco->info().firmware, "4.06");
  EXPECT_EQ(laco->info().host, "127.0.0.2");
  EXPECT_EQ(laco->estado().consultas_pendentes.size(), 16u);
  EXPECT_EQ(tirar().size(), 16u);
  EXPECT_EQ((*laco->estado().estado->travar())->preamps_locais, 16u);

  // Each answer lets the next query leave; never more than 16 wait.
  chega("/ch/01/config/name", {s("Bumbo")});
  EXPECT_TRUE(turno(1ms));
  EXPECT_EQ(tirar_eventos(), (std::vector<std::string>{"Mudancas"}));
  EXPECT_TRUE(turno(1ms));
  EXPECT_EQ(tirar().size(), 1u);
  EXPECT_EQ(laco->estado().consultas_pendentes.size(), 16u);

  // A second identity answer changes nothing.
  chega("/xinfo", {s("10.0.0.9"), s("palco"), s("M32"), s("5")});
  EXPECT_TRUE(turno(1ms));
  EXPECT_TRUE(tirar_eventos().empty());
  EXPECT_EQ(laco->info().modelo, "X32C");

  // The queries in flight are sent again after 400 ms; from now on everything is answered.
  rede->responder = responde_tudo;
  for (int k = 0; k < 20000 && ligacao() != EstadoDaLigacao::ao_vivo; ++k) ASSERT_TRUE(turno(1ms));
  EXPECT_EQ(tirar_eventos().back(), "Status:ao-vivo");
  EXPECT_TRUE(laco->estado().ativa->load());
  EXPECT_EQ(laco->estado().sem_resposta, 0u);
}

TEST_F(Laco, ModeloDeOutraFamilia) {
  abrir("XR18");
  chega("/xinfo", {s("a"), s("b"), s("X32"), s("4")});
  EXPECT_FALSE(turno(1ms));
  EXPECT_EQ(tirar_eventos().back(), "Status:perdida");
}

TEST_F(Laco, XairQueSeRevelaOutroModelo) {
  abrir("XR18");
  tirar_eventos();
  chega("/xinfo", {s("a"), s("b"), s("XR12"), s("")});
  EXPECT_TRUE(turno(1ms));
  EXPECT_TRUE(turno(1ms));
  const auto cap = eventos_do_tipo("Capacidades");
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_EQ(cap[0]["data"]["estado"], "confirmado");
  EXPECT_EQ(cap[0]["data"]["faixas"]["entrada"], 12);
  EXPECT_FALSE(eventos_do_tipo("Identidade")[0]["data"].contains("firmware"));
  EXPECT_EQ(laco->estado().linha_xair, modelo_xair("XR12"));
  EXPECT_EQ(laco->estado().consultas_pendentes.size(), 8u);  // an X-Air keeps 8 in flight
  // Its channel headamps are known without asking.
  EXPECT_EQ(laco->estado().preamp_do_canal[11], 11);
  EXPECT_EQ(std::count_if(laco->estado().fila_de_consultas.begin(), laco->estado().fila_de_consultas.end(),
                          [](const std::string& e) { return e.starts_with("/-ha/"); }),
            0);
}

std::vector<std::uint8_t> blob(std::size_t valores, std::int32_t contagem, float v = 1.0f) {
  std::vector<std::uint8_t> r(4 + 4 * valores);
  std::memcpy(r.data(), &contagem, 4);
  for (std::size_t k = 0; k < valores; ++k) std::memcpy(r.data() + 4 + 4 * k, &v, 4);
  return r;
}

TEST_F(Laco, MedidoresEOrigem) {
  abrir();
  tirar_eventos();
  chega("/meters/0", {ArgOsc{blob(70, 70)}});
  chega("/meters/0", {ArgOsc{std::vector<std::uint8_t>{1, 0, 0}}});
  chega("/meters/2", {ArgOsc{blob(23, 23)}});
  chega("/meters/2", {ArgOsc{blob(25, 25)}});
  chega("/meters/1", {ArgOsc{blob(96, 96)}});
  chega("/meters/15", {ArgOsc{blob(50, 50)}});  // the analyser is off
  chega("/meters/0", {i(1)});
  for (int k = 0; k < 7; ++k) ASSERT_TRUE(turno(1ms));
  const auto m = eventos_do_tipo("Medidores");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0]["data"].size(), 64u);
  EXPECT_EQ(m[1]["data"].size(), 0u);
  EXPECT_EQ(m[2]["data"].size(), 8u);
  EXPECT_EQ(m[3]["data"].size(), 64u);
  EXPECT_EQ(m[0]["data"][0], Json::array({"entrada/1", 0.0}));

  // Only the console's address keeps the link alive.
  sincronizar();
  chega("/status");
  ASSERT_TRUE(turno(1ms));
  for (int k = 0; k < 30; ++k) {
    chega("/status", {}, IP_DA_MESA + 1);
    ASSERT_TRUE(turno(100ms));
  }
  EXPECT_EQ(ligacao(), EstadoDaLigacao::ao_vivo);
  chega("/status", {}, IP_DA_MESA + 1);
  ASSERT_TRUE(turno(1ns));
  EXPECT_EQ(ligacao(), EstadoDaLigacao::atrasada);
}

TEST_F(Laco, SilencioAtrasaEPerde) {
  abrir();
  sincronizar();
  chega("/status");
  EXPECT_TRUE(turno(1ms));
  tirar_eventos();
  EXPECT_TRUE(turno(3s));
  EXPECT_EQ(ligacao(), EstadoDaLigacao::ao_vivo);
  EXPECT_TRUE(turno(1ns));
  EXPECT_EQ(ligacao(), EstadoDaLigacao::atrasada);
  EXPECT_TRUE(laco->estado().ativa->load());
  chega("/status", {s("active")});
  EXPECT_TRUE(turno(1s));
  EXPECT_EQ(ligacao(), EstadoDaLigacao::ao_vivo);
  EXPECT_TRUE(turno(16s));
  EXPECT_TRUE(turno(1s));
  EXPECT_FALSE(turno(1ns));
  EXPECT_EQ(tirar_eventos(), (std::vector<std::string>{"Status:atrasada", "Status:ao-vivo", "Status:atrasada", "Status:perdida"}));
  EXPECT_FALSE(laco->estado().ativa->load());
  EXPECT_EQ(std::count(rede->enviadas.begin(), rede->enviadas.end(), MensagemOsc{"/unsubscribe", {}}), 0);
}

// While the link is late a datagram is lost with the keep-alives: what the page writes then
// waits (the newest per address, messages in order after the writes taken before them) and
// leaves when the console answers again, right after the subscriptions, which a silence that
// long may have let lapse.
TEST_F(Laco, EscritasDoAtrasoSaemQuandoAMesaVolta) {
  abrir();
  sincronizar();
  rede->responder = mesa_que_guarda();
  chega("/status");
  EXPECT_TRUE(turno(1ms));
  EXPECT_TRUE(turno(3s));
  EXPECT_TRUE(turno(1ms));
  ASSERT_EQ(ligacao(), EstadoDaLigacao::atrasada);
  tirar();
  tirar_eventos();
  const std::set<std::string> nossos{"/xremote", "/ch/04/mix/fader", "/-action/goscene", "/ch/05/mix/on"};
  const auto nossos_enviados = [&] {
    std::vector<MensagemOsc> r;
    for (auto& m : tirar())
      if (nossos.contains(m.endereco) && (m.endereco == "/xremote" || !m.args.empty())) r.push_back(std::move(m));
    return r;
  };

  escrever("/ch/04/mix/fader", f(0.1f));
  escrever("/ch/04/mix/fader", f(0.2f));
  comando(ComandoX32{ComandoX32::Mensagem{"/-action/goscene", {i(2)}, {"/-show/prepos/current"}}});
  escrever("/ch/05/mix/on", i(0));
  EXPECT_TRUE(turno(1ms));
  // The page is told at once, as for any write.
  ASSERT_EQ(eventos_do_tipo("Mudancas").size(), 1u);
  for (int k = 0; k < 20; ++k) EXPECT_TRUE(turno(100ms));
  EXPECT_EQ(nossos_enviados(), std::vector<MensagemOsc>{});
  EXPECT_EQ(ligacao(), EstadoDaLigacao::atrasada);

  chega("/status", {s("active")});
  EXPECT_TRUE(turno(1ms));
  EXPECT_EQ(ligacao(), EstadoDaLigacao::ao_vivo);
  EXPECT_EQ(nossos_enviados(), (std::vector<MensagemOsc>{{"/xremote", {}},
                                                          {"/ch/04/mix/fader", {f(0.2f)}},
                                                          {"/-action/goscene", {i(2)}}}));
  EXPECT_TRUE(turno(1ms));
  EXPECT_EQ(nossos_enviados(), (std::vector<MensagemOsc>{{"/ch/05/mix/on", {i(0)}}}));
  // The read-back counts from the send, not from the late write.
  EXPECT_TRUE(turno(340ms));
  EXPECT_EQ(std::count(rede->enviadas.begin(), rede->enviadas.end(), MensagemOsc{"/ch/04/mix/fader", {}}), 0);
  EXPECT_TRUE(turno(20ms));
  EXPECT_EQ(std::count(rede->enviadas.begin(), rede->enviadas.end(), MensagemOsc{"/ch/04/mix/fader", {}}), 1);
  // The console's answers to the read-backs confirm both writes.
  EXPECT_TRUE(turno(1ms));
  EXPECT_TRUE(turno(1ms));
  EXPECT_TRUE(laco->estado().escritas_a_confirmar.empty());
  // The next renewal is a whole period after the return.
  tirar();
  for (int k = 0; k < 7; ++k) {
    chega("/status");
    EXPECT_TRUE(turno(1s));
  }
  EXPECT_EQ(nossos_enviados(), std::vector<MensagemOsc>{});
  chega("/status");
  EXPECT_TRUE(turno(1s));
  EXPECT_EQ(nossos_enviados(), (std::vector<MensagemOsc>{{"/xremote", {}}}));
}

TEST_F(Laco, EscritasEspacadasELidasDeVolta) {
  abrir();
  sincronizar();
  tirar_eventos();
  for (int k = 1; k <= 10; ++k) escrever("/ch/01/mix/fader", f(k / 10.0f));
  EXPECT_TRUE(turno(1ms));
  EXPECT_EQ(tirar(), (std::vector<MensagemOsc>{{"/ch/01/mix/fader", {f(1.0f)}}}));
  // The page learns the written value in the same turn, once per command.
  EXPECT_EQ(eventos_do_tipo("Mudancas").size(), 1u);
  EXPECT_EQ(eventos_do_tipo("Mudancas")[0]["data"].size(), 10u);

  EXPECT_TRUE(turno(10ms));
  escrever("/ch/01/mix/fader", f(0.5f));
  EXPECT_TRUE(turno(0ms));
  EXPECT_TRUE(tirar().empty());
  EXPECT_TRUE(turno(22ms));
  EXPECT_TRUE(tirar().empty());
  EXPECT_TRUE(turno(1ms));  // 33 ms after the first send
  EXPECT_EQ(tirar(), (std::vector<MensagemOsc>{{"/ch/01/mix/fader", {f(0.5f)}}}));

  // The console's own echo inside 300 ms is not dispatched.
  tirar_eventos();
  chega("/ch/01/mix/fader", {f(0.25f)});
  EXPECT_TRUE(turno(30ms));
  EXPECT_TRUE(eventos_do_tipo("Mudancas").empty());

  // Read back 350 ms after the last write (it was 53 ms ago).
  EXPECT_TRUE(turno(296ms));
  EXPECT_TRUE(tirar().empty());
  EXPECT_TRUE(turno(1ms));
  EXPECT_EQ(tirar(), (std::vector<MensagemOsc>{{"/ch/01/mix/fader", {}}}));
  // The console answers 0.25 to the read-back of 0.5: the write was lost, so it goes again, and
  // the page, which was told 0.5, is not moved back.
  chega("/ch/01/mix/fader", {f(0.25f)});
  EXPECT_TRUE(turno(1ms));
  EXPECT_TRUE(turno(1ms));
  EXPECT_TRUE(eventos_do_tipo("Mudancas").empty());
  EXPECT_EQ(tirar(), (std::vector<MensagemOsc>{{"/ch/01/mix/fader", {f(0.5f)}}}));
}

// A write answered "ok" lands, or the page is told: the read-back that shows another value (or
// none, from a console that answers other things) sends the write again, three times at most;
// then the page gets `NaoConfirmada` with what it was told, and the console's own value.
TEST_F(Laco, EscritaQueNaoChegaVaiDeNovoOuAPaginaSabe) {
  struct Caso {
    const char* nome;
    int perdidas;         // writes of the fader the console drops before it keeps one
    bool responde;        // the console answers the read-back with what it holds
    bool nao_confirmada;  // the page is told at the end
  };
  const Caso casos[] = {
      {"lost once, lands on the second send", 1, true, false},
      {"lost three times, lands on the fourth", 3, true, false},
      {"never kept: told after four sends", 100, true, true},
      {"read-back never answered: told after four sends", 0, false, true},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    Bancada b;
    b.abrir();
    b.sincronizar();
    auto valores = std::make_shared<std::map<std::string, ArgOsc>>();
    valores->emplace("/ch/01/mix/fader", f(0.25f));
    int perdidas = caso.perdidas;
    const auto guarda = mesa_que_guarda(valores);
    b.rede->responder = [&, guarda](const MensagemOsc& m) -> std::optional<MensagemOsc> {
      if (m.endereco != "/ch/01/mix/fader") return std::nullopt;
      if (!m.args.empty() && perdidas > 0) {
        --perdidas;
        return std::nullopt;
      }
      if (m.args.empty() && !caso.responde) return std::nullopt;
      return guarda(m);
    };
    b.tirar_eventos();
    b.escrever("/ch/01/mix/fader", f(0.5f));
    int envios = 0;
    for (int k = 0; k < 400; ++k) {
      b.chega("/status");  // the console keeps talking
      ASSERT_TRUE(b.turno(10ms));
      for (const auto& m : b.tirar()) envios += m.endereco == "/ch/01/mix/fader" && !m.args.empty();
    }
    const auto nao = b.eventos_do_tipo("NaoConfirmada");
    if (caso.nao_confirmada) {
      EXPECT_EQ(envios, 4);
      ASSERT_EQ(nao.size(), 1u);
      EXPECT_EQ(nao[0]["data"], Json::parse(R"([["entrada/1/strip/fader",-10.0]])"));
    } else {
      EXPECT_EQ(envios, caso.perdidas + 1);
      EXPECT_TRUE(nao.empty());
      EXPECT_EQ(valores->at("/ch/01/mix/fader"), f(0.5f));
    }
    // The page was told -10 dB at once; it hears of the console's -30 dB only once it is told
    // the write never landed.
    std::vector<Json> fader;
    for (const auto& e : *b.eventos)
      if (e["type"] == "Mudancas" || e["type"] == "NaoConfirmada")
        for (const auto& x : e["data"])
          if (x[0] == "entrada/1/strip/fader") fader.push_back(Json::array({e["type"], x[1]}));
    std::vector<Json> esperado{Json::array({"Mudancas", -10.0})};
    if (caso.nao_confirmada) {
      esperado.push_back(Json::array({"NaoConfirmada", -10.0}));
      if (caso.responde) esperado.push_back(Json::array({"Mudancas", -30.0}));
    }
    EXPECT_EQ(fader, esperado);
    EXPECT_TRUE(b.laco->estado().escritas_a_confirmar.empty());
  }
}

// A newer write takes the place of one not yet confirmed: only the newest is sent again and
// only it could be reported.
TEST_F(Laco, EscritaNovaSubstituiAQueEsperavaConfirmacao) {
  abrir();
  sincronizar();
  auto valores = std::make_shared<std::map<std::string, ArgOsc>>();
  rede->responder = mesa_que_guarda(valores);
  escrever("/ch/02/mix/fader", f(0.25f));
  EXPECT_TRUE(turno(1ms));
  EXPECT_TRUE(turno(200ms));
  escrever("/ch/02/mix/fader", f(0.75f));
  for (int k = 0; k < 100; ++k) {
    chega("/status");
    ASSERT_TRUE(turno(10ms));
  }
  EXPECT_EQ(valores->at("/ch/02/mix/fader"), f(0.75f));
  EXPECT_TRUE(laco->estado().escritas_a_confirmar.empty());
  EXPECT_TRUE(eventos_do_tipo("NaoConfirmada").empty());
}

// A write made 1.5 s into a silence, while the link still reads ao-vivo, is as unheard as one
// made once it is late: it waits with them and lands when the console answers again.
TEST_F(Laco, EscritaNoSilencioAntesDoAtrasoEsperaComAsAtrasadas) {
  abrir();
  sincronizar();
  auto valores = std::make_shared<std::map<std::string, ArgOsc>>();
  chega("/status");
  EXPECT_TRUE(turno(1ms));
  EXPECT_TRUE(turno(1500ms));
  escrever("/ch/03/mix/fader", f(0.25f));  // sent now and lost: the console hears nothing
  for (int k = 0; k < 30; ++k) EXPECT_TRUE(turno(100ms));
  ASSERT_EQ(ligacao(), EstadoDaLigacao::atrasada);
  EXPECT_TRUE(laco->estado().escritas_pendentes.contains("/ch/03/mix/fader"));
  rede->responder = mesa_que_guarda(valores);
  tirar_eventos();
  chega("/status", {s("active")});
  for (int k = 0; k < 100; ++k) {
    chega("/status");
    ASSERT_TRUE(turno(10ms));
  }
  EXPECT_EQ(ligacao(), EstadoDaLigacao::ao_vivo);
  EXPECT_EQ(valores->at("/ch/03/mix/fader"), f(0.25f));
  EXPECT_TRUE(laco->estado().escritas_a_confirmar.empty());
  EXPECT_TRUE(eventos_do_tipo("NaoConfirmada").empty());
}

// The console lost for good: the page hears which of the writes it was told "ok" never reached
// it (held ones, ones held behind a scene message, one sent and never confirmed), before the
// status.
TEST_F(Laco, MesaPerdidaDizQuaisEscritasNaoChegaram) {
  abrir();
  sincronizar();
  escrever("/ch/01/mix/on", i(0));  // sent, never answered
  chega("/status");
  EXPECT_TRUE(turno(1ms));
  EXPECT_TRUE(turno(3001ms));
  ASSERT_EQ(ligacao(), EstadoDaLigacao::atrasada);
  escrever("/ch/02/mix/fader", f(0.5f));
  comando(ComandoX32{ComandoX32::Mensagem{"/-action/goscene", {i(2)}, {}}});
  escrever("/ch/03/mix/fader", f(0.75f));
  EXPECT_TRUE(turno(1ms));
  tirar_eventos();
  bool continua = true;
  for (int k = 0; k < 200 && continua; ++k) continua = turno(100ms);
  ASSERT_FALSE(continua);
  EXPECT_EQ(tirar_eventos(), (std::vector<std::string>{"NaoConfirmada", "Status:perdida"}));
}

// While the link is late the console is asked for its status every 400 ms, so that a console
// back from a reboot (its subscriptions gone) is subscribed again at its first answer, not at
// the next renewal.
TEST_F(Laco, ConsoleQueVoltaEAssinadoNaPrimeiraResposta) {
  abrir();
  sincronizar();
  chega("/status");
  EXPECT_TRUE(turno(1ms));
  EXPECT_TRUE(turno(3001ms));
  ASSERT_EQ(ligacao(), EstadoDaLigacao::atrasada);
  tirar();
  int sondas = 0;
  for (int k = 0; k < 20; ++k) {
    EXPECT_TRUE(turno(100ms));
    const auto e = enderecos_enviados();
    sondas += static_cast<int>(std::count(e.begin(), e.end(), "/status"));
    EXPECT_EQ(std::count(e.begin(), e.end(), "/xremote"), 0);
  }
  EXPECT_EQ(sondas, 5);
  rede->responder = [](const MensagemOsc& m) -> std::optional<MensagemOsc> {
    if (m.endereco == "/status") return MensagemOsc{"/status", {s("active")}};
    return std::nullopt;
  };
  for (int k = 0; k < 5 && ligacao() == EstadoDaLigacao::atrasada; ++k) EXPECT_TRUE(turno(100ms));
  EXPECT_EQ(ligacao(), EstadoDaLigacao::ao_vivo);
  const auto e = enderecos_enviados();
  EXPECT_EQ(std::count(e.begin(), e.end(), "/xremote"), 1);
}

TEST_F(Laco, ReleituraDosParesLigados) {
  abrir();
  sincronizar();
  escrever("/config/chlink/3-4", i(1));
  escrever("/config/buslink/5-6", i(1));
  escrever("/config/mtxlink/1-2", i(1));
  escrever("/ch/03/mix/05/level", f(0.5f));
  escrever("/bus/02/mix/01/level", f(0.5f));
  escrever("/mtx/02/mix/fader", f(0.5f));
  escrever("/ch/01/mix/fader", f(0.5f));
  EXPECT_TRUE(turno(1ms));
  tirar();
  EXPECT_TRUE(turno(350ms));
  auto lidos = enderecos_enviados();
  std::sort(lidos.begin(), lidos.end());
  EXPECT_EQ(lidos, (std::vector<std::string>{"/bus/02/mix/01/level", "/bus/02/mix/02/level", "/ch/01/mix/fader",
                                             "/ch/03/mix/05/level", "/ch/03/mix/06/level", "/ch/04/mix/05/level",
                                             "/config/buslink/5-6", "/config/chlink/3-4", "/config/mtxlink/1-2",
                                             "/mtx/01/mix/fader", "/mtx/02/mix/fader"}));
}

TEST_F(Laco, TiposDeBandaEParesDeTapNoXair) {
  abrir();
  sincronizar();
  chega("/ch/01/eq/2/type", {i(3)});
  EXPECT_TRUE(turno(1ms));
  escrever("/ch/01/eq/2/type", i(2));
  escrever("/ch/01/eq/3/type", i(2));
  EXPECT_TRUE(turno(1ms));
  auto r = tirar();
  std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.endereco < b.endereco; });
  EXPECT_EQ(r, (std::vector<MensagemOsc>{{"/ch/01/eq/2/type", {i(3)}}, {"/ch/01/eq/3/type", {i(2)}}}));
  escrever("/ch/01/eq/2/type", i(4));
  EXPECT_TRUE(turno(40ms));
  EXPECT_EQ(tirar(), (std::vector<MensagemOsc>{{"/ch/01/eq/2/type", {i(4)}}}));

  Bancada outro;
  outro.abrir("XR18");
  outro.sincronizar("XR18");
  outro.escrever("/ch/01/mix/03/type", i(4));
  EXPECT_TRUE(outro.turno(1ms));
  EXPECT_EQ(outro.tirar(), (std::vector<MensagemOsc>{{"/ch/01/mix/04/tap", {i(4)}}, {"/ch/01/mix/03/tap", {i(4)}}}));
  outro.escrever("/ch/01/mix/06/type", i(4));
  outro.escrever("/main/st/mix/fader", f(0.5f));
  EXPECT_TRUE(outro.turno(1ms));
  auto x = outro.tirar();
  std::sort(x.begin(), x.end(), [](const auto& a, const auto& b) { return a.endereco < b.endereco; });
  EXPECT_EQ(x, (std::vector<MensagemOsc>{{"/ch/01/mix/06/tap", {i(4)}}, {"/lr/mix/fader", {f(0.5f)}}}));
}

TEST_F(Laco, ConsultasSemRespostaEContadas) {
  abrir("XR18");
  tirar();
  chega("/xinfo", {s("a"), s("b"), s("XR18"), s("1")});
  ASSERT_TRUE(turno(1ms));
  ASSERT_TRUE(turno(1ms));
  EXPECT_EQ(laco->estado().consultas_pendentes.size(), 8u);
  int envios_do_nome = 0;
  for (const auto& m : tirar()) envios_do_nome += m.endereco == "/ch/01/config/name";
  rede->responder = [](const MensagemOsc& m) -> std::optional<MensagemOsc> {
    if (m.endereco == "/ch/01/config/name") return std::nullopt;  // never answered
    return responde_tudo(m);
  };
  std::size_t maior = 0;
  for (int k = 0; k < 40000 && ligacao() != EstadoDaLigacao::ao_vivo; ++k) {
    ASSERT_TRUE(turno(1ms));
    maior = std::max(maior, laco->estado().consultas_pendentes.size());
    for (const auto& m : tirar()) envios_do_nome += m.endereco == "/ch/01/config/name";
  }
  ASSERT_EQ(ligacao(), EstadoDaLigacao::ao_vivo);
  EXPECT_LE(maior, 8u);
  EXPECT_EQ(envios_do_nome, 3);
  const auto sem = eventos_do_tipo("SemResposta");
  ASSERT_EQ(sem.size(), 1u);
  EXPECT_EQ(sem[0]["data"], 1);
}

// Each change of effect type asks for the unit's 64 parameters; changes that keep coming
// must not queue the same query again and again.
TEST_F(Laco, TrocasDeEfeitoNaoRepetemConsultasNaFila) {
  abrir();
  sincronizar();
  for (int k = 0; k < 100; ++k) {
    chega("/fx/1/type", {i(k % 2)});
    chega("/fx/2/type", {i(k % 2 == 0 ? 4 : 3)});
    ASSERT_TRUE(turno(1ms));
    ASSERT_TRUE(turno(1ms));
  }
  const auto& fila = laco->estado().fila_de_consultas;
  const std::set<std::string> distintos(fila.begin(), fila.end());
  EXPECT_EQ(distintos.size(), fila.size());
  EXPECT_LE(fila.size(), 128u);  // two units of 64 parameters
  EXPECT_TRUE(distintos.contains("/fx/2/par/64"));
  // Once a query has left the queue, it may be queued again.
  FilaDeConsultasX32 f{"/a", "/b", "/a"};
  EXPECT_EQ(f.size(), 2u);
  EXPECT_FALSE(f.acrescentar("/b"));
  EXPECT_EQ(f.tirar(), "/a");
  EXPECT_TRUE(f.acrescentar("/a"));
  EXPECT_EQ(std::vector<std::string>(f.begin(), f.end()), (std::vector<std::string>{"/b", "/a"}));

  // The same from a shared list: its addresses wait once, ahead of what comes later, and one
  // queue taking from it leaves another from the same list whole.
  const auto lista =
      std::make_shared<const FilaDeConsultasX32::Lista>(std::vector<std::string>{"/a", "/b", "/a", "/c"});
  FilaDeConsultasX32 g(lista), h(lista);
  EXPECT_EQ(g.size(), 3u);
  EXPECT_FALSE(g.acrescentar("/c"));
  EXPECT_TRUE(g.acrescentar("/d"));
  EXPECT_EQ(g.tirar(), "/a");
  EXPECT_TRUE(g.acrescentar("/a"));
  EXPECT_FALSE(g.acrescentar("/d"));
  EXPECT_EQ(std::vector<std::string>(g.begin(), g.end()), (std::vector<std::string>{"/b", "/c", "/d", "/a"}));
  EXPECT_EQ(std::vector<std::string>(h.begin(), h.end()), (std::vector<std::string>{"/a", "/b", "/c"}));
  for (const char* e : {"/b", "/c", "/d", "/a"}) EXPECT_EQ(g.tirar(), e);
  EXPECT_TRUE(g.empty());
  h.clear();
  EXPECT_TRUE(h.empty() && h.acrescentar("/b"));
}

TEST_F(Laco, AtualizacoesQuandoAMesaFicaQuieta) {
  abrir();
  sincronizar();
  // "/status" answers keep the link alive without counting as changes of the console's own.
  auto viva = [&](qz::Relogio::Duracao total) {
    while (total > 0ms) {
      const auto passo = std::min<qz::Relogio::Duracao>(total, 1s);
      chega("/status");
      ASSERT_TRUE(turno(passo));
      total -= passo;
    }
  };
  auto na_fila = [&] { return laco->estado().consultas_pendentes.size() + laco->estado().fila_de_consultas.size(); };
  auto esvaziar = [&] {
    laco->estado().fila_de_consultas.clear();
    laco->estado().consultas_pendentes.clear();
  };
  viva(7999ms);
  EXPECT_EQ(na_fila(), 0u);
  viva(1ms);
  EXPECT_EQ(na_fila(), 276u);  // the light list, 8 s after the synchronisation
  esvaziar();
  // A change the console makes by itself postpones the next refresh.
  viva(4s);
  chega("/ch/05/mix/fader", {f(0.5f)});
  EXPECT_TRUE(turno(1ms));
  viva(7999ms);
  EXPECT_EQ(na_fila(), 0u);
  viva(1ms);
  EXPECT_EQ(na_fila(), 276u);
  esvaziar();
  for (int k = 0; k < 6; ++k) {
    viva(8s);
    EXPECT_EQ(na_fila(), 276u);
    esvaziar();
  }
  // 60 s after that change: the full list instead, which restarts the light count too.
  viva(4s);
  EXPECT_EQ(na_fila(), lista_completa_x32().size() - 272);
  esvaziar();
  viva(7999ms);
  EXPECT_EQ(na_fila(), 0u);
}

TEST_F(Laco, AnalisadorDeEspectro) {
  abrir();
  sincronizar();
  comando(ComandoX32{ComandoX32::Rta{1, 10}});
  EXPECT_TRUE(turno(1ms));
  EXPECT_EQ(tirar(), (std::vector<MensagemOsc>{{"/-prefs/rta/source", {}}, {"/meters", {s("/meters/15")}}}));
  chega("/-prefs/rta/source", {i(4)});
  EXPECT_TRUE(turno(1ms));
  EXPECT_EQ(tirar(), (std::vector<MensagemOsc>{{"/-prefs/rta/source", {i(10)}}}));
  chega("/-prefs/rta/source", {i(10)});  // the console's echo is not a saved source
  EXPECT_TRUE(turno(1ms));
  EXPECT_TRUE(tirar().empty());
  comando(ComandoX32{ComandoX32::Rta{1, 10}});
  EXPECT_TRUE(turno(1ms));
  EXPECT_EQ(tirar(), (std::vector<MensagemOsc>{{"/meters", {s("/meters/15")}}}));
  tirar_eventos();
  std::vector<std::uint8_t> rta(4 + 200, 0);
  rta[0] = 50;
  chega("/meters/15", {ArgOsc{rta}});
  EXPECT_TRUE(turno(1ms));
  ASSERT_EQ(eventos_do_tipo("Medidores").size(), 1u);
  EXPECT_EQ(eventos_do_tipo("Medidores")[0]["data"].size(), 100u);
  comando(ComandoX32{ComandoX32::Rta{0, 0}});
  EXPECT_TRUE(turno(1ms));
  EXPECT_EQ(tirar(), (std::vector<MensagemOsc>{{"/-prefs/rta/source", {i(4)}}}));

  // Stopping with the analyser on gives the console its source back first.
  comando(ComandoX32{ComandoX32::Rta{1, 20}});
  EXPECT_TRUE(turno(1ms));
  chega("/-prefs/rta/source", {i(7)});
  EXPECT_TRUE(turno(1ms));
  tirar();
  tirar_eventos();
  comando(ComandoX32{ComandoX32::Parar{}});
  EXPECT_FALSE(turno(1ms));
  EXPECT_EQ(tirar(), (std::vector<MensagemOsc>{{"/-prefs/rta/source", {i(7)}}, {"/unsubscribe", {}}}));
  EXPECT_EQ(tirar_eventos(), (std::vector<std::string>{"Status:desconectada"}));
}

TEST_F(Laco, AnalisadorNoXair) {
  abrir("XR18");
  sincronizar("XR18");
  comando(ComandoX32{ComandoX32::Rta{1, 26}});
  EXPECT_TRUE(turno(1ms));
  EXPECT_EQ(tirar(), (std::vector<MensagemOsc>{{"/-stat/rta/source", {i(26)}}, {"/meters", {s("/meters/4")}}}));
}

TEST_F(Laco, MensagensFonteSemCabecaEFim) {
  abrir("XR18");
  sincronizar("XR18");
  // Whole messages leave as they are, their re-reads join the query queue.
  comando(ComandoX32{ComandoX32::Mensagem{"/-snap/load", {i(1)}, {"/-show/showfile/scene/000/name"}}});
  EXPECT_TRUE(turno(1ms));
  const auto r = tirar();
  EXPECT_EQ(r.front(), (MensagemOsc{"/-snap/load", {i(1)}}));
  EXPECT_EQ(r.back(), (MensagemOsc{"/-snap/01/name", {}}));

  Bancada x32;
  x32.abrir();
  x32.sincronizar();
  x32.chega("/ch/05/config/source", {i(65)});  // not a value the translator takes
  EXPECT_TRUE(x32.turno(1ms));
  EXPECT_TRUE(x32.turno(1ms));
  EXPECT_EQ(x32.tirar(), (std::vector<MensagemOsc>{{"/-ha/04/index", {}}}));

  // A dropped handle closes the channel: the loop stops as on Parar.
  x32.comandos->soltar_remetente();
  EXPECT_FALSE(x32.turno(1ms));
  EXPECT_EQ(x32.tirar(), (std::vector<MensagemOsc>{{"/unsubscribe", {}}}));
}

TEST_F(Laco, ErroDeRecepcaoPerde) {
  abrir();
  rede->erro = true;
  EXPECT_FALSE(turno(1ms));
  EXPECT_EQ(tirar_eventos().back(), "Status:perdida");
}

}  // namespace

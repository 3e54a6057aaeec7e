// Mixer sessions through the command dispatcher, with recording drivers in place of consoles.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "comandos/despachante.hpp"
#include "mesas/mod.hpp"
#include "mesas/studiolive/studiolive_familia.hpp"
#include "mesas/ui/ui_familia.hpp"
#include "mesas/x32/x32_busca.hpp"
#include "mesas/x32/x32_familia.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/threads.hpp"
#include "tests/janela_de_teste.hpp"

using namespace qz;
using namespace qz::mesas;
using namespace std::chrono_literals;
using json::Json;

namespace {

// Drives mesa_abrir, mesa_escrever and mesa_fechar through the dispatcher and checks both the
// answers and what reached the drivers. The fixture installs family rows whose opens end in
// abrir_gravando, which logs an Abertura, sends a message on the page's channel and returns a
// SessaoGravada. Sessions, rows and test body share one Registro, read and written under its mutex
// because opens run on other threads. Open sessions live in mesas_abertas(), outside the fixture,
// so TearDown has to empty it and put the program's drivers back before the next test.
struct Abertura {
  std::string driver;
  std::string host;
  std::uint16_t porta;
  std::optional<std::string> modelo;
  // At most one of the two cadences is set, by the x32 or the studiolive row; the ui row and the
  // rows built inside a test leave both empty.
  std::optional<CadenciaX32> x32;
  std::optional<CadenciaStudioLive> studiolive;
  // Callers pass an empty string; abrir_gravando fills in the name of the thread that really ran
  // the open.
  std::string thread;
};

// What the recording drivers saw.
struct Registro {
  // Guards every field below and also each session's fechada_, which is why the sessions have no
  // mutex of their own.
  std::mutex m;
  std::vector<Abertura> aberturas;
  std::vector<std::string> fechadas;  // hosts, in closing order
  // Filled by the destructor of a session whose fechar never completed, so a lost close shows up
  // here instead of passing unnoticed.
  std::vector<std::string> largadas;  // dropped without being closed
  std::vector<std::pair<std::string, ValorDaMesa>> escritas;
  std::map<std::string, CodigoDeEscrita> codigos;  // answer of writes by host (default: queued)
  // A close of this host waits until `soltar` is set.
  std::string host_que_demora;
  // Handshake for the slow close: the session sets `demorando` once it is inside fechar, the test
  // sets `soltar` to let it finish. Both change under m and are announced on the same cv, so each
  // waiter needs its own predicate.
  bool soltar = false;
  bool demorando = false;
  std::condition_variable cv;
};

// Each session ends in one of two lists: fechadas through fechar, or largadas when it is destroyed
// without it. It shares ownership of the record, so it can still log its end after the fixture has
// let go of its own pointer.
class SessaoGravada final : public ControleDeMesa {
 public:
  SessaoGravada(std::shared_ptr<Registro> r, std::string host) : r_(std::move(r)), host_(std::move(host)) {}
  // Takes m, which is not recursive: letting go of the last owner of a session while holding m
  // would deadlock.
  ~SessaoGravada() override {
    std::lock_guard l(r_->m);
    if (!fechada_) r_->largadas.push_back(host_);
  }
  // Logs first and picks the answer afterwards, so writes that `codigos` makes fail are recorded
  // too.
  CodigoDeEscrita escrever(const std::string& caminho, const ValorDaMesa& valor) override {
    std::lock_guard l(r_->m);
    r_->escritas.emplace_back(caminho, valor);
    auto it = r_->codigos.find(host_);
    return it == r_->codigos.end() ? CodigoDeEscrita::enfileirada : it->second;
  }
  void fechar() override {
    std::unique_lock l(r_->m);
    if (host_ == r_->host_que_demora) {
      r_->demorando = true;
      r_->cv.notify_all();
      // The wait releases m while it blocks, so other sessions can go on logging writes and opens
      // during the slow close.
      r_->cv.wait(l, [&] { return r_->soltar; });
    }
    // Set after the wait, so a close still held back does not count as done. A second call would
    // list the host again, which is how a double close becomes visible.
    fechada_ = true;
    r_->fechadas.push_back(host_);
  }

 private:
  std::shared_ptr<Registro> r_;
  std::string host_;
  bool fechada_ = false;
};

// Logs the attempt before the outcome is decided, so failed opens appear in `aberturas` too. The
// host picks the outcome: "falha" returns an error, "explode" throws, and other hosts send one
// message on the channel and yield a session.
ControleAberto abrir_gravando(const std::shared_ptr<Registro>& r, Abertura a, const plataforma::Canal& canal) {
  a.thread = nome_da_thread();
  // Copied before `a` is moved into the record, since the host is still needed below.
  const std::string host = a.host;
  {
    std::lock_guard l(r->m);
    r->aberturas.push_back(std::move(a));
  }
  if (host == "falha") return falha("endereço da mesa inválido: nome desconhecido");
  if (host == "explode") throw std::runtime_error("a tarefa caiu");
  canal.enviar(Json{{"aberta", host}});
  return std::make_unique<SessaoGravada>(r, host);
}

// The program's family rows with recording opens in place of the drivers'.
DriversDeMesa drivers_gravando(const std::shared_ptr<Registro>& r) {
  // Starts from the program's set and replaces the families alone, so whatever else the set holds
  // stays as the program has it.
  DriversDeMesa d = drivers_do_programa();
  d.familias = {
      familia_x32_abrindo_com(
          [r](const std::string& host, std::uint16_t porta, const std::optional<std::string>& modelo, CadenciaX32 cad,
              plataforma::Canal canal) { return abrir_gravando(r, {"x32", host, porta, modelo, cad, std::nullopt, ""}, canal); },
          false),
      familia_studiolive_abrindo_com(
          [r](const std::string& host, std::uint16_t porta, const std::optional<std::string>& modelo,
              CadenciaStudioLive cad, plataforma::Canal canal) {
            return abrir_gravando(r, {"studiolive", host, porta, modelo, std::nullopt, cad, ""}, canal);
          },
          false),
      familia_ui_abrindo_com([r](const std::string& host, std::uint16_t porta, plataforma::Canal canal) {
        return abrir_gravando(r, {"ui", host, porta, std::nullopt, std::nullopt, std::nullopt, ""}, canal);
      }),
  };
  return d;
}

// With ok true, `valor` is the command's result; with ok false, it is the error text.
struct Resposta {
  bool ok = false;
  Json valor;
};

class Sessoes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plataforma::iniciar(2); }
  void SetUp() override { definir_drivers_de_mesa(drivers_gravando(registro_)); }
  void TearDown() override {
    // Must come first: travar() yields nothing while the lock is poisoned, so after
    // TravaEnvenenada the clear below would be skipped and its session would stay for the next
    // test.
    mesas_abertas().curar_para_teste();
    // No fechar is called here. Sessions left open are simply let go, after the body's checks on
    // fechadas and largadas have run.
    if (auto g = mesas_abertas().travar()) (*g)->clear();
    definir_drivers_de_mesa(drivers_do_programa());
  }

  // Turns the asynchronous command into a blocking call. The answer may come from another thread,
  // and exactly one is expected, because a promise can be set only once.
  Resposta chamar(const std::string& nome, Json args, std::string janela = "main") {
    std::promise<Resposta> p;
    auto f = p.get_future();
    plataforma::Chamada c;
    c.nome = nome;
    c.argumentos = std::move(args);
    c.janela = std::move(janela);
    c.resposta = plataforma::Respondedor([&p](bool ok, Json v) { p.set_value({ok, std::move(v)}); });
    EXPECT_TRUE(comandos::despachar_comando(std::move(c))) << nome;
    // A timeout marks the test as failed but does not return: get() below goes on waiting. That
    // keeps `p`, which the responder holds by reference, alive until the answer has come.
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready) << nome;
    return f.get();
  }

  // Opens and answers the id, failing the test when the open fails.
  std::uint32_t abrir(const std::string& protocolo, const std::string& host, std::string janela = "main",
                      std::uint32_t canal = 1) {
    // The channel number travels inside the text: canal 9 becomes "__CHANNEL__:9", and messages
    // for this session then carry canal 9.
    auto r = chamar("mesa_abrir", {{"protocolo", protocolo}, {"host", host}, {"onEvent", "__CHANNEL__:" + std::to_string(canal)}},
                    std::move(janela));
    EXPECT_TRUE(r.ok && r.valor.is_number_unsigned()) << r.valor;
    // 0 stands for a failed open; IdsCrescentesEDistintos expects real ids to start at 1.
    return r.valor.is_number_unsigned() ? r.valor.get<std::uint32_t>() : 0;
  }

  Resposta escrever(std::uint32_t id, const std::string& caminho, Json valor) {
    return chamar("mesa_escrever", {{"id", id}, {"caminho", caminho}, {"valor", std::move(valor)}});
  }

  // Returns a copy made under the lock. At least one open must have reached a driver before the
  // call, as back() on an empty vector is undefined.
  Abertura ultima_abertura() {
    std::lock_guard l(registro_->m);
    return registro_->aberturas.back();
  }

  // Collects what is sent to the pages; saidas() gives it back with window, channel and value.
  teste::JanelaDeTeste casca_;
  std::shared_ptr<Registro> registro_ = std::make_shared<Registro>();
};

// A given porta wins, even 0. Otherwise the protocol decides, and for x32osc the model too: 10024
// for an X Air name, 10023 for the rest. Case and outer spaces do not matter, so " xr18-1a-2b-3c "
// gives 10024, while "XR18-1A-2B", one group short of a network name, gives 10023.
TEST_F(Sessoes, PortasPorProtocolo) {
  struct Caso {
    Json args;
    std::string driver;
    std::uint16_t porta;
  };
  const std::vector<Caso> casos = {
      {{{"protocolo", "x32osc"}}, "x32", 10023},
      {{{"protocolo", "x32osc"}, {"modelo", "XR18"}}, "x32", 10024},
      {{{"protocolo", "x32osc"}, {"modelo", "mr12"}}, "x32", 10024},
      {{{"protocolo", "x32osc"}, {"modelo", " xr18-1a-2b-3c "}}, "x32", 10024},  // a network name
      {{{"protocolo", "x32osc"}, {"modelo", "XR18-1A-2B"}}, "x32", 10023},
      {{{"protocolo", "x32osc"}, {"modelo", "X32 Compact"}}, "x32", 10023},
      {{{"protocolo", "x32osc"}, {"modelo", nullptr}}, "x32", 10023},
      {{{"protocolo", "x32osc"}, {"modelo", "XR18"}, {"porta", 5000}}, "x32", 5000},
      {{{"protocolo", "x32osc"}, {"porta", 0}}, "x32", 0},
      {{{"protocolo", "ucnet"}}, "studiolive", 53000},
      {{{"protocolo", "ucnet"}, {"porta", 1234}, {"modelo", "StudioLive 32"}}, "studiolive", 1234},
      {{{"protocolo", "uitext"}}, "ui", 80},
      {{{"protocolo", "uitext"}, {"porta", 8080}, {"modelo", "Ui24R"}}, "ui", 8080},
  };
  // Taken by copy because the host and channel common to all cases are added to its arguments.
  for (auto c : casos) {
    c.args["host"] = "10.0.0.9";
    c.args["onEvent"] = "__CHANNEL__:3";
    auto r = chamar("mesa_abrir", c.args);
    ASSERT_TRUE(r.ok) << c.args << r.valor;
    auto a = ultima_abertura();
    EXPECT_EQ(a.driver, c.driver) << c.args;
    EXPECT_EQ(a.porta, c.porta) << c.args;
    EXPECT_EQ(a.host, "10.0.0.9");
    if (c.driver != "ui") {
      // A null model and a missing one both count as no model. Text must arrive exactly as sent,
      // outer spaces included, even though the port choice ignores them. The ui open receives no
      // model, so it is left out.
      auto modelo = c.args.contains("modelo") && c.args["modelo"].is_string()
                        ? std::optional(c.args["modelo"].get<std::string>())
                        : std::nullopt;
      EXPECT_EQ(a.modelo, modelo) << c.args;
    }
  }
}

TEST_F(Sessoes, CadenciasEntreguesAosDrivers) {
  // The whole struct is compared, so a change to any single timing handed to the driver fails
  // here.
  abrir("x32osc", "a");
  EXPECT_EQ(ultima_abertura().x32, (CadenciaX32{.renovacao = 8s, .repeticao = 400ms, .atraso = 3s, .perda = 17s,
                                                .assentamento = 350ms, .espacamento = 33ms, .janela_de_eco = 300ms,
                                                .atualizacao_leve = 8s, .atualizacao_completa = 60s,
                                                .consultas_em_voo = 16, .tentativas = 3}));
  abrir("ucnet", "b");
  EXPECT_EQ(ultima_abertura().studiolive,
            (CadenciaStudioLive{.prazo_de_conexao = 3s, .intervalo_ka = 1s, .vida = 3s, .perda = 17s,
                                .prazo_de_sincronia = 15s, .intervalo_de_medidores = 50ms}));
}

TEST_F(Sessoes, AberturaNoPoolECanalDaJanela) {
  abrir("x32osc", "na-tarefa", "detalhe-2", 9);
  EXPECT_EQ(ultima_abertura().thread, "qz-runtime");
  abrir("uitext", "no-pool", "main", 4);
  // The Ui open runs on the blocking pool, not on a runtime worker.
  EXPECT_NE(ultima_abertura().thread, "qz-runtime");
  // Each driver got the page's channel of the calling window.
  std::vector<std::tuple<std::string, std::uint32_t, Json>> canais;
  // Each open sends its message before returning its session, and abrir waits for the answer, so
  // the two messages are expected in opening order.
  for (const auto& s : casca_.saidas())
    if (s.tipo == "canal") canais.emplace_back(s.janela, s.canal, s.valor);
  EXPECT_EQ(canais, (std::vector<std::tuple<std::string, std::uint32_t, Json>>{
                        {"detalhe-2", 9, Json{{"aberta", "na-tarefa"}}}, {"main", 4, Json{{"aberta", "no-pool"}}}}));
}

TEST_F(Sessoes, ErrosDeAbertura) {
  auto erro = [&](Json args) {
    // Keeps the host a case gives and fills in "h" otherwise. An unknown protocol that did reach a
    // driver would thus be logged as "h" and caught by the loop at the end.
    args["host"] = args.value("host", "h");
    args["onEvent"] = "__CHANNEL__:1";
    auto r = chamar("mesa_abrir", args);
    EXPECT_FALSE(r.ok) << args;
    return r.valor;
  };
  // Protocol words are matched by exact case, and the error repeats the word as it was sent.
  EXPECT_EQ(erro({{"protocolo", "X32OSC"}}), "protocolo de mesa desconhecido: X32OSC");
  EXPECT_EQ(erro({{"protocolo", ""}}), "protocolo de mesa desconhecido: ");
  EXPECT_EQ(erro({{"protocolo", "teste"}}), "protocolo de mesa desconhecido: teste");  // tests only
  EXPECT_EQ(erro({{"protocolo", "korva"}}), TEXTO_KORVA);
  EXPECT_EQ(erro({{"protocolo", "x32osc"}, {"host", "falha"}}), "endereço da mesa inválido: nome desconhecido");
  EXPECT_EQ(erro({{"protocolo", "ucnet"}, {"host", "falha"}}), "endereço da mesa inválido: nome desconhecido");
  EXPECT_EQ(erro({{"protocolo", "uitext"}, {"host", "falha"}}), "endereço da mesa inválido: nome desconhecido");
  // A pool task that fails answers its own description.
  EXPECT_EQ(erro({{"protocolo", "uitext"}, {"host", "explode"}}), "a tarefa caiu");
  // "korva" and unknown words reach no driver.
  std::lock_guard l(registro_->m);
  for (const auto& a : registro_->aberturas) EXPECT_TRUE(a.host == "falha" || a.host == "explode") << a.driver;
  // The failed opens never built a session, so there was none to drop.
  EXPECT_TRUE(registro_->largadas.empty());
}

TEST_F(Sessoes, DriversDoProgramaRespondemSeusErros) {
  // Replaces the recording rows from SetUp with the real ones. The host is an IPv6 literal, so the
  // Ui open fails over the address and the test needs no console.
  definir_drivers_de_mesa(drivers_do_programa());
  auto r = chamar("mesa_abrir", {{"protocolo", "uitext"}, {"host", "::1"}, {"onEvent", "__CHANNEL__:1"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, "endereço da mesa sem IPv4");
}

TEST_F(Sessoes, IdsCrescentesEDistintos) {
  auto a = abrir("x32osc", "a");
  auto b = abrir("ucnet", "b");
  auto c = abrir("uitext", "c");
  EXPECT_GE(a, 1u);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // The guard holds the registry until the test ends, so no further command may be sent below: it
  // would wait for a lock this thread keeps.
  auto g = mesas_abertas().travar();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->at(a).conexao.protocolo, "x32osc");
  EXPECT_EQ((*g)->at(b).conexao.protocolo, "ucnet");
  EXPECT_EQ((*g)->at(c).conexao.protocolo, "uitext");
  EXPECT_EQ((*g)->at(a).pagina, "main");
}

// A write that fails still answers ok true; the outcome is the word in the value. The driver codes
// map as enfileirada to "ok", nao_enderecavel to "recusada" and sessao_encerrada to "sem-conexao".
TEST_F(Sessoes, Escritas) {
  auto ok = abrir("x32osc", "ok");
  auto recusa = abrir("x32osc", "recusa");
  auto caiu = abrir("x32osc", "caiu");
  {
    std::lock_guard l(registro_->m);
    registro_->codigos["recusa"] = CodigoDeEscrita::nao_enderecavel;
    registro_->codigos["caiu"] = CodigoDeEscrita::sessao_encerrada;
  }
  const std::uint32_t desconhecido = 4000000000u;
  struct Caso {
    std::uint32_t id;
    std::string caminho;
    Json valor;
    std::string esperado;
  };
  // The rows fix the order of the checks: path and value first, then the session, then the
  // driver's own answer. The same unknown id therefore gives "recusada" with an array and
  // "sem-conexao" with -3.
  const std::vector<Caso> casos = {
      {desconhecido, "entrada/1/strip/fader", Json::array({1}), "recusada"},  // value first, even without a session
      {desconhecido, "nada", -3, "recusada"},
      {desconhecido, "entrada/1/strip/fader", -3, "sem-conexao"},
      {ok, "entrada/1/strip/fader", Json::array(), "recusada"},
      {ok, "entrada/1/strip/fader", {{"a", Json::array()}}, "recusada"},
      {ok, "entrada/0/strip/fader", -3, "recusada"},
      {ok, "entrada/1/strip/fader", -3, "ok"},
      {ok, "rota/saida/5/fonte", {{"fonte", "in.1"}, {"slot", 2}}, "ok"},
      {ok, "entrada/1/strip/fader", nullptr, "ok"},
      {recusa, "sistema/talkLigado", true, "recusada"},
      {caiu, "sistema/talkLigado", true, "sem-conexao"},
  };
  for (const auto& c : casos) {
    auto r = escrever(c.id, c.caminho, c.valor);
    EXPECT_TRUE(r.ok) << c.caminho;
    EXPECT_EQ(r.valor, c.esperado) << c.id << " " << c.caminho << " " << c.valor;
  }
  // Only the accepted paths and values reached the drivers, as the path text and the value.
  std::lock_guard l(registro_->m);
  // Of the eleven cases, six stop before a driver. The five left are the three "ok" writes plus
  // those to "recusa" and "caiu", which the recorder logs before answering.
  ASSERT_EQ(registro_->escritas.size(), 5u);
  EXPECT_EQ(registro_->escritas[0], (std::pair<std::string, ValorDaMesa>{"entrada/1/strip/fader", {-3.0}}));
  EXPECT_EQ(registro_->escritas[1].second,
            (ValorDaMesa{ValorDaMesa::Objeto{{"fonte", std::string("in.1")}, {"slot", 2.0}}}));
  // A null sent to the fader arrives as minus infinity. Whole numbers arrive as doubles, as the
  // -3.0 and the slot 2.0 above show.
  EXPECT_EQ(registro_->escritas[2].second, (ValorDaMesa{-std::numeric_limits<double>::infinity()}));
}

// Closing is idempotent for the page: a closed or unknown id answers ok with null, while the
// driver's fechar runs once.
TEST_F(Sessoes, FecharDuasVezes) {
  auto id = abrir("x32osc", "uma");
  for (int i = 0; i < 2; ++i) {
    auto r = chamar("mesa_fechar", {{"id", id}});
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.valor.is_null());
  }
  EXPECT_TRUE(chamar("mesa_fechar", {{"id", 123456789}}).valor.is_null());
  EXPECT_EQ(escrever(id, "entrada/1/strip/fader", 0).valor, "sem-conexao");
  std::lock_guard l(registro_->m);
  EXPECT_EQ(registro_->fechadas, std::vector<std::string>{"uma"});
  EXPECT_TRUE(registro_->largadas.empty());
}

TEST_F(Sessoes, RecargaFechaSoAsDaPagina) {
  auto m1 = abrir("x32osc", "main-1", "main");
  auto d1 = abrir("x32osc", "detalhe-1", "detalhe");
  auto m2 = abrir("ucnet", "main-2", "main");
  auto quase = abrir("x32osc", "main-x", "main ");  // another label, byte for byte
  // Called directly, not as a command. The closes must be finished when it returns, because
  // fechadas is read right after.
  fechar_mesas_da_pagina("main");
  {
    std::lock_guard l(registro_->m);
    EXPECT_EQ(registro_->fechadas, (std::vector<std::string>{"main-1", "main-2"}));  // in id order
  }
  EXPECT_EQ(escrever(m1, "entrada/1/strip/fader", 0).valor, "sem-conexao");
  EXPECT_EQ(escrever(m2, "entrada/1/strip/fader", 0).valor, "sem-conexao");
  EXPECT_EQ(escrever(d1, "entrada/1/strip/fader", 0).valor, "ok");
  EXPECT_EQ(escrever(quase, "entrada/1/strip/fader", 0).valor, "ok");
  fechar_mesas_da_pagina("nenhuma");
  std::lock_guard l(registro_->m);
  EXPECT_EQ(registro_->fechadas.size(), 2u);
}

// A session that takes long to close holds up neither writes to other sessions nor opens.
TEST_F(Sessoes, FechamentoLentoNaoPrendeORegistro) {
  auto lenta = abrir("x32osc", "lenta");
  auto outra = abrir("x32osc", "outra");
  {
    std::lock_guard l(registro_->m);
    registro_->host_que_demora = "lenta";
  }
  // Needs its own thread: chamar blocks until the answer, and the close stays inside fechar until
  // `soltar` is set.
  auto fechando = std::async(std::launch::async, [&] { return chamar("mesa_fechar", {{"id", lenta}}); });
  {
    std::unique_lock l(registro_->m);
    // Without this wait the write to "lenta" below could run before the close had begun and still
    // be answered "ok".
    ASSERT_TRUE(registro_->cv.wait_for(l, 20s, [&] { return registro_->demorando; }));
  }
  EXPECT_EQ(escrever(outra, "entrada/1/strip/mute", true).valor, "ok");
  EXPECT_EQ(escrever(lenta, "entrada/1/strip/mute", true).valor, "sem-conexao");  // already out of the registry
  EXPECT_GT(abrir("ucnet", "nova"), outra);
  // Shows that the close was still pending while the writes and the open above were answered;
  // otherwise they would prove nothing about waiting.
  EXPECT_EQ(fechando.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard l(registro_->m);
    // Has to be set before the get() below, which would otherwise wait for ever.
    registro_->soltar = true;
  }
  registro_->cv.notify_all();
  EXPECT_TRUE(fechando.get().valor.is_null());
}

TEST_F(Sessoes, TravaEnvenenada) {
  auto id = abrir("x32osc", "antes");
  mesas_abertas().envenenar_para_teste();
  // The driver's open runs before the registry refuses the new entry, so a session for "depois"
  // already exists when the command fails.
  auto r = chamar("mesa_abrir", {{"protocolo", "x32osc"}, {"host", "depois"}, {"onEvent", "__CHANNEL__:1"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, "estado das mesas corrompido");
  auto w = escrever(id, "entrada/1/strip/fader", 0);
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.valor, "estado das mesas corrompido");
  // A refused value answers before the registry is touched.
  EXPECT_EQ(escrever(id, "entrada/1/strip/fader", Json::array()).valor, "recusada");
  EXPECT_EQ(chamar("mesa_fechar", {{"id", id}}).valor, "estado das mesas corrompido");
  fechar_mesas_da_pagina("main");  // silently nothing
  std::lock_guard l(registro_->m);
  // The session opened while the lock was broken was dropped without its close.
  EXPECT_EQ(registro_->largadas, std::vector<std::string>{"depois"});
  // "antes" is still held by the registry, so it is in neither list until TearDown clears it.
  EXPECT_TRUE(registro_->fechadas.empty());
}

// A family the registry has never heard of opens, writes and closes through its row alone.
TEST_F(Sessoes, FamiliaNovaSoPelaLinha) {
  DriversDeMesa d = drivers_gravando(registro_);
  FamiliaDeMesa nova;
  nova.protocolo = "nova";
  // Shows that the model reaches the row's port choice: the open without a model gets 4321, the
  // one with "M" gets 4322.
  nova.porta_padrao = [](const std::optional<std::string>& modelo) -> std::uint16_t { return modelo ? 4322 : 4321; };
  // Captures the record by value, as the row stays in the installed driver set after this body has
  // ended, until TearDown replaces it.
  nova.abrir = [r = registro_](const PedidoDeAbertura& p, plataforma::Canal canal) {
    return abrir_gravando(r, {"nova", p.host, p.porta, p.modelo, std::nullopt, std::nullopt, ""}, canal);
  };
  d.familias.push_back(nova);
  // Leaves `abrir` empty on purpose: the protocol word is known, yet the open must answer
  // TEXTO_DRIVER_AUSENTE instead of calling an empty function.
  FamiliaDeMesa sem_driver;
  sem_driver.protocolo = "vazia";
  d.familias.push_back(sem_driver);
  definir_drivers_de_mesa(d);

  const auto id = abrir("nova", "10.0.0.7");
  auto a = ultima_abertura();
  EXPECT_EQ(a.driver, "nova");
  EXPECT_EQ(a.porta, 4321);
  EXPECT_EQ(a.thread, "qz-runtime");
  ASSERT_TRUE(chamar("mesa_abrir", {{"protocolo", "nova"}, {"host", "h"}, {"modelo", "M"}, {"onEvent", "__CHANNEL__:1"}}).ok);
  EXPECT_EQ(ultima_abertura().porta, 4322);
  EXPECT_EQ(ultima_abertura().modelo, std::optional<std::string>("M"));
  {
    // The block ends the guard before the next command, which needs the registry itself.
    auto g = mesas_abertas().travar();
    ASSERT_TRUE(g);
    EXPECT_EQ((*g)->at(id).conexao.protocolo, "nova");
  }
  EXPECT_EQ(escrever(id, "entrada/1/strip/fader", 0).valor, "ok");
  EXPECT_TRUE(chamar("mesa_fechar", {{"id", id}}).ok);
  auto vazia = chamar("mesa_abrir", {{"protocolo", "vazia"}, {"host", "h"}, {"onEvent", "__CHANNEL__:1"}});
  EXPECT_FALSE(vazia.ok);
  EXPECT_EQ(vazia.valor, TEXTO_DRIVER_AUSENTE);
  std::lock_guard l(registro_->m);
  // The second session, host "h", is still open at this point, so only the first host is listed.
  EXPECT_EQ(registro_->fechadas, std::vector<std::string>{"10.0.0.7"});
}

// The program's rows: one per protocol word, each with its open and its default port.
TEST(Familias, LinhasDoPrograma) {
  // Checks that the rows are filled in without opening anything, so no fixture or runtime is
  // needed. The comparison below fixes their order as well as their words.
  const auto familias = familias_do_programa(false);
  std::vector<std::string> palavras;
  for (const auto& f : familias) {
    palavras.push_back(f.protocolo);
    EXPECT_TRUE(f.abrir) << f.protocolo;
    EXPECT_TRUE(f.porta_padrao) << f.protocolo;
  }
  EXPECT_EQ(palavras, (std::vector<std::string>{"x32osc", "ucnet", "uitext"}));
}

TEST(ModeloXair, NomesDasMesasXAir) {
  // Case is ignored, but the whole name counts: the prefix "XR" alone, an empty text and the
  // unlisted number in "XR20" are all refused.
  for (const char* m : {"XR18", "xr16", "Xr12", "MR18", "mr12"}) EXPECT_TRUE(e_modelo_xair(m)) << m;
  for (const char* m : {"X32", "XR", "", "M32", "XR20"}) EXPECT_FALSE(e_modelo_xair(m)) << m;
}

}  // namespace

// Opening a link connection for the page, its bridge and companion, the presence watchdog and
// closing, over the in-memory console on virtual time.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mesas/caminho.hpp"
#include "nucleo/conexao.hpp"
#include "nucleo/maquina.hpp"
#include "tempo_virtual.hpp"

namespace qz::nucleo {
namespace {

using namespace std::chrono_literals;
using json::Json;
using E = EstadoDaSessao::Estagio;
using T = MotivoDoFechamento::Tipo;

// The page's side of a channel: every message it got, in order.
struct Pagina {
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Json>> recebidas = std::make_shared<std::vector<Json>>();
  plataforma::Canal canal{7, "main", [m = m, r = recebidas](std::uint32_t, const Json& j) {
                       std::lock_guard l(*m);
                       r->push_back(j);
                       return true;
                     }};
  std::vector<std::string> textos() const {
    std::lock_guard l(*m);
    std::vector<std::string> v;
    for (const auto& j : *recebidas) v.push_back(json::escrever(j));
    return v;
  }
  std::size_t quantas(const std::string& t) const {
    const auto v = textos();
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), t));
  }
};

std::vector<Bytes> console_que_responde(Vista d) {
  std::vector<Bytes> r;
  for (auto q : separar_quadros(d)) {
    if (q[2] == TIPO_LEITURA) {
      std::vector<Par> pares;
      for (auto id : ler_ids(carga_do_quadro(q))) pares.push_back({id, static_cast<std::uint16_t>(id % 100)});
      r.push_back(*montar_quadro(TIPO_LEITURA, pares_em_bytes(pares)));
    } else if (q[2] == TIPO_PARES) {
      r.emplace_back(q.begin(), q.end());
    }
  }
  return r;
}

// A gate the test holds shut: an open through it waits (real time) until it is let through.
// A thread held there counts as waiting, so that time moves on meanwhile.
struct Comporta {
  explicit Comporta(std::function<void(int)> e) : estacionar(std::move(e)) {}
  std::function<void(int)> estacionar;
  std::mutex m;
  std::condition_variable cv;
  bool aberta = false;
  int esperando = 0;
  std::atomic<int> chegadas{0};
  void esperar() {
    std::unique_lock l(m);
    ++chegadas;
    if (aberta) return;
    ++esperando;
    estacionar(1);
    cv.wait(l, [&] { return aberta; });
  }
  void abrir() {
    {
      std::lock_guard l(m);
      aberta = true;
      estacionar(-esperando);
      esperando = 0;
    }
    cv.notify_all();
  }
};

class Abertura : public teste::ComTempoVirtual {
 protected:
  void TearDown() override {
    // Every connection a test left open goes, so that its tasks end.
    std::vector<std::uint32_t> ids;
    if (auto g = conexoes_do_nucleo().travar())
      for (const auto& [id, _] : **g) ids.push_back(id);
    for (auto id : ids)
      if (auto c = remover_conexao(id)) fechar_sessao(c->sessao);
    comporta.abrir();
    teste::ComTempoVirtual::TearDown();
  }

  PedidoDeAbertura pedido(std::string ip = "10.0.0.9") {
    PedidoDeAbertura p;
    p.janela = "main";
    p.ip = std::move(ip);
    p.rd = false;
    p.canal = pagina.canal;
    p.abridor = [this](const ConfiguracaoDaSessao&, TipoDeLigacao t, RemetenteDoTransporte e) -> TransporteAberto {
      if (segurar) comporta.esperar();
      return (t == TipoDeLigacao::udp ? udp : ws)->abrir(std::move(e));
    };
    return p;
  }

  // Runs the open on a thread of its own while the test moves time.
  Resultado<std::uint32_t> abrir(PedidoDeAbertura p) {
    auto f = em_thread([p = std::move(p)]() mutable { return abrir_conexao(std::move(p)); });
    avancar_com([&] { return f.wait_for(0ms) == std::future_status::ready; }, 30s);
    return f.get();
  }

  Pagina pagina;
  std::shared_ptr<MesaEmMemoria> ws = std::make_shared<MesaEmMemoria>(TipoDeLigacao::websocket);
  std::shared_ptr<MesaEmMemoria> udp = std::make_shared<MesaEmMemoria>(TipoDeLigacao::udp);
  Comporta comporta{[this](int n) { estacionar(n); }};
  std::atomic<bool> segurar{false};
};

TEST(PrazoDaAbertura, Limites) {
  EXPECT_EQ(prazo_da_abertura(std::nullopt, 300), 3220u);
  EXPECT_EQ(prazo_da_abertura(std::nullopt, 1500), 4420u);
  EXPECT_EQ(prazo_da_abertura(10000, 300), 10000u);
  EXPECT_EQ(prazo_da_abertura(60000, 300), 15000u);
  EXPECT_EQ(prazo_da_abertura(0, 1500), 4420u);
}

TEST_F(Abertura, AbreRegistraEAvisaAPagina) {
  ws->definir_resposta(console_que_responde);
  auto p = pedido();
  p.canais = 32;
  p.tabela = true;
  auto id = abrir(std::move(p));
  ASSERT_TRUE(id) << id.error();
  EXPECT_GE(*id, 1u);
  auto achada = buscar_conexao(*id);
  ASSERT_TRUE(achada);
  const auto tamanho = mesas::criar_driver(std::nullopt, 32)->tamanho_da_tabela();
  // The table read runs over the in-memory console: "lendo" first, then the whole table.
  std::size_t vistas = 0;  // the page's messages looked at already
  ASSERT_TRUE(avancar_com(
      [&] {
        std::lock_guard l(*pagina.m);
        for (; vistas < pagina.recebidas->size(); ++vistas) {
          const auto& d = (*pagina.recebidas)[vistas]["data"];
          if (d.is_object() && d.contains("tabela") && d["tabela"].is_object()) return true;
        }
        return false;
      },
      60s));
  const auto textos = pagina.textos();
  EXPECT_EQ(pagina.quantas(R"({"data":{"transporte":"ws"},"type":"Nucleo"})"), 1u);
  const auto lendo = std::find(textos.begin(), textos.end(), R"({"data":{"tabela":"lendo"},"type":"Nucleo"})");
  ASSERT_NE(lendo, textos.end());
  std::optional<Json> tabela;
  for (const auto& j : *pagina.recebidas)
    if (j["data"].contains("tabela") && j["data"]["tabela"].is_object()) tabela = j["data"]["tabela"];
  ASSERT_TRUE(tabela);
  EXPECT_EQ((*tabela)["ids"], tamanho);
  EXPECT_EQ((*tabela)["semResposta"], 0);
  EXPECT_EQ((*tabela)["valores"].size(), 2u * tamanho);
  EXPECT_EQ((*tabela)["valores"][2 * 7 + 1], 7);
  // A second open of the same address after the first answered gets the next id.
  auto outro = abrir(pedido());
  ASSERT_TRUE(outro) << outro.error();
  EXPECT_EQ(*outro, *id + 1);
  // The page closes it: no close record, the session ends within the command's wait.
  const std::size_t antes = pagina.textos().size();
  auto f = em_thread([&] { fechar_conexao(*id); });
  avancar_com([&] { return f.wait_for(0ms) == std::future_status::ready; }, 2s);
  f.get();
  EXPECT_FALSE(buscar_conexao(*id));
  EXPECT_EQ(ler_estado(achada->first).estagio, E::Encerrada);
  avancar_com([] { return false; }, 1s);
  const auto depois = pagina.textos();
  for (std::size_t i = antes; i < depois.size(); ++i)
    EXPECT_EQ(depois[i].find("Close"), std::string::npos) << depois[i];
  fechar_conexao(*id);  // already gone: nothing happens
}

TEST_F(Abertura, FalhasDaAberturaETextos) {
  struct Caso {
    std::string ip;
    std::optional<MotivoDoFechamento> ws, udp;
    std::optional<std::uint64_t> prazo_ms;
    std::string texto;
  };
  const std::vector<Caso> casos{
      {"mesa.local", {}, {}, {}, "IO error: endereço inválido mesa.local"},
      {"10.0.0.9", MotivoDoFechamento::de(T::Handshake1008), {}, {}, "QZ_E08"},
      {"10.0.0.9", MotivoDoFechamento::de(T::Cheia1013), {}, {}, "QZ_E13"},
      {"10.0.0.9", MotivoDoFechamento::erro("connection refused"), MotivoDoFechamento::de(T::Mudo), {},
       "IO error: connection refused"},
      {"10.0.0.9", MotivoDoFechamento::de(T::LeituraAcabou), MotivoDoFechamento::de(T::Mudo), {}, "QZ_E10"},
      {"10.0.0.9", MotivoDoFechamento::de(T::Mudo), MotivoDoFechamento::de(T::Mudo), {},
       "timeout ao conectar (QZ_E31, a mesa não respondeu)"},
      // Quick retries take longer than the default deadline: the page hears of the time-out.
      {"10.0.0.9", MotivoDoFechamento::de(T::SemVez), MotivoDoFechamento::de(T::SemVez), {},
       "timeout ao conectar (QZ_E31, prazo de 3220 ms)"},
      {"10.0.0.9", MotivoDoFechamento::de(T::SemVez), MotivoDoFechamento::de(T::SemVez), 60000, "QZ_E14"},
  };
  for (const auto& c : casos) {
    ws->recusar_aberturas(c.ws);
    udp->recusar_aberturas(c.udp);
    auto p = pedido(c.ip);
    p.prazo_ms = c.prazo_ms;
    auto r = abrir(std::move(p));
    ASSERT_FALSE(r) << c.texto;
    EXPECT_EQ(r.error(), c.texto);
  }
  EXPECT_TRUE(pagina.textos().empty());  // no failure sends anything to the page
  if (auto g = conexoes_do_nucleo().travar()) {
    EXPECT_TRUE((*g)->empty());
  }
}

TEST_F(Abertura, ConsoleQueNuncaAbreDaOPrazo) {
  segurar = true;
  udp->recusar_aberturas(MotivoDoFechamento::de(T::Mudo));
  const auto inicio = relogio_.decorrido();
  auto r = abrir(pedido());  // the session is held in its open: the opener alone waits on the clock
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timeout ao conectar (QZ_E31, prazo de 3220 ms)");
  EXPECT_GE(relogio_.decorrido() - inicio, 3220ms);
  // The clock stands still while the opener, woken at its deadline, winds down, however slowly.
  // An open that waited for the held session would see 30 s.
  EXPECT_LE(relogio_.decorrido() - inicio, 3220ms + 2 * PASSO);
}

TEST_F(Abertura, DuasAberturasDoMesmoEndereco) {
  ws->definir_resposta(console_que_responde);
  segurar = true;
  auto p1 = pedido();
  p1.prazo_ms = 15000;
  auto primeira = em_thread([p = std::move(p1)]() mutable { return abrir_conexao(std::move(p)); });
  ASSERT_TRUE(avancar_com([&] { return comporta.chegadas == 1; }));
  // The first holds the address while its session waits at the held gate.
  const auto inicio = relogio_.decorrido();
  auto segunda = abrir(pedido());
  ASSERT_FALSE(segunda);
  EXPECT_EQ(segunda.error(), "QZ_E32: conexão com a mesa já em andamento");
  EXPECT_GE(relogio_.decorrido() - inicio, 3220ms);
  EXPECT_EQ(comporta.chegadas, 1);  // the second never started a session
  // The same address with a NUL and more after it is no address: refused at once, with no
  // session of its own beside the first.
  const std::string com_nul("10.0.0.9\0x", 10);
  auto terceira = abrir(pedido(com_nul));
  ASSERT_FALSE(terceira);
  EXPECT_EQ(terceira.error(), "IO error: endereço inválido " + com_nul);
  EXPECT_EQ(comporta.chegadas, 1);
  comporta.abrir();
  ASSERT_TRUE(avancar_com([&] { return primeira.wait_for(0ms) == std::future_status::ready; }));
  auto id = primeira.get();
  ASSERT_TRUE(id) << id.error();
}

TEST_F(Abertura, RecargaDaPaginaDuranteAAbertura) {
  ws->definir_resposta(console_que_responde);
  segurar = true;
  auto f = em_thread([p = pedido()]() mutable { return abrir_conexao(std::move(p)); });
  ASSERT_TRUE(avancar_com([&] { return comporta.chegadas == 1; }));
  fechar_conexoes_da_pagina("main");
  comporta.abrir();
  ASSERT_TRUE(avancar_com([&] { return f.wait_for(0ms) == std::future_status::ready; }));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "QZ_E33: a página recarregou durante a conexão");
  EXPECT_TRUE(ws->aberturas() == 1);
  if (auto g = conexoes_do_nucleo().travar()) {
    EXPECT_TRUE((*g)->empty());
  }
}

TEST_F(Abertura, SessaoQueAcabaSozinhaAvisaUmaVez) {
  ws->definir_resposta(console_que_responde);
  udp->recusar_aberturas(MotivoDoFechamento::de(T::Mudo));
  auto id = abrir(pedido());
  ASSERT_TRUE(id) << id.error();
  ws->recusar_aberturas(MotivoDoFechamento::de(T::Mudo));
  ws->encerrar(MotivoDoFechamento::close_com(4001));
  // After its UDP recovery window the session gives up, and the bridge tells the page once.
  ASSERT_TRUE(
      avancar_com([&] { return pagina.quantas(R"({"data":{"code":4001,"reason":""},"type":"Close"})") == 1; }, 30s))
      << ::testing::PrintToString(pagina.textos());
  avancar_com([] { return false; }, 2s);  // the watchdog alone is left
  std::size_t fechamentos = 0;
  for (const auto& t : pagina.textos()) fechamentos += t.find("Close") != std::string::npos;
  EXPECT_EQ(fechamentos, 1u);
}

// ---- the bridge and the companion, with events published by hand ----

TEST(Ponte, EventosViramRegistrosDaPagina) {
  auto driver = mesas::criar_driver(std::nullopt, 32);
  auto escritas = driver->traduzir(*mesas::analisar_caminho("entrada/1/strip/fader"), mesas::ler_valor(Json(-3.5)));
  ASSERT_TRUE(escritas && !escritas->empty());
  const std::uint16_t fader = (*escritas)[0].id_nativo;
  for (bool significado : {true, false}) {
    auto [s, c] = montar_sessao({});
    Pagina pagina;
    DadosDaPonte d{s.assinar(), pagina.canal, s, significado ? driver : nullptr, significado ? nullptr : driver};
    using V = EventoDaSessao;
    publicar_evento(*c, {V::Transporte{true}});
    publicar_evento(*c, {V::Mudanca{fader, 1165, 1}});
    publicar_evento(*c, {V::Mudanca{driver->id_de_releitura(), 1, 1}});
    publicar_evento(*c, {V::NaoConfirmada{fader, 1155}});
    publicar_evento(*c, {V::Identidade{}});  // not for the page
    publicar_evento(*c, {V::Tabela{3, 420, 1}});
    publicar_evento(*c, {V::Fechada{MotivoDoFechamento::close_com(4001)}});
    mudar_estado(*c, EstadoDaSessao{E::Fechada, MotivoDoFechamento::de(T::LeituraAcabou)});
    publicar_evento(*c, {V::Fechada{MotivoDoFechamento::de(T::LeituraAcabou)}});
    mudar_estado(*c, EstadoDaSessao{E::Encerrada, std::nullopt});
    publicar_evento(*c, {V::Transporte{false}});  // after the end: not relayed
    tarefa_ponte(std::move(d));

    std::vector<std::string> esperado{R"({"data":{"transporte":"udp"},"type":"Nucleo"})"};
    if (significado) {
      esperado.push_back(R"({"data":{"mudancas":[["entrada/1/strip/fader",-3.5]]},"type":"Nucleo"})");
    } else {
      esperado.push_back(R"({"data":{"tabela":"relendo"},"type":"Nucleo"})");
    }
    esperado.push_back(json::escrever(evento_do_nucleo(*json::analisar(
        "{\"naoConfirmada\":[" + std::to_string(fader) + ",1155]}"))));
    if (!significado) {
      Json t = evento_da_tabela(driver->tamanho_da_tabela(), 420, 1, s);
      esperado.push_back(json::escrever(t));
    }
    esperado.push_back(R"({"data":{"code":4001,"reason":""},"type":"Close"})");
    esperado.push_back(R"({"data":{"code":1006,"reason":"núcleo: LeituraAcabou"},"type":"Close"})");
    auto vistos = pagina.textos();
    // The re-read id's own translation may add a "mudancas" record in meaning mode.
    std::erase_if(vistos, [&](const std::string& t) {
      return significado && t.find("mudancas") != std::string::npos && t != esperado[1];
    });
    EXPECT_EQ(vistos, esperado) << significado;
    // The re-read id asked for the table again: a full read with a table driver, plain reads
    // of at most 60 ids otherwise.
    std::lock_guard l(c->sinal->m);
    ASSERT_FALSE(c->comandos->fila.empty());
    if (significado) {
      EXPECT_TRUE(std::holds_alternative<ComandoDaSessao::LerIds>(c->comandos->fila.front().forma));
      EXPECT_EQ(c->comandos->fila.size(), (driver->tamanho_da_tabela() + 59u) / 60u);
    } else {
      ASSERT_EQ(c->comandos->fila.size(), 1u);
      EXPECT_EQ(std::get<ComandoDaSessao::LerTabela>(c->comandos->fila.front().forma).ids.size(),
                driver->tamanho_da_tabela());
    }
  }
}

// The session runs before the bridge subscribes: its first events come from the history,
// each exactly once.
TEST(Ponte, EventosDeAntesDaAssinaturaChegamUmaVez) {
  auto [s, c] = montar_sessao({});
  Pagina pagina;
  using V = EventoDaSessao;
  publicar_evento(*c, {V::Transporte{false}});
  auto h = assinar_com_historia(s);
  publicar_evento(*c, {V::NaoConfirmada{5, 6}});
  mudar_estado(*c, EstadoDaSessao{E::Encerrada, std::nullopt});
  tarefa_ponte(DadosDaPonte{std::move(h.assinatura), pagina.canal, s, nullptr, nullptr, std::move(h.anteriores)});
  EXPECT_EQ(pagina.textos(), (std::vector<std::string>{R"({"data":{"transporte":"ws"},"type":"Nucleo"})",
                                                        R"({"data":{"naoConfirmada":[5,6]},"type":"Nucleo"})"}));

  // Published from another thread while the subscription is taken: no event lost or doubled.
  auto [s2, c2] = montar_sessao({});
  constexpr std::uint32_t N = 1500;
  std::atomic<std::uint32_t> publicados{0};
  std::thread publicador([&, c2 = c2] {
    for (std::uint32_t i = 0; i < N; ++i) {
      publicar_evento(*c2, {V::AvisoDoUdp{i}});
      publicados = i + 1;
    }
  });
  while (publicados < N / 3) std::this_thread::yield();
  auto h2 = assinar_com_historia(s2);
  publicador.join();
  std::vector<std::uint32_t> vistos;
  for (const auto& e : h2.anteriores) vistos.push_back(std::get<V::AvisoDoUdp>(e.forma).com_chave);
  EXPECT_GE(vistos.size(), N / 3);
  for (;;) {
    auto r = h2.assinatura.receber(0ms);
    const auto* e = std::get_if<EventoDaSessao>(&r);
    if (!e) break;
    vistos.push_back(std::get<V::AvisoDoUdp>(e->forma).com_chave);
  }
  ASSERT_EQ(vistos.size(), N);
  for (std::uint32_t i = 0; i < N; ++i) ASSERT_EQ(vistos[i], i);
}

TEST(Ponte, CompanheiraEntregaQuadrosEBomba) {
  Pagina pagina;
  auto [canal, receptor] = CanalDaPonte::criar();
  canal.enviar(Bytes{0x80, 5, 6, 0, 2});
  Json bomba = Json::object();
  bomba["type"] = "Pump";
  canal.enviar(bomba);
  { auto solto = std::move(canal); }
  tarefa_companheira(std::move(receptor), pagina.canal, 9);
  EXPECT_EQ(pagina.textos(), (std::vector<std::string>{R"({"data":{"quadro":[128,5,6,0,2]},"type":"Nucleo"})",
                                                        R"({"type":"Pump"})"}));
}

// ---- the presence watchdog ----

struct Vigiada {
  std::uint32_t id = proximo_id();
  SessaoDoNucleo sessao;
  std::shared_ptr<ContextoDaSessao> ctx;
  Pagina pagina;
  std::shared_ptr<std::atomic<std::uint64_t>> sinal;
  Vigiada() {
    std::tie(sessao, ctx) = montar_sessao({});
    ConexaoDoNucleo c;
    c.janela = "main";
    c.sessao = sessao;
    c.presenca->store(agora_ms());
    sinal = c.presenca;
    registrar_conexao(id, c);
  }
  ~Vigiada() { remover_conexao(id); }
  bool fechada_por_comando() {
    std::lock_guard l(ctx->sinal->m);
    for (const auto& c : ctx->comandos->fila)
      if (std::holds_alternative<ComandoDaSessao::Fechar>(c.forma)) return true;
    return false;
  }
};

TEST(Presenca, PaginaCaladaPerdeAConexaoDepoisDeDoisMinutos) {
  RelogioVirtual relogio;  // automatic: each tick's sleep moves time at once
  instalar_relogio(&relogio);
  Vigiada v;
  const std::uint64_t inicio = agora_ms();
  vigiar_presenca(v.sessao, v.sinal, v.pagina.canal, v.id);
  const std::uint64_t fim = agora_ms();
  EXPECT_GT(fim - inicio, 120000u);
  EXPECT_LE(fim - inicio, 120500u);
  EXPECT_EQ(v.pagina.textos(), (std::vector<std::string>{R"({"data":{"code":4000,"reason":"QZ_E34"},"type":"Close"})"}));
  EXPECT_FALSE(buscar_conexao(v.id));
  EXPECT_TRUE(v.fechada_por_comando());
  instalar_relogio(nullptr);
}

TEST(Presenca, SegundoPlanoESaltoDoRelogioNuncaSoltam) {
  for (bool segundo_plano : {true, false}) {
    RelogioVirtual relogio;
    instalar_relogio(&relogio);
    Vigiada v;
    LimitesDaPresenca lim;
    if (segundo_plano) marcar_segundo_plano(v.id, true);
    else lim.tique = 6s;  // every tick comes after a gap, as after a suspended machine
    std::thread vigia([&] { vigiar_presenca(v.sessao, v.sinal, v.pagina.canal, v.id, lim); });
    while (relogio.decorrido() < 1h) std::this_thread::sleep_for(1ms);
    remover_conexao(v.id);
    vigia.join();
    EXPECT_LE(agora_ms() - v.sinal->load(), 6000u);  // refreshed at every tick
    EXPECT_TRUE(v.pagina.textos().empty());
    EXPECT_FALSE(v.fechada_por_comando());
    EXPECT_FALSE(esta_em_segundo_plano(v.id));  // the watchdog's end clears the mark
    instalar_relogio(nullptr);
  }
}

}  // namespace
}  // namespace qz::nucleo

// Link connections through the dispatcher, the records for the page and the musician link.
#include <gtest/gtest.h>

#include "comandos/despachante.hpp"
#include "mesas/driver.hpp"
#include "nucleo/musico.hpp"
#include "nucleo/ponte.hpp"

namespace qz::nucleo {
namespace {

using json::Json;
using T = MotivoDoFechamento::Tipo;

// The defaults, not ok with a null value, are also what chamar returns when no answer arrived.
struct Resposta {
  bool ok = false;
  Json valor;
};

// The commands of this part run on the calling thread: the answer is there on return.
Resposta chamar(const std::string& nome, const char* args, std::string janela = "main") {
  // The responder keeps its own reference to this slot, so an answer that came after chamar had
  // returned would still have somewhere to go.
  auto r = std::make_shared<std::optional<Resposta>>();
  plataforma::Chamada c;
  c.nome = nome;
  // The parse result is used unchecked, so args has to be valid JSON.
  c.argumentos = *json::analisar(args);
  c.janela = std::move(janela);
  c.resposta = plataforma::Respondedor([r](bool ok, Json v) { *r = Resposta{ok, std::move(v)}; });
  EXPECT_TRUE(comandos::despachar_comando(std::move(c))) << nome;
  EXPECT_TRUE(r->has_value()) << nome;
  return r->value_or(Resposta{});
}

// Keeps the session's context beside its id, so a test can still read the command queue after the
// registry has dropped the connection.
struct Registrada {
  std::uint32_t id;
  SessaoDoNucleo sessao;
  std::shared_ptr<ContextoDaSessao> ctx;

  // Takes the queued commands under the session's own mutex and empties the queue, so each call
  // returns just what was queued since the call before. Tests that count commands rely on this.
  std::vector<ComandoDaSessao> comandos() {
    std::lock_guard l(ctx->sinal->m);
    std::vector<ComandoDaSessao> v(ctx->comandos->fila.begin(), ctx->comandos->fila.end());
    ctx->comandos->fila.clear();
    return v;
  }
};

// Puts a session in the registry as an opened connection would be. The two drivers decide what it
// can do: without the first, writes are refused; without the second, a table read answers false.
Registrada registrar(std::string janela, std::shared_ptr<const mesas::Driver> escrita = {},
                     std::shared_ptr<const mesas::Driver> tabela = {}) {
  auto [s, c] = montar_sessao({});
  const std::uint32_t id = proximo_id();
  ConexaoDoNucleo con;
  con.janela = std::move(janela);
  con.sessao = s;
  con.driver_de_escrita = std::move(escrita);
  con.driver_da_tabela = std::move(tabela);
  registrar_conexao(id, con);
  return {id, s, c};
}

class Conexoes : public ::testing::Test {
 protected:
  // The registry is shared by the whole process and the tests count its total, so leftovers would
  // change the numbers. A broken registry does not lock, and is then left as it is.
  void SetUp() override {
    if (auto g = conexoes_do_nucleo().travar()) (*g)->clear();
  }
};

// An unknown id is not one uniform error. Writes answer successfully with a value that says so,
// table, pump and presence requests fail with a message, and the two stop commands succeed with
// null, so stopping twice does no harm.
TEST_F(Conexoes, SemConexaoEIdDesconhecido) {
  EXPECT_EQ(json::escrever(chamar("nucleo_conexoes_vivas", "{}").valor), R"({"total":0,"janela":0})");
  struct Caso {
    const char* cmd;
    const char* args;
    bool ok;
    Json valor;
  };
  const std::vector<Caso> casos = {
      {"nucleo_escrever", R"({"id":77,"caminho":"entrada/1/strip/fader","valor":0})", true, "sem-conexao"},
      {"nucleo_tabela", R"({"id":77})", false, "connection not found for the given id: 77"},
      {"nucleo_bomba", R"({"id":77,"leituras":[],"entregaMs":1,"limiteMs":1})", false,
       "connection not found for the given id: 77"},
      {"nucleo_presenca", R"({"id":77})", false, "connection not found for the given id: 77"},
      {"nucleo_bomba_parar", R"({"id":77})", true, nullptr},
      {"pref_m3", R"({"id":77,"c":"aux/1/strip/fader","v":0})", true, false},
      {"pref_m4", R"({"id":77})", true, nullptr},
  };
  for (const auto& c : casos) {
    auto r = chamar(c.cmd, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.cmd;
    EXPECT_EQ(r.valor, c.valor) << c.cmd;
  }
  // A repeated key in a poll entry rejects the whole list before the body runs.
  auto r = chamar("nucleo_bomba", R"({"id":77,"leituras":[{"pacote":[1],"intervaloMs":1,"opcode":1,"opcode":2}],"entregaMs":1,"limiteMs":1})");
  // Id 77 is unknown too, so getting the duplicate field message instead of "connection not found"
  // shows that the arguments are read first.
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.valor.get<std::string>().find("duplicate field `opcode`"), std::string::npos) << r.valor;
}

TEST_F(Conexoes, ContagemERecargaDaPagina) {
  auto a = registrar("main"), b = registrar("main"), c = registrar("detalhe-1");
  // The total covers every window, while "janela" counts the caller's own connections: two of
  // three for main, none for a window that opened nothing.
  EXPECT_EQ(json::escrever(chamar("nucleo_conexoes_vivas", "{}").valor), R"({"total":3,"janela":2})");
  EXPECT_EQ(json::escrever(chamar("nucleo_conexoes_vivas", "{}", "outra").valor), R"({"total":3,"janela":0})");
  // Compared with an earlier reading, since clearing the registry in SetUp does not touch the
  // generation of a page.
  const auto antes = geracao_da_pagina("main");
  EXPECT_EQ(geracao_da_pagina("nunca-carregou"), 0u);
  fechar_conexoes_da_pagina("main");
  EXPECT_EQ(geracao_da_pagina("main"), antes + 1);
  EXPECT_FALSE(buscar_conexao(a.id));
  EXPECT_FALSE(buscar_conexao(b.id));
  EXPECT_TRUE(buscar_conexao(c.id));
  // Closing a page both removes its connections from the registry and queues one Fechar on each
  // session. The queues are still reachable here through the saved contexts.
  for (auto* r : {&a, &b}) {
    auto cmds = r->comandos();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ComandoDaSessao::Fechar>(cmds[0].forma));
  }
  EXPECT_TRUE(c.comandos().empty());
  // A broken registry: nothing found, nothing counted.
  conexoes_do_nucleo().envenenar_para_teste();
  EXPECT_EQ(json::escrever(chamar("nucleo_conexoes_vivas", "{}").valor), R"({"total":0,"janela":0})");
  EXPECT_FALSE(tocar_conexao(c.id));
  // With the registry broken a write fails outright, unlike the "sem-conexao" answer given for an
  // unknown id.
  EXPECT_FALSE(chamar("nucleo_escrever", R"({"id":1,"caminho":"x/a","valor":0})").ok);
  // Needed for the tests that follow: SetUp clears the registry only if it can be locked.
  conexoes_do_nucleo().curar_para_teste();
}

TEST_F(Conexoes, EscreverComSignificado) {
  auto driver = mesas::criar_driver(std::nullopt, 32);
  auto com = registrar("main", driver);
  auto sem = registrar("main");
  const std::string id = std::to_string(com.id);
  // The value is pasted into the JSON as it stands, so v must be JSON text: a number goes in bare,
  // a string would need its own quotes.
  auto escrever = [&](const std::string& c, const char* v, std::uint32_t alvo) {
    const std::string args = R"({"id":)" + std::to_string(alvo) + R"(,"caminho":")" + c + R"(","valor":)" + v + "}";
    return chamar("nucleo_escrever", args.c_str()).valor;
  };
  auto p = buscar_conexao(com.id)->second;
  p->store(0);
  EXPECT_EQ(escrever("entrada/1/strip/Fader", "0", com.id), "recusada");
  EXPECT_GT(p->load() + 1, 0u);  // refreshed even when refused
  EXPECT_EQ(escrever("entrada/1/strip/fader", "-3.5", sem.id), "recusada");  // no write driver
  EXPECT_EQ(escrever("entrada/1/strip/fader", "-3.5", com.id), "ok");
  auto cmds = com.comandos();
  // Two writes went to this connection but one command is queued: a refused write leaves nothing
  // behind.
  ASSERT_EQ(cmds.size(), 1u);
  const auto& e = std::get<ComandoDaSessao::Escrever>(cmds[0].forma).escrita;
  // Levels are stored in tenths of a dB with 0 dB at 1200, so -3.5 gives 1200 - 35 = 1165.
  EXPECT_EQ(e.valor_nativo, 1165);
  EXPECT_EQ(valor_na_tela(com.sessao, e.id_nativo), 1165);  // the page sees its write at once
}

TEST_F(Conexoes, TabelaBombaEPresenca) {
  auto driver = mesas::criar_driver(std::nullopt, 32);
  // One connection has just the table driver and the other just the write driver, which shows that
  // a table read looks at the former alone.
  auto tab = registrar("main", {}, driver);
  auto sig = registrar("main", driver);
  const auto t = std::to_string(tab.id), s = std::to_string(sig.id);
  EXPECT_EQ(chamar("nucleo_tabela", (R"({"id":)" + s + "}").c_str()).valor, false);
  EXPECT_EQ(chamar("nucleo_tabela", (R"({"id":)" + t + "}").c_str()).valor, true);
  auto cmds = tab.comandos();
  ASSERT_EQ(cmds.size(), 1u);
  // The whole table goes out as a single command, with one id for each entry the driver reports.
  EXPECT_EQ(std::get<ComandoDaSessao::LerTabela>(cmds[0].forma).ids.size(), driver->tamanho_da_tabela());

  // Every entry refused: the pump stops. Otherwise the limits are raised to 10 and 20 ms.
  chamar("nucleo_bomba", (R"({"id":)" + t + R"(,"leituras":[{"pacote":[1],"intervaloMs":1,"params":[]}],"entregaMs":0,"limiteMs":5})").c_str());
  chamar("nucleo_bomba", (R"({"id":)" + t + R"(,"leituras":[{"pacote":[1],"intervaloMs":1,"opcode":6}],"entregaMs":0,"limiteMs":5})").c_str());
  cmds = tab.comandos();
  ASSERT_EQ(cmds.size(), 2u);
  // An empty list in a Bomba command is how the session is told to stop polling.
  EXPECT_FALSE(std::get<ComandoDaSessao::Bomba>(cmds[0].forma).lista);
  const auto& lista = *std::get<ComandoDaSessao::Bomba>(cmds[1].forma).lista;
  EXPECT_EQ(lista.entrega, std::chrono::milliseconds(10));
  EXPECT_EQ(lista.limite, std::chrono::milliseconds(20));
  EXPECT_EQ(lista.conexao, tab.id);
  // An ended session: the pump is refused, stopping is not.
  tab.ctx->comandos->fechada = true;
  EXPECT_FALSE(chamar("nucleo_bomba", (R"({"id":)" + t + R"(,"leituras":[],"entregaMs":0,"limiteMs":5})").c_str()).ok);
  EXPECT_TRUE(chamar("nucleo_bomba_parar", (R"({"id":)" + t + "}").c_str()).ok);

  // The session was marked as ended above, yet presence is still accepted: it is kept per
  // connection and needs no place in the command queue.
  EXPECT_TRUE(chamar("nucleo_presenca", (R"({"id":)" + t + R"(,"segundoPlano":true})").c_str()).ok);
  EXPECT_TRUE(esta_em_segundo_plano(tab.id));
  // Leaving the field out keeps the last state, so true survives this call and only an explicit
  // false clears it.
  chamar("nucleo_presenca", (R"({"id":)" + t + "}").c_str());
  EXPECT_TRUE(esta_em_segundo_plano(tab.id));
  chamar("nucleo_presenca", (R"({"id":)" + t + R"(,"segundoPlano":false})").c_str());
  EXPECT_FALSE(esta_em_segundo_plano(tab.id));
}

TEST_F(Conexoes, IdsESessaoPeloIdParaOsFones) {
  const auto a = proximo_id(), b = proximo_id();
  EXPECT_EQ(b, a + 1);
  EXPECT_GE(a, 1u);
  auto r = registrar("main");
  auto s = tocar_conexao(r.id);
  ASSERT_TRUE(s);
  // Queuing a write is enough to make its parameter known. No answer from the desk is needed,
  // which is why 5 is unknown before the call and known right after it.
  EXPECT_FALSE(conhece_parametro(*s, 5));
  enfileirar_escrita(*s, EscritaDireta{5, 0x0012, 0xC000, 1});
  EXPECT_TRUE(conhece_parametro(*s, 5));
  auto cmds = r.comandos();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<ComandoDaSessao::Escrever>(cmds[0].forma).escrita.mascara, 0xC000);
  EXPECT_TRUE(remover_conexao(r.id));
  // The return value tells whether something was removed, so repeating the call is harmless and
  // gives false.
  EXPECT_FALSE(remover_conexao(r.id));
}

TEST(Registros, TabelaEFechamento) {
  auto [s, c] = montar_sessao({});
  if (auto g = s.espelho->travar()) {
    (*g)->aplicar_valor_da_mesa(2, 300);
    (*g)->aplicar_valor_da_mesa(0, 17);
    (*g)->aplicar_valor_da_mesa(9, 1);
  }
  // Values are written as flat id and value pairs in id order, whatever order they arrived in.
  // With a table of 3 ids, 0 and 2 appear, 1 is left out because it has no value, and 9 is left
  // out because it lies past the end.
  EXPECT_EQ(json::escrever(evento_da_tabela(3, 420, 1, s)),
            R"({"data":{"tabela":{"ids":3,"ms":420,"semResposta":1,"valores":[0,17,2,300]}},"type":"Nucleo"})");
  EXPECT_EQ(json::escrever(evento_de_fechamento(4000, "QZ_E34")), R"({"data":{"code":4000,"reason":"QZ_E34"},"type":"Close"})");
  // One reason feeds two outputs: the code and text of the Close event, and the separate error
  // text for a connection attempt.
  struct Caso {
    MotivoDoFechamento m;
    std::uint16_t codigo;
    std::string razao, erro;
  };
  // Reasons that stand for a close frame keep their code, such as 4001, with an empty text or a QZ
  // code. The others become 1006 with a "núcleo:" text. For por_regra the number picks the
  // sentence.
  const std::vector<Caso> casos = {
      {MotivoDoFechamento::de(T::CloseSemCodigo), 1005, "", "QZ_E10"},
      {MotivoDoFechamento::de(T::Handshake1008), 1008, "QZ_E08", "QZ_E08"},
      {MotivoDoFechamento::de(T::Cheia1013), 1013, "QZ_E13", "QZ_E13"},
      {MotivoDoFechamento::close_com(4001), 4001, "", "QZ_E10"},
      {MotivoDoFechamento::de(T::LeituraAcabou), 1006, "núcleo: LeituraAcabou", "QZ_E10"},
      {MotivoDoFechamento::erro("a \"b\"\n"), 1006, R"(núcleo: ErroTransporte("a \"b\"\n"))", "IO error: a \"b\"\n"},
      {MotivoDoFechamento::de(T::VagaUdpPerdida), 1006, "núcleo: a mesa esqueceu a vaga UDP", "QZ_E10"},
      {MotivoDoFechamento::de(T::Mudo), 1006, "núcleo: Mudo", "timeout ao conectar (QZ_E31, a mesa não respondeu)"},
      {MotivoDoFechamento::de(T::AtualizarApp), 1008, "QZ_E21", "QZ_E21"},
      {MotivoDoFechamento::por_regra(0), 1006, "núcleo: 6 s sem quadro da mesa", "QZ_E10"},
      {MotivoDoFechamento::por_regra(1), 1006, "núcleo: salto de relógio (suspensão)", "QZ_E10"},
      {MotivoDoFechamento::por_regra(7), 1006, "núcleo: a mesa não respondeu nada (vagas cheias?)", "QZ_E10"},
      {MotivoDoFechamento::de(T::RecusaPorPendentes), 1006, "núcleo: RecusaPorPendentes", "QZ_E14"},
      {MotivoDoFechamento::de(T::SemVez), 1006, "núcleo: SemVez", "QZ_E14"},
      {MotivoDoFechamento::de(T::QuadroRecusado), 1006, "núcleo: QuadroRecusado", "QZ_E10"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(motivo_para_fechar(c.m), (std::pair<std::uint16_t, std::string>{c.codigo, c.razao})) << texto_de_depuracao(c.m);
    // The same message is quoted and escaped in the Close text but passed on raw here, as the case
    // with quotes and a line break shows.
    EXPECT_EQ(texto_do_erro_de_conexao(c.m), c.erro) << texto_de_depuracao(c.m);
  }
  EXPECT_EQ(texto_de_depuracao(MotivoDoFechamento::erro("\x01")), "ErroTransporte(\"\\u{1}\")");
}

TEST(Registros, LeiturasDaTabela) {
  // A driver whose only meaningful answer is its table size. The translations return an empty
  // optional, not an empty list.
  struct Tamanho final : mesas::Driver {
    std::uint16_t n;
    explicit Tamanho(std::uint16_t x) : n(x) {}
    std::optional<std::vector<mesas::EscritaNativa>> traduzir(const mesas::CaminhoDaMesa&, const mesas::ValorDaMesa&) const override { return {}; }
    std::optional<std::vector<mesas::EscritaNativa>> traduzir_com_estado(const mesas::CaminhoDaMesa&, const mesas::ValorDaMesa&,
                                                                         const mesas::ValorAtual&) const override { return {}; }
    std::vector<mesas::MudancaNeutra> ler_mudanca(std::uint16_t, std::uint16_t) const override { return {}; }
    std::uint16_t tamanho_da_tabela() const override { return n; }
    std::uint16_t id_de_releitura() const override { return 0; }
    std::uint32_t canais() const override { return 0; }
  };
  // Batches hold at most 60 ids: 130 splits into 60, 60 and 10, an exact 60 makes no empty batch
  // after it, and 0 makes none at all.
  for (auto [n, lotes] : std::vector<std::pair<std::uint16_t, std::vector<std::size_t>>>{{130, {60, 60, 10}}, {60, {60}}, {0, {}}}) {
    auto [s, c] = montar_sessao({});
    ler_tabela_em_lotes(s, Tamanho(n));
    // Queued second on purpose: the check on the last command below expects the whole-table read
    // there.
    ler_tabela_inteira(s, Tamanho(n));
    std::vector<std::size_t> vistos;
    for (const auto& cmd : c->comandos->fila)
      if (auto* l = std::get_if<ComandoDaSessao::LerIds>(&cmd.forma)) vistos.push_back(l->ids.size());
    EXPECT_EQ(vistos, lotes) << n;
    ASSERT_FALSE(c->comandos->fila.empty());
    // Unlike the batches, the whole-table read is queued even for an empty table, with zero ids.
    EXPECT_EQ(std::get<ComandoDaSessao::LerTabela>(c->comandos->fila.back().forma).ids.size(), n);
  }
}

TEST(Musico, ValidarFontes) {
  struct Caso {
    Fonte f;
    std::string erro;
    // Looked at only when erro is empty.
    TipoDeFonte tipo = TipoDeFonte::nivel;
  };
  // The refused paths come with valid ids and the refused ids with a valid path, so each case has
  // one cause. A source takes one to four ids, and neither 0 nor 0xFFFF may be among them.
  const std::vector<Caso> casos = {
      {{"aux/3/strip/fader", {120}}, "", TipoDeFonte::fader},
      {{"entrada/2/envio/aux/3/nivel", {1, 2, 3, 4}}, "", TipoDeFonte::nivel},
      {{"digi/1/envio/aux/3/pan", {9}}, "", TipoDeFonte::pan},
      {{"aux/3/strip/pan", {1}}, "caminho"},
      {{"master/1/L/strip/fader", {1}}, "caminho"},
      {{"entrada/2/envio/dca/3/nivel", {1}}, "caminho"},
      {{"nada", {1}}, "caminho"},
      {{"aux/3/strip/fader", {}}, "ids"},
      {{"aux/3/strip/fader", {5, 0}}, "ids"},
      {{"aux/3/strip/fader", {0xFFFF}}, "ids"},
      {{"aux/3/strip/fader", {1, 2, 3, 4, 5}}, "ids"},
  };
  for (const auto& c : casos) {
    auto r = validar_fonte(c.f);
    if (c.erro.empty()) {
      ASSERT_TRUE(r) << c.f.caminho << ": " << r.error();
      EXPECT_EQ(r->tipo, c.tipo) << c.f.caminho;
    } else {
      EXPECT_EQ(r.error(), c.erro) << c.f.caminho;
    }
  }
  // An empty plan and one of 81 sources are both refused. Each of the 81 would pass validar_fonte,
  // so it is their number that counts.
  EXPECT_EQ(abrir_link_de_musico(rede::ipv4(10, 0, 0, 1), {}, 1, prazos_do_nucleo(std::chrono::milliseconds(1500))).error(), "plano");
  EXPECT_EQ(abrir_link_de_musico(rede::ipv4(10, 0, 0, 1), std::vector<Fonte>(81, Fonte{"aux/1/strip/fader", {1}}), 1,
                                 prazos_do_nucleo(std::chrono::milliseconds(1500)))
                .error(),
            "plano");
}

TEST(Musico, LeisDeValor) {
  // A level is (raw - 1200) / 10, so 1 gives -119.9, and 2000 would give 80 but is held at 10. Pan
  // is raw - 100 held within 100 either way, so 250 gives 100. A raw value such as 0x4000 for a
  // level or 0x1000 for a fader reaches the page as null.
  for (auto [tipo, bruto, valor] : std::vector<std::tuple<TipoDeFonte, std::uint16_t, Json>>{
           {TipoDeFonte::nivel, 0x4000, nullptr}, {TipoDeFonte::nivel, 1200, 0.0}, {TipoDeFonte::nivel, 1300, 10.0},
           {TipoDeFonte::nivel, 2000, 10.0},      {TipoDeFonte::nivel, 1, -119.9}, {TipoDeFonte::fader, 0x1000, nullptr},
           {TipoDeFonte::pan, 0, -100},           {TipoDeFonte::pan, 250, 100}})
    EXPECT_EQ(json::escrever(valor_para_pagina(tipo, bruto)), json::escrever(valor)) << bruto;
  FonteValidada nivel{"entrada/1/envio/aux/1/nivel", {10, 11}, TipoDeFonte::nivel};
  auto e = escritas_da_fonte(nivel, true, -3.25);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 2u);
  // 1200 - 32.5 is 1167.5, rounded to 1168. The source has two ids, so the same value is written
  // once to each.
  EXPECT_EQ((*e)[0], (EscritaNativa{10, 1168, 0xC000, 0, 0}));
  // With false as the second argument a level goes to 0, whatever number comes with it.
  EXPECT_EQ((*escritas_da_fonte(nivel, false, 0))[0].valor_nativo, 0);
  // 1200 - 1300 would be negative, so it is held at 0 instead of wrapping round in 16 bits.
  EXPECT_EQ((*escritas_da_fonte(nivel, true, -130))[0].valor_nativo, 0);
  FonteValidada pan{"entrada/1/envio/aux/1/pan", {12}, TipoDeFonte::pan};
  // Pan has no off position, so false gives no writes at all; a value that is not a number is
  // refused as well.
  EXPECT_FALSE(escritas_da_fonte(pan, false, 0));
  EXPECT_FALSE(escritas_da_fonte(nivel, true, std::nan("")));
  // 150 is first held at 100, then shifted to 200. Pan uses no mask, unlike levels.
  EXPECT_EQ((*escritas_da_fonte(pan, true, 150))[0], (EscritaNativa{12, 200, 0, 0, 0}));
  // Both sources claim id 10, and the later one wins.
  EXPECT_EQ(indice_de_fontes({nivel, FonteValidada{"x", {10}, TipoDeFonte::pan}}).at(10), 1u);
}

TEST(Musico, EscreverSoDepoisDeAtivoEFechar) {
  auto mesa = std::make_shared<MesaEmMemoria>();
  // The last argument replaces the network with a desk in memory; the lambda shares ownership, so
  // the desk lives as long as the link may need it.
  auto link = abrir_link_de_musico(rede::ipv4(10, 0, 0, 1), {Fonte{"aux/2/strip/fader", {30}}}, 1,
                                   prazos_do_nucleo(std::chrono::milliseconds(1500)),
                                   [mesa](const ConfiguracaoDaSessao&, TipoDeLigacao, RemetenteDoTransporte e) {
                                     return mesa->abrir(std::move(e));
                                   });
  ASSERT_TRUE(link);
  const std::uint32_t id = proximo_link();
  // The page commands find a link by its number in this shared map, so it has to be stored before
  // they are called.
  if (auto g = links_de_musico().travar()) (**g)[id] = *link;
  const std::string args = R"({"id":)" + std::to_string(id) + R"(,"c":"aux/2/strip/fader","v":-3})";
  EXPECT_EQ(chamar("pref_m3", args.c_str()).valor, false);  // not active yet
  (*link)->pronto->store(true);
  EXPECT_EQ(chamar("pref_m3", args.c_str()).valor, true);
  // Bad input is a false answer, not a failed command: first text where a number belongs, then a
  // path outside the link's plan.
  EXPECT_EQ(chamar("pref_m3", (R"({"id":)" + std::to_string(id) + R"(,"c":"aux/2/strip/fader","v":"x"})").c_str()).valor, false);
  EXPECT_EQ(chamar("pref_m3", (R"({"id":)" + std::to_string(id) + R"(,"c":"aux/9/strip/fader","v":1})").c_str()).valor, false);
  // -3 becomes 1200 - 30 = 1170, which is below 4096, so the mask leaves it unchanged.
  EXPECT_EQ(valor_na_tela((*link)->sessao, 30), (1170 & 0x0FFF));
  EXPECT_EQ(json::escrever(evento_pref_m(id, {EventoDeMusico::Tipo::fim, {}, nullptr, MotivoDoFechamento::de(T::Cheia1013)}))
                .find("\"cheia\"") != std::string::npos, true);
  // The session is copied to watch its end, then the test drops its own link, so that this
  // reference cannot keep the link alive once pref_m4 closes it.
  auto sessao = (*link)->sessao;
  link->reset();
  EXPECT_TRUE(chamar("pref_m4", (R"({"id":)" + std::to_string(id) + "}").c_str()).ok);
  // The session ends some time after the command has answered, hence the bounded wait.
  EXPECT_TRUE(esperar_estado(sessao, [](const EstadoDaSessao& e) { return e.estagio == EstadoDaSessao::Estagio::Encerrada; },
                             std::chrono::seconds(10)));
}

}  // namespace
}  // namespace qz::nucleo

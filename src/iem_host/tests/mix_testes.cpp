// Phone writes in neutral paths, the new message form, and the batch entries that the
// headphone-output routes write straight to a link connection.
#include <gtest/gtest.h>

#include "iem_host/rotas.hpp"
#include "iem_host/significado.hpp"
#include "nucleo/ponte.hpp"

using namespace qz;
using namespace qz::iem;
using json::Json;
using namespace std::chrono_literals;

namespace {

// Dereferences the parse result unchecked, so it is meant for literals known to be valid JSON.
Json lido(const char* t) { return *json::analisar(t); }

TEST(Significado, LeiDoMasterNosDoisSentidos) {
  struct Caso {
    std::uint16_t posicao;
    std::uint16_t nivel;  // the raw level the routes write
    Json db;              // what a phone of the new form reads
  };
  // The dB value is (level - 1200) / 10: position 50 gives level 1073 and so -12.7. Position 0 is
  // the exception and reads as null, not -120. Positions past 100 are held at 100, so 250 gives
  // 1300 and 10.0.
  const Caso casos[] = {{0, 0, nullptr}, {1, 117, -108.3}, {3, 350, -85.0}, {6, 700, -50.0}, {7, 714, -48.6},
                        {13, 800, -40.0}, {50, 1073, -12.7}, {63, 1127, -7.3}, {82, 1200, 0.0}, {94, 1250, 5.0},
                        {100, 1300, 10.0}, {250, 1300, 10.0}};
  for (const auto& c : casos) {
    EXPECT_EQ(nivel_do_master(c.posicao), c.nivel) << c.posicao;
    auto db = posicao_para_db(c.posicao);
    EXPECT_EQ(db ? Json(*db) : Json(nullptr), c.db) << c.posicao;
  }
  // The way back picks a nearby whole position: -100.0 is level 200, closer to position 2 (about
  // 233) than to position 1 (117). Out-of-range input is held at the ends, and no value means
  // position 0.
  const std::pair<std::optional<double>, std::uint16_t> inversos[] = {
      {0.0, 82}, {-7.5, 63}, {-100.0, 2}, {15.0, 100}, {std::nullopt, 0}, {-500.0, 0}, {-50.0, 6}};
  for (const auto& [db, p] : inversos) EXPECT_EQ(db_para_posicao(db), p) << db.value_or(-999);
}

TEST(Significado, EscritasDoProprioAux) {
  using T = TipoDaMudanca;
  struct Caso {
    const char* caminho;
    // Empty stands for a null written by the phone. For a level or a fader that becomes 0; for a
    // pan it has no meaning and the write is not recognised.
    std::optional<double> valor;
    // Empty when the path is not one of the musician's own controls on the given aux.
    std::optional<MudancaDoMusico> esperado;
  };
  // Levels are (dB + 120) * 10, rounded and held to 0..1300: -6.04 gives 1139.6 and so 1140,
  // -119.94 gives 0.6 and so 1. Pans are rounded before 100 is added: -0.5 becomes -1 and then 99,
  // where adding first would give 100. The fx returns sit at 65500 plus their number, so fx/34
  // would land on 65534, the digi channel, and is refused.
  const Caso casos[] = {
      {"entrada/3/envio/aux/2/nivel", -6.04, MudancaDoMusico{T::envio, 3, 1140}},
      {"entrada/3/envio/aux/2/nivel", -120.0, MudancaDoMusico{T::envio, 3, 0}},
      {"entrada/3/envio/aux/2/nivel", -119.96, MudancaDoMusico{T::envio, 3, 0}},
      {"entrada/3/envio/aux/2/nivel", -119.94, MudancaDoMusico{T::envio, 3, 1}},
      {"entrada/3/envio/aux/2/nivel", 12.0, MudancaDoMusico{T::envio, 3, 1300}},
      {"entrada/3/envio/aux/2/nivel", std::nullopt, MudancaDoMusico{T::envio, 3, 0}},
      {"entrada/3/envio/aux/2/pan", 33.5, MudancaDoMusico{T::pan, 3, 134}},
      {"entrada/3/envio/aux/2/pan", -0.5, MudancaDoMusico{T::pan, 3, 99}},
      {"entrada/3/envio/aux/2/pan", -150.0, MudancaDoMusico{T::pan, 3, 0}},
      {"entrada/3/envio/aux/2/pan", std::nullopt, std::nullopt},
      {"fx/2/envio/aux/2/nivel", 0.0, MudancaDoMusico{T::envio, 65502, 1200}},
      {"fx/2/envio/aux/2/pan", 0.0, std::nullopt},
      {"fx/34/envio/aux/2/nivel", 0.0, std::nullopt},
      {"digi/1/envio/aux/2/nivel", 0.0, MudancaDoMusico{T::envio, 65534, 1200}},
      {"digi/1/envio/aux/2/pan", 50.0, MudancaDoMusico{T::pan, 65534, 150}},
      {"aux/2/strip/fader", 0.0, MudancaDoMusico{T::master, 0, 82}},
      {"aux/2/strip/fader", std::nullopt, MudancaDoMusico{T::master, 0, 0}},
      // Another aux, another parameter, another group, a special, another strip kind.
      {"aux/3/strip/fader", 0.0, std::nullopt},
      {"entrada/3/envio/aux/3/nivel", 0.0, std::nullopt},
      {"entrada/3/envio/aux/2/ligado", 1.0, std::nullopt},
      {"entrada/3/strip/fader", 0.0, std::nullopt},
      {"aux/2/strip/mute", 1.0, std::nullopt},
      {"sub/1/envio/aux/2/nivel", 0.0, std::nullopt},
      {"reset", std::nullopt, std::nullopt},
      {"", 0.0, std::nullopt},
  };
  // The last argument is the aux number as it appears in paths, counted from 1, so just the paths
  // for aux 2 are accepted.
  for (const auto& c : casos) EXPECT_EQ(interpretar_escrita_do_musico(c.caminho, c.valor, 2), c.esperado) << c.caminho;
}

TEST(Significado, FormaNovaDasMensagens) {
  struct Caso {
    const char* entrada;
    const char* saida;
  };
  // aux_index counts from 0 and paths from 1, so aux_index 1 becomes aux/2. Channel 65535 carries
  // a fader position, not a level, so its 82 goes through the master law and gives 0.0. Pans lose
  // their offset of 100 and stay integers: 150 becomes 50.
  const Caso casos[] = {
      {R"({"type":"aux_send_update","aux_index":1,"channel":3,"value":1140})",
       R"({"caminho":"entrada/3/envio/aux/2/nivel","type":"valor","valor":-6.0})"},
      {R"({"type":"aux_send_update","aux_index":1,"channel":3,"value":0})",
       R"({"caminho":"entrada/3/envio/aux/2/nivel","type":"valor","valor":null})"},
      {R"({"type":"aux_send_update","aux_index":1,"channel":3,"value":1500})",
       R"({"caminho":"entrada/3/envio/aux/2/nivel","type":"valor","valor":10.0})"},
      {R"({"type":"aux_send_update","aux_index":1,"channel":65535,"value":82})",
       R"({"caminho":"aux/2/strip/fader","type":"valor","valor":0.0})"},
      {R"({"type":"aux_send_update","aux_index":1,"channel":65535,"value":0})",
       R"({"caminho":"aux/2/strip/fader","type":"valor","valor":null})"},
      {R"({"type":"aux_pan_update","aux_index":1,"channel":65534,"value":150})",
       R"({"caminho":"digi/1/envio/aux/2/pan","type":"valor","valor":50})"},
      // No path: the message goes out as it came.
      {R"({"type":"aux_pan_update","aux_index":1,"channel":65501,"value":150})",
       R"({"type":"aux_pan_update","aux_index":1,"channel":65501,"value":150})"},
      {R"({"type":"aux_send_update","aux_index":1,"channel":65500,"value":5})",
       R"({"type":"aux_send_update","aux_index":1,"channel":65500,"value":5})"},
      {R"({"type":"aux_send_update","aux_index":-1,"channel":3,"value":5})",
       R"({"type":"aux_send_update","aux_index":-1,"channel":3,"value":5})"},
      {R"({"type":"pong"})", R"({"type":"pong"})"},
  };
  for (const auto& c : casos) EXPECT_EQ(json::escrever(traduzir_para_formato_novo(lido(c.entrada))), c.saida) << c.entrada;

  // A full approval: the mix arrays become one object keyed by path, while members such as
  // aux_label and links pass through. Array position 0 is channel 1, so the tenth send, 1140,
  // appears under entrada/10 as -6.0.
  auto aprovado = traduzir_para_formato_novo(lido(
      R"({"type":"session_approved","aux_index":0,"aux_label":"A","sends":[0,1200,0,0,0,0,0,0,0,1140],"master":82,)"
      R"("pans":[null,150],"digi":{"name":"d","color":"","value":1100,"pan":40},"fx":[{"value":0},7],"links":[]})"));
  EXPECT_EQ(aprovado["protocolo"], 2);
  EXPECT_EQ(aprovado["aux_label"], "A");
  EXPECT_EQ(aprovado["links"], Json::array());
  const auto& mix = aprovado["mix"];
  EXPECT_EQ(mix["entrada/10/envio/aux/1/nivel"], -6.0);
  EXPECT_EQ(mix["entrada/1/envio/aux/1/nivel"], nullptr);
  EXPECT_EQ(mix["entrada/2/envio/aux/1/pan"], 50);
  // A level of 0 keeps its key with a null value, but a null pan has no key at all. Readers must
  // treat the two differently.
  EXPECT_FALSE(mix.contains("entrada/1/envio/aux/1/pan"));
  EXPECT_EQ(mix["aux/1/strip/fader"], 0.0);
  EXPECT_EQ(mix["digi/1/envio/aux/1/nivel"], -10.0);
  EXPECT_EQ(mix["digi/1/envio/aux/1/pan"], -60);
  EXPECT_EQ(mix["fx/1/envio/aux/1/nivel"], nullptr);
  // The second fx entry is the number 7, not an object, so it adds no path and does not spoil the
  // rest.
  EXPECT_FALSE(mix.contains("fx/2/envio/aux/1/nivel"));
  // Paths in byte order: input 10 before input 2.
  std::vector<std::string> chaves;
  for (auto it = mix.begin(); it != mix.end(); ++it) chaves.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(chaves.begin(), chaves.end()));
  EXPECT_LT(std::find(chaves.begin(), chaves.end(), "entrada/10/envio/aux/1/nivel"),
            std::find(chaves.begin(), chaves.end(), "entrada/2/envio/aux/1/nivel"));
}

// One link connection in the registry, with the console values it already knows.
struct ConexaoDeTeste {
  std::uint32_t id = nucleo::proximo_id();
  nucleo::SessaoDoNucleo sessao;
  // Shared with the session, so the test can look at the commands queued for the link without a
  // real console.
  std::shared_ptr<nucleo::ContextoDaSessao> ctx;

  explicit ConexaoDeTeste(std::initializer_list<std::uint16_t> conhecidos) {
    auto [s, c] = nucleo::montar_sessao({});
    sessao = s;
    ctx = c;
    // Seeds the mirror before the connection is registered, so the routes find these ids already
    // known. A level is written just to ids with a known value, which is why the tests list them.
    if (auto g = s.espelho->travar())
      for (auto p : conhecidos) (*g)->aplicar_valor_da_mesa(p, 0x4000);
    nucleo::ConexaoDoNucleo con;
    con.sessao = s;
    nucleo::registrar_conexao(id, con);
  }
  // Also runs after the last test has removed its id by hand, so removing an id that is already
  // gone has to be harmless.
  ~ConexaoDeTeste() { nucleo::remover_conexao(id); }

  // (id, value, keep-mask) of every write queued since the last call.
  std::vector<std::tuple<int, int, int>> escritas() {
    // Holds the session's mutex while reading and emptying the queue, since the queue is shared
    // with the session.
    std::lock_guard l(ctx->sinal->m);
    std::vector<std::tuple<int, int, int>> v;
    for (const auto& c : ctx->comandos->fila)
      if (auto* e = std::get_if<nucleo::ComandoDaSessao::Escrever>(&c.forma))
        v.emplace_back(e->escrita.id_nativo, e->escrita.valor_nativo, e->escrita.mascara);
    // Clears the whole queue, including commands other than writes, so the next call reports new
    // writes only.
    ctx->comandos->fila.clear();
    return v;
  }
};

FoneJs fone(std::uint8_t aux, const char* envios, const char* pans, std::vector<std::uint32_t> master) {
  FoneJs f;
  f.aux_index = aux;
  // Reads into the member's own type, so these tests follow FoneJs if its map type changes.
  f.envios = *json::ler<decltype(f.envios)>(lido(envios));
  f.pans = *json::ler<decltype(f.pans)>(lido(pans));
  f.master = std::move(master);
  return f;
}

// The routes and the installed clock are global and outlive a test, so the fixture sets up and
// clears both around each one.
class Rotas : public ::testing::Test {
 protected:
  void SetUp() override { instalar_relogio(&relogio_); }
  void TearDown() override {
    // Routes go first, then the clock is uninstalled. The clock lives in the fixture object, so
    // leaving it installed would keep a pointer to a destroyed member.
    limpar_rotas();
    instalar_relogio(nullptr);
  }
  RelogioVirtual relogio_{false};
};

TEST_F(Rotas, EntradasGravadasComIdsEMascaras) {
  ConexaoDeTeste c({10, 11, 30, 31});
  // Id 10 and id 30 are repeated on purpose: each must be written once. The send entry for 65535
  // must not be used either, as the master goes to its own ids 30 and 31 and never to 42.
  ASSERT_TRUE(iem_rotas(c.id, {fone(0, R"({"3":[10,11,10],"+12":[12],"-4":[40],"0":[41],"65535":[42]})",
                                     R"({"3":[20]})", {30, 31, 30})}));
  const std::vector<ChaveDeRota> lote = {
      {3, 1450, 0, false},      // above the scale: written as 1300
      {12, 1000, 0, false},     // the console holds no value yet for 12
      {65535, 82, 0, false},    // the master, through its fader law
      {65535, 101, 0, false},   // no such position
      {4, 1000, 0, false},      // no route for the channel
      {3, 1000, 1, false},      // no route for the aux
      {3, 150, 0, true},        // pans need no known value
      {3, 201, 0, true},
  };
  // One answer per entry, in batch order; false leaves that entry to the page.
  EXPECT_EQ(mapear_lote_para_rotas(lote), (std::vector<bool>{true, false, true, false, false, false, true, false}));
  // Writes follow the batch and, within an entry, the order of the ids. Levels carry the keep-mask
  // 0xC000, bits 14 and 15, and pans carry 0, which fits with id 20 being written without a known
  // value. The master position 82 goes out as level 1200.
  EXPECT_EQ(c.escritas(), (std::vector<std::tuple<int, int, int>>{
                              {10, 1300, 0xC000}, {11, 1300, 0xC000}, {30, 1200, 0xC000}, {31, 1200, 0xC000}, {20, 150, 0}}));
}

TEST_F(Rotas, UmaFalhaDeixaAChaveParaAPaginaPor500ms) {
  ConexaoDeTeste c({10});
  ASSERT_TRUE(iem_rotas(c.id, {fone(0, R"({"3":[10]})", "{}", {})}));
  const std::vector<ChaveDeRota> pan = {{4, 120, 0, true}}, envio = {{3, 900, 0, false}};
  // This failure, for want of a pan route on channel 4, starts the 500 ms wait for that key.
  EXPECT_EQ(mapear_lote_para_rotas(pan), std::vector<bool>{false});
  // The route arrives for the same connection: the key still waits out its 500 ms.
  ASSERT_TRUE(iem_rotas(c.id, {fone(0, R"({"3":[10]})", R"({"4":[50]})", {})}));
  relogio_.avancar(499ms);
  // Still held back at 499 ms. Asking again does not restart the wait, otherwise the call 1 ms
  // later would fail too.
  EXPECT_EQ(mapear_lote_para_rotas(pan), std::vector<bool>{false});
  EXPECT_EQ(mapear_lote_para_rotas(envio), std::vector<bool>{true});  // other keys are not held back
  relogio_.avancar(1ms);
  EXPECT_EQ(mapear_lote_para_rotas(pan), std::vector<bool>{true});
  // Nothing was queued by the refused attempts: one level write and one pan write in total.
  EXPECT_EQ(c.escritas(), (std::vector<std::tuple<int, int, int>>{{10, 900, 0xC000}, {50, 120, 0}}));

  // Another connection forgets the failures; no connection writes nothing.
  ConexaoDeTeste d({10});
  // The routes still point at the first connection, which has none for channel 9, so the key fails
  // and would normally wait.
  EXPECT_EQ(mapear_lote_para_rotas({{9, 1, 0, false}}), std::vector<bool>{false});
  ASSERT_TRUE(iem_rotas(d.id, {fone(0, R"({"9":[10]})", "{}", {})}));
  // Accepted at once though the clock has not moved: switching to another connection dropped the
  // pending failure.
  EXPECT_EQ(mapear_lote_para_rotas({{9, 1, 0, false}}), std::vector<bool>{true});
  ASSERT_TRUE(iem_rotas(std::nullopt, {fone(0, R"({"9":[10]})", "{}", {})}));
  EXPECT_EQ(mapear_lote_para_rotas({{9, 1, 0, false}}), std::vector<bool>{false});
  // A connection that has gone away: nothing is written.
  const auto id = d.id;
  nucleo::remover_conexao(id);
  // Accepting the routes does not depend on the id being registered. The missing connection shows
  // up when the batch is mapped, which then returns false.
  ASSERT_TRUE(iem_rotas(id, {fone(0, R"({"9":[10]})", "{}", {})}));
  EXPECT_EQ(mapear_lote_para_rotas({{9, 1, 0, false}}), std::vector<bool>{false});
}

}  // namespace

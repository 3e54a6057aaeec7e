// The incoming dispatch: memory across messages, follow-up queries, FX units and inserts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mesas/x32/x32_leitor.hpp"
#include "mesas/x32/tests/x32_ajuda.hpp"

using namespace qz::mesas;
using namespace qz::mesas::teste;

namespace {


// Feeds console messages one at a time to receber_osc_x32 and checks whether each was recognised,
// which neutral changes came out and what stayed in the state. The change list is emptied before
// each message, while the query queue grows until a test clears it. GoogleTest builds a new
// fixture for each test, so the state starts fresh there. Within a test it remembers earlier
// messages, so the order of the calls is part of what is checked.
struct Entrada : ::testing::Test {
  EstadoDoLacoX32 e;
  std::vector<MudancaNeutra> mudancas;

  // The changes of one message, and whether it was recognised.
  std::pair<bool, std::vector<MudancaNeutra>> receber(std::string endereco, std::vector<ArgOsc> args, bool eco = false) {
    mudancas.clear();
    const bool r = receber_osc_x32(e, MensagemOsc{std::move(endereco), std::move(args)}, eco, mudancas);
    return {r, mudancas};
  }
  std::vector<std::string> fila() const { return {e.fila_de_consultas.begin(), e.fila_de_consultas.end()}; }
  // Returns a copy, so the lock taken by travar() is held only for this statement and later
  // messages can take it again.
  EstadoX32 compartilhado() { return **e.estado->travar(); }
};

TEST_F(Entrada, RepeticoesEEcos) {
  EXPECT_EQ(receber("/ch/01/mix/fader", {f(0.75)}).second.size(), 1u);
  EXPECT_TRUE(receber("/ch/01/mix/fader", {f(0.75)}).second.empty());
  // A different value passes the repetition filter and arrives converted: fader position 0.5
  // becomes -10.
  EXPECT_EQ(receber("/ch/01/mix/fader", {f(0.5)}).second,
            (std::vector<MudancaNeutra>{{"entrada/1/strip/fader", num(-10)}}));
  // The echo of our own write is reported even when unchanged; the console's same answer is not.
  EXPECT_EQ(receber("/ch/01/mix/fader", {f(0.5)}, true).second.size(), 1u);
  EXPECT_TRUE(receber("/ch/01/mix/fader", {f(0.5)}).second.empty());
  // Unknown addresses and wrong kinds change nothing.
  EXPECT_FALSE(receber("/ch/01/nada", {i(1)}).first);
  // A known address with no argument counts as not recognised, unlike a group mask of the wrong
  // kind, which is recognised but yields nothing.
  EXPECT_FALSE(receber("/ch/01/mix/fader", {}).first);
}

TEST_F(Entrada, FontesDasSaidasPrincipais) {
  auto [ok, m] = receber("/outputs/main/03/src", {i(5)});
  EXPECT_TRUE(ok);
  EXPECT_EQ(m, (std::vector<MudancaNeutra>{{"rota/saida/3/fonte", num(2)}}));
  // Learning a source queues the output's phase and delay queries, because those values are
  // reported under the bus the source names.
  EXPECT_EQ(fila(), (std::vector<std::string>{"/outputs/main/03/invert", "/outputs/main/03/delay/on",
                                              "/outputs/main/03/delay/time"}));
  // The shared state keeps the raw console code 5, not the neutral 2, at the zero-based index of
  // output 3.
  EXPECT_EQ(compartilhado().fontes_das_saidas[2], 5u);
  EXPECT_FALSE(receber("/outputs/main/17/src", {i(5)}).first);
  // Pairs of console code and neutral source. Codes 4 to 19 are the buses, shifted by 3 (4 gives
  // 1, 19 gives 16); 1 and 3 move up to 17 and 19, 20 and 76 stay as they are, and 77 falls back
  // to 0, like 0 itself.
  const std::vector<std::pair<std::int32_t, double>> codigos = {{1, 17}, {3, 19}, {4, 1}, {19, 16}, {20, 20}, {76, 76}, {77, 0}, {0, 0}};
  for (auto [c, neutro] : codigos) {
    // Passing true for eco keeps the repetition filter out of the way: 77 and 0 give the same
    // neutral value one after the other, and both must be reported.
    EXPECT_EQ(receber("/outputs/main/04/src", {i(c)}, true).second,
              (std::vector<MudancaNeutra>{{"rota/saida/4/fonte", num(neutro)}}))
        << c;
  }

  // Phase and delay of an output appear under the bus that feeds it.
  EXPECT_EQ(receber("/outputs/main/03/invert", {i(1)}).second,
            (std::vector<MudancaNeutra>{{"aux/2/pre/fase", true}}));
  EXPECT_EQ(receber("/outputs/main/03/delay/time", {f(1)}).second,
            (std::vector<MudancaNeutra>{{"aux/2/delay/ms", num(500)}}));
  // Output 9 has no known source yet, so its phase is recognised but there is no bus to report it
  // under.
  auto sem_fonte = receber("/outputs/main/09/invert", {i(1)});
  EXPECT_TRUE(sem_fonte.first);
  EXPECT_TRUE(sem_fonte.second.empty());
  EXPECT_FALSE(receber("/outputs/main/03/invert", {f(1)}).first);
  // Code 1 is neutral source 17, which is the main mix, so the delay below lands on master/1
  // instead of an aux.
  receber("/outputs/main/05/src", {i(1)});
  EXPECT_EQ(receber("/outputs/main/05/delay/on", {i(1)}).second,
            (std::vector<MudancaNeutra>{{"master/1/delay/ligado", true}}));
}

TEST_F(Entrada, GruposEmMascaras) {
  std::vector<MudancaNeutra> esperado;
  // Bit g-1 of the mask is group g: 5 is binary 101, so DCAs 1 and 3 are on. The six that are off
  // are reported too.
  for (int g = 1; g <= 8; ++g) esperado.push_back({fmt::format("entrada/5/membro/dca/{}/ligado", g), g == 1 || g == 3});
  EXPECT_EQ(receber("/ch/05/grp/dca", {i(5)}).second, esperado);
  EXPECT_EQ(compartilhado().mascaras_de_grupo.at("/ch/05/grp/dca"), 5);
  // Effect returns come in pairs and the odd one speaks for both: return 3 is fx/2, while return 4
  // is refused below.
  EXPECT_EQ(receber("/fxrtn/03/grp/mute", {i(1)}).second.front().caminho, "fx/2/membro/mute/1/ligado");
  // The mask is the same as before, so only the echo flag makes it report again, one change for
  // each of the six mute groups.
  EXPECT_EQ(receber("/fxrtn/03/grp/mute", {i(1)}, true).second.size(), 6u);
  EXPECT_FALSE(receber("/fxrtn/04/grp/mute", {i(1)}).first);
  auto sem_int = receber("/bus/02/grp/dca", {f(1)});
  EXPECT_TRUE(sem_int.first);
  EXPECT_TRUE(sem_int.second.empty());

  e.linha_xair = modelo_xair("XR18");
  // An XR18 has four DCAs, so the upper four bits of 0xFF produce no changes.
  EXPECT_EQ(receber("/ch/06/grp/dca", {i(0xFF)}).second.size(), 4u);
}

TEST_F(Entrada, PreampsCompletamOCanal) {
  // The source is known with the index; the gain once the headamp's gain is known too.
  EXPECT_EQ(receber("/-ha/04/index", {i(40)}).second,
            (std::vector<MudancaNeutra>{{"entrada/5/rota/fonte", std::string("AES50 A 9")}}));
  EXPECT_EQ(receber("/headamp/040/gain", {f(0.5)}).second,
            (std::vector<MudancaNeutra>{{"entrada/5/pre/ganho", num(24)}}));
  EXPECT_EQ(compartilhado().cabeca_do_canal[4], 40);
  EXPECT_EQ(receber("/headamp/040/phantom", {i(1)}).second,
            (std::vector<MudancaNeutra>{{"entrada/5/pre/phantom", true}}));

  // A channel without a headamp reports its trim.
  receber("/ch/06/preamp/trim", {f(0.75)});
  EXPECT_EQ(receber("/-ha/05/index", {i(-1)}).second,
            (std::vector<MudancaNeutra>{{"entrada/6/pre/ganho", num(9)}, {"entrada/6/rota/fonte", std::string("sem pré (digital)")}}));

  // A local headamp beyond the model's count reports no phantom.
  (*e.estado->travar())->preamps_locais = 16;
  // No channel uses headamp 20 yet. Its phantom must be known before the index arrives, or its
  // absence from the result would prove nothing.
  receber("/headamp/020/phantom", {i(1)});
  EXPECT_EQ(receber("/-ha/00/index", {i(20)}).second,
            (std::vector<MudancaNeutra>{{"entrada/1/rota/fonte", std::string("Local 21")}}));
  receber("/headamp/100/phantom", {i(0)});
  // Phantom known to be off is still reported as false. Headamp 100 is on AES50 B (100 - 80 + 1 =
  // 21), so the local count of 16 does not hide it.
  EXPECT_EQ(receber("/-ha/01/index", {i(100)}).second,
            (std::vector<MudancaNeutra>{{"entrada/2/pre/phantom", false}, {"entrada/2/rota/fonte", std::string("AES50 B 21")}}));

  EXPECT_FALSE(receber("/-ha/32/index", {i(1)}).first);
  EXPECT_FALSE(receber("/headamp/128/gain", {f(1)}).first);
  EXPECT_FALSE(receber("/headamp/001/gain", {i(1)}).first);
}

TEST_F(Entrada, CenaAtualEBandasDoTipo3) {
  EXPECT_EQ(receber("/-show/prepos/current", {i(-1)}).second,
            (std::vector<MudancaNeutra>{{"sistema/cenaAtual", num(-1)}}));
  EXPECT_EQ(receber("/-show/prepos/current", {i(4)}).second,
            (std::vector<MudancaNeutra>{{"sistema/cenaAtual", num(4)}}));
  // The set holds the addresses of bands whose last type was 3; any stale entry must go when
  // another type arrives, as 2 does below.
  receber("/ch/01/eq/2/type", {i(3)});
  EXPECT_TRUE(e.bandas_veq.contains("/ch/01/eq/2/type"));
  receber("/ch/01/eq/2/type", {i(2)});
  EXPECT_FALSE(e.bandas_veq.contains("/ch/01/eq/2/type"));
}

// Builds the expected query addresses with both ends included and at least two digits: unit 1 from
// 1 to 2 gives /fx/1/par/01 and /fx/1/par/02.
std::vector<std::string> parametros(int unidade, int de, int ate) {
  std::vector<std::string> r;
  for (int p = de; p <= ate; ++p) r.push_back(fmt::format("/fx/{}/par/{:02}", unidade, p));
  return r;
}

TEST_F(Entrada, GeqNoInsertDeUmBus) {
  EXPECT_EQ(receber("/bus/05/insert/sel", {i(1)}).second,
            (std::vector<MudancaNeutra>{{"aux/5/insert/vaga", num(1)}}));
  receber("/bus/05/insert/on", {i(1)});
  // The aux/5 change needs three facts from separate messages: the bus points at slot 1, its
  // insert is on, and unit 1 now holds a GEQ.
  EXPECT_EQ(receber("/fx/1/type", {i(28)}).second,
            (std::vector<MudancaNeutra>{{"fx/1/efeito/tipo", std::string("GEQ")}, {"aux/5/geq/ligado", true}}));
  EXPECT_EQ(fila(), parametros(1, 1, 64));
  e.fila_de_consultas.clear();
  // The same type again queues nothing, so a console repeating itself does not cause another 64
  // queries.
  receber("/fx/1/type", {i(28)});
  EXPECT_TRUE(fila().empty());

  // Band gains of the unit, on every bus whose slot holds it.
  receber("/main/st/insert/sel", {i(2)});
  auto bandas = receber("/fx/1/par/05", {f(0.5)}).second;
  EXPECT_EQ(bandas, (std::vector<MudancaNeutra>{{"fx/1/efeito/b/p5", num(0.5)},
                                                {"aux/5/geq/banda/5/ganho", num(0)},
                                                {"master/1/geq/banda/5/ganho", num(0)}}));

  // A GEQ2's side B holds parameters 33 to 63.
  receber("/fx/1/type", {i(27)});
  // Drops whatever the type change queued, so that the next check sees only the queries caused by
  // moving the bus to side B.
  e.fila_de_consultas.clear();
  EXPECT_EQ(receber("/bus/05/insert/sel", {i(2)}, true).second.back(), (MudancaNeutra{"aux/5/geq/ligado", true}));
  EXPECT_EQ(fila(), parametros(1, 33, 63));
  e.fila_de_consultas.clear();
  receber("/bus/05/insert/sel", {i(2)});
  EXPECT_TRUE(fila().empty());  // the same slot again asks nothing
  // Side B starts at parameter 33, so parameter 40 is band 40 - 32 = 8. The list is searched, not
  // compared whole, because it may hold other changes too.
  const auto banda = receber("/fx/1/par/40", {f(0.5)}).second;
  EXPECT_NE(std::find(banda.begin(), banda.end(), MudancaNeutra{"aux/5/geq/banda/8/ganho", num(0)}), banda.end());
}

TEST_F(Entrada, BotoesDosEfeitos) {
  receber("/fx/2/type", {i(10)});  // DLY
  EXPECT_EQ(receber("/fx/2/par/01", {f(0.5)}).second.size(), 1u);
  // For this effect the second parameter is knob A and also the tap time, so one message gives
  // three changes; the first parameter gives only the raw one.
  const auto dois = receber("/fx/2/par/02", {f(0)}).second;
  EXPECT_EQ(dois, (std::vector<MudancaNeutra>{{"fx/2/efeito/b/p2", num(0)},
                                              {"fx/2/efeito/a/a", num(1)},
                                              {"fx/2/efeito/tap", num(1)}}));
  receber("/fx/3/type", {i(0)});  // HALL
  EXPECT_EQ(receber("/fx/3/par/02", {f(0)}).second.back(), (MudancaNeutra{"fx/3/efeito/a/b", num(0.2)}));
  // An X-Air uses its own rows: PLAT's knob B starts at 0.5 there.
  receber("/fx/4/type", {i(5)});
  EXPECT_EQ(receber("/fx/4/par/02", {f(0)}).second.back(), (MudancaNeutra{"fx/4/efeito/a/b", num(0.2)}));
  e.linha_xair = modelo_xair("XR18");
  // Only the model changed since the last message, which shows that the row is chosen on arrival.
  // The echo flag is needed because the raw value repeats.
  EXPECT_EQ(receber("/fx/4/par/02", {f(0)}, true).second.back(), (MudancaNeutra{"fx/4/efeito/a/b", num(0.5)}));
  // An unknown type reports only the raw parameter.
  EXPECT_EQ(receber("/fx/6/par/02", {f(0.5)}).second.size(), 1u);
}

TEST_F(Entrada, InsertsSemVagaOuForaDaFaixa) {
  EXPECT_EQ(receber("/main/st/insert/on", {i(1)}).second,
            (std::vector<MudancaNeutra>{{"master/1/insert/ligado", true}}));
  // The switch is remembered even with no slot known, so that a later slot message can be combined
  // with it.
  EXPECT_EQ(compartilhado().insertos.at("master/1"), (InsertoX32{true, std::nullopt}));
  EXPECT_FALSE(receber("/bus/05/insert/on", {f(1)}).first);
  EXPECT_FALSE(receber("/bus/17/insert/on", {i(1)}).first);
}

TEST_F(Entrada, TravaQuebrada) {
  e.estado->envenenar_para_teste();
  // Output sources are still reported with the lock unusable, whereas the insert switch below is
  // refused.
  EXPECT_EQ(receber("/outputs/main/03/src", {i(5)}).second.size(), 1u);
  EXPECT_FALSE(receber("/bus/05/insert/on", {i(1)}).first);
  receber("/headamp/020/phantom", {i(1)});
  // With the lock unusable the local headamp count is taken as 32.
  EXPECT_EQ(receber("/-ha/00/index", {i(20)}).second.front(), (MudancaNeutra{"entrada/1/pre/phantom", true}));
}

}  // namespace

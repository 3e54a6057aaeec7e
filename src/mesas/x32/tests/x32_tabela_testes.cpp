// The X32 parameter table and its value codecs.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "mesas/caminho.hpp"
#include "mesas/x32/x32_tabela.hpp"
#include "mesas/x32/tests/x32_ajuda.hpp"

using namespace qz::mesas;
using namespace qz::mesas::teste;

namespace {


// The table is one to one: the set's size equals the list's, so no address repeats, and the loop
// goes from console address to neutral path and back to the same address. The count 2719 covers
// the whole expansion, so a row added to or removed from the table changes it in all three places.
TEST(TabelaX32, ExpandeCadaEnderecoUmaVezNosDoisSentidos) {
  const auto& tab = tabela_x32();
  EXPECT_EQ(tab.enderecos.size(), 2719u);
  EXPECT_EQ(std::set<std::string>(tab.enderecos.begin(), tab.enderecos.end()).size(), tab.enderecos.size());
  EXPECT_EQ(tab.por_osc.size(), 2719u);
  EXPECT_EQ(tab.por_neutro.size(), 2719u);
  for (const auto& e : tab.enderecos) {
    // The entry's outro holds the other side's name: a neutral path in por_osc, a console address
    // in por_neutro. at() throws on a missing key, so a gap in either map fails the test here.
    const auto& neutro = tab.por_osc.at(e).outro;
    EXPECT_EQ(tab.por_neutro.at(neutro).outro, e);
    // Every neutral path must be one the page can send: the write command parses it first.
    EXPECT_TRUE(analisar_caminho(neutro)) << neutro;
  }
  // The order of the list is checked too, through its first and last address and through the bus
  // rows below.
  EXPECT_EQ(tab.enderecos.front(), "/ch/01/preamp/invert");
  EXPECT_EQ(tab.enderecos.back(), "/-stat/solosw/72");
  // Two placeholders: the outer one first.
  const auto bus = std::find(tab.enderecos.begin(), tab.enderecos.end(), "/bus/01/eq/1/type");
  // ASSERT rather than EXPECT: the next lines step forward from this iterator, which would be
  // undefined from end().
  ASSERT_NE(bus, tab.enderecos.end());
  // Bus 01 has six bands, so five places after band 1 comes band 6, and the sixth place already
  // belongs to bus 02: the inner number runs out before the outer one moves.
  EXPECT_EQ(*(bus + 5), "/bus/01/eq/6/type");
  EXPECT_EQ(*(bus + 6), "/bus/02/eq/1/type");
}

// A neutral value of each kind that survives encoding and decoding unchanged.
std::optional<ValorDaMesa> amostra(const TipoDeValorX32& tipo) {
  using T = TipoDeValorX32;
  // The lambda names its return type because its branches return a value or nullopt, which could
  // not be deduced as one type.
  return std::visit(
      [](const auto& k) -> std::optional<ValorDaMesa> {
        using K = std::decay_t<decltype(k)>;
        // The picks avoid rounding: a scale gives its starting value, which encodes to position 0,
        // and 0.25 is exact in a binary float. An integer gives its maximum, so the upper limit is
        // exercised as well.
        if constexpr (std::is_same_v<K, T::Liga> || std::is_same_v<K, T::Mudo>) return b(true);
        else if constexpr (std::is_same_v<K, T::Escala>) return n(k.escala.minimo);
        else if constexpr (std::is_same_v<K, T::Lista>) return t(std::string(k.nomes.front()));
        else if constexpr (std::is_same_v<K, T::Inteiro>) return n(k.maximo);
        else if constexpr (std::is_same_v<K, T::Pan>) return n(-100);
        else if constexpr (std::is_same_v<K, T::Texto>) return t("abc");
        else if constexpr (std::is_same_v<K, T::FonteDeChave>) return t("7");
        else if constexpr (std::is_same_v<K, T::TipoDeEq>) return t("lowcut");
        else if constexpr (std::is_same_v<K, T::Razao>) return n(2);
        else if constexpr (std::is_same_v<K, T::ParametroDeEfeito>) return n(0.25);
        else if constexpr (std::is_same_v<K, T::Chave>) return n(1);
        else return std::nullopt;  // levels: the fader law does not invert exactly
      },
      tipo.v);
}

// Brings a written value to the type that reads deliver, so that the two can be compared. The last
// line dereferences without a test, so the value must be a boolean, a text or a number; the
// samples of amostra are.
ValorDeMudanca como_mudanca(const ValorDaMesa& v) {
  if (const auto* x = v.booleano()) return *x;
  if (const auto* x = v.texto()) return *x;
  return num(*v.numero());
}

// Writes a sample through each row and feeds the resulting message to the reader, which must come
// back to the same path. This catches a row whose encoder and decoder disagree, without listing
// the rows here.
TEST(TabelaX32, CadaLinhaEscreveELeOMesmoValor) {
  const auto& tab = tabela_x32();
  for (const auto& [neutro, e] : tab.por_neutro) {
    auto v = amostra(*e.tipo);
    // Rows without an exact sample still write 0. It has to be accepted and read back under the
    // same path, but the value is not compared.
    const ValorDaMesa valor = v.value_or(n(0));
    auto escrita = escrita_pela_tabela_x32(neutro, valor);
    ASSERT_TRUE(escrita) << neutro;
    EXPECT_EQ(escrita->endereco, e.outro);
    auto lida = leitura_pela_tabela_x32(MensagemOsc{escrita->endereco, {escrita->arg}});
    ASSERT_TRUE(lida) << neutro;
    EXPECT_EQ(lida->caminho, neutro);
    if (v) {
      EXPECT_EQ(lida->valor, como_mudanca(*v)) << neutro;
    }
  }
}

TEST(TabelaX32, Escritas) {
  struct Caso {
    std::string caminho;
    ValorDaMesa valor;
    // nullopt means the table refuses the write: wrong kind of value, number outside the range,
    // unknown name, or a path it does not hold.
    std::optional<EscritaOsc> esperado;
  };
  // Some results worked out: 0 dB is 0.75 on the fader law, and 0.75 × 1023 = 767.25 goes to step
  // 767, while 0.75 × 160 is exactly 120. Effect N uses the odd return 2N - 1, so fx/2 is
  // /fxrtn/03. Scenes count from 1 here and from 0 on the console. A mute is the inverse of the
  // console's "on". Names are cut by characters, not bytes: "Reverberação" is 12 characters but 14
  // bytes in UTF-8.
  const std::vector<Caso> casos = {
      {"aux/3/eq/banda/2/freq", n(1000), EscritaOsc{"/bus/03/eq/2/f", f(static_cast<float>(113.0 / 200))}},
      {"entrada/1/delay/ms", n(0.3), EscritaOsc{"/ch/01/delay/time", f(0)}},
      {"fx/2/strip/fader", n(0), EscritaOsc{"/fxrtn/03/mix/fader", f(static_cast<float>(767.0 / 1023))}},
      {"fx/2/strip/fader", n(-200), EscritaOsc{"/fxrtn/03/mix/fader", f(0)}},
      {"fx/2/strip/fader", n(-INFINITY), EscritaOsc{"/fxrtn/03/mix/fader", f(0)}},
      {"fx/2/strip/fader", n(NAN), std::nullopt},
      {"sistema/monitorNivel", n(20), EscritaOsc{"/config/solo/level", f(1)}},
      {"entrada/3/main/mcnivel", n(0), EscritaOsc{"/ch/03/mix/mlevel", f(static_cast<float>(120.0 / 160))}},
      {"fx/3/strip/mute", b(true), EscritaOsc{"/fxrtn/05/mix/on", i(0)}},
      {"fx/3/strip/solo", b(true), EscritaOsc{"/-stat/solosw/45", i(1)}},
      {"matriz/6/strip/solo", b(false), EscritaOsc{"/-stat/solosw/70", i(0)}},
      {"line/1/strip/solo", b(true), EscritaOsc{"/-stat/solosw/33", i(1)}},
      {"master/1/strip/solo", b(true), EscritaOsc{"/-stat/solosw/71", i(1)}},
      {"cena/1/nome", t("Abertura"), EscritaOsc{"/-show/showfile/scene/000/name", s("Abertura")}},
      {"cena/100/nome", t(std::string(40, 'x')), EscritaOsc{"/-show/showfile/scene/099/name", s(std::string(32, 'x'))}},
      {"fx/1/strip/nome", t("Reverberação longa"), EscritaOsc{"/fxrtn/01/config/name", s("Reverberação")}},
      {"aux/1/eq/banda/1/tipo", t("bell"), EscritaOsc{"/bus/01/eq/1/type", i(2)}},
      {"aux/1/eq/banda/1/tipo", t(""), std::nullopt},
      {"aux/1/comp/razao", t("inf"), EscritaOsc{"/bus/01/dyn/ratio", i(11)}},
      {"aux/1/comp/razao", t("INF"), std::nullopt},
      {"aux/1/comp/razao", n(0.5), std::nullopt},
      {"aux/1/comp/razao", n(45), EscritaOsc{"/bus/01/dyn/ratio", i(11)}},
      {"entrada/1/gate/fonte", t("+7"), EscritaOsc{"/ch/01/gate/keysrc", i(7)}},
      {"entrada/1/gate/fonte", t("-0"), EscritaOsc{"/ch/01/gate/keysrc", i(0)}},
      {"entrada/1/gate/fonte", t("65"), std::nullopt},
      {"entrada/1/gate/fonte", t("7a"), std::nullopt},
      {"entrada/1/gate/fonte", t("+"), std::nullopt},
      {"sistema/automixX", n(0.5), std::nullopt},
      {"sistema/automixX", n(1), EscritaOsc{"/config/amixenable/X", i(1)}},
      {"entrada/1/strip/cor", n(2.5), std::nullopt},
      {"entrada/1/strip/cor", n(16), std::nullopt},
      {"entrada/1/strip/cor", n(15), EscritaOsc{"/ch/01/config/color", i(15)}},
      {"line/1/strip/pan", n(100), EscritaOsc{"/auxin/01/mix/pan", f(1)}},
      {"line/1/strip/pan", n(101), std::nullopt},
      {"fx/1/efeito/b/p64", n(3), EscritaOsc{"/fx/1/par/64", f(1)}},
      {"fx/1/strip/mute", n(1), std::nullopt},  // wrong kind
      {"entrada/1/strip/fader", n(0), std::nullopt},  // not in the table (hand-written)
  };
  for (const auto& c : casos) {
    EXPECT_EQ(escrita_pela_tabela_x32(c.caminho, c.valor), c.esperado) << c.caminho;
  }
}

TEST(TabelaX32, Leituras) {
  struct Caso {
    MensagemOsc mensagem;
    std::optional<MudancaNeutra> esperado;
  };
  // Some results worked out: delay 0.5 gives 0.3 + 0.5 × 499.7 = 250.15, which lands on 250.2 in
  // steps of 0.1; pan 0.26 gives -100 + 0.26 × 200 = -48. A fader at 0 reads as an empty number,
  // since minus infinity has no finite value, whereas 0.0001 already reads as -90. Types 2 and 3
  // of a band both stand for "bell": a write sends 2, and a read of 3 gives the same name. An
  // index beyond its list, an absent argument or one of the wrong kind gives nullopt.
  const std::vector<Caso> casos = {
      {{"/ch/07/gate/filter/f", {f(0.5)}}, MudancaNeutra{"entrada/7/gate/filtrohz", num(632)}},
      {{"/bus/01/eq/1/q", {f(0.5)}}, MudancaNeutra{"aux/1/eq/banda/1/q", num(1.69)}},
      {{"/ch/01/delay/time", {f(1)}}, MudancaNeutra{"entrada/1/delay/ms", num(500)}},
      {{"/ch/01/delay/time", {f(0.5)}}, MudancaNeutra{"entrada/1/delay/ms", num(250.2)}},
      {{"/fxrtn/03/mix/fader", {f(0)}}, MudancaNeutra{"fx/2/strip/fader", std::optional<double>()}},
      {{"/fxrtn/03/mix/fader", {f(0.75)}}, MudancaNeutra{"fx/2/strip/fader", num(0)}},
      {{"/config/solo/level", {f(0.0001f)}}, MudancaNeutra{"sistema/monitorNivel", num(-90)}},
      {{"/config/solo/level", {f(0.75)}}, MudancaNeutra{"sistema/monitorNivel", num(0)}},
      {{"/fxrtn/05/mix/on", {i(1)}}, MudancaNeutra{"fx/3/strip/mute", false}},
      {{"/fxrtn/05/mix/on", {i(0)}}, MudancaNeutra{"fx/3/strip/mute", true}},
      {{"/ch/01/preamp/hpslope", {i(3)}}, std::nullopt},
      {{"/ch/01/preamp/hpslope", {i(2)}}, MudancaNeutra{"entrada/1/eq/hp/tipo", std::string("24")}},
      {{"/bus/01/eq/1/type", {i(3)}}, MudancaNeutra{"aux/1/eq/banda/1/tipo", std::string("bell")}},
      {{"/ch/01/gate/keysrc", {i(7)}}, MudancaNeutra{"entrada/1/gate/fonte", std::string("7")}},
      {{"/auxin/01/mix/pan", {f(0.26f)}}, MudancaNeutra{"line/1/strip/pan", num(-48)}},
      {{"/fx/1/par/01", {i(3)}}, MudancaNeutra{"fx/1/efeito/b/p1", num(3)}},
      {{"/fx/1/par/01", {f(0.123456f)}}, MudancaNeutra{"fx/1/efeito/b/p1", num(0.1235)}},
      {{"/bus/01/dyn/ratio", {i(12)}}, std::nullopt},
      {{"/-show/showfile/scene/099/name", {s("Fim")}}, MudancaNeutra{"cena/100/nome", std::string("Fim")}},
      {{"/ch/01/delay/time", {}}, std::nullopt},
      {{"/ch/01/delay/time", {s("1")}}, std::nullopt},
      {{"/nada/disso", {i(1)}}, std::nullopt},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(leitura_pela_tabela_x32(c.mensagem), c.esperado) << c.mensagem.endereco;
  }
}

TEST(CodecsX32, LeiDoFaderERazoes) {
  // The law is made of straight pieces that meet at -60, -30 and -10 dB. Between -10 and 10 dB
  // half the travel covers 20 dB, so 0 dB is 0.5 + 10/40 = 0.75; in the lowest piece -75 dB is
  // 15/480.
  const std::vector<std::pair<double, double>> fader = {
      {-INFINITY, 0}, {-90, 0}, {-75, 15.0 / 480}, {-60, 0.0625}, {-30, 0.25}, {-10, 0.5}, {0, 0.75}, {10, 1}, {20, 1}};
  for (const auto& [db, u] : fader) {
    EXPECT_DOUBLE_EQ(lei_do_fader_x32(db), u) << db;
  }
  // The inverse is checked strictly between the ends, because several levels share an end: -90 and
  // minus infinity both give 0, 10 and 20 both give 1.
  for (const auto& [db, u] : fader)
    if (u > 0 && u < 1) {
      EXPECT_NEAR(db_do_fader_x32(u), db, 1e-9) << u;
    }
  // A ratio between two entries takes one of them: 39 still gives index 10, while 40 gives 11, the
  // index "inf" also has. Below 1, NaN, an unknown text and a boolean are refused.
  const std::vector<std::pair<ValorDaMesa, std::optional<std::uint32_t>>> razoes = {
      {n(2.2), 3}, {n(6), 7}, {n(39), 10}, {n(40), 11}, {n(1), 0}, {n(0.99), std::nullopt},
      {n(NAN), std::nullopt}, {t("inf"), 11}, {t("x"), std::nullopt}, {b(true), std::nullopt}};
  for (const auto& [v, esperado] : razoes) {
    EXPECT_EQ(indice_da_razao_x32(v), esperado);
  }
}

TEST(CodecsX32, EscalasEmAmbosOsSentidos) {
  // Q runs from 10 down to 0.3: a value beyond either end is clamped to it.
  const EscalaX32 q = log_(72, 10, 0.3);
  EXPECT_EQ(codificar_escala(q, 20), 0.0f);
  EXPECT_EQ(codificar_escala(q, 0.1), 1.0f);
  // The start of a downward scale is +0 on the wire, not -0.
  for (const auto& [escala, valor] : std::vector<std::pair<EscalaX32, double>>{{q, 10}, {q, 20}, {lin(11, 10, 0), 10}})
    EXPECT_FALSE(std::signbit(codificar_escala(escala, valor))) << valor;
  EXPECT_DOUBLE_EQ(decodificar_escala(q, 1.0f), 0.3);
  const EscalaX32 atraso = lin(4998, 0.3, 500);
  // A position outside 0 to 1 is clamped before decoding, so 2.0 reads as the end of the scale and
  // -1.0 as its start.
  EXPECT_DOUBLE_EQ(decodificar_escala(atraso, 2.0f), 500);
  EXPECT_DOUBLE_EQ(decodificar_escala(atraso, -1.0f), 0.3);
  // 121 points make 120 steps of 30 / 120 = 0.25. Position 0.51 is 61.2 steps, which snaps to 61,
  // and -15 + 61 × 0.25 = 0.25.
  const EscalaX32 ganho = lin(121, -15, 15);
  EXPECT_EQ(codificar_escala(ganho, 0), 0.5f);
  EXPECT_DOUBLE_EQ(decodificar_escala(ganho, 0.5f), 0);
  EXPECT_DOUBLE_EQ(decodificar_escala(ganho, 0.51f), 0.25);  // snapped to the step
}

}  // namespace

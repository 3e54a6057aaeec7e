// The translator: neutral writes to UCNet messages, or refusals, against a console mirror.
#include <gtest/gtest.h>

#include "mesas/studiolive/studiolive_traducao.hpp"
#include "mesas/studiolive/tests/studiolive_ajuda.hpp"

using namespace qz::mesas;
using namespace qz::mesas::teste_sl;

namespace {

using M = std::vector<MensagemUcnet>;
// The table below tries numbers just outside these counts, such as input 33, aux 17 and DCA 9, and
// expects refusals.
const ContagensStudioLive CONTAGENS{32, 16, 4, 4, 8, 8, 4};

// Holds the mirror that the translator reads. googletest builds a new fixture for each test, but
// calls within one test share `e`, including the high-pass memory that a call may leave in it.
struct Tradutor : ::testing::Test {
  EstadoStudioLive e;
  void SetUp() override {
    // For many paths what matters is that the key exists, not its value: solo is accepted on input
    // 5 and refused on input 6, whose key is not here. Removing a key from this list turns the
    // matching writes into refusals. Others, such as volume, mute and pan, are accepted without
    // being listed.
    for (const char* k : {"line/ch5/solo", "line/ch2/eq/eqgain3", "line/ch4/filter/hpf", "line/ch2/gate/on",
                          "line/ch2/gate/expander", "line/ch2/comp/on", "line/ch2/comp/softknee", "line/ch2/comp/automode",
                          "line/ch2/limit/limiteron", "line/ch2/limit/threshold", "aux/ch2/FXA", "line/ch1/FXA",
                          "line/ch1/aux3", "line/ch1/assign_aux3", "line/ch1/aux34_pan", "aux/ch3/auxpremode",
                          "line/ch1/assign_fx2", "line/ch1/sub2", "line/ch1/lr", "filtergroup/ch1/return2",
                          "fx/ch1/type", "fx/ch1/plugin/size", "talkback/ch1/volume", "talkback/ch1/mute",
                          "aux/ch1/busdelay"})
      e.valores[k] = 0;
    e.valores["line/ch4/filter/hpf"] = 0;
  }
  // nullopt means the write is refused. An empty list means it is accepted but there is nothing to
  // send, and the tests must keep the two apart. Translating does not put the new value into
  // `e.valores`; a test does that itself when it plays the console's answer.
  std::optional<M> tr(const std::string& caminho, ValorDaMesa v, ContagensStudioLive c = CONTAGENS) {
    return traduzir_studiolive(caminho, v, e, c);
  }
};

TEST_F(Tradutor, FaixaGeral) {
  struct Caso {
    std::string caminho;
    ValorDaMesa valor;
    // Messages are compared in order, so a write that needs two of them also fixes which goes
    // first.
    std::optional<M> esperado;
  };
  const std::optional<M> R = std::nullopt;
  // Numbers out of range are clamped, as pan -150 to 0.0, but a wrong type, a fractional colour or
  // an unknown word is refused. Pan 50 becomes 50/200 + 0.5 = 0.75 and a gate range of -42 becomes
  // 1 - 42/84 = 0.5. Names are cut to 15 characters. A shelf needs its type and then eqbandop 1,
  // while a bell needs only eqbandop 0. Delay has no switch of its own: off sends length 0, and on
  // sends nothing. An aux pan goes to the pair's key, so auxes 3 and 4 both write aux34_pan.
  const Caso casos[] = {
      {"entrada/1/strip/fader", n(0), M{pv("line/ch1/volume", 48190 / 65535.0f)}},
      {"entrada/1/strip/fader", n(-100), M{pv("line/ch1/volume", 0.0f)}},
      {"entrada/1/strip/fader", b(true), R},
      {"entrada/0/strip/fader", n(0), R},
      {"entrada/33/strip/fader", n(0), R},
      {"master/2/strip/fader", n(0), R},
      {"master/1/strip/fader", n(10), M{pv("main/ch1/volume", 1.0f)}},
      {"line/3/strip/mute", b(true), M{pv("return/ch3/mute", 1.0f)}},
      {"fx/2/strip/nome", t("abcdefghijklmnopqrst"), M{ps("fxreturn/ch2/username", "abcdefghijklmno")}},
      {"entrada/5/strip/cor", n(3), M{pc("line/ch5/color", 0xFFE5D61F)}},
      {"entrada/5/strip/cor", n(0), M{pc("line/ch5/color", 0)}},
      {"entrada/5/strip/cor", n(13), R},
      {"entrada/5/strip/cor", n(-1), R},
      {"entrada/5/strip/cor", n(2.5), R},
      {"entrada/5/strip/pan", n(-150), M{pv("line/ch5/pan", 0.0f)}},
      {"entrada/5/strip/pan", n(0), M{pv("line/ch5/pan", 0.5f)}},
      {"entrada/5/strip/pan", n(50), M{pv("line/ch5/pan", 0.75f)}},
      {"entrada/5/strip/solo", b(true), M{pv("line/ch5/solo", 1.0f)}},
      {"entrada/6/strip/solo", b(true), R},
      {"dca/1/strip/solo", b(true), M{pv("filtergroup/ch1/solo", 1.0f)}},
      {"dca/1/strip/nome", t("Voz"), M{ps("filtergroup/ch1/name", "Voz")}},
      {"dca/9/strip/mute", b(true), R},
      {"mute/3/strip/mute", b(true), M{pv("mutegroup/mutegroup3", 1.0f)}},
      {"mute/3/strip/nome", t("Palco"), M{ps("mutegroup/mutegroup3username", "Palco")}},
      {"entrada/2/eq/banda/3/tipo", t("lowshelf"),
       M{pv("line/ch2/eq/eqtype3", static_cast<float>(1 / 3.0)), pv("line/ch2/eq/eqbandop3", 1.0f)}},
      {"entrada/2/eq/banda/3/tipo", t("bell"), M{pv("line/ch2/eq/eqbandop3", 0.0f)}},
      {"entrada/2/eq/banda/3/tipo", t("notch"), R},
      {"entrada/2/eq/banda/3/ganho", n(0), M{pv("line/ch2/eq/eqgain3", 0.5f)}},
      {"entrada/2/eq/banda/2/ganho", n(0), R},
      {"entrada/2/comp/razao", t("inf"), M{pv("line/ch2/comp/ratio", 1.0f)}},
      {"entrada/2/comp/razao", t("INF"), R},
      {"entrada/2/comp/razao", n(4), M{pv("line/ch2/comp/ratio", static_cast<float>(14 / 19.0))}},
      {"entrada/2/comp/joelho", n(3), M{pv("line/ch2/comp/softknee", 1.0f)}},
      {"entrada/2/gate/faixa", n(-42), M{pv("line/ch2/gate/range", 0.5f)}},
      {"entrada/2/gate/faixa", n(-100), M{pv("line/ch2/gate/range", 0.0f)}},
      {"entrada/2/gate/faixa", n(0), M{pv("line/ch2/gate/range", 1.0f)}},
      {"entrada/2/gate/modo", t("EXPANDER"), M{pv("line/ch2/gate/expander", 1.0f)}},
      {"entrada/3/gate/ligado", b(true), R},
      {"entrada/2/limitador/limiar", n(-14), M{pv("line/ch2/limit/threshold", 0.5f)}},
      {"entrada/2/pre/ganho", n(30), M{pv("line/ch2/preampgain", 0.5f)}},
      {"aux/2/pre/ganho", n(30), R},
      {"entrada/2/delay/ms", n(42.5), M{pv("line/ch2/delay", 0.5f)}},
      {"entrada/2/delay/ligado", b(true), M{}},
      {"entrada/2/delay/ligado", b(false), M{pv("line/ch2/delay", 0.0f)}},
      {"aux/1/delay/ligado", b(false), M{pv("aux/ch1/busdelay", 0.0f)}},
      {"aux/2/delay/ms", n(10), R},
      {"aux/2/envio/fx/1/nivel", n(0), M{pv("aux/ch2/FXA", 48190 / 65535.0f)}},
      {"aux/3/envio/fx/1/nivel", n(0), R},
      {"entrada/1/envio/fx/9/nivel", n(0), R},
      {"entrada/1/envio/aux/4/pan", n(0), M{pv("line/ch1/aux34_pan", 0.5f)}},
      {"entrada/1/envio/aux/3/pan", n(100), M{pv("line/ch1/aux34_pan", 1.0f)}},
      {"entrada/1/envio/aux/3/nivel", n(-100), M{pv("line/ch1/aux3", 0.0f)}},
      {"entrada/1/envio/aux/3/ligado", b(true), M{pv("line/ch1/assign_aux3", 1.0f)}},
      {"entrada/1/envio/aux/3/ponto", t("post"), M{pv("aux/ch3/auxpremode", 1.0f)}},
      {"entrada/1/envio/aux/3/ponto", t("antes"), R},
      {"aux/1/envio/aux/3/ponto", t("post"), R},
      {"entrada/1/envio/aux/17/nivel", n(0), R},
      {"entrada/1/envio/fx/2/ligado", b(true), M{pv("line/ch1/assign_fx2", 1.0f)}},
      {"entrada/1/envio/sub/2/ligado", b(true), M{pv("line/ch1/sub2", 1.0f)}},
      {"entrada/1/envio/master/1/ligado", b(false), M{pv("line/ch1/lr", 0.0f)}},
      {"entrada/1/envio/dca/1/ligado", b(true), R},
      {"line/2/membro/dca/1/ligado", b(true), M{pv("filtergroup/ch1/return2", 1.0f)}},
      {"aux/2/membro/dca/1/ligado", b(true), R},
      {"fx/1/efeito/tipo", t("VPLATE"), M{pv("fx/ch1/type", 0.375f)}},
      {"fx/1/efeito/tipo", t("vplate"), R},
      {"fx/1/efeito/b/p4", n(0.7), M{pv("fx/ch1/plugin/size", 0.7f)}},
      {"fx/1/efeito/b/p4", n(1.5), M{pv("fx/ch1/plugin/size", 1.0f)}},
      {"fx/1/efeito/b/p15", n(0.5), R},
      {"fx/1/efeito/b/p1", n(0.5), R},
      {"fx/1/efeito/ligado", b(true), R},
      {"fx/1/efeito/a/p4", n(0.5), R},
      {"entrada/1/efeito/tipo", t("VPLATE"), R},
      {"entrada/1/strip/link", b(true), R},
      {"entrada/1/pre/phantom", b(true), R},
      {"entrada/1/eq/hp/tipo", t("x"), R},
      {"digi/1/strip/fader", n(0), R},
      {"sistema/talkLigado", n(1), M{pv("talkback/ch1/mute", 0.0f)}},
      {"sistema/talkLigado", b(true), R},
      {"sistema/talkNivel", n(-95), M{pv("talkback/ch1/volume", 0.0f)}},
      {"sistema/talkNivel", n(0), M{pv("talkback/ch1/volume", 48190 / 65535.0f)}},
      {"sistema/knobMaster", n(1), R},
      {"cena/1/nome", t("x"), R},
      {"x/abc", n(1), R},
      {"reset", b(true), R},
      {"nao/e/caminho", n(1), R},
  };
  // All rows run against the one mirror filled by SetUp.
  for (const auto& c : casos) EXPECT_EQ(tr(c.caminho, c.valor), c.esperado) << c.caminho;
}

// The neutral EQ and compressor paths fit only one model of each, so a strip set to another model
// refuses them.
TEST_F(Tradutor, ModelosDeEqECompressor) {
  e.valores["line/ch2/opt/eqmodel"] = 1;
  e.valores["line/ch2/opt/compmodel"] = 1;
  // The main table accepts this same write on the same strip, so the refusal comes from the model
  // key alone.
  EXPECT_FALSE(tr("entrada/2/eq/banda/3/tipo", t("lowshelf")));
  EXPECT_FALSE(tr("entrada/2/eq/banda/3/tipo", t("bell")));
  EXPECT_FALSE(tr("entrada/2/eq/ligado", b(true)));
  // line/ch2/comp/on is in the mirror, so it is again the model that refuses.
  EXPECT_FALSE(tr("entrada/2/comp/ligado", b(true)));
  // The gate does not depend on either model key.
  EXPECT_TRUE(tr("entrada/2/gate/ligado", b(true)));
}

// The console has a single key for the high-pass, where 0 means off. Switching off therefore loses
// the frequency, and the translator keeps the last one per strip in `e.memoria` so that switching
// on can restore it.
TEST_F(Tradutor, PassaAltaComMemoria) {
  // The position of 80 on a logarithmic scale from 24 to 1000: ln(80/24) / ln(1000/24) = 0.3228.
  // It is what switching on sends when no frequency is remembered.
  const float oitenta = 0.32280675f;
  EXPECT_EQ(tr("entrada/4/eq/hp/ligado", b(true)), (M{pv("line/ch4/filter/hpf", oitenta)}));
  auto f120 = tr("entrada/4/eq/hp/freq", n(120));
  // Both ASSERTs guard a dereference that follows: the optional here, then the variant pointer,
  // which is null if the message is not a PV.
  ASSERT_TRUE(f120);
  const auto* p = std::get_if<MensagemUcnet::PV>(&(*f120)[0].v);
  ASSERT_TRUE(p);
  e.valores["line/ch4/filter/hpf"] = p->valor;  // the console reports it
  EXPECT_EQ(tr("entrada/4/eq/hp/ligado", b(true)), M{});  // already on
  EXPECT_EQ(tr("entrada/4/eq/hp/ligado", b(false)), (M{pv("line/ch4/filter/hpf", 0.0f)}));
  e.valores["line/ch4/filter/hpf"] = 0;
  // With the mirror back at 0, switching on brings back the position of 120 and not the default of
  // 80.
  EXPECT_EQ(tr("entrada/4/eq/hp/ligado", b(true)), (M{pv("line/ch4/filter/hpf", p->valor)}));
  // 10 lies below the scale. It is raised to 0.0001 and not to 0, since 0 would switch the filter
  // off.
  EXPECT_EQ(tr("entrada/4/eq/hp/freq", n(10)), (M{pv("line/ch4/filter/hpf", 0.0001f)}));
  EXPECT_FALSE(tr("entrada/5/eq/hp/freq", n(100)));  // the strip has no high-pass key
  // Only strip 4 is remembered; the refused write to input 5 leaves no entry.
  EXPECT_EQ(e.memoria.size(), 1u);
}

// A console reports the high-pass off as 2.01e-08 on every strip: the page can still switch
// it on, and off and on again.
TEST_F(Tradutor, PassaAltaDesligadaComoUmNumeroPequeno) {
  const float oitenta = 0.32280675f;
  // Not exactly zero, so a plain comparison with 0 would take the filter for on, and the switch-on
  // below would send nothing.
  e.valores["line/ch4/filter/hpf"] = 2.01e-08;
  EXPECT_EQ(tr("entrada/4/eq/hp/ligado", b(true)), (M{pv("line/ch4/filter/hpf", oitenta)}));
  // Off is sent as a true 0 even though the mirror already counts as off.
  EXPECT_EQ(tr("entrada/4/eq/hp/ligado", b(false)), (M{pv("line/ch4/filter/hpf", 0.0f)}));
  EXPECT_TRUE(e.memoria.empty());  // an "off" is not remembered as a frequency
  // With nothing remembered, the second switch-on falls back to the default again.
  EXPECT_EQ(tr("entrada/4/eq/hp/ligado", b(true)), (M{pv("line/ch4/filter/hpf", oitenta)}));
  // A remembered position below the lowest a write sends is raised to it.
  e.memoria["line/ch4"] = 0.00002f;
  // Without the raise, 0.00002 would go out as it stands, under the 0.0001 that a frequency write
  // never goes below.
  EXPECT_EQ(tr("entrada/4/eq/hp/ligado", b(true)), (M{pv("line/ch4/filter/hpf", 0.0001f)}));
  // The lowest frequency a write sends reads back as on.
  e.valores["line/ch4/filter/hpf"] = 0.0001;
  EXPECT_EQ(tr("entrada/4/eq/hp/ligado", b(true)), M{});
}

// A write to a strip's graphic EQ must reach every EQ fed by that strip, whereas the reader
// reports only the lowest of them.
TEST_F(Tradutor, GraficosPorFonte) {
  // With a single name in the list, source 0 picks it: EQs 2 and 7 follow aux 3, and EQ 8 follows
  // the main.
  e.listas = {{2, {"Mix 3"}}, {7, {"Mix 3"}}, {8, {"Main"}}};
  e.valores["geq/ch2/source"] = 0;
  e.valores["geq/ch7/source"] = 0;
  e.valores["geq/ch8/source"] = 0;
  // One message per EQ, lowest number first, each with (6 + 12) / 24 = 0.75.
  EXPECT_EQ(tr("aux/3/geq/banda/5/ganho", n(6)), (M{pv("geq/ch2/gain5", 0.75f), pv("geq/ch7/gain5", 0.75f)}));
  EXPECT_EQ(tr("aux/3/geq/ligado", b(true)), (M{pv("geq/ch2/on", 1.0f), pv("geq/ch7/on", 1.0f)}));
  EXPECT_FALSE(tr("aux/3/geq/banda/5/ganho", b(true)));
  // No EQ has aux 4 as its source, which is a refusal and not an empty list.
  EXPECT_FALSE(tr("aux/4/geq/banda/5/ganho", n(6)));
  // Band 31 is accepted, and -12 is the bottom of the gain range.
  EXPECT_EQ(tr("master/1/geq/banda/31/ganho", n(-12)), (M{pv("geq/ch8/gain31", 0.0f)}));
  // There is no band 0 ("gain0" is no key of the console): the path itself is refused.
  EXPECT_FALSE(tr("aux/3/geq/banda/0/ganho", n(6)));
}

// The neutral side writes all destinations as one mask, while the console has a key for each. The
// translator compares the mask with the mirror and sends only the differences.
TEST_F(Tradutor, DestinosDoTalkback) {
  for (const char* k : {"talkback/ch1/aux1", "talkback/ch1/aux2", "talkback/ch1/lr", "talkback/ch1/sub1"})
    e.valores[k] = 0;
  // An aux destination is a level, so on is sent as 48190/65535, the fader's 0; lr and sub1 are
  // plain 0 or 1 switches.
  e.valores["talkback/ch1/aux1"] = 48190 / 65535.0;  // goes to aux 1 only
  // 65537 is bit 16, the main, plus bit 0, aux 1. Aux 1 is already on, so only lr is sent.
  EXPECT_EQ(tr("sistema/talkDestinos", n(65537)), (M{pv("talkback/ch1/lr", 1.0f)}));
  // The lr message above did not alter the mirror, so a mask of aux 1 alone still matches it.
  EXPECT_EQ(tr("sistema/talkDestinos", n(1)), M{});
  // Bit 1 is aux 2 and bit 18 is sub 1. Aux 1 is missing from the mask, so it is switched off as
  // well.
  EXPECT_EQ(tr("sistema/talkDestinos", n(2 | (1 << 18))),
            (M{pv("talkback/ch1/aux1", 0.0f), pv("talkback/ch1/aux2", 48190 / 65535.0f), pv("talkback/ch1/sub1", 1.0f)}));
  e.valores["talkback/ch1/aux1"] = 0;
  // No key in the mirror answers to this bit. It is ignored instead of refused, and with aux 1 now
  // off there is nothing else to change.
  EXPECT_EQ(tr("sistema/talkDestinos", n(131072)), M{});  // bit 17 alone
  // A mask must be a whole number, not negative, and fit in 32 bits; 4294967296 is 2^32, the first
  // value that does not.
  EXPECT_FALSE(tr("sistema/talkDestinos", n(1.5)));
  EXPECT_FALSE(tr("sistema/talkDestinos", n(-1)));
  EXPECT_FALSE(tr("sistema/talkDestinos", n(4294967296.0)));
}

}  // namespace

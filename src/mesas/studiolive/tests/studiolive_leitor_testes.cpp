// The state reader: one native key to neutral changes, read from the mirror as it stands.
#include <gtest/gtest.h>

#include "mesas/studiolive/studiolive_leitor.hpp"
#include "mesas/studiolive/tests/studiolive_ajuda.hpp"

using namespace qz::mesas;
using namespace qz::mesas::teste_sl;

namespace {

using Lista = std::vector<MudancaNeutra>;
// The first count bounds the inputs and the second the auxes. Cases just past the counts, such as
// line/ch33, aux17 or return5, must give no change.
const ContagensStudioLive CONTAGENS{32, 16, 4, 4, 8, 8, 4};

// Reads one key from a fresh mirror, so nothing carries over between calls. An empty list means
// the key is known to the mirror but says nothing in neutral terms.
Lista ler(const std::string& chave, ValorUcnet valor, MapaDeEstado outras = {}, ContagensStudioLive c = CONTAGENS,
          ListasDeFontes listas = {}) {
  EstadoStudioLive e;
  e.valores = std::move(outras);
  // The reader takes only the key and finds the value in the mirror, so the value must be stored
  // before the call. Stored after `outras`, it also wins if both hold the same key.
  e.valores[chave] = std::move(valor);
  e.listas = std::move(listas);
  return ler_estado_studiolive(chave, e, c);
}

Lista uma(std::string caminho, ValorDeMudanca v) { return {{std::move(caminho), std::move(v)}}; }

// Each row is read with no related key in the mirror, so it also pins what the reader assumes when
// those keys are absent.
TEST(Leitor, FaixasEFamilias) {
  struct Caso {
    std::string chave;
    ValorUcnet valor;
    // Empty for a key that is refused or has no neutral path. Two entries where one console value
    // carries both a setting and its switch, as delay does: 0.5 gives 42.5 ms and on, 0 gives 0 ms
    // and off.
    Lista esperado;
  };
  // Console values are mostly positions from 0 to 1, and 1.5 is clamped to 1. A fader at
  // 48190/65535, about 0.735, is 0; position 0 is NULO, while one step up, 1/65535, is already
  // -84. Pan is (v - 0.5) * 200, so 0.75 gives 50. Gate range runs backwards, 84 at 0 and 0 at 1.
  // The high-pass is 24 * (1000/24)^v, so 0.0001 gives 24.01, but 2.01e-08 counts as off. Talkback
  // mute is inverted, and its level bottoms out at -90 instead of NULO.
  const Caso casos[] = {
      {"main/ch1/volume", 48190 / 65535.0, uma("master/1/strip/fader", num(0))},
      {"main/ch2/volume", 0.5, {}},
      {"line/ch3/volume", 0, uma("entrada/3/strip/fader", NULO)},
      {"line/ch3/volume", 1 / 65535.0, uma("entrada/3/strip/fader", num(-84))},
      {"line/ch3/volume", 1, uma("entrada/3/strip/fader", num(10))},
      {"line/ch3/volume", 1.5, uma("entrada/3/strip/fader", num(10))},
      {"line/ch33/mute", 1, {}},
      {"line/ch0/mute", 1, {}},
      {"line/chX/mute", 1, {}},
      {"return/ch2/mute", 1, uma("line/2/strip/mute", true)},
      {"fxreturn/ch1/solo", 0.4, uma("fx/1/strip/solo", false)},
      {"filtergroup/ch3/volume", 0, uma("dca/3/strip/fader", NULO)},
      {"filtergroup/ch3/name", "Bateria", uma("dca/3/strip/nome", "Bateria")},
      {"filtergroup/ch2/line5", 1, uma("entrada/5/membro/dca/2/ligado", true)},
      {"filtergroup/ch2/fxreturn3", 0, uma("fx/3/membro/dca/2/ligado", false)},
      {"filtergroup/ch2/return4", 1, uma("line/4/membro/dca/2/ligado", true)},
      {"filtergroup/ch2/return5", 1, {}},
      {"aux/ch1/link", 1, uma("aux/1/strip/link", true)},
      {"aux/ch2/link", 1, {}},
      {"aux/ch1/lr", 1, {}},
      {"line/ch1/lr", 1, uma("entrada/1/envio/master/1/ligado", true)},
      {"line/ch1/pan", 0.5, uma("entrada/1/strip/pan", num(0))},
      {"line/ch1/pan", 0, uma("entrada/1/strip/pan", num(-100))},
      {"line/ch1/pan", 1, uma("entrada/1/strip/pan", num(100))},
      {"line/ch1/color", 16777215, uma("entrada/1/strip/cor", num(0))},
      {"line/ch1/color", 0xFFE5D61F, uma("entrada/1/strip/cor", num(3))},
      {"line/ch1/username", 5, {}},
      {"line/ch1/username", "Voz", uma("entrada/1/strip/nome", "Voz")},
      {"line/ch1/mute", "sim", {}},
      {"line/ch1/mute", true, {}},
      {"line/ch1/delay", 0, {{"entrada/1/delay/ms", num(0)}, {"entrada/1/delay/ligado", false}}},
      {"line/ch1/delay", 0.5, {{"entrada/1/delay/ms", num(42.5)}, {"entrada/1/delay/ligado", true}}},
      {"aux/ch1/busdelay", 1, {{"aux/1/delay/ms", num(170)}, {"aux/1/delay/ligado", true}}},
      {"sub/ch1/busdelay", 1, {}},
      {"line/ch1/polarity", 1, uma("entrada/1/pre/fase", true)},
      {"aux/ch1/polarity", 1, {}},
      {"line/ch1/preampgain", 0.5, uma("entrada/1/pre/ganho", num(30))},
      {"line/ch1/gate/range", 0, uma("entrada/1/gate/faixa", num(84))},
      {"line/ch1/gate/range", 1, uma("entrada/1/gate/faixa", num(0))},
      {"line/ch1/gate/expander", 1, uma("entrada/1/gate/modo", "EXPANDER")},
      {"line/ch1/gate/threshold", 1, uma("entrada/1/gate/limiar", num(0))},
      {"line/ch1/comp/ratio", 0, uma("entrada/1/comp/razao", num(1))},
      {"line/ch1/comp/ratio", 1, uma("entrada/1/comp/razao", num(18))},
      {"line/ch1/comp/ratio", 0.5, uma("entrada/1/comp/razao", num(1.95))},
      {"line/ch1/comp/softknee", 1, uma("entrada/1/comp/joelho", num(5))},
      {"line/ch1/limit/threshold", 0, uma("entrada/1/limitador/limiar", num(-28))},
      {"line/ch1/filter/hpf", 0, uma("entrada/1/eq/hp/ligado", false)},
      {"line/ch1/filter/hpf", 1, {{"entrada/1/eq/hp/ligado", true}, {"entrada/1/eq/hp/freq", num(1000)}}},
      // What a real console reports for "off".
      {"line/ch1/filter/hpf", 2.01e-08, uma("entrada/1/eq/hp/ligado", false)},
      {"line/ch1/filter/hpf", 0.0001, {{"entrada/1/eq/hp/ligado", true}, {"entrada/1/eq/hp/freq", num(24.01)}}},
      {"line/ch1/eq/eqgain2", 0.5, uma("entrada/1/eq/banda/2/ganho", num(0))},
      {"line/ch1/eq/eqfreq2", 0, uma("entrada/1/eq/banda/2/freq", num(36))},
      {"line/ch1/eq/eqfreq2", 1, uma("entrada/1/eq/banda/2/freq", num(18000))},
      {"line/ch1/eq/eqq1", 0, uma("entrada/1/eq/banda/1/q", num(0.1))},
      {"line/ch1/eq/eqbandon1", 1, uma("entrada/1/eq/banda/1/ligado", true)},
      {"line/ch1/eq/eqallon", 1, uma("entrada/1/eq/ligado", true)},
      {"line/ch1/eq/eqnada1", 1, {}},
      {"line/ch1/aux12_pan", 0.75, uma("entrada/1/envio/aux/1/pan", num(50))},
      {"line/ch1/aux23_pan", 0.75, {}},
      {"line/ch1/aux3", 48190 / 65535.0, uma("entrada/1/envio/aux/3/nivel", num(0))},
      {"line/ch1/aux17", 0.5, {}},
      {"line/ch1/FXB", 0, uma("entrada/1/envio/fx/2/nivel", NULO)},
      {"line/ch1/FXE", 0.5, {}},
      {"line/ch1/assign_fx2", 1, uma("entrada/1/envio/fx/2/ligado", true)},
      {"line/ch1/assign_aux16", 1, uma("entrada/1/envio/aux/16/ligado", true)},
      {"sub/ch1/sub2", 1, {}},
      {"aux/ch1/sub2", 1, uma("aux/1/envio/sub/2/ligado", true)},
      {"fx/ch1/type", 0.5, uma("fx/1/efeito/tipo", "MONODLY")},
      {"fx/ch1/type", 7, uma("fx/1/efeito/tipo", "FLANGER")},
      {"fx/ch5/type", 0.5, {}},
      {"fx/ch2/plugin/size", 0.7, uma("fx/2/efeito/b/p4", num(0.7))},
      {"fx/ch2/plugin/size", 1.5, uma("fx/2/efeito/b/p4", num(1))},
      {"fx/ch2/plugin/mystery", 0.7, {}},
      {"talkback/ch1/mute", 1, uma("sistema/talkLigado", num(0))},
      {"talkback/ch1/mute", 0, uma("sistema/talkLigado", num(1))},
      {"talkback/ch1/volume", 0, uma("sistema/talkNivel", num(-90))},
      {"talkback/ch1/volume", 1, uma("sistema/talkNivel", num(10))},
      {"talkback/ch1/lr", 1, uma("sistema/talkDestinos", num(1 << 16))},
      {"talkback/ch1/aux17", 1, {}},
      {"talkback/ch2/volume", 1, {}},
      {"talkback/ch1/x/y", 1, {}},
      {"mutegroup/mutegroup3", 1, uma("mute/3/strip/mute", true)},
      {"mutegroup/mutegroup3username", "Palco", uma("mute/3/strip/nome", "Palco")},
      {"mutegroup/mutegroup3username", 1, {}},
      {"mutegroup/mutegroupusername", "x", {}},
      {"outro/mutegroup3", 1, {}},
      {"global/mixer_name", "StudioLive 32", {}},
      {"solto", 1, {}},
  };
  // The key and value go into the failure message, since a loop over a table would otherwise not
  // tell which row failed.
  for (const auto& c : casos) EXPECT_EQ(ler(c.chave, c.valor), c.esperado) << c.chave << " = " << c.valor.dump();
}

// Covers keys whose meaning depends on others in the mirror, which is why the reader needs the
// whole map and not just the key that changed.
TEST(Leitor, ChavesRelacionadas) {
  // Phantom power only on inputs that have a preamp.
  EXPECT_TRUE(ler("line/ch20/48v", 1, {{"global/mixer_name", "StudioLive 32SC"}}).empty());
  // Input 20 lies within the 32 inputs counted, yet the 32SC refuses it and the 32S takes it. The
  // preamp limit therefore follows the mixer name and not the counts.
  EXPECT_EQ(ler("line/ch20/48v", 1, {{"global/mixer_name", "StudioLive 32S"}}), uma("entrada/20/pre/phantom", true));
  // The compressor of another model is not read.
  EXPECT_TRUE(ler("line/ch1/comp/on", 1, {{"line/ch1/opt/compmodel", 1}}).empty());
  // Model 0 is the one that is read.
  EXPECT_EQ(ler("line/ch1/comp/on", 1, {{"line/ch1/opt/compmodel", 0}}), uma("entrada/1/comp/ligado", true));
  // With no model key in the mirror the strip is treated as model 0, so a mirror lacking that key
  // still reports its compressor.
  EXPECT_EQ(ler("line/ch1/comp/on", 1), uma("entrada/1/comp/ligado", true));
  // The equalizer has its own model key, and a model other than 0 silences the band keys in the
  // same way.
  EXPECT_TRUE(ler("line/ch1/eq/eqgain1", 0.5, {{"line/ch1/opt/eqmodel", 2}}).empty());
  // Band types read the band's two keys.
  EXPECT_EQ(ler("line/ch1/eq/eqtype3", 0.5, {{"line/ch1/eq/eqbandop3", 1}}), uma("entrada/1/eq/banda/3/tipo", "highshelf"));
  // The same type value, 0.5, is a highshelf when eqbandop is 1 and a bell when it is 0: eqbandop
  // decides whether the type counts at all.
  EXPECT_EQ(ler("line/ch1/eq/eqtype3", 0.5, {{"line/ch1/eq/eqbandop3", 0}}), uma("entrada/1/eq/banda/3/tipo", "bell"));
  // A missing eqbandop counts as 0, hence a bell.
  EXPECT_EQ(ler("line/ch1/eq/eqtype3", 0.5), uma("entrada/1/eq/banda/3/tipo", "bell"));
  // With eqbandop at 1 the type position picks the shelf: 1/3 is the low one, 0.5 the high one.
  EXPECT_EQ(ler("line/ch1/eq/eqtype3", 1 / 3.0, {{"line/ch1/eq/eqbandop3", 1}}), uma("entrada/1/eq/banda/3/tipo", "lowshelf"));
  EXPECT_EQ(ler("line/ch1/eq/eqbandop3", 1), uma("entrada/1/eq/banda/3/tipo", "bell"));  // type missing counts as 1
  // An aux's pre/post mode is one change per input.
  const auto modos = ler("aux/ch2/auxpremode", 1, {}, {24, 16, 0, 0, 0, 0, 0});
  // The length follows the input count passed in, 24 here instead of 32. ASSERT stops the test on
  // a wrong size, because front() and back() on an empty vector would be undefined.
  ASSERT_EQ(modos.size(), 24u);
  EXPECT_EQ(modos.front(), (MudancaNeutra{"entrada/1/envio/aux/2/ponto", "post"}));
  EXPECT_EQ(modos.back(), (MudancaNeutra{"entrada/24/envio/aux/2/ponto", "post"}));
  EXPECT_TRUE(ler("line/ch1/auxpremode", 1).empty());
  // The talkback mask comes from the whole map.
  EXPECT_EQ(ler("talkback/ch1/aux2", 1, {{"talkback/ch1/sub1", 1}, {"talkback/ch1/aux1", 0}}),
            uma("sistema/talkDestinos", num((1 << 1) | (1 << 18))));
  // Before the first full state only the uncounted families are read.
  const ContagensStudioLive zero{};
  // A zero count refuses even input 1.
  EXPECT_TRUE(ler("line/ch1/mute", 1, {}, zero).empty());
  EXPECT_EQ(ler("main/ch1/mute", 1, {}, zero), uma("master/1/strip/mute", true));
  // Mute groups are not checked against the counts: group 20 is read although every count is zero.
  EXPECT_EQ(ler("mutegroup/mutegroup20", 1, {}, zero), uma("mute/20/strip/mute", true));
}

// A graphic EQ has no strip of its own. Its changes are filed under the strip its source names,
// found through the source value and that EQ's list of names.
TEST(Leitor, GraficosPorFonte) {
  // Keyed by EQ number. "Main" leads to master/1 and "Mix 3" to aux/3; the empty list and the
  // unknown "Mix X" lead nowhere.
  const ListasDeFontes listas{{1, {"Main", "Mix 1", "Mix 2", "Mix 3"}}, {2, {"Mix 3"}}, {3, {"Main"}}, {4, {"Main"}},
                              {5, {}}, {6, {"Mix X"}}};
  // The source is a position along the list, not an index: for EQ 1, 1.0 picks the last of four
  // names, "Mix 3", where an index of 1 would pick "Mix 1".
  MapaDeEstado m{{"geq/ch1/source", 1.0}, {"geq/ch2/source", 0}, {"geq/ch3/source", 0}, {"geq/ch4/source", 0},
                 {"geq/ch5/source", 0}, {"geq/ch6/source", 0}, {"geq/ch1/on", 1}, {"geq/ch1/gain5", 0.75}};
  // Works on a copy of `m`, so turning EQ 1 off in one check does not change the later check that
  // expects it on.
  auto com = [&](std::string chave, ValorUcnet v) {
    EstadoStudioLive e;
    e.valores = m;
    e.valores[chave] = std::move(v);
    e.listas = listas;
    return ler_estado_studiolive(chave, e, CONTAGENS);
  };
  EstadoStudioLive e;
  e.valores = m;
  e.listas = listas;
  EXPECT_EQ(fonte_do_geq_studiolive(e, 1), "aux/3");
  EXPECT_EQ(fonte_do_geq_studiolive(e, 2), "aux/3");
  EXPECT_EQ(fonte_do_geq_studiolive(e, 3), "master/1");
  // An empty list, an unknown name and an EQ absent from the mirror each give no source.
  EXPECT_FALSE(fonte_do_geq_studiolive(e, 5));
  EXPECT_FALSE(fonte_do_geq_studiolive(e, 6));
  EXPECT_FALSE(fonte_do_geq_studiolive(e, 9));
  // Several EQs can share one source, so the reverse lookup returns them all, in ascending order.
  EXPECT_EQ(geqs_da_fonte_studiolive(e, "aux/3"), (std::vector<std::uint32_t>{1, 2}));

  // Gain spans -12 to 12: 0.75 * 24 - 12 = 6.
  EXPECT_EQ(com("geq/ch1/gain5", 0.75), uma("aux/3/geq/banda/5/ganho", num(6)));
  EXPECT_EQ(com("geq/ch1/on", 0), uma("aux/3/geq/ligado", false));
  // Band 32 is refused.
  EXPECT_TRUE(com("geq/ch1/gain32", 0.5).empty());
  EXPECT_EQ(com("geq/ch3/on", 1), uma("master/1/geq/ligado", true));
  EXPECT_TRUE(com("geq/ch4/on", 1).empty());  // only the lowest EQ on the main is reported
  // A new source: the EQ again, under its new strip.
  EXPECT_EQ(com("geq/ch1/source", 1.0),
            (Lista{{"aux/3/geq/ligado", true}, {"aux/3/geq/banda/5/ganho", num(6)}}));
}

TEST(Leitor, EstadoCompletoETipoDeEfeito) {
  EstadoStudioLive e;
  EXPECT_TRUE(ler_estado_completo_studiolive(e, CONTAGENS).empty());
  // Five keys give three changes. eqbandop2 and eqtype2 describe the same band type, which must
  // appear once, and mutex has no neutral meaning. The result follows the order of the keys, so
  // input 1 comes first although input 2 is inserted first.
  e.valores = {{"line/ch2/mute", 1}, {"line/ch1/eq/eqbandop2", 1}, {"line/ch1/eq/eqtype2", 0.5}, {"line/ch1/mute", 0},
               {"line/ch1/mutex", 0}};
  EXPECT_EQ(ler_estado_completo_studiolive(e, CONTAGENS),
            (Lista{{"entrada/1/eq/banda/2/tipo", "highshelf"}, {"entrada/1/strip/mute", false},
                   {"entrada/2/strip/mute", true}}));

  // A new effect type makes the old type's parameters stale. The function erases them from the map
  // it is given and returns a NULO for those that have a neutral path.
  MapaDeEstado m{{"fx/ch2/type", 0.25}, {"fx/ch2/plugin/predelay", 0.1}, {"fx/ch2/plugin/size", 0.2},
                 {"fx/ch2/plugin/mystery", 0.3}, {"fx/ch1/plugin/size", 0.4}};
  // A difference this small counts as the same type, so nothing is reported or erased.
  EXPECT_TRUE(mudancas_de_tipo_de_efeito(m, "fx/ch2/type", 0.2500001).empty());
  EXPECT_EQ(m.size(), 5u);
  auto r = mudancas_de_tipo_de_efeito(m, "fx/ch2/type", 0.5);
  // Sorted by path so that the check does not depend on the order in which the parameters are
  // visited.
  std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.caminho < b.caminho; });
  EXPECT_EQ(r, (Lista{{"fx/2/efeito/b/p1", NULO}, {"fx/2/efeito/b/p4", NULO}}));
  // Five keys less three: mystery is erased too, though it has no neutral path and so produced no
  // NULO.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.contains("fx/ch1/plugin/size"));
  MapaDeEstado sem_tipo{{"fx/ch3/plugin/size", 0.4}};
  EXPECT_TRUE(mudancas_de_tipo_de_efeito(sem_tipo, "fx/ch3/type", 0.5).empty());  // the first type of a processor
  // Neither "ch" nor "chA" carries a channel number, so the call must report nothing and leave the
  // map whole, even where a plugin key sits under the same name.
  MapaDeEstado torto{{"fx/ch/type", 0.1}, {"fx/chA/type", 0.1}, {"fx/chA/plugin/size", 1}};
  EXPECT_TRUE(mudancas_de_tipo_de_efeito(torto, "fx/ch/type", 0.5).empty());
  EXPECT_TRUE(mudancas_de_tipo_de_efeito(torto, "fx/chA/type", 0.5).empty());
  EXPECT_EQ(torto.size(), 3u);
}

}  // namespace

// The pure translations of the X32 driver: incoming messages to neutral changes, neutral
// writes to messages, X32 and X-Air address forms, meters, capabilities and refresh lists.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "mesas/x32/x32_capacidades.hpp"
#include "mesas/x32/x32_leitor.hpp"
#include "mesas/x32/x32_traducao.hpp"
#include "mesas/x32/x32_listas.hpp"
#include "mesas/x32/x32_medidores.hpp"
#include "mesas/x32/xair.hpp"
#include "mesas/x32/tests/x32_ajuda.hpp"

using namespace qz::mesas;
using namespace qz::mesas::teste;
using Bytes = std::vector<std::uint8_t>;

namespace {


// Returns null for an unknown name, and null is also how the driver's functions are told that the
// console is an X32.
const ModeloXair* linha(std::string_view nome) { return modelo_xair(nome); }

// The rows fix how raw values become neutral ones. A fader of 0.75 is 0 dB, 0.5 is -10 dB, and 0
// has no finite level, so it gives NULO. Pan maps 0..1 to -100..100: 0.26 * 200 - 100 = -48. The Q
// scale runs backwards, so raw 1 is 0.3. The console's "on" is the inverse of the neutral mute, so
// on = 0 means mute = true.
TEST(TradutorX32, MensagensDoConsole) {
  struct Caso {
    MensagemOsc m;
    // Empty means that the message is not translated: the address is unknown, an index or choice
    // is out of range, or the argument has the wrong type.
    std::optional<MudancaNeutra> esperado;
  };
  // Links are reported on the first strip of an odd-even pair: 3-4 is a pair, 2-3 is not. Effect
  // returns use the odd address alone, so return 3 becomes fx 2 and return 2 is ignored. A send to
  // a bus takes type 5, a send to a matrix stops at 4. Limits differ between routes as well: the
  // IN/17-24 block takes sources up to 23, IN/AUX up to 15.
  const std::vector<Caso> casos = {
      {{"/config/chlink/3-4", {i(1)}}, MudancaNeutra{"entrada/3/strip/link", true}},
      {{"/config/chlink/2-3", {i(1)}}, std::nullopt},
      {{"/config/chlink/31-32", {f(1)}}, std::nullopt},
      {{"/config/buslink/15-16", {i(0)}}, MudancaNeutra{"aux/15/strip/link", false}},
      {{"/config/mtxlink/5-6", {i(1)}}, MudancaNeutra{"matriz/5/strip/link", true}},
      {{"/config/mtxlink/7-8", {i(1)}}, std::nullopt},
      {{"/ch/01/mix/on", {i(0)}}, MudancaNeutra{"entrada/1/strip/mute", true}},
      {{"/ch/01/mix/on", {f(0)}}, MudancaNeutra{"entrada/1/strip/mute", true}},
      {{"/ch/01/on", {i(0)}}, std::nullopt},
      {{"/dca/2/on", {i(1)}}, MudancaNeutra{"dca/2/strip/mute", false}},
      {{"/dca/9/on", {i(1)}}, std::nullopt},
      {{"/dca/1/config/name", {ArgOsc{std::string("Bateria")}}}, MudancaNeutra{"dca/1/strip/nome", std::string("Bateria")}},
      {{"/main/st/mix/fader", {f(0)}}, MudancaNeutra{"master/1/strip/fader", NULO}},
      {{"/main/st/mix/fader", {f(0.75)}}, MudancaNeutra{"master/1/strip/fader", num(0)}},
      {{"/bus/16/mix/fader", {f(0.5)}}, MudancaNeutra{"aux/16/strip/fader", num(-10)}},
      {{"/bus/17/mix/fader", {f(0.5)}}, std::nullopt},
      {{"/ch/12/mix/pan", {f(0.5)}}, MudancaNeutra{"entrada/12/strip/pan", num(0)}},
      {{"/ch/12/mix/pan", {f(0.26f)}}, MudancaNeutra{"entrada/12/strip/pan", num(-48)}},
      {{"/ch/07/eq/2/type", {i(3)}}, MudancaNeutra{"entrada/7/eq/banda/2/tipo", std::string("bell")}},
      {{"/ch/07/eq/2/type", {i(6)}}, std::nullopt},
      {{"/ch/07/eq/2/q", {f(1)}}, MudancaNeutra{"entrada/7/eq/banda/2/q", num(0.3)}},
      {{"/ch/07/eq/2/g", {f(0.5)}}, MudancaNeutra{"entrada/7/eq/banda/2/ganho", num(0)}},
      {{"/ch/07/eq/1/f", {f(0)}}, MudancaNeutra{"entrada/7/eq/banda/1/freq", num(20)}},
      {{"/ch/07/eq/5/f", {f(0)}}, std::nullopt},
      {{"/ch/07/preamp/hpf", {f(0)}}, MudancaNeutra{"entrada/7/eq/hp/freq", num(20)}},
      {{"/ch/07/preamp/hpon", {i(1)}}, MudancaNeutra{"entrada/7/eq/hp/ligado", true}},
      {{"/ch/05/dyn/ratio", {i(11)}}, MudancaNeutra{"entrada/5/comp/razao", num(100)}},
      {{"/ch/05/gate/ratio", {i(11)}}, std::nullopt},
      {{"/ch/03/gate/thr", {f(0.5)}}, MudancaNeutra{"entrada/3/gate/limiar", num(-40)}},
      {{"/ch/03/dyn/on", {i(1)}}, MudancaNeutra{"entrada/3/comp/ligado", true}},
      {{"/ch/03/gate/mode", {i(3)}}, MudancaNeutra{"entrada/3/gate/modo", std::string("GATE")}},  // the table
      {{"/fxrtn/03/mix/05/level", {f(0.75)}}, MudancaNeutra{"fx/2/envio/aux/5/nivel", num(0)}},
      {{"/fxrtn/02/mix/05/level", {f(0.75)}}, std::nullopt},
      {{"/ch/01/mix/01/level", {f(0)}}, MudancaNeutra{"entrada/1/envio/aux/1/nivel", NULO}},
      {{"/ch/01/mix/01/type", {i(5)}}, MudancaNeutra{"entrada/1/envio/aux/1/ponto", std::string("grupo")}},
      {{"/ch/01/mix/06/pan", {f(0.5)}}, std::nullopt},
      {{"/auxin/08/mix/16/on", {i(1)}}, MudancaNeutra{"line/8/envio/aux/16/ligado", true}},
      {{"/bus/02/mix/03/type", {i(4)}}, MudancaNeutra{"aux/2/envio/matriz/3/ponto", std::string("post")}},
      {{"/bus/02/mix/03/type", {i(5)}}, std::nullopt},
      {{"/main/st/mix/06/level", {f(0.75)}}, MudancaNeutra{"master/1/envio/matriz/6/nivel", num(0)}},
      {{"/ch/01/fxsend/2/type", {i(3)}}, MudancaNeutra{"entrada/1/envio/fx/2/ponto", std::string("pre")}},
      {{"/ch/01/fxsend/2/type", {i(4)}}, MudancaNeutra{"entrada/1/envio/fx/2/ponto", std::string("post")}},
      {{"/auxin/01/fxsend/1/level", {f(0.75)}}, MudancaNeutra{"line/1/envio/fx/1/nivel", num(0)}},
      {{"/fx/2/insert", {i(1)}}, MudancaNeutra{"fx/2/efeito/insert", true}},
      {{"/fx/5/insert", {i(1)}}, std::nullopt},
      {{"/-prefs/card/USBmode", {i(5)}}, MudancaNeutra{"sistema/cartaoUsb", num(5)}},
      {{"/-prefs/card/USBmode", {i(6)}}, std::nullopt},
      {{"/outputs/p16/03/src", {i(20)}}, MudancaNeutra{"rota/p16/3/fonte", num(20)}},
      {{"/outputs/p16/16/src", {i(76)}}, MudancaNeutra{"rota/p16/16/fonte", num(76)}},
      {{"/outputs/aux/07/src", {i(1)}}, std::nullopt},
      {{"/config/routing/IN/AUX", {i(15)}}, MudancaNeutra{"rota/blocoEntrada/5/fonte", num(15)}},
      {{"/config/routing/IN/AUX", {i(16)}}, std::nullopt},
      {{"/config/routing/IN/17-24", {i(23)}}, MudancaNeutra{"rota/blocoEntrada/3/fonte", num(23)}},
      {{"/config/routing/IN/17-24", {i(24)}}, std::nullopt},
      {{"/config/routing/CARD/33-40", {i(1)}}, std::nullopt},
      {{"/config/routing/AES50B/41-48", {i(35)}}, MudancaNeutra{"rota/aes50b/6/fonte", num(35)}},
      {{"/ch/1/mix/on", {i(1)}}, MudancaNeutra{"entrada/1/strip/mute", false}},  // indices may drop zeros
      {{"/ch/+1/mix/on", {i(1)}}, std::nullopt},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(traduzir_mensagem_x32(c.m), c.esperado) << c.m.endereco;
  }
  // The link readers return the first number of the pair together with its state.
  EXPECT_EQ(ler_ligacao_de_buses({"/config/buslink/3-4", {i(1)}}), (std::pair<std::uint32_t, bool>{3, true}));
  EXPECT_FALSE(ler_ligacao_de_canais({"/config/chlink/3-5", {i(1)}}));
  // Numbers that would pass as a pair if the second were counted in 32 bits.
  for (const char* e : {"/config/chlink/4294967295-0", "/config/buslink/4294967295-0", "/config/mtxlink/4294967295-0",
                        "/config/chlink/31-0", "/config/chlink/0-1"}) {
    const MensagemOsc m{e, {i(1)}};
    // Each address goes through all three readers, so one that accepts another kind of link fails
    // too. In 32 bits 4294967295 + 1 wraps to 0, which makes 4294967295-0 look like neighbours;
    // 0-1 are neighbours, but strips count from 1.
    EXPECT_FALSE(ler_ligacao_de_canais(m) || ler_ligacao_de_buses(m) || ler_ligacao_de_matrizes(m)) << e;
    EXPECT_EQ(traduzir_mensagem_x32(m), std::nullopt) << e;
  }
  EXPECT_EQ(ler_ligacao_de_canais({"/config/chlink/31-32", {i(1)}}), (std::pair<std::uint32_t, bool>{31, true}));
  EXPECT_EQ(ler_ligacao_de_matrizes({"/config/mtxlink/5-6", {i(0)}}), (std::pair<std::uint32_t, bool>{5, false}));
}

// The opposite direction, with the scales inverted: pan -100 gives 0, a high-pass of 400 gives 1,
// a send level of -infinity gives 0 and mute = true sends on = 0. Names are cut to 12 characters,
// so "Principal do PA" leaves as "Principal do".
TEST(TradutorX32, EscritasNeutras) {
  struct Caso {
    std::string caminho;
    ValorDaMesa valor;
    // Empty means that no message is made. Route sources are refused, not bent to fit: aes50b
    // takes whole numbers up to 35, so 36, 2.5 and -1 all fail. A bool for a fader and an empty
    // filter type fail as well.
    std::optional<EscritaOsc> esperado;
  };
  // Strip faders are rounded to steps of 1/1023: 0 dB is 0.75, 0.75 * 1023 = 767.25, and the
  // nearest step is 767. The send levels below expect 0.75 itself, so this rounding must not be
  // applied to them.
  const float zero_db = static_cast<float>(767.0 / 1023);
  // A link can be written on the odd strip only, so entrada 4 gives no message although entrada 3
  // does. fx n goes to effect return 2n - 1: fx 2 is /fxrtn/03. Route blocks count from 1 and
  // become ranges of eight channels: aes50b 6 starts at 6 * 8 - 7 = 41. The fifth input block is
  // the exception and goes to IN/AUX.
  const std::vector<Caso> casos = {
      {"entrada/1/strip/fader", n(0), EscritaOsc{"/ch/01/mix/fader", f(zero_db)}},
      {"entrada/1/strip/fader", b(true), std::nullopt},
      {"dca/3/strip/fader", n(0), EscritaOsc{"/dca/3/fader", f(zero_db)}},
      {"dca/3/strip/pan", n(0), std::nullopt},
      {"dca/3/strip/mute", b(true), EscritaOsc{"/dca/3/on", i(0)}},
      {"entrada/5/strip/mute", b(true), EscritaOsc{"/ch/05/mix/on", i(0)}},
      {"entrada/5/strip/pan", n(-100), EscritaOsc{"/ch/05/mix/pan", f(0)}},
      {"master/1/strip/nome", t("Principal do PA"), EscritaOsc{"/main/st/config/name", ArgOsc{std::string("Principal do")}}},
      {"entrada/3/strip/link", b(true), EscritaOsc{"/config/chlink/3-4", i(1)}},
      {"entrada/4/strip/link", b(true), std::nullopt},
      {"aux/15/strip/link", b(false), EscritaOsc{"/config/buslink/15-16", i(0)}},
      {"entrada/1/eq/banda/2/tipo", t("highshelf"), EscritaOsc{"/ch/01/eq/2/type", i(4)}},
      {"entrada/1/eq/banda/2/tipo", t(""), std::nullopt},
      {"entrada/1/eq/banda/2/q", n(20), EscritaOsc{"/ch/01/eq/2/q", f(0)}},
      {"entrada/1/eq/banda/2/ganho", n(0), EscritaOsc{"/ch/01/eq/2/g", f(0.5)}},
      {"entrada/1/eq/banda/5/ganho", n(0), std::nullopt},
      {"entrada/1/eq/hp/freq", n(400), EscritaOsc{"/ch/01/preamp/hpf", f(1)}},
      {"entrada/1/eq/ligado", b(true), EscritaOsc{"/ch/01/eq/on", i(1)}},
      {"entrada/2/comp/razao", n(6), EscritaOsc{"/ch/02/dyn/ratio", i(7)}},
      {"entrada/2/comp/razao", n(0.5), std::nullopt},
      {"entrada/3/gate/limiar", n(-40), EscritaOsc{"/ch/03/gate/thr", f(0.5)}},
      {"entrada/3/gate/modo", t("GATE"), EscritaOsc{"/ch/03/gate/mode", i(3)}},
      {"entrada/7/envio/aux/2/pan", n(0), std::nullopt},
      {"entrada/7/envio/aux/3/ponto", t("grupo"), EscritaOsc{"/ch/07/mix/03/type", i(5)}},
      {"entrada/7/envio/aux/3/nivel", n(0), EscritaOsc{"/ch/07/mix/03/level", f(0.75)}},
      {"line/2/envio/aux/1/nivel", n(-INFINITY), EscritaOsc{"/auxin/02/mix/01/level", f(0)}},
      {"fx/2/envio/aux/5/nivel", n(0), EscritaOsc{"/fxrtn/03/mix/05/level", f(0.75)}},
      {"aux/2/envio/matriz/1/ponto", t("grupo"), std::nullopt},
      {"aux/2/envio/matriz/2/nivel", n(0), EscritaOsc{"/bus/02/mix/02/level", f(0.75)}},
      {"master/1/envio/matriz/1/ligado", b(true), EscritaOsc{"/main/st/mix/01/on", i(1)}},
      {"entrada/4/envio/fx/2/ponto", t("post"), EscritaOsc{"/ch/04/fxsend/2/type", i(4)}},
      {"line/1/envio/fx/3/nivel", n(0), EscritaOsc{"/auxin/01/fxsend/3/level", f(0.75)}},
      {"fx/3/efeito/insert", b(true), EscritaOsc{"/fx/3/insert", i(1)}},
      {"fx/5/efeito/insert", b(true), std::nullopt},
      {"rota/aes50b/6/fonte", n(35), EscritaOsc{"/config/routing/AES50B/41-48", i(35)}},
      {"rota/aes50b/6/fonte", n(36), std::nullopt},
      {"rota/aes50b/6/fonte", n(2.5), std::nullopt},
      {"rota/aes50b/6/fonte", n(-1), std::nullopt},
      {"rota/aes50b/7/fonte", n(1), std::nullopt},
      {"rota/blocoEntrada/5/fonte", n(15), EscritaOsc{"/config/routing/IN/AUX", i(15)}},
      {"rota/blocoEntrada/5/fonte", n(16), std::nullopt},
      {"rota/saidaAux/6/fonte", n(76), EscritaOsc{"/outputs/aux/06/src", i(76)}},
      {"rota/entrada/3/fonte", n(64), EscritaOsc{"/ch/03/config/source", i(64)}},
      {"fx/1/strip/mute", b(true), EscritaOsc{"/fxrtn/01/mix/on", i(0)}},  // the table
  };
  for (const auto& c : casos) {
    EXPECT_EQ(traduzir_parametro_x32(c.caminho, c.valor), c.esperado) << c.caminho;
  }
}

// A null model leaves ordinary X32 addresses as they are but refuses the effect-send forms, which
// are kept for the X-Air. With a model, the address is rewritten to the X-Air spelling: main/st
// becomes lr, type becomes tap, and bus 03 loses its zero. Strips, buses and functions that the
// model lacks give no address.
TEST(EnderecosXair, ParaAMesa) {
  struct Caso {
    const char* modelo;  // "" for an X32
    std::string x32;
    std::optional<std::string> esperado;
  };
  // Worked numbers for the X-Air: effect send n is mix 6 + n, so fxsend 2 is mix 08. Effect return
  // n must be odd and becomes (n + 1) / 2, so 07 is rtn 4. Preamps and scenes go from counting at
  // 0 to counting at 1: headamp 003 is 04 and scene 000 is snap 01. An fxsend index that is no
  // number passes unchanged, while such a mix index is refused.
  const std::vector<Caso> casos = {
      {"", "/ch/01/fxsend/1/level", std::nullopt},
      {"", "/auxin/01/fxsend/1/level", std::nullopt},
      {"", "/fx/1/insert", std::nullopt},
      {"", "/fxsend/1/mix/on", std::nullopt},
      {"", "/ch/01/mix/fader", "/ch/01/mix/fader"},
      {"", "/outputs/main/03/src", "/outputs/main/03/src"},
      {"XR18", "/ch/01/fxsend/2/level", "/ch/01/mix/08/level"},
      {"XR18", "/ch/01/fxsend/1/type", "/ch/01/mix/07/tap"},
      {"XR18", "/ch/01/fxsend/5/level", std::nullopt},
      {"XR18", "/ch/01/fxsend/x/level", "/ch/01/fxsend/x/level"},
      {"XR18", "/ch/17/mix/fader", std::nullopt},
      {"XR18", "/ch/01/mix/st", "/ch/01/mix/lr"},
      {"XR18", "/ch/01/mix/mono", std::nullopt},
      {"XR18", "/ch/1/mix/03/type", "/ch/1/mix/03/tap"},
      {"XR18", "/ch/01/mix/03/level", "/ch/01/mix/03/level"},
      {"XR18", "/ch/01/mix/07/level", std::nullopt},
      {"XR18", "/ch/01/mix/03/on", std::nullopt},
      {"XR18", "/ch/01/mix/x/level", std::nullopt},
      {"XR18", "/ch/01/delay/on", std::nullopt},
      {"XR18", "/ch/01/insert/sel", "/ch/01/insert/sel"},
      {"XR18", "/ch/01/insert/pos", std::nullopt},
      {"XR18", "/ch/01/config/source", std::nullopt},
      {"XR18", "/ch/01/preamp/trim", std::nullopt},
      {"XR18", "/ch/01/automix/group", "/ch/01/automix/group"},
      {"XR18", "/ch/01/automix/weight", std::nullopt},
      {"XR12", "/headamp/011/phantom", std::nullopt},
      {"XR12", "/headamp/003/gain", "/headamp/04/gain"},
      {"XR12", "/headamp/003/phantom", "/headamp/04/phantom"},
      {"XR12", "/headamp/012/gain", std::nullopt},
      {"XR18", "/bus/03/mix/fader", "/bus/3/mix/fader"},
      {"XR18", "/bus/07/mix/fader", std::nullopt},
      {"XR18", "/bus/01/mix/03/level", std::nullopt},
      {"XR18", "/bus/01/insert/pos", std::nullopt},
      {"XR18", "/bus/01/mix/st", "/bus/1/mix/lr"},
      {"XR18", "/main/st/mix/fader", "/lr/mix/fader"},
      {"XR18", "/main/st/mix/01/level", std::nullopt},
      {"XR18", "/fxrtn/03/mix/fader", "/rtn/2/mix/fader"},
      {"XR18", "/fxrtn/04/mix/fader", std::nullopt},
      {"XR18", "/fxrtn/01/mix/02/type", "/rtn/1/mix/02/tap"},
      {"XR18", "/fxrtn/01/mix/07/level", std::nullopt},
      {"XR18", "/fxrtn/07/grp/dca", "/rtn/4/grp/dca"},
      {"XR18", "/fxrtn/01/preamp/trim", std::nullopt},
      {"XR18", "/-stat/solosw/71", "/-stat/solosw/50"},
      {"XR18", "/-stat/solosw/16", "/-stat/solosw/16"},
      {"XR18", "/-stat/solosw/17", std::nullopt},
      {"XR18", "/-show/showfile/scene/000/name", "/-snap/01/name"},
      {"XR18", "/-show/showfile/scene/064/name", std::nullopt},
      {"XR18", "/auxin/01/fxsend/1/level", "/rtn/aux/mix/07/level"},
      {"XR18", "/auxin/01/mix/03/type", "/rtn/aux/mix/03/tap"},
      {"XR18", "/auxin/01/mix/fader", "/rtn/aux/mix/fader"},
      {"XR18", "/auxin/01/eq/1/g", "/rtn/aux/eq/1/g"},
      {"XR18", "/auxin/02/mix/fader", std::nullopt},
      {"XR18", "/xinfo", "/xinfo"},
      {"XR18", "/ab", std::nullopt},
      {"XR18", "/-ha/00/index", std::nullopt},
      {"XR18", "/fx/5/type", std::nullopt},
      {"XR18", "/fx/1/par/65", std::nullopt},
      {"XR18", "/fx/4/par/64", "/fx/4/par/64"},
      {"XR18", "/dca/4/on", "/dca/4/on"},
      {"XR18", "/dca/5/on", std::nullopt},
      {"XR18", "/config/mute/5", std::nullopt},
      {"XR18", "/config/chlink/15-16", "/config/chlink/15-16"},
      {"XR18", "/config/chlink/17-18", std::nullopt},
      {"XR18", "/config/buslink/7-8", std::nullopt},
      {"XR18", "/config/mtxlink/1-2", std::nullopt},
      {"XR18", "/fxsend/1/mix/fader", "/fxsend/1/mix/fader"},
      {"XR18", "/fxsend/5/mix/fader", std::nullopt},
      {"XR18", "/config/solo/level", "/config/solo/level"},
      {"XR18", "/config/solo/exclusive", std::nullopt},
      {"XR18", "/config/amixenable/Y", "/config/amixenable/Y"},
      {"XR18", "/outputs/main/03/src", std::nullopt},
  };
  for (const auto& c : casos) {
    // An empty name is recognised by its first character and becomes a null row, the sign for an
    // X32.
    EXPECT_EQ(endereco_x32(*c.modelo ? linha(c.modelo) : nullptr, c.x32), c.esperado) << c.modelo << " " << c.x32;
  }
}

// The way back, from the X-Air spelling to the X32 one that the translator reads: rtn n becomes
// return 2n - 1 (rtn 4 is 07), mix 08 becomes fxsend 2, and counts from 1 go back to 0, which
// leaves headamp 00 without a counterpart.
TEST(EnderecosXair, DaMesa) {
  // The two directions are not mirror images at the edges: /ab passes through here, but
  // endereco_x32 refuses it for the XR18. /ch/01, with no parameter after the strip, is refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> casos = {
      {"/rtn/2/mix/03/tap", "/fxrtn/03/mix/03/type"},
      {"/rtn/1/mix/lr", "/fxrtn/01/mix/st"},
      {"/rtn/4/config/name", "/fxrtn/07/config/name"},
      {"/headamp/00/gain", std::nullopt},
      {"/headamp/01/gain", "/headamp/000/gain"},
      {"/-snap/64/name", "/-show/showfile/scene/063/name"},
      {"/-stat/solosw/50", "/-stat/solosw/71"},
      {"/-stat/solosw/17", std::nullopt},
      {"/ch/01/mix/08/tap", "/ch/01/fxsend/2/type"},
      {"/ch/01/mix/03/tap", "/ch/01/mix/03/type"},
      {"/ch/01/mix/07/level", "/ch/01/fxsend/1/level"},
      {"/ch/01/mix/03/level", "/ch/01/mix/03/level"},
      {"/ch/01/mix/lr", "/ch/01/mix/st"},
      {"/ch/17/mix/fader", std::nullopt},
      {"/ch/01", std::nullopt},
      {"/lr/mix/fader", "/main/st/mix/fader"},
      {"/bus/3/mix/lr", "/bus/03/mix/st"},
      {"/rtn/aux/mix/07/level", "/auxin/01/fxsend/1/level"},
      {"/rtn/aux/mix/07/pan", std::nullopt},
      {"/rtn/aux/mix/02/tap", "/auxin/01/mix/02/type"},
      {"/rtn/aux/mix/fader", "/auxin/01/mix/fader"},
      {"/xinfo", "/xinfo"},
      {"/ab", "/ab"},
  };
  for (const auto& [de, esperado] : casos) {
    EXPECT_EQ(traduzir_endereco_xair(linha("XR18"), de), esperado) << de;
  }
  // Without an X-Air row nothing is rewritten, not even an address in X-Air form.
  EXPECT_EQ(traduzir_endereco_xair(nullptr, "/lr/mix/fader"), "/lr/mix/fader");
}

// ---- meters ----

Bytes blob_x32(const std::vector<float>& v, std::int32_t contagem) {
  // A meter blob is a four-byte count, then the values, all copied in the byte order of the host.
  // The count is a separate argument, so a test can make it disagree with the values that follow.
  Bytes r(4 + 4 * v.size());
  std::memcpy(r.data(), &contagem, 4);
  std::memcpy(r.data() + 4, v.data(), 4 * v.size());
  return r;
}
// Same layout, but with two-byte values in steps of 1/256 dB.
Bytes blob_xair(const std::vector<std::int16_t>& v, std::int32_t contagem) {
  Bytes r(4 + 2 * v.size());
  std::memcpy(r.data(), &contagem, 4);
  std::memcpy(r.data() + 4, v.data(), 2 * v.size());
  return r;
}
std::vector<std::string> chaves(const std::vector<Medidor>& m) {
  std::vector<std::string> r;
  for (const auto& x : m) r.push_back(x.nome);
  return r;
}

TEST(MedidoresX32, Bancos) {
  auto banco0 = [](std::size_t valores, std::int32_t contagem) {
    return medidores_do_banco_0(floats_do_blob(blob_x32(std::vector<float>(valores, 1.0f), contagem)));
  };
  // What an index means depends on the number of values: index 32 is line/1 in a bank of 40 but
  // aux/1 in a bank of 70, of which 64 values get a reading.
  EXPECT_EQ(banco0(70, 70).size(), 64u);
  const auto quarenta = banco0(40, 40);
  ASSERT_EQ(quarenta.size(), 40u);
  EXPECT_EQ(quarenta[31].nome, "entrada/32");
  EXPECT_EQ(quarenta[32].nome, "line/1");
  EXPECT_EQ(banco0(70, 70)[63].nome, "fx/4/R");
  EXPECT_EQ(banco0(70, 70)[32].nome, "aux/1");
  EXPECT_EQ(banco0(10, 70).size(), 10u);  // a count beyond the blob is cut to it
  // A negative count must not turn into a huge unsigned one.
  EXPECT_TRUE(banco0(10, -1).empty());
  EXPECT_TRUE(medidores_do_banco_0(floats_do_blob(Bytes{1, 0, 0})).empty());

  // Levels are 20 * log10(v): 1.0 is 0 dB and 0.1 is -20 dB. Zero and negative values have no
  // logarithm, so the reading stays in the list with an empty level.
  const auto niveis = medidores_do_banco_0(floats_do_blob(blob_x32({1.0f, 0.0f, -1.0f, 0.1f}, 4)));
  EXPECT_EQ(niveis[0].nivel, 0.0f);
  EXPECT_FALSE(niveis[1].nivel);
  EXPECT_FALSE(niveis[2].nivel);
  EXPECT_FLOAT_EQ(*niveis[3].nivel, -20.0f);

  // With too few values this bank reports nothing: 23 give an empty list, not the first few
  // readings.
  EXPECT_TRUE(medidores_do_banco_2(floats_do_blob(blob_x32(std::vector<float>(23, 1.0f), 23))).empty());
  EXPECT_EQ(chaves(medidores_do_banco_2(floats_do_blob(blob_x32(std::vector<float>(25, 1.0f), 25)))),
            (std::vector<std::string>{"matriz/1", "matriz/2", "matriz/3", "matriz/4", "matriz/5", "matriz/6",
                                      "master/L", "master/R"}));

  // Gates start at index 32 and the second group at 64; the first 32 values are not reported. The
  // output interleaves the two groups, so results 0 and 1 come from 32 and 64, results 2 and 3
  // from 33 and 65.
  std::vector<float> gr(96, 1.0f);
  gr[32] = 0.5f;
  gr[64] = 0.0f;
  gr[65] = 1e-9f;
  const auto reducao = ler_medidores_x32(gr);
  ASSERT_EQ(reducao.size(), 64u);
  EXPECT_EQ(reducao[0].nome, "gr:gate/1");
  // Reduction is -20 * log10(factor), so 0.5 gives 6.02 dB. It is capped at 60: a factor of 0
  // would be infinite and 1e-9 would be 180.
  EXPECT_NEAR(*reducao[0].nivel, 6.0206f, 1e-3);
  EXPECT_EQ(*reducao[1].nivel, 60.0f);
  EXPECT_EQ(*reducao[2].nivel, 0.0f);
  EXPECT_EQ(*reducao[3].nivel, 60.0f);
  // 64 values lack the last group, and the gates are then not reported either.
  EXPECT_EQ(ler_medidores_x32(std::vector<float>(64, 1.0f)).size(), 0u);
}

// The result has two kinds of empty. An empty optional means that the message is not for this
// reader, as with a null row or /meters/1x; an empty list means a known bank with nothing to
// report.
TEST(MedidoresXair, NiveisReducaoEAnalisador) {
  const auto* xr18 = linha("XR18");
  auto medir = [&](const char* endereco, const Bytes& blob, bool rta = false) {
    return ler_medidores_xair(xr18, MensagemOsc{endereco, {ArgOsc{blob}}}, rta);
  };
  std::vector<std::int16_t> v(40, -10 * 256);
  v[0] = -120 * 256;
  // The length decides which strips appear: 17 values give the 16 channels alone, the 18th brings
  // in line/1, and 40 give 16 + 1 + 8 + 6 + 2 = 33 readings.
  auto m17 = medir("/meters/1", blob_xair(std::vector<std::int16_t>(v.begin(), v.begin() + 17), 17));
  ASSERT_TRUE(m17);
  EXPECT_EQ(m17->size(), 16u);
  EXPECT_FALSE((*m17)[0].nivel);  // -120 exactly is no reading
  EXPECT_EQ((*m17)[1].nivel, -10.0f);
  auto m18 = medir("/meters/1", blob_xair(std::vector<std::int16_t>(v.begin(), v.begin() + 18), 18));
  EXPECT_EQ(m18->back().nome, "line/1");
  // A doubled leading slash is accepted as the same address.
  auto m40 = medir("//meters/1", blob_xair(v, 40));
  ASSERT_TRUE(m40);
  EXPECT_EQ(chaves(*m40).back(), "master/R");
  EXPECT_EQ(m40->size(), 16u + 1 + 8 + 6 + 2);
  EXPECT_FALSE(medir("/meters/1x", blob_xair(v, 40)));

  // Reduction arrives as a negative gain: -2560 / 256 = -10, reported as 10. A positive value,
  // such as the 512, is held at 0. Index 16 lands in result 1, so the two groups of 16 are
  // interleaved here too.
  std::vector<std::int16_t> gr(32, 0);
  gr[0] = -2560;
  gr[16] = 512;
  auto r = medir("/meters/6", blob_xair(gr, 32));
  ASSERT_EQ(r->size(), 32u);
  EXPECT_EQ((*r)[0].nivel, 10.0f);
  EXPECT_EQ((*r)[1].nivel, 0.0f);

  EXPECT_TRUE(medir("/meters/4", blob_xair(std::vector<std::int16_t>(100, 0), 50))->empty());  // analyser off
  EXPECT_EQ(medir("/meters/4", blob_xair(std::vector<std::int16_t>(100, 256), 60), true)->size(), 100u);
  // The analyser's count is in four-byte words of two values each, so 3 gives 6 readings. The
  // count of 60 in the case above asks for 120 values and is cut to the 100 present.
  EXPECT_EQ(ler_rta_xair(blob_xair(std::vector<std::int16_t>(100, 256), 3)).size(), 6u);
  EXPECT_TRUE(ler_rta_xair(Bytes{1, 0, 0, 0, 1}).empty());
  EXPECT_EQ(ler_rta_xair(blob_xair({-256, 512}, 1))[1].nivel, 2.0f);

  EXPECT_FALSE(ler_medidores_xair(nullptr, MensagemOsc{"/meters/1", {}}, false));
  // A known bank whose argument is not a blob gives an empty list, not an empty optional.
  EXPECT_TRUE(ler_medidores_xair(xr18, MensagemOsc{"/meters/6", {ArgOsc{std::int32_t{1}}}}, false)->empty());
}

// The first argument picks the family, null for the X32. The second moves the state from pending
// to confirmed and, with it, the write level from none to full.
TEST(CapacidadesX32, PorFamilia) {
  const auto x32 = capacidades_x32(nullptr, false);
  EXPECT_EQ(x32.estado, EstadoDasCapacidades::pendente);
  EXPECT_EQ(x32.escrita, NivelDeEscrita::nenhuma);
  // In the emitted JSON the strip kinds come in alphabetical order, and campoSoEm is left out for
  // the X32 while funcoes is still written as an empty object.
  const auto j = emitir_evento_mesa(EventoMesa{x32})["data"];
  std::vector<std::string> ordem;
  for (const auto& [k, v] : j["faixas"].items()) ordem.push_back(k);
  EXPECT_EQ(ordem, (std::vector<std::string>{"aux", "dca", "entrada", "fx", "line", "master", "matriz", "mute"}));
  EXPECT_FALSE(x32.grupos->contains("dca"));
  EXPECT_FALSE(x32.grupos->contains("mute"));
  EXPECT_TRUE(x32.campos.contains("dca"));
  EXPECT_EQ(x32.campos.at("entrada")[7], "phantom");
  EXPECT_FALSE(j.contains("campoSoEm"));
  EXPECT_EQ(j["funcoes"], qz::json::Json::object());

  const auto xr12 = capacidades_x32(linha("XR12"), true);
  EXPECT_EQ(xr12.estado, EstadoDasCapacidades::confirmado);
  EXPECT_EQ(xr12.escrita, NivelDeEscrita::completa);
  // Limits come from the model's row: 12 inputs on the XR12 against 16 on the XR16.
  EXPECT_EQ(xr12.faixas.at("entrada"), 12u);
  EXPECT_EQ(xr12.faixas.at("aux"), 6u);
  EXPECT_FALSE(xr12.faixas.contains("matriz"));
  EXPECT_EQ(capacidades_x32(linha("XR16"), true).faixas.at("entrada"), 16u);
}

// The exact sizes catch addresses lost or added by accident. A deliberate change to the full list
// must also update the count in the queue test below.
TEST(ListasX32, ConteudoEOrdem) {
  const auto leve = lista_leve_x32();
  ASSERT_EQ(leve.size(), 276u);
  // The list goes strip by strip, so an early part of it already gives the name, fader, on and pan
  // of the channels it covers.
  EXPECT_EQ(std::vector<std::string>(leve.begin(), leve.begin() + 5),
            (std::vector<std::string>{"/ch/01/config/name", "/ch/01/mix/fader", "/ch/01/mix/on", "/ch/01/mix/pan",
                                      "/ch/02/config/name"}));
  EXPECT_EQ(leve.back(), "/config/mute/6");
  const auto completa = lista_completa_x32();
  ASSERT_EQ(completa.size(), 7153u);
  EXPECT_EQ(std::set<std::string>(completa.begin(), completa.end()).size(), completa.size());
  EXPECT_EQ(completa[completa.size() - 2], "/outputs/aux/06/src");
  EXPECT_EQ(completa.back(), "/-prefs/card/USBmode");
  // An even bus has no send pan of its own, so bus 2 is not asked for one; the translators refuse
  // that parameter as well.
  EXPECT_EQ(std::count(completa.begin(), completa.end(), "/ch/01/mix/02/pan"), 0);
  EXPECT_EQ(std::count(completa.begin(), completa.end(), "/ch/01/mix/01/type"), 1);

  // endereco_x32 has no X-Air form for /-ha, so the driver answers the query itself: index 5 gives
  // 5. Indices count from 0, which makes 12 the first one beyond an XR12, and x5 is no number. A
  // null row gets no local answer, as an X32 has to be asked.
  EXPECT_EQ(resposta_local_xair(linha("XR12"), "/-ha/05/index"),
            (MensagemOsc{"/-ha/05/index", {ArgOsc{std::int32_t{5}}}}));
  EXPECT_FALSE(resposta_local_xair(linha("XR12"), "/-ha/12/index"));
  EXPECT_FALSE(resposta_local_xair(linha("XR12"), "/-ha/x5/index"));
  EXPECT_FALSE(resposta_local_xair(nullptr, "/-ha/05/index"));
}

TEST(ListasX32, FilaSoComOQueAMesaTem) {
  EstadoDoLacoX32 e;
  // A leftover entry, to show that queueing replaces the old queue: 7153 - 272 = 6881 must remain,
  // and keeping it would make 6882.
  e.fila_de_consultas = {"/velha"};
  std::vector<MudancaNeutra> mudancas;
  enfileirar_consultas_x32(e, lista_completa_x32(), mudancas);
  EXPECT_EQ(e.fila_de_consultas.size(), 7153u - 260 - 4 - 8);  // X32: no X-Air send forms
  EXPECT_TRUE(mudancas.empty());

  EstadoDoLacoX32 x;
  // The model must be set before the call, because it decides which addresses are dropped and
  // which are answered locally.
  x.linha_xair = linha("XR12");
  enfileirar_consultas_x32(x, lista_completa_x32(), mudancas);
  EXPECT_EQ(std::count(x.fila_de_consultas.begin(), x.fila_de_consultas.end(), "/-ha/05/index"), 0);
  EXPECT_EQ(x.preamp_do_canal[5], 5);  // answered at once
  // Whatever is left must have a form for the XR12, or a later send would have no address to use.
  for (const auto& a : x.fila_de_consultas) {
    EXPECT_TRUE(endereco_x32(x.linha_xair, a)) << a;
  }

  // The fixed lists, made once for each model, give the same queue and the same local answers.
  for (const ModeloXair* m : {static_cast<const ModeloXair*>(nullptr), linha("XR12"), linha("XR18")}) {
    for (const auto& [qual, lista] :
         {std::pair{ListaX32::completa, lista_completa_x32()}, std::pair{ListaX32::leve, lista_leve_x32()}}) {
      // Two rounds with fresh states: the first may build the stored list, the second must find it
      // unchanged by the first use.
      for (int vez = 0; vez < 2; ++vez) {
        EstadoDoLacoX32 feito, de_novo;
        feito.linha_xair = de_novo.linha_xair = m;
        std::vector<MudancaNeutra> a, b;
        // feito takes the general path with the whole list, de_novo the stored list named by qual.
        enfileirar_consultas_x32(feito, lista, a);
        enfileirar_lista_x32(de_novo, qual, b);
        EXPECT_EQ(std::vector<std::string>(de_novo.fila_de_consultas.begin(), de_novo.fila_de_consultas.end()),
                  std::vector<std::string>(feito.fila_de_consultas.begin(), feito.fila_de_consultas.end()));
        // Queues can match while local answers are lost, so the preamp map is compared too; of the
        // changes, only their number is.
        EXPECT_EQ(de_novo.preamp_do_canal, feito.preamp_do_canal);
        EXPECT_EQ(b.size(), a.size());
      }
    }
  }
}

}  // namespace

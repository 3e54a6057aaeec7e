// Ui keys of the mirror to neutral changes, as tables of (mirror, key, changes).
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "mesas/tests/mesas_ajuda.hpp"
#include "mesas/ui/ui_leitor.hpp"

using namespace qz::mesas;

namespace {

using L = ListaDeMudancas;

// Builds a change that carries a number. The explicit optional selects the numeric alternative,
// the same one NUL leaves empty.
MudancaNeutra N(const char* c, double x) { return {c, std::optional<double>(x)}; }
// An empty number is how a closed fader or send is reported, which is different from 0 dB and from
// no change at all.
MudancaNeutra NUL(const char* c) { return {c, std::optional<double>()}; }
MudancaNeutra B(const char* c, bool x) { return {c, x}; }
// The explicit std::string settles which alternative is stored, since a bare const char* also
// converts to bool.
MudancaNeutra T(const char* c, const char* x) { return {c, std::string(x)}; }

// A null model leaves the state without one, so a row can show what a key gives before the model
// is known.
EstadoUi mesa(const char* modelo, std::map<std::string, std::string> valores) {
  EstadoUi e;
  if (modelo) e.modelo = modelo;
  e.valores = std::move(valores);
  return e;
}

// One row: the mirror's contents, the key being read and the changes it must give. The key need
// not be in the mirror, and an empty list means the key is ignored.
struct Caso {
  const char* modelo;
  std::map<std::string, std::string> valores;
  const char* chave;
  L esperado;
};

void conferir(const std::vector<Caso>& casos) {
  // Each row builds its own mirror, so rows cannot affect each other. The lists are compared in
  // order, and EXPECT lets the other rows run after a failure, with the key printed to find the
  // row.
  for (const auto& c : casos) EXPECT_EQ(ler_estado_ui(mesa(c.modelo, c.valores), c.chave), c.esperado) << c.chave;
}

TEST(LeitorUi, SemModeloNada) {
  // Without a recognised model no key gives a change, not even m.mix, which has no channel number
  // to check. The name is case sensitive, so UI24 counts as unknown.
  conferir({
      {nullptr, {{"i.0.mix", "0.5"}}, "i.0.mix", {}},
      {"ui32", {{"i.0.mix", "0.5"}}, "i.0.mix", {}},
      {"UI24", {{"m.mix", "0.5"}}, "m.mix", {}},
  });
}

// Key indices start at 0 and neutral numbers at 1, so i.23 is entrada/24 and i.24 is past the end
// on ui24. An index may have a plus sign, but a minus sign, an empty index or a key with no field
// gives nothing. Both l and p feed the line family, so p.1 is line/4 while l.2 and p.2 are out of
// range.
TEST(LeitorUi, FaixasELimites) {
  // A channel delay is in seconds and gives two changes: 0.0123 becomes 12.3 ms and on, 0 becomes
  // 0 ms and off. A subgroup value reports all six subs, so the one left behind is switched off.
  // Fields depend on family and model: DCAs have no pan, l has mtkrec but p does not, and the aux
  // matrix flag needs a model with matrices, which ui16 is not.
  conferir({
      {"ui24", {{"i.0.mix", "0.76470588235"}}, "i.0.mix", {N("entrada/1/strip/fader", 0)}},
      {"ui24", {{"i.23.mix", "0.5"}}, "i.23.mix", {N("entrada/24/strip/fader", -11.6)}},
      {"ui24", {{"i.24.mix", "0.5"}}, "i.24.mix", {}},
      {"ui24", {{"i.+3.mute", "1"}}, "i.+3.mute", {B("entrada/4/strip/mute", true)}},
      {"ui24", {{"i.-1.mute", "1"}}, "i.-1.mute", {}},
      {"ui24", {{"i..mute", "1"}}, "i..mute", {}},
      {"ui24", {{"i.3", "1"}}, "i.3", {}},
      {"ui24", {{"p.1.mute", "1"}}, "p.1.mute", {B("line/4/strip/mute", true)}},
      {"ui24", {{"p.2.mix", "1"}}, "p.2.mix", {}},
      {"ui24", {{"l.2.mix", "1"}}, "l.2.mix", {}},
      {"ui24", {{"f.3.mix", "1"}}, "f.3.mix", {N("fx/4/strip/fader", 10)}},
      {"ui12", {{"v.0.mute", "1"}}, "v.0.mute", {}},
      {"ui24", {{"v.0.mute", "1"}}, "v.0.mute", {B("dca/1/strip/mute", true)}},
      {"ui24", {{"v.0.pan", "1"}}, "v.0.pan", {}},
      {"ui24", {{"i.0.name", "Voz"}}, "i.0.name", {T("entrada/1/strip/nome", "Voz")}},
      {"ui24", {{"i.0.mix", "abc"}}, "i.0.mix", {}},
      {"ui24", {{"x.0.mix", "1"}}, "x.0.mix", {}},
      {"ui24", {{"i.0.delay", "0"}}, "i.0.delay", {N("entrada/1/delay/ms", 0), B("entrada/1/delay/ligado", false)}},
      {"ui24", {{"a.0.delay", "0.0123"}}, "a.0.delay", {N("aux/1/delay/ms", 12.3), B("aux/1/delay/ligado", true)}},
      {"ui24", {{"l.0.delay", "0"}}, "l.0.delay", {}},
      {"ui24", {{"i.2.subgroup", "1"}}, "i.2.subgroup",
       {B("entrada/3/envio/sub/1/ligado", false), B("entrada/3/envio/sub/2/ligado", true),
        B("entrada/3/envio/sub/3/ligado", false), B("entrada/3/envio/sub/4/ligado", false),
        B("entrada/3/envio/sub/5/ligado", false), B("entrada/3/envio/sub/6/ligado", false)}},
      {"ui24", {{"l.1.mtkrec", "1"}}, "l.1.mtkrec", {B("line/2/rota/rec", true)}},
      {"ui24", {{"p.0.mtkrec", "1"}}, "p.0.mtkrec", {}},
      {"ui24", {{"a.0.matrix", "1"}}, "a.0.matrix", {B("aux/1/rota/matriz", true)}},
      {"ui16", {{"a.0.matrix", "1"}}, "a.0.matrix", {}},
  });
}

// The mute mask has one bit per group: 5 is binary 101, so groups 1 and 3 are on. A negative mask
// turns all groups off instead of having its bits read. The player state is truncated and then
// reduced by one, so 2.9 gives 1; text that is no number gives nothing. A playlist key missing
// from the mirror gives an empty text, not silence.
TEST(LeitorUi, ChavesInteirasEMestre) {
  // Solo volume 0 is reported as -90, while the main fader at 0 is an empty number. Master
  // processing reads the left side for both, so the r keys give nothing, and its delays send no
  // on/off change, with negatives held at 0 ms. The gate hold of 299.1 is 2000^0.75, from the time
  // law. For m.mtx.+1.mute the value is found under m.mtx.1.mute, so it is looked up by the parsed
  // index, not by the key as it came.
  conferir({
      {"ui12", {{"mgmask", "5"}}, "mgmask",
       {B("mute/1/strip/mute", true), B("mute/2/strip/mute", false), B("mute/3/strip/mute", true),
        B("mute/4/strip/mute", false), B("mute/5/strip/mute", false), B("mute/6/strip/mute", false)}},
      {"ui12", {{"mgmask", "-3"}}, "mgmask",
       {B("mute/1/strip/mute", false), B("mute/2/strip/mute", false), B("mute/3/strip/mute", false),
        B("mute/4/strip/mute", false), B("mute/5/strip/mute", false), B("mute/6/strip/mute", false)}},
      {"ui12", {{"var.currentState", "2"}}, "var.currentState", {N("sistema/playerEstado", 1)}},
      {"ui12", {{"var.currentState", "3"}}, "var.currentState", {N("sistema/playerEstado", 2)}},
      {"ui12", {{"var.currentState", "2.9"}}, "var.currentState", {N("sistema/playerEstado", 1)}},
      {"ui12", {{"var.currentState", "1"}}, "var.currentState", {N("sistema/playerEstado", 0)}},
      {"ui12", {{"var.currentState", "x"}}, "var.currentState", {}},
      {"ui12", {{"var.currentTrack", "intro.wav"}}, "var.currentTrack", {T("sistema/playerFaixa", "intro.wav")}},
      {"ui12", {}, "var.currentPlaylist", {T("sistema/playerPlaylist", "")}},
      {"ui12", {{"var.isRecording", "1"}}, "var.isRecording", {N("sistema/gravador2Pistas", 1)}},
      {"ui12", {{"settings.solovol", "0"}}, "settings.solovol", {N("sistema/soloNivel", -90)}},
      {"ui12", {{"settings.solovol", "0.5"}}, "settings.solovol", {N("sistema/soloNivel", -11.6)}},
      {"ui12", {{"settings.hpvol.1", "0.01"}}, "settings.hpvol.1", {N("sistema/fones2Nivel", -80.4)}},
      {"ui12", {{"automix.time", "0.5"}}, "automix.time", {N("sistema/automixTempo", 500)}},
      {"ui12", {{"automix.time", "0"}}, "automix.time", {N("sistema/automixTempo", 20)}},
      {"ui12", {{"automix.time", "1"}}, "automix.time", {N("sistema/automixTempo", 4000)}},
      {"ui12", {{"automix.b.on", "1"}}, "automix.b.on", {N("sistema/automixY", 1)}},
      {"ui12", {{"m.mix", "0"}}, "m.mix", {NUL("master/1/strip/fader")}},
      {"ui12", {{"m.delayR", "0.0123"}}, "m.delayR", {N("master/R/delay/ms", 12.3)}},
      {"ui12", {{"m.delayL", "-1"}}, "m.delayL", {N("master/L/delay/ms", 0)}},
      {"ui12", {{"m.pan", "0.123"}}, "m.pan", {N("master/1/strip/pan", -75)}},
      {"ui12", {{"m.dim", "1"}}, "m.dim", {N("sistema/mainDim", 1)}},
      {"ui12", {{"m", "1"}}, "m", {}},
      {"ui12", {{"m.eq.bypass", "1"}}, "m.eq.bypass", {B("master/1/geq/ligado", false)}},
      {"ui12", {{"m.eq.peak.l.30", "0.5"}}, "m.eq.peak.l.30", {N("master/1/geq/banda/31/ganho", 0)}},
      {"ui12", {{"m.eq.peak.l.31", "0.5"}}, "m.eq.peak.l.31", {}},
      {"ui12", {{"m.eq.peak.r.3", "0.5"}}, "m.eq.peak.r.3", {}},
      {"ui12", {{"m.dyn.l.ratio", "0.5"}}, "m.dyn.l.ratio", {N("master/1/comp/razao", 2)}},
      {"ui12", {{"m.dyn.r.ratio", "0.5"}}, "m.dyn.r.ratio", {}},
      {"ui12", {{"m.dyn.bypass", "1"}}, "m.dyn.bypass", {B("master/1/comp/ligado", false)}},
      {"ui12", {{"m.gate.hold", "0.5"}}, "m.gate.hold", {N("master/1/gate/retencao", 299.1)}},
      {"ui24", {{"m.mtx.1.mute", "0"}}, "m.mtx.+1.mute", {B("master/1/envio/matriz/2/ligado", true)}},
      {"ui12", {{"m.mtx.1.mute", "0"}}, "m.mtx.1.mute", {}},
  });
}

TEST(LeitorUi, PreampsEEntradasDeHardware) {
  // One preamp may feed several channels, and a change goes to each in channel order: with i.0
  // patched to hw.5, both entrada/1 and entrada/6 follow, the latter because it has no src and
  // uses its own index. A new src must report the gain and phantom of the preamp now patched, or
  // the channel would keep showing the old one's values. Extra key parts after the field are
  // refused.
  conferir({
      {"ui24", {{"hw.5.gain", "0.5"}}, "hw.5.gain", {N("entrada/6/pre/ganho", 25.5)}},
      {"ui24", {{"hw.5.gain", "0.5"}, {"i.0.src", "hw.5"}}, "hw.5.gain",
       {N("entrada/1/pre/ganho", 25.5), N("entrada/6/pre/ganho", 25.5)}},
      {"ui16", {{"hw.5.gain", "0.5"}}, "hw.5.gain", {}},
      {"ui16", {{"i.3.gain", "0.5"}}, "i.3.gain", {N("entrada/4/pre/ganho", 5)}},
      {"ui24", {{"i.3.gain", "0.5"}}, "i.3.gain", {}},
      {"ui12", {{"i.1.hiz", "1"}}, "i.1.hiz", {B("entrada/2/pre/hiz", true)}},
      {"ui12", {{"i.2.hiz", "1"}}, "i.2.hiz", {}},
      {"ui24", {{"hw.20.phantom", "1"}}, "hw.20.phantom", {}},
      {"ui24", {{"hw.19.phantom", "1"}}, "hw.19.phantom", {B("entrada/20/pre/phantom", true)}},
      {"ui24", {{"i.0.src", "hw.3"}, {"hw.3.gain", "0.5"}, {"hw.3.phantom", "1"}}, "i.0.src",
       {N("entrada/1/pre/ganho", 25.5), B("entrada/1/pre/phantom", true)}},
      {"ui24", {{"hw.1.x", "1"}}, "hw.1.x", {}},
      {"ui24", {{"hw.1.gain.x", "1"}}, "hw.1.gain.x", {}},
  });
}

// A high-pass near position 0 is reported as off with no frequency; otherwise on and frequency
// come together, rounded to whole hertz. Bands run from b1 to b4, and gain is linear over 40 dB:
// 0.75 gives (0.75 - 0.5) x 40 = 10. Auxes have no such bands, and slope is read on ui24 but not
// ui16. Each send index is checked against the model's own count: aux.9 exists on ui24 and not on
// ui16.
TEST(LeitorUi, EqualizadorEEnvios) {
  // The send point comes from two keys, so a change in either reads both: post 1 wins whatever
  // postproc says, post 0 with postproc 0 is pre-eq, and post 0 with postproc 1 or missing is pre.
  // Matrix sends do not use pre-eq, and effect sends have no pan. A link belongs to a pair and is
  // reported on its first channel, so i.1.stereoIndex changes entrada/1; it is on when the two
  // halves hold 0 and 1, and off when the partner is missing.
  conferir({
      {"ui24", {{"i.0.eq.hpf.freq", "0.0004"}}, "i.0.eq.hpf.freq", {B("entrada/1/eq/hp/ligado", false)}},
      {"ui24", {{"i.0.eq.hpf.freq", "0.5"}}, "i.0.eq.hpf.freq",
       {B("entrada/1/eq/hp/ligado", true), N("entrada/1/eq/hp/freq", 664)}},
      {"ui24", {{"i.0.eq.hpf.slope", "1"}}, "i.0.eq.hpf.slope", {T("entrada/1/eq/hp/tipo", "24")}},
      {"ui16", {{"i.0.eq.hpf.slope", "1"}}, "i.0.eq.hpf.slope", {}},
      {"ui24", {{"i.0.eq.hpf.slope", "3"}}, "i.0.eq.hpf.slope", {}},
      {"ui24", {{"i.0.eq.b2.freq", "0.5"}}, "i.0.eq.b2.freq", {N("entrada/1/eq/banda/2/freq", 664)}},
      {"ui24", {{"i.0.eq.b4.q", "0.5"}}, "i.0.eq.b4.q", {N("entrada/1/eq/banda/4/q", 0.866)}},
      {"ui24", {{"i.0.eq.b1.gain", "0.75"}}, "i.0.eq.b1.gain", {N("entrada/1/eq/banda/1/ganho", 10)}},
      {"ui24", {{"i.0.eq.b5.gain", "0.5"}}, "i.0.eq.b5.gain", {}},
      {"ui24", {{"i.0.eq.b0.gain", "0.5"}}, "i.0.eq.b0.gain", {}},
      {"ui24", {{"a.0.eq.b1.gain", "0.5"}}, "a.0.eq.b1.gain", {}},
      {"ui24", {{"s.1.eq.bypass", "0"}}, "s.1.eq.bypass", {B("sub/2/eq/ligado", true)}},
      {"ui24", {{"i.0.aux.9.value", "0.5"}}, "i.0.aux.9.value", {N("entrada/1/envio/aux/10/nivel", -11.6)}},
      {"ui16", {{"i.0.aux.9.value", "0.5"}}, "i.0.aux.9.value", {}},
      {"ui24", {{"i.0.aux.2.post", "0"}, {"i.0.aux.2.postproc", "0"}}, "i.0.aux.2.postproc",
       {T("entrada/1/envio/aux/3/ponto", "pre-eq")}},
      {"ui24", {{"i.0.aux.2.post", "0"}, {"i.0.aux.2.postproc", "0"}}, "i.0.aux.2.post",
       {T("entrada/1/envio/aux/3/ponto", "pre-eq")}},
      {"ui24", {{"i.0.aux.2.post", "0"}, {"i.0.aux.2.postproc", "1"}}, "i.0.aux.2.post",
       {T("entrada/1/envio/aux/3/ponto", "pre")}},
      {"ui24", {{"i.0.aux.2.post", "0"}}, "i.0.aux.2.post", {T("entrada/1/envio/aux/3/ponto", "pre")}},
      {"ui24", {{"i.0.aux.2.post", "1"}, {"i.0.aux.2.postproc", "0"}}, "i.0.aux.2.postproc",
       {T("entrada/1/envio/aux/3/ponto", "post")}},
      {"ui24", {{"i.0.aux.0.pan", "0.123"}}, "i.0.aux.0.pan", {N("entrada/1/envio/aux/1/pan", -75)}},
      {"ui24", {{"i.0.aux.0.mute", "1"}}, "i.0.aux.0.mute", {B("entrada/1/envio/aux/1/ligado", false)}},
      {"ui24", {{"i.0.aux.0.value", "0"}}, "i.0.aux.0.value", {NUL("entrada/1/envio/aux/1/nivel")}},
      {"ui24", {{"i.0.fx.3.post", "1"}}, "i.0.fx.3.post", {T("entrada/1/envio/fx/4/ponto", "post")}},
      {"ui24", {{"i.0.fx.3.pan", "1"}}, "i.0.fx.3.pan", {}},
      {"ui24", {{"i.0.fx.4.value", "1"}}, "i.0.fx.4.value", {}},
      {"ui24", {{"a.0.fx.0.value", "1"}}, "a.0.fx.0.value", {}},
      {"ui24", {{"s.0.mtx.1.value", "0.5"}}, "s.0.mtx.1.value", {N("sub/1/envio/matriz/2/nivel", -11.6)}},
      {"ui12", {{"s.0.mtx.1.value", "0.5"}}, "s.0.mtx.1.value", {}},
      {"ui24", {{"a.0.mtx.0.postproc", "0"}}, "a.0.mtx.0.postproc", {T("aux/1/envio/matriz/1/ponto", "pre")}},
      {"ui24", {{"i.0.stereoIndex", "0"}, {"i.1.stereoIndex", "1"}}, "i.1.stereoIndex", {B("entrada/1/strip/link", true)}},
      {"ui24", {{"i.0.stereoIndex", "0"}, {"i.1.stereoIndex", "1"}}, "i.0.stereoIndex", {B("entrada/1/strip/link", true)}},
      {"ui24", {{"i.0.stereoIndex", "0"}}, "i.0.stereoIndex", {B("entrada/1/strip/link", false)}},
      {"ui24", {{"a.9.stereoIndex", "1"}}, "a.9.stereoIndex", {B("aux/9/strip/link", false)}},
      {"ui12", {{"a.2.stereoIndex", "1"}}, "a.2.stereoIndex", {B("aux/3/strip/link", false)}},
      {"ui12", {{"a.4.stereoIndex", "1"}}, "a.4.stereoIndex", {}},
  });
}

TEST(LeitorUi, ProcessamentoEEfeitos) {
  // Mask 5 has bits 0 and 2 set, so groups 1 and 3 are on. The cleared groups are listed too, or a
  // removed membership would never reach the listener.
  const L mutes = {B("entrada/1/membro/mute/1/ligado", true),  B("entrada/1/membro/mute/2/ligado", false),
                   B("entrada/1/membro/mute/3/ligado", true),  B("entrada/1/membro/mute/4/ligado", false),
                   B("entrada/1/membro/mute/5/ligado", false), B("entrada/1/membro/mute/6/ligado", false)};
  L vcas;
  // The vca value is an index from 0, so 2 puts the channel in DCA 3 and takes it out of the other
  // five.
  for (int c = 1; c <= 6; ++c)
    vcas.push_back({"entrada/1/membro/dca/" + std::to_string(c) + "/ligado", c == 3});
  L vcas_livres;
  // A value of -1 means no DCA, which must be reported as six changes to off and not as an empty
  // list.
  for (int c = 1; c <= 6; ++c) vcas_livres.push_back({"entrada/1/membro/dca/" + std::to_string(c) + "/ligado", false});
  // An effect's parameters have a meaning that depends on its type, so a new fxtype sends the
  // values again for the parameters in the mirror, and par2 sends its raw value followed by the
  // typed ones. The same 0.5 in par1 is 562 for DELAY and 316 for ROOM. Type 4 and par7 are
  // unknown and give nothing. Tap time is 60000 / bpm, so 120 gives 500 ms, and a bpm of 0 gives
  // no change instead of a division by zero.
  conferir({
      {"ui24", {{"i.0.mgmask", "5"}}, "i.0.mgmask", mutes},
      {"ui24", {{"s.0.mgmask", "5"}}, "s.0.mgmask", {}},
      {"ui24", {{"i.0.vca", "2"}}, "i.0.vca", vcas},
      {"ui24", {{"i.0.vca", "-1"}}, "i.0.vca", vcas_livres},
      {"ui12", {{"i.0.vca", "2"}}, "i.0.vca", {}},
      {"ui24", {{"i.0.deesser.freq", "0.5"}}, "i.0.deesser.freq", {N("entrada/1/deesser/freq", 5477)}},
      {"ui24", {{"i.0.deesser.ratio", "0.25"}}, "i.0.deesser.ratio", {N("entrada/1/deesser/razao", 4)}},
      {"ui24", {{"l.0.deesser.freq", "0.5"}}, "l.0.deesser.freq", {}},
      {"ui24", {{"i.0.eq.lpf.freq", "1"}}, "i.0.eq.lpf.freq", {B("entrada/1/eq/lp/ligado", false)}},
      {"ui24", {{"i.0.eq.lpf.freq", "0.5"}}, "i.0.eq.lpf.freq",
       {B("entrada/1/eq/lp/ligado", true), N("entrada/1/eq/lp/freq", 664)}},
      {"ui16", {{"i.0.eq.lpf.freq", "0.5"}}, "i.0.eq.lpf.freq", {}},
      {"ui24", {{"a.0.eq.peak.30", "0.5"}}, "a.0.eq.peak.30", {N("aux/1/geq/banda/31/ganho", 0)}},
      {"ui24", {{"a.0.eq.peak.31", "0.5"}}, "a.0.eq.peak.31", {}},
      {"ui24", {{"a.0.eq.bypass", "1"}}, "a.0.eq.bypass", {B("aux/1/geq/ligado", false)}},
      {"ui24", {{"i.0.gate.bypass", "0"}}, "i.0.gate.bypass", {B("entrada/1/gate/ligado", true)}},
      {"ui24", {{"i.0.gate.bypass", "0"}, {"i.0.gate.enabled", "0"}}, "i.0.gate.bypass", {B("entrada/1/gate/ligado", false)}},
      {"ui24", {{"i.0.gate.enabled", "1"}}, "i.0.gate.enabled", {B("entrada/1/gate/ligado", true)}},
      {"ui24", {{"i.0.gate.enabled", "1"}, {"i.0.gate.bypass", "1"}}, "i.0.gate.enabled", {B("entrada/1/gate/ligado", false)}},
      {"ui24", {{"i.0.gate.depth", "0.5"}}, "i.0.gate.depth", {N("entrada/1/gate/faixa", 30)}},
      {"ui24", {{"i.0.dyn.l.ratio", "0.5"}}, "i.0.dyn.l.ratio", {N("entrada/1/comp/razao", 2)}},
      {"ui24", {{"i.0.dyn.l.bypass", "0.5"}}, "i.0.dyn.l.bypass", {}},
      {"ui24", {{"i.0.dyn.softknee", "1"}}, "i.0.dyn.softknee", {N("entrada/1/comp/joelho", 5)}},
      {"ui24", {{"i.0.dyn.release", "0.5"}}, "i.0.dyn.release", {N("entrada/1/comp/liberacao", 531.8)}},
      {"ui24", {{"v.0.dyn.ratio", "0.5"}}, "v.0.dyn.ratio", {}},
      {"ui24", {{"f.1.fxtype", "1"}, {"f.1.par1", "0.5"}, {"f.1.par3", "0.25"}}, "f.1.fxtype",
       {T("fx/2/efeito/tipo", "DELAY"), N("fx/2/efeito/a/a", 562), N("fx/2/efeito/a/b", 25)}},
      {"ui24", {{"f.0.fxtype", "4"}}, "f.0.fxtype", {}},
      {"ui24", {{"f.0.fxtype", "0"}, {"f.0.par1", "1"}, {"f.0.par2", "0.5"}}, "f.0.par2",
       {N("fx/1/efeito/b/p2", 0.5), N("fx/1/efeito/a/a", 8), N("fx/1/efeito/a/b", 50)}},
      {"ui24", {{"f.2.fxtype", "2"}, {"f.2.par1", "0"}}, "f.2.fxtype",
       {T("fx/3/efeito/tipo", "CHORUS"), N("fx/3/efeito/a/a", -100)}},
      {"ui24", {{"f.3.fxtype", "3"}, {"f.3.par1", "0.5"}}, "f.3.fxtype",
       {T("fx/4/efeito/tipo", "ROOM"), N("fx/4/efeito/a/a", 316)}},
      {"ui24", {{"f.0.bpm", "120"}}, "f.0.bpm", {N("fx/1/efeito/tap", 500)}},
      {"ui24", {{"f.0.bpm", "0"}}, "f.0.bpm", {}},
      {"ui24", {{"f.0.par7", "1"}}, "f.0.par7", {}},
      {"ui24", {{"f.0.mute", "1"}}, "f.0.mute", {B("fx/1/strip/mute", true)}},
  });
}

TEST(LeitorUi, Biblioteca) {
  std::vector<ListaDoPlayerUi> b = {{"A", {"x", "y"}}, {"B", {}}};
  // A list of names sets the library's order and returns the names whose tracks must be requested.
  // A is returned even though it has tracks, because they may have changed.
  EXPECT_EQ(atualizar_biblioteca_ui(b, MidiaUi{MidiaUi::Listas{{"B", "C", "A"}}}), (std::vector<std::string>{"B", "C", "A"}));
  // A moved to the end and kept x and y while it waits for the new answer; C was added empty.
  EXPECT_EQ(b, (std::vector<ListaDoPlayerUi>{{"B", {}}, {"C", {}}, {"A", {"x", "y"}}}));
  // Tracks for a playlist not yet known add it at the end, and no further request comes back.
  EXPECT_TRUE(atualizar_biblioteca_ui(b, MidiaUi{MidiaUi::FaixasDaLista{"D", {"z"}}}).empty());
  EXPECT_EQ(b.back(), (ListaDoPlayerUi{"D", {"z"}}));
  // Tracks for a known playlist replace the old ones where it stands, so C stays at index 1.
  atualizar_biblioteca_ui(b, MidiaUi{MidiaUi::FaixasDaLista{"C", {"w"}}});
  EXPECT_EQ(b[1], (ListaDoPlayerUi{"C", {"w"}}));
  // An empty list of names clears the library, including D, which had come in through its tracks.
  atualizar_biblioteca_ui(b, MidiaUi{MidiaUi::Listas{}});
  EXPECT_TRUE(b.empty());
}

// 256 playlists of 2048 tracks of 1 KB would be 512 MiB: the library keeps to its byte bound.
TEST(LeitorUi, BibliotecaTemLimiteDeBytes) {
  // Each track has the largest value size and each playlist the largest track count, so the bound
  // is reached within the second playlist.
  const std::vector<std::string> grandes(MAIS_FAIXAS_UI, std::string(MAIOR_VALOR_UI, 'f'));
  std::vector<ListaDoPlayerUi> b;
  std::vector<std::string> nomes;
  for (int i = 0; i < 256; ++i) nomes.push_back(fmt::format("L{}", i));
  // Names without tracks fit under the bound, so all 256 are kept and requested.
  EXPECT_EQ(atualizar_biblioteca_ui(b, MidiaUi{MidiaUi::Listas{nomes}}).size(), 256u);
  for (const auto& n : nomes) {
    atualizar_biblioteca_ui(b, MidiaUi{MidiaUi::FaixasDaLista{n, grandes}});
    // The bound is checked after every update, not just at the end, since an overshoot midway
    // would already hold the memory. ASSERT stops at the first playlist that breaks it.
    ASSERT_LE(bytes_da_biblioteca_ui(b), BIBLIOTECA_MAXIMA_UI) << n;
  }
  // Reaching the bound costs tracks, not playlists: the names all stay, so the list shown is still
  // complete.
  EXPECT_EQ(b.size(), 256u);
  EXPECT_EQ(b[0].faixas.size(), MAIS_FAIXAS_UI);  // the first that came are whole
  EXPECT_LT(b[1].faixas.size(), MAIS_FAIXAS_UI);   // the one that reached the bound is cut
  EXPECT_TRUE(b[2].faixas.empty());
  // Replacing a playlist's tracks frees what it held.
  atualizar_biblioteca_ui(b, MidiaUi{MidiaUi::FaixasDaLista{"L0", {"curta"}}});
  atualizar_biblioteca_ui(b, MidiaUi{MidiaUi::FaixasDaLista{"L1", {"curta"}}});
  // L0 and L1 now hold one short track each, so L2, which was empty, has room for its full set.
  // This fails if the old bytes stay counted after a replacement.
  atualizar_biblioteca_ui(b, MidiaUi{MidiaUi::FaixasDaLista{"L2", grandes}});
  EXPECT_EQ(b[2].faixas.size(), MAIS_FAIXAS_UI);
  EXPECT_LE(bytes_da_biblioteca_ui(b), BIBLIOTECA_MAXIMA_UI);
  // A new list of names keeps the tracks that fit, in the new order; the others are asked again.
  EXPECT_EQ(atualizar_biblioteca_ui(b, MidiaUi{MidiaUi::Listas{{"L2", "L1", "nova"}}}),
            (std::vector<std::string>{"L2", "L1", "nova"}));
  // L2 moved from index 2 to the front with all its tracks, and the playlists not named again are
  // gone.
  EXPECT_EQ(b[0].faixas.size(), MAIS_FAIXAS_UI);
  EXPECT_LE(bytes_da_biblioteca_ui(b), BIBLIOTECA_MAXIMA_UI);
  // A new playlist whose name no longer fits is left out.
  std::vector<ListaDoPlayerUi> cheia = {{"A", {std::string(BIBLIOTECA_MAXIMA_UI - 200, 'a')}}};
  // The one track leaves at most 200 bytes free and the new name needs 300, so the playlist is
  // refused whole; adding it with no tracks would still pass the bound.
  atualizar_biblioteca_ui(cheia, MidiaUi{MidiaUi::FaixasDaLista{std::string(300, 'n'), {"x"}}});
  EXPECT_EQ(cheia.size(), 1u);
}

}  // namespace

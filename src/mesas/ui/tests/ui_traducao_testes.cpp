// Neutral writes to Ui writes: system keys, strip groups, sends, processing, effect engines
// and stereo-link mirroring, as tables of cases.
#include <gtest/gtest.h>

#include "mesas/tests/mesas_ajuda.hpp"
#include "mesas/ui/ui_estado.hpp"
#include "mesas/ui/ui_traducao.hpp"

using namespace qz::mesas;

namespace {

using teste::b;
using teste::n;
using teste::t;

EscritaUi D(const char* k, double v) { return EscritaUi::numerica(k, v); }
EscritaUi S(const char* k, const char* v) { return EscritaUi::de_texto(k, v); }
// A raw line is sent as it stands, without the SETD or SETS form, and is paired with the state key
// it bears on.
EscritaUi R(const char* linha, const char* chave) { return EscritaUi::bruta(linha, chave); }

// A null modelo leaves the model at its default, which stands for a console that has not announced
// one.
EstadoUi mesa(const char* modelo, std::map<std::string, std::string> valores = {}) {
  EstadoUi e;
  if (modelo) e.modelo = modelo;
  e.valores = std::move(valores);
  return e;
}

// An empty list and nothing differ: W{} means the write is accepted but there is nothing to send,
// while NAO means it is refused.
struct Caso {
  const char* caminho;
  ValorDaMesa valor;
  TraducaoUi esperado;  // nothing: refused
};

// Each case runs on its own copy because traduzir_ui may change the state, for instance by storing
// a delay. The cases therefore do not depend on their order, but the order of writes within one
// expected list does matter.
void conferir(EstadoUi e, const std::vector<Caso>& casos) {
  for (const auto& c : casos) {
    EstadoUi copia = e;
    EXPECT_EQ(traduzir_ui(c.caminho, c.valor, copia), c.esperado) << c.caminho;
  }
}

using W = std::vector<EscritaUi>;
const TraducaoUi NAO = std::nullopt;

TEST(TraducaoUi, ChavesDoSistema) {
  // Which keys are present matters as much as their values: some writes are refused when the
  // console never reported the key they would change, so solovol and automix.time are here to be
  // accepted and the headphone volume is absent.
  EstadoUi e = mesa("ui16", {{"var.isRecording", "1"}, {"var.mtk.rec.currentState", "0"}, {"settings.solovol", "0"},
                             {"automix.time", "0"}});
  e.biblioteca = {{"Show", {"Intro", "Final"}}, {"Ensaio", {}}};
  // Dim switches at 0.5, so 0.49 turns it off. Player commands must be whole numbers in range, and
  // a track loads only if the library holds that exact playlist and track, case included. The
  // recorders only have toggles, so the current state decides: isRecording is already 1, hence
  // asking for 1 sends nothing and asking for 0 sends RECTOGGLE.
  conferir(e, {
                  {"sistema/mainDim", n(0.5), W{D("m.dim", 1)}},
                  {"sistema/mainDim", n(0.49), W{D("m.dim", 0)}},
                  {"sistema/mainDim", b(true), NAO},
                  {"sistema/playerComando", n(2), W{R("MEDIA_PAUSE", "var.currentState")}},
                  {"sistema/playerComando", n(0), W{R("MEDIA_STOP", "var.currentState")}},
                  {"sistema/playerComando", n(2.5), NAO},
                  {"sistema/playerComando", n(-1), NAO},
                  {"sistema/playerComando", n(5), NAO},
                  {"sistema/playerCarregar", t("Show^Intro"), W{R("MEDIA_SWITCH_TRACK^Show^Intro", "var.currentState")}},
                  {"sistema/playerCarregar", t("Show"), NAO},
                  {"sistema/playerCarregar", t("Show^Outra"), NAO},
                  {"sistema/playerCarregar", t("show^Intro"), NAO},
                  {"sistema/gravador2Pistas", n(1), W{}},
                  {"sistema/gravador2Pistas", n(0), W{R("RECTOGGLE", "var.isRecording")}},
                  {"sistema/gravadorMultipista", n(1), W{R("MTK_REC_TOGGLE", "var.mtk.rec.currentState")}},
                  {"sistema/soloNivel", n(-95), W{D("settings.solovol", 0)}},
                  {"sistema/soloNivel", n(20), W{D("settings.solovol", 1)}},
                  {"sistema/fones1Nivel", n(0), NAO},  // settings.hpvol.0 never reported
                  {"sistema/automixTempo", n(20), W{D("automix.time", 0)}},
                  {"sistema/automixTempo", n(4000), W{D("automix.time", 1)}},
                  {"sistema/automixX", n(1), NAO},
                  {"sistema/talkLigado", n(1), NAO},
                  {"reset", n(1), NAO},
                  {"x/algo", n(1), NAO},
                  {"cena/1/nome", t("A"), NAO},
                  {"rota/saida/1/fonte", n(1), NAO},
              });
  // Without a reported recording state there is no telling whether a toggle would start or stop
  // it, so the write is refused.
  auto sem_gravador = mesa("ui16");
  EXPECT_EQ(traduzir_ui("sistema/gravador2Pistas", n(1), sem_gravador), NAO);
}

TEST(TraducaoUi, SemModeloRecusaTudo) {
  // Model names must match exactly: an absent model, an unknown one and the upper-case form are
  // all refused.
  for (const char* m : {static_cast<const char*>(nullptr), "ui32", "UI24"}) {
    // m.dim is reported here so that the model is the only reason left for refusing the dim write.
    auto e = mesa(m, {{"m.dim", "0"}});
    EXPECT_EQ(traduzir_ui("sistema/mainDim", n(1), e), NAO);
    EXPECT_EQ(traduzir_ui("entrada/1/strip/mute", b(true), e), NAO);
  }
}

TEST(TraducaoUi, GruposDaFaixa) {
  EstadoUi e = mesa("ui24", {{"mgmask", "1"}, {"i.0.invert", "0"}, {"i.0.delay", "0.12"}, {"hw.0.phantom", "0"},
                             {"i.0.amix", "0.5"}, {"i.0.amixgroup", "-1"}, {"i.0.mtkrec", "0"}, {"a.0.matrix", "0"}});
  // Delays are stored in seconds and capped by strip type: 800 ms on the master becomes 0.5, and
  // 300 ms becomes 0.25 on an input but 0.3 on an aux. Mute groups are bits of mgmask: from 1,
  // muting group 3 gives 1 + 4 = 5. Links are written from the odd strip only. Pan maps -100..100
  // to 0..1. EQ on is bypass 0, whereas the high-pass is off at frequency 0; its 5000 Hz request
  // gives the same value as 1000 Hz on a band, so it is capped there.
  conferir(e, {
                  {"master/L/delay/ms", n(800), W{D("m.delayL", 0.5)}},
                  {"master/R/delay/ms", n(12), W{D("m.delayR", 0.012)}},
                  {"master/1/delay/ms", n(10), NAO},
                  {"master/L/strip/fader", n(0), NAO},
                  {"mute/3/strip/mute", b(true), W{D("mgmask", 5)}},
                  {"mute/1/strip/mute", b(false), W{D("mgmask", 0)}},
                  {"mute/7/strip/mute", b(true), NAO},
                  {"mute/3/strip/mute", n(1), NAO},
                  {"aux/3/strip/link", b(true), W{D("a.2.stereoIndex", 0), D("a.3.stereoIndex", 1)}},
                  {"aux/3/strip/link", b(false), W{D("a.2.stereoIndex", -1), D("a.3.stereoIndex", -1)}},
                  {"aux/4/strip/link", b(true), NAO},
                  {"entrada/23/strip/link", b(true), W{D("i.22.stereoIndex", 0), D("i.23.stereoIndex", 1)}},
                  {"entrada/1/strip/mute", b(true), W{D("i.0.mute", 1)}},
                  {"entrada/1/strip/mute", n(1), NAO},
                  {"master/1/strip/mute", b(true), NAO},
                  {"master/1/strip/fader", n(0), W{D("m.mix", 0.76470588235)}},
                  {"dca/2/strip/pan", n(0), NAO},
                  {"dca/2/strip/fader", n(-10), W{D("v.1.mix", 0.52941176471)}},
                  {"dca/2/strip/solo", b(true), NAO},
                  {"entrada/1/strip/pan", n(100), W{D("i.0.pan", 1)}},
                  {"entrada/1/strip/pan", n(100.5), NAO},
                  {"entrada/1/strip/nome", t("Vox^1"), NAO},
                  {"entrada/1/strip/nome", t("Vox\n"), NAO},
                  {"entrada/1/strip/nome", t("Vox 1"), W{S("i.0.name", "Vox 1")}},
                  {"entrada/1/strip/cor", n(1), NAO},
                  {"line/3/strip/mute", b(true), W{D("p.0.mute", 1)}},
                  {"line/5/strip/mute", b(true), NAO},
                  {"entrada/25/strip/mute", b(true), NAO},
                  {"digi/1/strip/mute", b(true), NAO},
                  {"entrada/1/pre/ganho", n(25.5), W{D("hw.0.gain", 0.5)}},
                  {"entrada/1/pre/phantom", b(true), W{D("hw.0.phantom", 1)}},
                  {"entrada/2/pre/phantom", b(true), NAO},  // hw.1.phantom never reported
                  {"entrada/1/pre/fase", b(true), W{D("i.0.invert", 1)}},
                  {"aux/1/pre/ganho", n(0), NAO},
                  {"entrada/1/delay/ms", n(300), W{D("i.0.delay", 0.25)}},
                  {"aux/1/delay/ms", n(300), W{D("a.0.delay", 0.3)}},
                  {"sub/1/delay/ms", n(3), NAO},
                  {"entrada/1/delay/ligado", b(true), NAO},  // nothing kept yet
                  {"entrada/1/eq/ligado", b(true), W{D("i.0.eq.bypass", 0)}},
                  {"aux/1/eq/ligado", b(true), NAO},
                  {"entrada/1/eq/hp/ligado", b(false), W{D("i.0.eq.hpf.freq", 0)}},
                  {"entrada/1/eq/hp/ligado", b(true), W{D("i.0.eq.hpf.freq", 0.1978912)}},
                  {"entrada/1/eq/hp/freq", n(5000), W{D("i.0.eq.hpf.freq", 0.5584348)}},
                  {"entrada/1/eq/hp/tipo", t("24"), W{D("i.0.eq.hpf.slope", 1)}},
                  {"entrada/1/eq/hp/tipo", t("48"), NAO},
                  {"entrada/1/eq/banda/1/ganho", n(0), W{D("i.0.eq.b1.gain", 0.5)}},
                  {"entrada/1/eq/banda/4/q", n(1), W{D("i.0.eq.b4.q", 0.5252185)}},
                  {"entrada/1/eq/banda/2/freq", n(1000), W{D("i.0.eq.b2.freq", 0.5584348)}},
                  {"entrada/1/eq/banda/3/tipo", t("bell"), W{}},
                  {"entrada/1/eq/banda/3/tipo", t("shelf"), NAO},
                  {"entrada/1/eq/banda/5/ganho", n(0), NAO},
                  {"entrada/1/eq/banda/0/ganho", n(0), NAO},
                  {"entrada/1/eq/banda/1/ligado", b(true), NAO},
                  {"entrada/1/rota/rec", b(true), W{D("i.0.mtkrec", 1)}},
                  {"entrada/1/rota/fonte", n(1), NAO},
                  {"aux/1/rota/matriz", b(true), W{D("a.0.matrix", 1)}},
                  {"entrada/1/automix/peso", n(12), W{D("i.0.amix", 1)}},
                  {"entrada/1/automix/grupo", t("Y"), W{D("i.0.amixgroup", 1)}},
                  {"entrada/1/automix/grupo", t("OFF"), W{D("i.0.amixgroup", -1)}},
                  {"entrada/1/automix/grupo", t("Z"), NAO},
                  {"entrada/1/limitador/ligado", b(true), NAO},
                  {"entrada/1/efeito/tipo", t("DELAY"), NAO},
              });
  // The HPF slope exists only on the Ui24R.
  auto ui16 = mesa("ui16");
  EXPECT_EQ(traduzir_ui("entrada/1/eq/hp/tipo", t("24"), ui16), NAO);
  // The gain key depends on the model: hw.0.gain on the ui24 and i.0.gain here. The scale differs
  // too, with 0.5 reached at 5 instead of 25.5.
  EXPECT_EQ(traduzir_ui("entrada/1/pre/ganho", n(5), ui16), (W{D("i.0.gain", 0.5)}));
}

TEST(TraducaoUi, AtrasoGuardadoVoltaAoLigar) {
  // One state goes through the whole test without copies, because what is checked is the delay
  // remembered from call to call.
  EstadoUi e = mesa("ui24", {{"i.0.delay", "0.12"}});
  // The console has no delay switch in use here, so off is written as a zero delay, after the
  // reported 0.12 s is stored as 120 ms.
  EXPECT_EQ(traduzir_ui("entrada/1/delay/ligado", b(false), e), (W{D("i.0.delay", 0)}));
  EXPECT_EQ(e.atrasos_guardados.at("i.0.delay"), 120);
  // Plays the console's echo of the zero. Switching off again must not replace the stored 120 with
  // 0, or the next switch-on would have nothing to restore.
  e.valores["i.0.delay"] = "0";
  EXPECT_EQ(traduzir_ui("entrada/1/delay/ligado", b(false), e), (W{D("i.0.delay", 0)}));
  EXPECT_EQ(traduzir_ui("entrada/1/delay/ligado", b(true), e), (W{D("i.0.delay", 0.12)}));
  // A nonzero delay written directly also replaces the stored one, so a later switch-on would
  // bring back 40 ms, not 120.
  EXPECT_EQ(traduzir_ui("entrada/1/delay/ms", n(40), e), (W{D("i.0.delay", 0.04)}));
  EXPECT_EQ(e.atrasos_guardados.at("i.0.delay"), 40);
  EXPECT_EQ(traduzir_ui("entrada/1/delay/ms", n(0), e), (W{D("i.0.delay", 0)}));
  EXPECT_EQ(e.atrasos_guardados.at("i.0.delay"), 40);  // a zero delay is not kept
}

TEST(TraducaoUi, Envios) {
  // The subgroup value is zero-based, so 1 puts the input in sub 2. The aux.2 keys are spread over
  // inputs, line and fx on purpose, some with only post or only postproc, to show which ones a
  // pre-eq write reaches.
  EstadoUi e = mesa("ui24", {{"i.0.subgroup", "1"}, {"a.1.mtx.2.mute", "0"}, {"i.0.fx.0.post", "0"},
                             {"i.0.aux.1.postproc", "1"}, {"i.0.aux.2.post", "0"}, {"i.0.aux.2.postproc", "1"},
                             {"i.3.aux.2.post", "1"}, {"l.1.aux.2.postproc", "1"}, {"f.0.aux.2.post", "0"},
                             {"s.0.mtx.0.value", "0"}});
  // An input sits in one sub at a time: turning on its current sub sends nothing, turning on
  // another replaces the number, and turning off a sub it is not in does nothing. For the send
  // point, post sets post to 1; pre sets it to 0 and also sets postproc to 1 where that key was
  // reported. pre-eq acts on the whole aux: asked from line/1 for aux 3, it zeroes each reported
  // post and postproc key of aux.2 on every source, and for aux 4, with none reported, the list is
  // empty.
  conferir(e, {
                  {"entrada/1/envio/sub/2/ligado", b(true), W{}},
                  {"entrada/1/envio/sub/3/ligado", b(true), W{D("i.0.subgroup", 2)}},
                  {"entrada/1/envio/sub/2/ligado", b(false), W{D("i.0.subgroup", -1)}},
                  {"entrada/1/envio/sub/3/ligado", b(false), W{}},
                  {"entrada/1/envio/sub/5/ligado", b(true), W{D("i.0.subgroup", 4)}},
                  {"entrada/1/envio/sub/7/ligado", b(true), NAO},
                  {"entrada/1/envio/sub/1/nivel", n(0), NAO},
                  {"aux/2/envio/matriz/2/ligado", b(true), NAO},
                  {"aux/2/envio/matriz/3/ligado", b(true), W{D("a.1.mtx.2.mute", 0)}},
                  {"aux/2/envio/matriz/4/ligado", b(true), NAO},  // a.1.mtx.3.mute never reported
                  {"sub/1/envio/matriz/1/nivel", n(0), W{D("s.0.mtx.0.value", 0.76470588235)}},
                  {"entrada/1/envio/matriz/1/nivel", n(0), NAO},
                  {"entrada/1/envio/aux/1/pan", n(100), W{D("i.0.aux.0.pan", 1)}},
                  {"entrada/1/envio/aux/1/pan", n(-100), W{D("i.0.aux.0.pan", 0)}},
                  {"entrada/1/envio/aux/1/pan", n(150), NAO},
                  {"entrada/1/envio/fx/1/pan", n(0), NAO},
                  {"sub/1/envio/aux/1/nivel", n(0), NAO},
                  {"sub/1/envio/fx/1/nivel", n(0), W{D("s.0.fx.0.value", 0.76470588235)}},
                  {"entrada/1/envio/aux/10/nivel", n(-300), W{D("i.0.aux.9.value", 0)}},
                  {"entrada/1/envio/aux/11/nivel", n(0), NAO},
                  {"entrada/1/envio/fx/5/nivel", n(0), NAO},
                  {"fx/1/envio/aux/1/ligado", b(false), W{D("f.0.aux.0.mute", 1)}},
                  {"entrada/1/envio/fx/1/ponto", t("post"), W{D("i.0.fx.0.post", 1)}},
                  {"entrada/1/envio/fx/2/ponto", t("post"), NAO},
                  {"entrada/1/envio/fx/1/ponto", t("pre-eq"), NAO},
                  {"entrada/1/envio/aux/1/ponto", t("post"), W{D("i.0.aux.0.post", 1)}},
                  {"entrada/1/envio/aux/2/ponto", t("pre"), W{D("i.0.aux.1.post", 0), D("i.0.aux.1.postproc", 1)}},
                  {"entrada/1/envio/aux/1/ponto", t("pre"), W{D("i.0.aux.0.post", 0)}},
                  {"line/1/envio/aux/3/ponto", t("pre-eq"),
                   W{D("i.0.aux.2.post", 0), D("i.0.aux.2.postproc", 0), D("i.3.aux.2.post", 0),
                     D("l.1.aux.2.postproc", 0), D("f.0.aux.2.post", 0)}},
                  {"entrada/1/envio/aux/4/ponto", t("pre-eq"), W{}},
                  {"entrada/1/envio/master/1/nivel", n(0), NAO},
              });
  auto ui16 = mesa("ui16", {{"a.1.mtx.2.mute", "0"}, {"i.0.subgroup", "0"}});
  // The mute key is reported, so the refusal comes from the model and not from a missing key.
  EXPECT_EQ(traduzir_ui("aux/2/envio/matriz/3/ligado", b(true), ui16), NAO);
  auto ui12 = mesa("ui12", {{"i.0.subgroup", "0"}});
  // Sub 5 is accepted on the ui24 above but is beyond what the ui12 has.
  EXPECT_EQ(traduzir_ui("entrada/1/envio/sub/5/ligado", b(true), ui12), NAO);
}

TEST(TraducaoUi, DinamicaEqGraficoEMembros) {
  EstadoUi e = mesa("ui24", {{"i.0.vca", "1"}, {"i.0.mgmask", "63"}});
  // The ratio is stored as its inverse: 4 gives 0.25, inf and 40 give 0, and 0.5 is held at 1.
  // Graphic EQ bands are zero-based, so band 31 is peak.30, and master writes go to both l and r.
  // The low-pass is off at 1, and a 50000 Hz request stops at 0.9860706, short of that. mgmask 63
  // has six bits set; leaving mute group 6 clears bit 5 and gives 31. Unlike a sub, joining the
  // DCA already held is written again.
  conferir(e, {
                  {"entrada/1/comp/razao", n(4), W{D("i.0.dyn.ratio", 0.25)}},
                  {"entrada/1/comp/razao", t("inf"), W{D("i.0.dyn.ratio", 0)}},
                  {"entrada/1/comp/razao", n(40), W{D("i.0.dyn.ratio", 0)}},
                  {"entrada/1/comp/razao", n(0.5), W{D("i.0.dyn.ratio", 1)}},
                  {"entrada/1/comp/razao", t("4"), NAO},
                  {"entrada/1/comp/ligado", b(true), W{D("i.0.dyn.bypass", 0)}},
                  {"entrada/1/comp/joelho", n(3), W{D("i.0.dyn.softknee", 1)}},
                  {"entrada/1/comp/rms", b(true), NAO},
                  {"master/1/comp/limiar", n(-42), W{D("m.dyn.l.threshold", 0.5), D("m.dyn.r.threshold", 0.5)}},
                  {"entrada/1/gate/faixa", n(-30), W{D("i.0.gate.depth", 0.5)}},
                  {"entrada/1/gate/faixa", n(90), W{D("i.0.gate.depth", 0)}},
                  {"entrada/1/gate/ataque", n(1), W{D("i.0.gate.attack", 0)}},
                  {"entrada/1/gate/ataque", n(400), W{D("i.0.gate.attack", 1)}},
                  {"entrada/1/gate/ligado", b(false), W{D("i.0.gate.bypass", 1)}},
                  {"entrada/1/gate/modo", t("x"), NAO},
                  {"dca/1/gate/ligado", b(true), NAO},
                  {"entrada/1/deesser/freq", n(2000), W{D("i.0.deesser.freq", 0)}},
                  {"entrada/1/deesser/ligado", b(true), W{D("i.0.deesser.enabled", 1)}},
                  {"aux/1/deesser/ligado", b(true), NAO},
                  {"aux/1/geq/banda/31/ganho", n(15), W{D("a.0.eq.peak.30", 1)}},
                  {"aux/1/geq/banda/0/ganho", n(15), NAO},
                  {"aux/1/geq/ligado", b(false), W{D("a.0.eq.bypass", 1)}},
                  {"master/1/geq/banda/1/ganho", n(0), W{D("m.eq.peak.l.0", 0.5), D("m.eq.peak.r.0", 0.5)}},
                  {"entrada/1/geq/ligado", b(true), NAO},
                  {"entrada/1/eq/lp/ligado", b(false), W{D("i.0.eq.lpf.freq", 1)}},
                  {"entrada/1/eq/lp/freq", n(50000), W{D("i.0.eq.lpf.freq", 0.9860706)}},
                  {"entrada/1/membro/dca/2/ligado", b(true), W{D("i.0.vca", 1)}},
                  {"entrada/1/membro/dca/2/ligado", b(false), W{D("i.0.vca", -1)}},
                  {"entrada/1/membro/dca/3/ligado", b(false), W{}},
                  {"entrada/1/membro/dca/7/ligado", b(true), NAO},
                  {"entrada/1/membro/mute/6/ligado", b(false), W{D("i.0.mgmask", 31)}},
                  {"sub/1/membro/mute/1/ligado", b(true), NAO},
              });
  // Switching a gate on also enables it when the console has it disabled.
  auto desabilitado = mesa("ui24", {{"i.0.gate.enabled", "0"}, {"a.1.gate.enabled", "1"}, {"m.gate.enabled", "x"}});
  // enabled is written only when switching on, after the bypass is lifted, and only if the key was
  // reported with a value other than on. The unreadable x counts as disabled, while a missing key,
  // as on input 2, adds no write.
  conferir(desabilitado, {
                             {"entrada/1/gate/ligado", b(true), W{D("i.0.gate.bypass", 0), D("i.0.gate.enabled", 1)}},
                             {"entrada/1/gate/ligado", b(false), W{D("i.0.gate.bypass", 1)}},
                             {"aux/2/gate/ligado", b(true), W{D("a.1.gate.bypass", 0)}},
                             {"master/1/gate/ligado", b(true), W{D("m.gate.bypass", 0), D("m.gate.enabled", 1)}},
                             {"entrada/2/gate/ligado", b(true), W{D("i.1.gate.bypass", 0)}},
                         });
  // Only a reported 0 separates the sides, and then just l is written. In the cases above these
  // keys were absent and both sides were written, so a missing key counts as linked.
  auto separado = mesa("ui24", {{"m.dyn.linked", "0"}, {"m.eq.linked", "0"}});
  EXPECT_EQ(traduzir_ui("master/1/comp/limiar", n(-42), separado), (W{D("m.dyn.l.threshold", 0.5)}));
  EXPECT_EQ(traduzir_ui("master/1/geq/banda/2/ganho", n(0), separado), (W{D("m.eq.peak.l.1", 0.5)}));
  auto ui12 = mesa("ui12", {{"i.0.vca", "1"}});
  // The DCA is refused although i.0.vca is reported, so the model decides; the low-pass below is
  // refused on this model too.
  EXPECT_EQ(traduzir_ui("entrada/1/membro/dca/2/ligado", b(true), ui12), NAO);
  EXPECT_EQ(traduzir_ui("entrada/1/eq/lp/ligado", b(false), ui12), NAO);
}

TEST(TraducaoUi, Efeitos) {
  EstadoUi ui16 = mesa("ui16", {{"f.3.fxtype", "1"}, {"f.0.fxtype", "0"}});
  // A type change is wrapped in bypass on and bypass off, in that order, and is sent even when
  // fx/4 already has that type. Tap turns milliseconds into tempo as 60000 / ms: 500 gives 120,
  // 100 would give 600 and is held at 400, and 0 is refused. Parameters need the reported fxtype,
  // since it selects the parN key and the scale; fx/2 has none, so its parameter is refused. b/p6
  // goes to par6 and 1.5 is held at 1.
  conferir(ui16, {
                     {"fx/2/efeito/tipo", t("DELAY"), W{D("f.1.bypass", 1), D("f.1.fxtype", 1), D("f.1.bypass", 0)}},
                     {"fx/2/efeito/tipo", t("REVERB"), NAO},
                     {"fx/1/efeito/tipo", t("reverb"), NAO},
                     {"fx/4/efeito/tipo", t("DELAY"), W{D("f.3.bypass", 1), D("f.3.fxtype", 1), D("f.3.bypass", 0)}},
                     {"fx/3/efeito/tap", n(500), W{D("f.2.bpm", 120)}},
                     {"fx/3/efeito/tap", n(100), W{D("f.2.bpm", 400)}},
                     {"fx/3/efeito/tap", n(0), NAO},
                     {"fx/5/efeito/tap", n(500), NAO},
                     {"fx/4/efeito/a/b", n(50), W{D("f.3.par3", 0.5)}},
                     {"fx/1/efeito/a/a", n(8), W{D("f.0.par1", 1)}},
                     {"fx/2/efeito/a/a", n(8), NAO},  // no f.1.fxtype in the mirror
                     {"fx/1/efeito/a/c", n(8), NAO},
                     {"fx/1/efeito/b/p6", n(1.5), W{D("f.0.par6", 1)}},
                     {"fx/1/efeito/b/p7", n(1), NAO},
                     {"fx/1/efeito/ligado", b(true), NAO},
                     {"fx/1/strip/mute", b(true), W{D("f.0.mute", 1)}},
                 });
  auto ui24 = mesa("ui24", {{"f.3.fxtype", "3"}});
  // The same request was refused on the ui16: there fx/2 cannot become a reverb, here it can.
  EXPECT_EQ(traduzir_ui("fx/2/efeito/tipo", t("REVERB"), ui24), (W{D("f.1.bypass", 1), D("f.1.fxtype", 0), D("f.1.bypass", 0)}));
  // With type 3 parameter b lands on par2, while with type 1 above it landed on par3.
  EXPECT_EQ(traduzir_ui("fx/4/efeito/a/b", n(50), ui24), (W{D("f.3.par2", 0.5)}));
  // Arguments are the effect type, the parameter letter and the value. The scale follows the type:
  // 0 is the bottom for type 1 but the middle for type 2.
  EXPECT_EQ(converter_parametro_de_efeito_ui(1, "a", 0), 0);
  EXPECT_EQ(converter_parametro_de_efeito_ui(3, "a", 1000), 1);
  EXPECT_EQ(converter_parametro_de_efeito_ui(2, "a", 0), 0.5);
}

TEST(TraducaoUi, PareEstereoEspelha) {
  // In a linked pair the indexes are 0 and 1, and -1 means unlinked, so inputs 1 and 2 and auxes 1
  // and 2 are pairs while aux 3 stands alone.
  EstadoUi e = mesa("ui24", {{"i.0.stereoIndex", "0"}, {"i.1.stereoIndex", "1"}, {"a.0.stereoIndex", "0"},
                             {"a.1.stereoIndex", "1"}, {"a.2.stereoIndex", "-1"}});
  // The addressed strip is written first and its partner after it, even when the even strip is the
  // one addressed. Pan, name and preamp gain stay on one side. A send is mirrored on both ends:
  // input 1 to aux 2 gives four writes, with both inputs to aux 2 first and then both to aux 1.
  // Input 3 has no partner, so its send pan is repeated only across the aux pair.
  conferir(e, {
                  {"entrada/2/strip/fader", n(-10), W{D("i.1.mix", 0.52941176471), D("i.0.mix", 0.52941176471)}},
                  {"entrada/2/strip/pan", n(0), W{D("i.1.pan", 0.5)}},
                  {"entrada/1/strip/nome", t("A"), W{S("i.0.name", "A")}},
                  {"entrada/3/strip/fader", n(0), W{D("i.2.mix", 0.76470588235)}},
                  {"aux/3/strip/mute", b(true), W{D("a.2.mute", 1)}},
                  {"entrada/1/envio/aux/2/nivel", n(0),
                   W{D("i.0.aux.1.value", 0.76470588235), D("i.1.aux.1.value", 0.76470588235),
                     D("i.0.aux.0.value", 0.76470588235), D("i.1.aux.0.value", 0.76470588235)}},
                  {"entrada/3/envio/aux/1/pan", n(0), W{D("i.2.aux.0.pan", 0.5), D("i.2.aux.1.pan", 0.5)}},
                  {"entrada/1/pre/ganho", n(25.5), W{D("hw.0.gain", 0.5)}},
              });
  // The link itself: an even number is refused, the partner's prefix must exist.
  auto linha = mesa("ui24", {{"l.0.stereoIndex", "0"}, {"l.1.stereoIndex", "1"}});
  // Both line indexes are reported as a pair, yet no partner is returned.
  EXPECT_EQ(parceiro_de_link_ui("line", 1, linha), std::nullopt);
  // Numbers are one-based here, unlike the i.1 keys: input 2 finds input 1.
  EXPECT_EQ(parceiro_de_link_ui("entrada", 2, e), 1u);
  EXPECT_EQ(parceiro_de_link_ui("aux", 3, e), std::nullopt);
  // The first number replaces the source strip and the second the send's destination; the rest of
  // the path is kept.
  EXPECT_EQ(reescrever_caminho_ui({"entrada", "1", "envio", "aux", "2", "nivel"}, 2u, 1u), "entrada/2/envio/aux/1/nivel");
}

}  // namespace

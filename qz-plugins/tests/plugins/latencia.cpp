// "Latencia": a stereo delay that behaves as plug-ins built on a common framework do. Its latency
// (256 samples unless its state or an edit says otherwise) reaches the host only as an output
// parameter change (id 1, latency / 65536) on every block; its separate controller asks for a
// latency restart only when such a value, passed on by the host, differs from the one it knows.
// Restoring the controller's state (an int32 latency) edits parameter 0 to that latency, as
// controllers that sync the host after a restore do. The component complains on standard
// output when it is terminated while its controller still exists.
//
// "Ambiente": a pass-through whose name tells whether the host's token was in its environment
// when the module loaded.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base.hpp"

using namespace qz::plugins::teste;

namespace {

constexpr Iid CID_LATENCIA = cid_de(0x700);
constexpr Iid CID_CONTROLE = cid_de(0x701);
constexpr Iid CID_AMBIENTE = cid_de(0x702);
constexpr std::int32_t MAIOR_ATRASO = 48000;
constexpr double ESCALA = 65536.0;
constexpr ParamID PARAMETRO_DE_LATENCIA = 1;

std::atomic<int> g_controladores{0};

std::int32_t de_normalizado(double v) {
  return std::clamp(static_cast<std::int32_t>(std::lround(v * ESCALA)), 0, MAIOR_ATRASO);
}

class Latencia : public Componente {
 public:
  Latencia() : Componente(Config{{2}, {2}, true, false, &CID_CONTROLE}) {}

  std::uint32_t latencia() override { return static_cast<std::uint32_t>(atraso_); }
  void parametro(ParamID id, double v) override {
    if (id == 0) atraso_ = de_normalizado(v);
  }
  tresult setActive(TBool ativo) override {
    if (ativo) linha_.zerar();
    return Componente::setActive(ativo);
  }
  tresult terminate() override {
    if (g_controladores.load() > 0) {
      std::printf("Latencia: componente terminado antes de soltarem o controlador\n");
      std::fflush(stdout);
    }
    return Componente::terminate();
  }
  tresult processar(ProcessData& d) override {
    if (!linha_.processar(d, atraso_)) return kResultFalse;
    // The only way this plug-in tells anyone its latency.
    if (d.outputParameterChanges) {
      std::int32_t indice = 0;
      if (IParamValueQueue* f = d.outputParameterChanges->addParameterData(&PARAMETRO_DE_LATENCIA, &indice))
        f->addPoint(0, atraso_ / ESCALA, &indice);
    }
    return kResultOk;
  }
  tresult ler_estado(IBStream* s) override {
    std::int32_t v;
    if (!ler_tudo(s, &v, sizeof v)) return kResultFalse;
    atraso_ = std::clamp(v, 0, MAIOR_ATRASO);
    return kResultOk;
  }
  tresult gravar_estado(IBStream* s) override { return escrever_tudo(s, &atraso_, sizeof atraso_) ? kResultOk : kResultFalse; }

 private:
  std::int32_t atraso_ = 256;
  LinhaDeAtraso linha_{MAIOR_ATRASO};
};

class ControleDaLatencia : public Controlador {
 public:
  ControleDaLatencia() { g_controladores.fetch_add(1); }
  ~ControleDaLatencia() override { g_controladores.fetch_sub(1); }

  tresult setParamNormalized(ParamID id, ParamValue v) override {
    if (id != PARAMETRO_DE_LATENCIA) return Controlador::setParamNormalized(id, v);
    const std::int32_t nova = de_normalizado(v);
    if (nova != conhecida_) {
      conhecida_ = nova;
      if (manipulador_) manipulador_->restartComponent(kLatencyChanged);
    }
    return kResultOk;
  }
  ParamValue getParamNormalized(ParamID id) override {
    return id == PARAMETRO_DE_LATENCIA ? conhecida_ / ESCALA : Controlador::getParamNormalized(id);
  }
  tresult setState(IBStream* s) override {
    std::int32_t v;
    if (!ler_tudo(s, &v, sizeof v)) return kResultFalse;
    if (manipulador_) {
      manipulador_->beginEdit(0);
      manipulador_->performEdit(0, std::clamp(v, 0, MAIOR_ATRASO) / ESCALA);
      manipulador_->endEdit(0);
    }
    return kResultOk;
  }

 private:
  std::int32_t conhecida_ = 256;
};

}  // namespace

QZ_ENTRADAS_DO_MODULO

QZ_EXPORTAR IPluginFactory* GetPluginFactory() {
  return fabrica_unica([] {
    const char* token = std::getenv("QZ_PLUGINS_TOKEN");
    return std::vector<ClasseDeTeste>{
        {CID_LATENCIA, kVstAudioEffectClass, "Latencia", [] { return static_cast<IComponent*>(new Latencia()); }},
        {CID_CONTROLE, kVstComponentControllerClass, "Latencia Controle",
         [] { return static_cast<IEditController*>(new ControleDaLatencia()); }},
        {CID_AMBIENTE, kVstAudioEffectClass, token ? "Ambiente com token" : "Ambiente",
         [] { return static_cast<IComponent*>(new Componente(Componente::Config{{2}, {2}, true, false, nullptr})); }},
    };
  });
}

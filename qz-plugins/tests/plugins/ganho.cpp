// "Ganho": a single-object stereo gain (parameter 0, normalised, times 2), and "Ganho 5.1",
// which keeps a six-channel main bus beside a stereo side-chain input and checks that the host
// gives a buffer for every channel of every bus.
#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "base.hpp"

using namespace qz::plugins::teste;

namespace {

// What the tests read back through qz_teste_relatorio: which threads deactivated and
// terminated the last instance, and how many instances live.
struct Relatorio {
  std::atomic<std::uint64_t> fio_do_desativar{0};
  std::atomic<std::uint64_t> fio_do_terminate{0};
  std::atomic<int> vivos{0};
  std::atomic<int> blocos{0};
};
Relatorio g_relatorio;

std::uint64_t fio() { return static_cast<std::uint64_t>(pthread_self()); }

class Ganho : public Componente {
 public:
  explicit Ganho(Config c) : Componente(std::move(c)) { ++g_relatorio.vivos; }
  ~Ganho() override { --g_relatorio.vivos; }

  void parametro(ParamID id, double v) override {
    if (id == 0) valor_ = v;
  }
  tresult setActive(TBool ativo) override {
    if (!ativo) g_relatorio.fio_do_desativar = fio();
    return Componente::setActive(ativo);
  }
  tresult terminate() override {
    g_relatorio.fio_do_terminate = fio();
    return Componente::terminate();
  }
  tresult processar(ProcessData& d) override {
    ++g_relatorio.blocos;
    copiar(d, static_cast<float>(2.0 * valor_));
    return kResultOk;
  }
  tresult ler_estado(IBStream* s) override {
    double v;
    if (!ler_tudo(s, &v, sizeof v)) return kResultFalse;
    valor_ = v;
    return kResultOk;
  }
  tresult gravar_estado(IBStream* s) override { return escrever_tudo(s, &valor_, sizeof valor_) ? kResultOk : kResultFalse; }
};

class Ganho51 : public Ganho {
 public:
  Ganho51() : Ganho(Config{{6, 2}, {6}, false, true, nullptr}) {}
  tresult processar(ProcessData& d) override {
    // Every bus, every channel, every pointer: a host that gives less is refused.
    if (d.numInputs != 2 || d.numOutputs != 1) return kResultFalse;
    if (d.inputs[0].numChannels != 6 || d.inputs[1].numChannels != 2 || d.outputs[0].numChannels != 6)
      return kResultFalse;
    float lixo = 0;
    for (int b = 0; b < 2; ++b)
      for (std::int32_t c = 0; c < d.inputs[b].numChannels; ++c) {
        if (!d.inputs[b].channelBuffers32[c]) return kResultFalse;
        for (std::int32_t i = 0; i < d.numSamples; ++i) lixo += d.inputs[b].channelBuffers32[c][i];
      }
    if (!std::isfinite(lixo)) return kResultFalse;
    for (std::int32_t c = 0; c < 6; ++c) {
      if (!d.outputs[0].channelBuffers32[c]) return kResultFalse;
      for (std::int32_t i = 0; i < d.numSamples; ++i)
        d.outputs[0].channelBuffers32[c][i] = d.inputs[0].channelBuffers32[c][i] * static_cast<float>(2.0 * valor_);
    }
    return kResultOk;
  }
};

constexpr Iid CID_GANHO = cid_de(0x100);
constexpr Iid CID_GANHO_51 = cid_de(0x101);

}  // namespace

QZ_EXPORTAR Relatorio* qz_teste_relatorio() { return &g_relatorio; }

QZ_ENTRADAS_DO_MODULO

QZ_EXPORTAR IPluginFactory* GetPluginFactory() {
  return fabrica_unica([] {
    return std::vector<ClasseDeTeste>{
        {CID_GANHO, kVstAudioEffectClass, "Ganho",
         [] { return static_cast<IComponent*>(new Ganho(Componente::Config{{2}, {2}, true, true, nullptr})); }},
        {CID_GANHO_51, kVstAudioEffectClass, "Ganho 5.1", [] { return static_cast<IComponent*>(new Ganho51()); }},
    };
  });
}

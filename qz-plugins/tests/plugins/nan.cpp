// "NaN": answers every block with not-a-number samples.
#include <cmath>

#include "base.hpp"

using namespace qz::plugins::teste;

namespace {

// Fills the channels of output bus 0 only and never reads the input. The call still returns
// kResultOk, so the result code gives no hint of the bad block: a host has to look at the samples.
class Nan : public Componente {
 public:
  Nan() : Componente(Config{{2}, {2}, true, true, nullptr}) {}
  tresult processar(ProcessData& d) override {
    for (std::int32_t c = 0; c < d.outputs[0].numChannels; ++c)
      for (std::int32_t i = 0; i < d.numSamples; ++i) d.outputs[0].channelBuffers32[c][i] = std::nanf("");
    return kResultOk;
  }
};

}  // namespace

QZ_EXPORTAR IPluginFactory* GetPluginFactory() {
  return fabrica_unica([] {
    return std::vector<ClasseDeTeste>{
        {cid_de(0x400), kVstAudioEffectClass, "NaN", [] { return static_cast<IComponent*>(new Nan()); }}};
  });
}

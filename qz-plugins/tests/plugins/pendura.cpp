// "Pendura": a stereo gain of one half whose process call hangs on command, as a plug-in that
// stalls mid-stream does. When the file that QZ_TESTE_PENDURA names exists, the next block of an
// audio thread (not the thread that made the instance, where the host settles it) takes it away
// and hangs for as many milliseconds as it holds (3000 when it holds no number).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base.hpp"

using namespace qz::plugins::teste;

namespace {

void pendurar_se_pedido() {
  const char* gatilho = std::getenv("QZ_TESTE_PENDURA");
  if (!gatilho || !*gatilho || ::access(gatilho, F_OK) != 0) return;
  long ms = 3000;
  if (std::FILE* f = std::fopen(gatilho, "r")) {
    long v = 0;
    if (std::fscanf(f, "%ld", &v) == 1 && v > 0) ms = v;
    std::fclose(f);
  }
  if (::unlink(gatilho) != 0) return;  // another block took it
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class Pendura : public Componente {
 public:
  Pendura() : Componente(Config{{2}, {2}, true, true, nullptr}) {}
  tresult processar(ProcessData& d) override {
    if (std::this_thread::get_id() != criador_) pendurar_se_pedido();
    copiar(d, 0.5f);
    return kResultOk;
  }

 private:
  std::thread::id criador_ = std::this_thread::get_id();
};

}  // namespace

QZ_EXPORTAR IPluginFactory* GetPluginFactory() {
  return fabrica_unica([] {
    return std::vector<ClasseDeTeste>{
        {cid_de(0xA00), kVstAudioEffectClass, "Pendura", [] { return static_cast<IComponent*>(new Pendura()); }}};
  });
}

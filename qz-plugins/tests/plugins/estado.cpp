// "Estado": a stereo multiplier whose state is all the host keeps for it. The component's state
// holds the multiplier and a 300-byte block; the separate controller's state is a note, and
// restoring it makes the controller announce its parameter to the host, as controllers that
// sync the host after a restore do.
#include <cstdio>
#include <cstring>

#include "base.hpp"

using namespace qz::plugins::teste;

namespace {

constexpr Iid CID_ESTADO = cid_de(0x300);
constexpr Iid CID_CONTROLE = cid_de(0x301);

class Estado : public Componente {
 public:
  Estado() : Componente(Config{{2}, {2}, true, false, &CID_CONTROLE}) {
    for (std::size_t i = 0; i < sizeof bloco_; ++i) bloco_[i] = static_cast<unsigned char>(i * 7);
  }
  void parametro(ParamID id, double v) override {
    if (id == 0) valor_ = v;
  }
  tresult processar(ProcessData& d) override {
    copiar(d, static_cast<float>(2.0 * valor_));
    return kResultOk;
  }
  tresult ler_estado(IBStream* s) override {
    double v;
    unsigned char b[sizeof bloco_];
    if (!ler_tudo(s, &v, sizeof v) || !ler_tudo(s, b, sizeof b)) return kResultFalse;
    valor_ = v;
    std::memcpy(bloco_, b, sizeof b);
    return kResultOk;
  }
  tresult gravar_estado(IBStream* s) override {
    return escrever_tudo(s, &valor_, sizeof valor_) && escrever_tudo(s, bloco_, sizeof bloco_) ? kResultOk : kResultFalse;
  }

 private:
  unsigned char bloco_[300];
};

class ControleDoEstado : public Controlador {
 public:
  tresult setComponentState(IBStream* s) override {
    double v;
    if (!ler_tudo(s, &v, sizeof v)) return kResultFalse;
    valor_ = v;
    return kResultOk;
  }
  tresult setState(IBStream* s) override {
    nota_ = ler_resto(s);
    if (manipulador_) {
      manipulador_->beginEdit(0);
      manipulador_->performEdit(0, valor_);
      manipulador_->endEdit(0);
    }
    return kResultOk;
  }
  tresult getState(IBStream* s) override {
    return escrever_tudo(s, nota_.data(), static_cast<std::int32_t>(nota_.size())) ? kResultOk : kResultFalse;
  }

 private:
  std::string nota_ = "nota inicial";
};

}  // namespace

// Like many plug-ins, it talks on standard output while it loads.
QZ_EXPORTAR bool ModuleEntry(void*) {
  std::printf("Estado: módulo carregado\n");
  std::fflush(stdout);
  return true;
}
QZ_EXPORTAR bool ModuleExit() { return true; }

QZ_EXPORTAR IPluginFactory* GetPluginFactory() {
  return fabrica_unica([] {
    return std::vector<ClasseDeTeste>{
        {CID_ESTADO, kVstAudioEffectClass, "Estado", [] { return static_cast<IComponent*>(new Estado()); }},
        {CID_CONTROLE, kVstComponentControllerClass, "Estado Controle",
         [] { return static_cast<IEditController*>(new ControleDoEstado()); }},
    };
  });
}

// "Atraso": a stereo delay that reports its delay as latency (64 samples unless its state says
// otherwise), with a separate controller that greets the component with a host-made message
// and asks for a restart when a restored state changes the latency. "Atraso Mono": one channel
// in and out, refusing the stereo request, with no controller.
#include <algorithm>
#include <cstring>

#include "base.hpp"

using namespace qz::plugins::teste;

namespace {

constexpr Iid CID_ATRASO = cid_de(0x200);
constexpr Iid CID_CONTROLE = cid_de(0x201);
constexpr Iid CID_MONO = cid_de(0x202);
constexpr std::int32_t MAIOR_ATRASO = 48000;

class Atraso : public Componente {
 public:
  Atraso() : Componente(Config{{2}, {2}, true, false, &CID_CONTROLE}) {}

  std::uint32_t latencia() override { return static_cast<std::uint32_t>(atraso_); }
  void mensagem(IMessage* m) override {
    std::int64_t v = 0;
    char16_t texto[16] = {};
    if (std::strcmp(m->getMessageID(), "ola") == 0 && m->getAttributes() &&
        m->getAttributes()->getInt("atraso", &v) == kResultOk &&
        m->getAttributes()->getString("texto", texto, sizeof texto) == kResultOk && std::u16string(texto) == u"olá")
      saudado_ = true;
  }
  tresult setActive(TBool ativo) override {
    if (ativo) linha_.zerar();
    return Componente::setActive(ativo);
  }
  tresult processar(ProcessData& d) override {
    if (!saudado_) return kResultFalse;  // the controller's message never came
    return linha_.processar(d, atraso_) ? kResultOk : kResultFalse;
  }
  tresult ler_estado(IBStream* s) override {
    std::int32_t v;
    if (!ler_tudo(s, &v, sizeof v)) return kResultFalse;
    atraso_ = std::clamp(v, 0, MAIOR_ATRASO);
    return kResultOk;
  }
  tresult gravar_estado(IBStream* s) override { return escrever_tudo(s, &atraso_, sizeof atraso_) ? kResultOk : kResultFalse; }

 private:
  std::int32_t atraso_ = 64;
  bool saudado_ = false;
  LinhaDeAtraso linha_{MAIOR_ATRASO};
};

class ControleDoAtraso : public Controlador {
 public:
  void conectado() override {
    if (!hospedeiro_ || !par_) return;
    void* obj = nullptr;
    char iid[16];
    std::memcpy(iid, IMessage_iid.b, 16);
    if (hospedeiro_->createInstance(iid, iid, &obj) != kResultOk || !obj) return;
    auto* m = static_cast<IMessage*>(obj);
    m->setMessageID("ola");
    m->getAttributes()->setInt("atraso", conhecido_);
    m->getAttributes()->setString("texto", u"olá");
    par_->notify(m);
    m->release();
  }
  tresult setComponentState(IBStream* s) override {
    std::int32_t v;
    if (!ler_tudo(s, &v, sizeof v)) return kResultFalse;
    if (v != conhecido_ && manipulador_) manipulador_->restartComponent(kLatencyChanged);
    conhecido_ = v;
    return kResultOk;
  }

 private:
  std::int32_t conhecido_ = 64;
};

}  // namespace

QZ_ENTRADAS_DO_MODULO

QZ_EXPORTAR IPluginFactory* GetPluginFactory() {
  return fabrica_unica([] {
    return std::vector<ClasseDeTeste>{
        {CID_ATRASO, kVstAudioEffectClass, "Atraso", [] { return static_cast<IComponent*>(new Atraso()); }},
        {CID_CONTROLE, kVstComponentControllerClass, "Atraso Controle",
         [] { return static_cast<IEditController*>(new ControleDoAtraso()); }},
        {CID_MONO, kVstAudioEffectClass, "Atraso Mono",
         [] { return static_cast<IComponent*>(new Componente(Componente::Config{{1}, {1}, false, false, nullptr})); }},
    };
  });
}

// "LatenciaAdiada": a stereo delay that handles its latency as plug-ins built on a common
// open-source framework do. Its "Latency" parameter (id 0, samples / 65536, 256 by default) is
// saved in the component's state, but a restored or edited value takes effect only when the
// component is activated or processes a block: until then getLatencySamples still gives the
// old one. When the value in effect changes, the component asks for a latency restart, and the
// request reaches the host a moment later from the controller's own message thread, never from
// inside the call that caused it (the framework's asynchronous update).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base.hpp"

using namespace qz::plugins::teste;

namespace {

constexpr Iid CID_ADIADA = cid_de(0x900);
constexpr Iid CID_CONTROLE = cid_de(0x901);
constexpr std::int32_t MAIOR_ATRASO = 48000;
constexpr double ESCALA = 65536.0;
// How long the message thread takes to pass a restart request on.
constexpr auto DEMORA_DO_PEDIDO = std::chrono::milliseconds(10);

std::int32_t de_normalizado(double v) {
  return std::clamp(static_cast<std::int32_t>(std::lround(v * ESCALA)), 0, MAIOR_ATRASO);
}

class ControleAdiado : public Controlador {
 public:
  ~ControleAdiado() override { parar(); }

  tresult initialize(FUnknown* contexto) override {
    if (!fio_.joinable()) fio_ = std::thread([this] { mensagens(); });
    return Controlador::initialize(contexto);
  }
  tresult terminate() override {
    parar();
    return Controlador::terminate();
  }
  tresult setComponentHandler(IComponentHandler* h) override {
    std::lock_guard l(m_);
    return Controlador::setComponentHandler(h);
  }
  // Any thread: the component's latency in effect changed.
  void latencia_mudou() {
    {
      std::lock_guard l(m_);
      pendente_ = true;
    }
    cv_.notify_all();
  }

 private:
  void mensagens() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return pendente_ || sair_; });
      if (sair_) return;
      if (cv_.wait_for(l, DEMORA_DO_PEDIDO, [&] { return sair_; })) return;
      pendente_ = false;
      if (manipulador_) manipulador_->restartComponent(kLatencyChanged);
    }
  }
  void parar() {
    {
      std::lock_guard l(m_);
      sair_ = true;
    }
    cv_.notify_all();
    if (fio_.joinable()) fio_.join();
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool pendente_ = false, sair_ = false;
  std::thread fio_;
};

class Adiada : public Componente {
 public:
  Adiada() : Componente(Config{{2}, {2}, true, false, &CID_CONTROLE}) {}

  std::uint32_t latencia() override { return static_cast<std::uint32_t>(em_vigor_.load()); }
  void parametro(ParamID id, double v) override {
    if (id == 0) pedida_ = de_normalizado(v);
  }
  tresult connect(IConnectionPoint* outro) override {
    const tresult r = Componente::connect(outro);
    // Our own controller: the host joins the two halves the module made.
    if (r == kResultOk) controle_ = static_cast<ControleAdiado*>(outro);
    return r;
  }
  tresult disconnect(IConnectionPoint* outro) override {
    const tresult r = Componente::disconnect(outro);
    if (r == kResultOk) controle_ = nullptr;
    return r;
  }
  tresult setActive(TBool ativo) override {
    if (ativo) {
      linha_.zerar();
      aplicar();
    }
    return Componente::setActive(ativo);
  }
  tresult processar(ProcessData& d) override {
    aplicar();
    return linha_.processar(d, em_vigor_.load()) ? kResultOk : kResultFalse;
  }
  tresult ler_estado(IBStream* s) override {
    std::int32_t v;
    if (!ler_tudo(s, &v, sizeof v)) return kResultFalse;
    pedida_ = std::clamp(v, 0, MAIOR_ATRASO);  // in effect from the next activation or block
    return kResultOk;
  }
  tresult gravar_estado(IBStream* s) override {
    const std::int32_t v = pedida_.load();
    return escrever_tudo(s, &v, sizeof v) ? kResultOk : kResultFalse;
  }

 private:
  void aplicar() {
    const std::int32_t nova = pedida_.load();
    if (em_vigor_.exchange(nova) != nova && controle_) controle_->latencia_mudou();
  }

  std::atomic<std::int32_t> pedida_{256};
  std::atomic<std::int32_t> em_vigor_{256};
  ControleAdiado* controle_ = nullptr;
  LinhaDeAtraso linha_{MAIOR_ATRASO};
};

}  // namespace

QZ_ENTRADAS_DO_MODULO

QZ_EXPORTAR IPluginFactory* GetPluginFactory() {
  return fabrica_unica([] {
    return std::vector<ClasseDeTeste>{
        {CID_ADIADA, kVstAudioEffectClass, "Latencia Adiada", [] { return static_cast<IComponent*>(new Adiada()); }},
        {CID_CONTROLE, kVstComponentControllerClass, "Latencia Adiada Controle",
         [] { return static_cast<IEditController*>(new ControleAdiado()); }},
    };
  });
}

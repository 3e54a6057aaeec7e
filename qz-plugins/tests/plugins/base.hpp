/*
 * Implements the plug-in side of the VST3 interfaces, so that a test plug-in has to write just the
 * behaviour it differs in. GetPluginFactory returns fabrica_unica's factory, whose createInstance
 * builds an object from its class list and passes on one reference. The host's calls then reach
 * Componente, which turns them into a few virtual hooks: process reports parameter values first
 * and then runs the audio hook. A separate Controlador talks to its component through connect and
 * notify. Objects start with one reference and hold counted references to their host, peer and
 * handler until these are dropped or the object dies.
 */
#pragma once
// What our test plug-ins share: reference counting for objects of several interfaces, a
// factory, a configurable component (also usable as a single object with its own controller
// interface) and a separate edit controller.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vst3.hpp"

// C linkage and default visibility let the host find the function by its plain name, even in a
// module built with hidden symbols.
#define QZ_EXPORTAR extern "C" __attribute__((visibility("default")))

namespace qz::plugins::teste {

using namespace vst3;

// Derivada supplies procurar, which maps an identifier to an interface pointer. The three
// overrides here serve all the listed interfaces at once, so an object has a single count however
// many interfaces it has.
template <class Derivada, class... Interfaces>
class Implementa : public Interfaces... {
 public:
  tresult queryInterface(const char* iid, void** obj) override {
    if (!obj) return kInvalidArgument;
    // procurar returns the pointer already cast to the interface asked for; with several bases the
    // addresses differ, and returning this for all of them would call into the wrong table.
    void* p = static_cast<Derivada*>(this)->procurar(iid);
    if (!p) {
      *obj = nullptr;
      return kNoInterface;
    }
    // A successful query carries a reference of its own, which the caller has to release.
    addRef();
    *obj = p;
    return kResultOk;
  }
  std::uint32_t addRef() override { return static_cast<std::uint32_t>(++conta_); }
  std::uint32_t release() override {
    // The decision uses the value this decrement returned. Reading conta_ again could show another
    // thread's release and delete twice or not at all.
    const int n = --conta_;
    // Deletion goes through Derivada, so a class meant to be derived from further, such as
    // Componente, needs a virtual destructor.
    if (n == 0) delete static_cast<Derivada*>(this);
    return static_cast<std::uint32_t>(n);
  }

 private:
  // A new object already belongs to its creator: it needs a release at the end, not an addRef at
  // the start.
  std::atomic<int> conta_{1};
};

inline bool e(const char* iid, const Iid& i) { return mesmo_iid(iid, i); }

// Reads and writes whole values through a host stream.
inline bool ler_tudo(IBStream* s, void* destino, std::int32_t n) {
  // A short read counts as failure even if the stream returned kResultOk, so a truncated state is
  // not taken for a whole value.
  std::int32_t lidos = 0;
  return s && s->read(destino, n, &lidos) == kResultOk && lidos == n;
}
inline bool escrever_tudo(IBStream* s, const void* origem, std::int32_t n) {
  std::int32_t escritos = 0;
  // The stream's write takes a non-const pointer, hence the cast.
  return s && s->write(const_cast<void*>(origem), n, &escritos) == kResultOk && escritos == n;
}
inline std::string ler_resto(IBStream* s) {
  std::string r;
  char buf[256];
  for (;;) {
    std::int32_t lidos = 0;
    // Stops at a failing result and at a successful one with no bytes; a stream that signals its
    // end by the count alone would otherwise loop for ever.
    if (!s || s->read(buf, sizeof buf, &lidos) != kResultOk || lidos <= 0) break;
    r.append(buf, static_cast<std::size_t>(lidos));
  }
  return r;
}

// The last value of one parameter's queue in this block, if the host sent one.
inline bool ultimo_valor(ProcessData& d, ParamID id, double& valor) {
  if (!d.inputParameterChanges) return false;
  bool achou = false;
  const std::int32_t n = d.inputParameterChanges->getParameterCount();
  // The scan goes on after a match, so if the host sends two queues for one id, the later one
  // decides.
  for (std::int32_t i = 0; i < n; ++i) {
    IParamValueQueue* f = d.inputParameterChanges->getParameterData(i);
    if (!f || f->getParameterId() != id) continue;
    const std::int32_t pontos = f->getPointCount();
    std::int32_t offset = 0;
    // Points are in order of offset, so the last index is the value the block ends with.
    if (pontos > 0 && f->getPoint(pontos - 1, &offset, &valor) == kResultOk) achou = true;
  }
  return achou;
}

// The number goes in twice. The OR in the first word could merge bits, but the last word keeps it
// whole, so different numbers give different identifiers; 0x200 makes the first word 0x51A00200.
constexpr Iid cid_de(std::uint32_t a) { return fazer_iid(0x51A00000u | a, 0x7E57C1A5u, 0x0B1EC7u, a); }

// One entry of the factory's list. criar must return a new object with its one initial reference,
// which createInstance takes over; the two texts are kept as pointers and must outlive the
// factory.
struct ClasseDeTeste {
  Iid cid;
  const char* categoria;
  const char* nome;
  std::function<FUnknown*()> criar;
};

// Declared early because the holder below needs the type, and the class's destructor in turn needs
// the holder.
class Fabrica;
// The module's factory while anyone holds it (the static itself holds no reference).
inline Fabrica*& fabrica_atual() {
  // Returned by reference, so callers can both test and replace the pointer.
  static Fabrica* f = nullptr;
  return f;
}

class Fabrica final : public Implementa<Fabrica, IPluginFactory> {
 public:
  explicit Fabrica(std::vector<ClasseDeTeste> classes) : classes_(std::move(classes)) {}
  // Clearing the holder makes the next GetPluginFactory build a new factory and not hand out a
  // deleted one.
  ~Fabrica() { fabrica_atual() = nullptr; }
  void* procurar(const char* iid) {
    if (e(iid, FUnknown_iid) || e(iid, IPluginFactory_iid)) return static_cast<IPluginFactory*>(this);
    return nullptr;
  }
  tresult getFactoryInfo(PFactoryInfo* info) override {
    if (!info) return kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    std::strcpy(info->vendor, "QZ Control (testes)");
    return kResultOk;
  }
  std::int32_t countClasses() override { return static_cast<std::int32_t>(classes_.size()); }
  tresult getClassInfo(std::int32_t i, PClassInfo* info) override {
    // The index is checked as a signed number before the cast; -1 would otherwise turn into a huge
    // position.
    if (!info || i < 0 || i >= countClasses()) return kInvalidArgument;
    const auto& c = classes_[static_cast<std::size_t>(i)];
    std::memcpy(info->cid, c.cid.b, 16);
    info->cardinality = 0x7FFFFFFF;
    // Cut to the field and always terminated.
    std::strncpy(info->category, c.categoria, sizeof info->category - 1);
    info->category[sizeof info->category - 1] = '\0';
    std::strncpy(info->name, c.nome, sizeof info->name - 1);
    info->name[sizeof info->name - 1] = '\0';
    return kResultOk;
  }
  tresult createInstance(FIDString cid, FIDString iid, void** obj) override {
    if (!obj) return kInvalidArgument;
    *obj = nullptr;
    for (const auto& c : classes_) {
      if (!mesmo_iid(cid, c.cid)) continue;
      // The new object holds one reference and a successful query makes two, so the release leaves
      // exactly the caller's. If the interface is refused, the same release drops the count to 0
      // and destroys the object.
      FUnknown* novo = c.criar();
      const tresult r = novo->queryInterface(iid, obj);
      novo->release();
      return r;
    }
    // No class has this identifier; obj was already set to null above.
    return kResultFalse;
  }

 private:
  std::vector<ClasseDeTeste> classes_;
};

// ModuleEntry and ModuleExit of a module that needs nothing at either.
#define QZ_ENTRADAS_DO_MODULO                          \
  QZ_EXPORTAR bool ModuleEntry(void*) { return true; } \
  QZ_EXPORTAR bool ModuleExit() { return true; }

// One factory per module, handed out with a reference for each call.
inline IPluginFactory* fabrica_unica(std::function<std::vector<ClasseDeTeste>()> classes) {
  // f refers to the static itself, so assigning to it below publishes the new factory. The first
  // caller gets the reference the factory was born with, later callers one from addRef, and
  // classes() is called just when a factory is built.
  Fabrica*& f = fabrica_atual();
  if (f)
    f->addRef();
  else
    f = new Fabrica(classes());
  return f;
}

// The parameter side of an edit controller with one parameter (id 0, normalised), and the
// component handler the host gives it.
class ControleDeUmParametro : public IEditController {
 public:
  std::int32_t getParameterCount() override { return 1; }
  tresult getParameterInfo(std::int32_t i, ParameterInfo& info) override {
    if (i != 0) return kInvalidArgument;
    std::memset(&info, 0, sizeof info);
    // sizeof covers the terminator too, so the copied title is complete.
    const char16_t nome[] = u"Valor";
    std::memcpy(info.title, nome, sizeof nome);
    info.defaultNormalizedValue = 0.5;
    return kResultOk;
  }
  tresult getParamStringByValue(ParamID, ParamValue, char16*) override { return kNotImplemented; }
  tresult getParamValueByString(ParamID, char16*, ParamValue&) override { return kNotImplemented; }
  // Plain and normalised values are the same in both directions, and the id is not looked at,
  // there being one parameter.
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  ParamValue getParamNormalized(ParamID) override { return valor_; }
  tresult setParamNormalized(ParamID, ParamValue v) override {
    valor_ = v;
    return kResultOk;
  }
  tresult setComponentHandler(IComponentHandler* h) override {
    // The new handler is counted before the old one is released; with the same handler passed
    // twice, the other order could destroy it in between. Null just drops the current one.
    if (h) h->addRef();
    if (manipulador_) manipulador_->release();
    manipulador_ = h;
    return kResultOk;
  }

 protected:
  // Being protected, it cannot be used to delete an object through this type; destruction goes
  // through release.
  ~ControleDeUmParametro() {
    if (manipulador_) manipulador_->release();
  }
  IComponentHandler* manipulador_ = nullptr;
  double valor_ = 0.5;
};

// A component with audio buses; as a single object it answers IEditController too.
class Componente
    : public Implementa<Componente, IComponent, IAudioProcessor, ControleDeUmParametro, IConnectionPoint> {
 public:
  // Plug-ins fill this by position, as in Config{{1}, {1}, false, false, nullptr}, so reordering
  // the fields would silently change what those values mean.
  struct Config {
    std::vector<std::int32_t> entradas{2};  // channels per input bus
    std::vector<std::int32_t> saidas{2};
    bool aceita_estereo = true;             // takes the host's stereo request
    bool objeto_unico = false;              // the component is its own controller
    const Iid* controlador = nullptr;       // class of a separate controller
  };
  explicit Componente(Config c) : config_(std::move(c)) {}
  // Virtual because release deletes through Componente, and a derived plug-in has members of its
  // own to destroy. The references still held go here if the host did not drop them earlier.
  virtual ~Componente() {
    if (par_) par_->release();
    if (hospedeiro_) hospedeiro_->release();
  }

  void* procurar(const char* iid) {
    // FUnknown is answered with the IComponent pointer each time, since COM-style identity needs
    // one address for one object.
    if (e(iid, FUnknown_iid) || e(iid, IComponent_iid) || e(iid, IPluginBase_iid)) return static_cast<IComponent*>(this);
    if (e(iid, IAudioProcessor_iid)) return static_cast<IAudioProcessor*>(this);
    // Offered just when there is a separate controller to connect to; a single object has no peer.
    if (e(iid, IConnectionPoint_iid) && config_.controlador) return static_cast<IConnectionPoint*>(this);
    // A separate controller is reached through its own class, so this interface shows up in
    // single-object mode alone.
    if (e(iid, IEditController_iid) && config_.objeto_unico) return static_cast<IEditController*>(this);
    return nullptr;
  }

  // ---- hooks ----
  virtual tresult processar(ProcessData& d) {
    // By default the plug-in passes its input through unchanged.
    copiar(d);
    return kResultOk;
  }
  // Called from process, before processar, once for each queue that has a readable last point.
  virtual void parametro(ParamID, double) {}
  virtual std::uint32_t latencia() { return 0; }
  virtual tresult ler_estado(IBStream*) { return kResultOk; }
  virtual tresult gravar_estado(IBStream*) { return kResultOk; }
  virtual void mensagem(IMessage*) {}
  virtual IPlugView* vista() { return nullptr; }

  // Every output channel of bus 0 gets input channel min(c, inputs - 1), or silence.
  static void copiar(ProcessData& d, float ganho = 1.0f) {
    if (d.numOutputs < 1) return;
    AudioBusBuffers& s = d.outputs[0];
    // With no input channels, min(c, channels - 1) would give index -1; this test selects silence
    // instead. A mono input feeding a stereo output uses channel min(1, 0) = 0 on the right.
    const bool tem_entrada = d.numInputs > 0 && d.inputs[0].numChannels > 0;
    for (std::int32_t c = 0; c < s.numChannels; ++c)
      for (std::int32_t i = 0; i < d.numSamples; ++i)
        s.channelBuffers32[c][i] =
            tem_entrada ? d.inputs[0].channelBuffers32[std::min(c, d.inputs[0].numChannels - 1)][i] * ganho : 0.0f;
  }

  // ---- IPluginBase ----
  tresult initialize(FUnknown* contexto) override {
    // A second initialize without a terminate is refused while a host is held, which keeps the
    // first reference from being overwritten.
    if (hospedeiro_) return kResultFalse;
    void* h = nullptr;
    // The query itself adds the reference kept in hospedeiro_; a context without this interface is
    // accepted and leaves it null.
    if (contexto && contexto->queryInterface(ptr(IHostApplication_iid), &h) == kResultOk)
      hospedeiro_ = static_cast<IHostApplication*>(h);
    return kResultOk;
  }
  tresult terminate() override {
    if (hospedeiro_) hospedeiro_->release();
    // Null keeps the destructor from releasing the host a second time and lets initialize run
    // again.
    hospedeiro_ = nullptr;
    return kResultOk;
  }

  // ---- IComponent ----
  tresult getControllerClassId(char* cid) override {
    // Failure tells the host that the component names no separate controller.
    if (!config_.controlador || !cid) return kResultFalse;
    std::memcpy(cid, config_.controlador->b, 16);
    return kResultOk;
  }
  tresult setIoMode(std::int32_t) override { return kResultOk; }
  std::int32_t getBusCount(std::int32_t tipo, std::int32_t dir) override {
    // Audio is the one kind of bus here; other media types report none.
    if (tipo != kAudio) return 0;
    return static_cast<std::int32_t>((dir == kInput ? config_.entradas : config_.saidas).size());
  }
  tresult getBusInfo(std::int32_t tipo, std::int32_t dir, std::int32_t i, BusInfo& b) override {
    const auto& lista = dir == kInput ? config_.entradas : config_.saidas;
    // The index is checked before the list is read below; a direction other than kInput counts as
    // output, as in getBusCount.
    if (tipo != kAudio || i < 0 || i >= static_cast<std::int32_t>(lista.size())) return kInvalidArgument;
    b.mediaType = kAudio;
    b.direction = dir;
    b.channelCount = lista[static_cast<std::size_t>(i)];
    const char16_t nome[] = u"Principal";
    std::memcpy(b.name, nome, sizeof nome);
    b.busType = i == 0 ? 0 : 1;
    b.flags = i == 0 ? 1 : 0;
    return kResultOk;
  }
  tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  tresult activateBus(std::int32_t, std::int32_t, std::int32_t, TBool) override { return kResultOk; }
  tresult setActive(TBool ativo) override {
    ativo_ = ativo;
    return kResultOk;
  }
  tresult setState(IBStream* s) override { return ler_estado(s); }
  tresult getState(IBStream* s) override { return gravar_estado(s); }

  // ---- IAudioProcessor ----
  tresult setBusArrangements(SpeakerArrangement*, std::int32_t ne, SpeakerArrangement*, std::int32_t ns) override {
    if (!config_.aceita_estereo) return kResultFalse;
    // The request must name as many buses as the component has. The arrangements themselves are
    // not read: accepting sets all buses to two channels, so a bus configured with 1 reports 2
    // from then on.
    if (ne != getBusCount(kAudio, kInput) || ns != getBusCount(kAudio, kOutput)) return kResultFalse;
    for (auto& c : config_.entradas) c = 2;
    for (auto& c : config_.saidas) c = 2;
    return kResultOk;
  }
  tresult getBusArrangement(std::int32_t, std::int32_t, SpeakerArrangement& a) override {
    a = kStereo;
    return kResultOk;
  }
  tresult canProcessSampleSize(std::int32_t t) override { return t == kSample32 ? kResultTrue : kResultFalse; }
  std::uint32_t getLatencySamples() override { return latencia(); }
  tresult setupProcessing(ProcessSetup& s) override {
    taxa_ = s.sampleRate;
    // process compares its block length with this. Before setupProcessing it is 0, so a block with
    // samples in it is refused.
    bloco_ = s.maxSamplesPerBlock;
    return kResultOk;
  }
  tresult setProcessing(TBool p) override {
    processando_ = p;
    return kResultOk;
  }
  tresult process(ProcessData& d) override {
    // Checked before anything is touched: the code below reads 32-bit buffers, and a longer block
    // than announced would break what the host promised.
    if (d.symbolicSampleSize != kSample32 || d.numSamples > bloco_) return kResultFalse;
    if (d.inputParameterChanges) {
      const std::int32_t n = d.inputParameterChanges->getParameterCount();
      for (std::int32_t i = 0; i < n; ++i) {
        IParamValueQueue* f = d.inputParameterChanges->getParameterData(i);
        std::int32_t offset = 0;
        double v = 0;
        // Takes the last point of the queue and drops its offset, so a change applies to the whole
        // block and not from its own sample on.
        if (f && f->getPointCount() > 0 && f->getPoint(f->getPointCount() - 1, &offset, &v) == kResultOk)
          parametro(f->getParameterId(), v);
      }
    }
    // Runs after the parameter loop, so the hook already sees this block's values.
    return processar(d);
  }
  std::uint32_t getTailSamples() override { return 0; }

  // ---- IEditController (single object only) ----
  tresult setComponentState(IBStream*) override { return kResultOk; }
  IPlugView* createView(FIDString nome) override {
    // A view is offered for the editor name alone; a null name is tested first because strcmp
    // cannot take one.
    return nome && std::strcmp(nome, kEditor) == 0 ? vista() : nullptr;
  }

  // ---- IConnectionPoint ----
  tresult connect(IConnectionPoint* outro) override {
    // One peer at a time: a second connect fails until disconnect, so the held reference is not
    // overwritten.
    if (!outro || par_) return kResultFalse;
    outro->addRef();
    par_ = outro;
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint* outro) override {
    // Just the peer that was connected can be disconnected, and its reference is dropped once.
    if (!par_ || outro != par_) return kResultFalse;
    par_->release();
    par_ = nullptr;
    return kResultOk;
  }
  tresult notify(IMessage* m) override {
    if (!m) return kInvalidArgument;
    mensagem(m);
    return kResultOk;
  }

 protected:
  // Not constant: setBusArrangements rewrites the channel counts.
  Config config_;
  IHostApplication* hospedeiro_ = nullptr;
  IConnectionPoint* par_ = nullptr;
  double taxa_ = 0;
  std::int32_t bloco_ = 0;
  bool ativo_ = false, processando_ = false;
};

// A stereo delay line of up to `maior` samples, for the plug-ins that report their delay as
// latency. Cleared by each activation.
class LinhaDeAtraso {
 public:
  // Allocates nothing yet; the buffers come with the first zerar, and processar returns false
  // until then.
  explicit LinhaDeAtraso(std::int32_t maior) : maior_(maior) {}
  void zerar() {
    // The ring is longer than maior_, so even the longest delay reads a different slot from the
    // one just written. assign also wipes what an earlier activation left behind.
    linhas_.assign(2, std::vector<float>(static_cast<std::size_t>(maior_) + 8192, 0.0f));
    posicao_ = 0;
  }
  // Output bus 0 gets input bus 0 `atraso` samples late; false before the first activation.
  bool processar(ProcessData& d, std::int32_t atraso) {
    if (linhas_.empty()) return false;
    AudioBusBuffers& s = d.outputs[0];
    const std::size_t tamanho = linhas_[0].size();
    for (std::int32_t i = 0; i < d.numSamples; ++i) {
      // There are two lines, so at most two output channels are handled.
      for (std::int32_t c = 0; c < std::min(s.numChannels, 2); ++c) {
        auto& l = linhas_[static_cast<std::size_t>(c)];
        // A missing input channel is fed in as silence, which keeps the line moving.
        const float x = d.numInputs > 0 && d.inputs[0].numChannels > c ? d.inputs[0].channelBuffers32[c][i] : 0.0f;
        l[posicao_] = x;
        // Writing first makes a delay of 0 return the current sample. Adding tamanho before
        // subtracting keeps the unsigned index from going below zero: with tamanho 56192, position
        // 5 and delay 64 it is 56133, still zero after activation, so the output starts with 64
        // silent samples. atraso must lie in 0..maior_.
        s.channelBuffers32[c][i] = l[(posicao_ + tamanho - static_cast<std::size_t>(atraso)) % tamanho];
      }
      // Both channels share the position, so it advances after the channel loop and not inside it.
      posicao_ = (posicao_ + 1) % tamanho;
    }
    return true;
  }

 private:
  std::int32_t maior_;
  std::vector<std::vector<float>> linhas_;
  std::size_t posicao_ = 0;
};

// A separate edit controller with one parameter.
class Controlador : public Implementa<Controlador, ControleDeUmParametro, IConnectionPoint> {
 public:
  // Virtual for the same reason as in Componente: release deletes through this type. terminate
  // leaves both references alone, so they are dropped here.
  virtual ~Controlador() {
    if (par_) par_->release();
    if (hospedeiro_) hospedeiro_->release();
  }
  void* procurar(const char* iid) {
    if (e(iid, FUnknown_iid) || e(iid, IEditController_iid) || e(iid, IPluginBase_iid))
      return static_cast<IEditController*>(this);
    if (e(iid, IConnectionPoint_iid)) return static_cast<IConnectionPoint*>(this);
    return nullptr;
  }
  // Runs inside connect, when par_ is already set, so an override can send the peer a message at
  // once.
  virtual void conectado() {}

  tresult initialize(FUnknown* contexto) override {
    void* h = nullptr;
    // The reference the query adds is what lets conectado create messages through the host later;
    // a host without the interface leaves the pointer null, which overrides have to check.
    if (contexto && contexto->queryInterface(ptr(IHostApplication_iid), &h) == kResultOk)
      hospedeiro_ = static_cast<IHostApplication*>(h);
    return kResultOk;
  }
  tresult terminate() override {
    // Just recorded; the host and the peer stay usable until the object is destroyed.
    terminado_ = true;
    return kResultOk;
  }
  tresult setComponentState(IBStream*) override { return kResultOk; }
  tresult setState(IBStream*) override { return kResultOk; }
  tresult getState(IBStream*) override { return kResultOk; }
  IPlugView* createView(FIDString) override { return nullptr; }

  tresult connect(IConnectionPoint* outro) override {
    if (!outro || par_) return kResultFalse;
    outro->addRef();
    par_ = outro;
    // Must follow the assignment of par_, which the hook uses to reach the component. connect
    // returns after the hook, so a message sent there arrives before the host sees the connection
    // made.
    conectado();
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint* outro) override {
    if (!par_ || outro != par_) return kResultFalse;
    par_->release();
    par_ = nullptr;
    return kResultOk;
  }
  // Messages from the component are accepted and ignored; the talk goes from controller to
  // component.
  tresult notify(IMessage*) override { return kResultOk; }

 protected:
  IHostApplication* hospedeiro_ = nullptr;
  IConnectionPoint* par_ = nullptr;
  bool terminado_ = false;
};

}  // namespace qz::plugins::teste

/*
 * Takes a plug-in from file to sound and back: carregar_modulo opens the library and its factory,
 * listar_classes reads what it offers, criar_instancia builds one instance, and processar_bloco
 * runs it block by block. Buses, scratch and pointers are sized once at creation, so a block only
 * fills them in. Parameter values cross between threads through two pending lists,
 * edicoes_pendentes into the block and saidas_pendentes out of it. The instance holds the module,
 * so that the library outlives the plug-in objects it made.
 */
#include "modulo.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "bundles.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::plugins {

using namespace vst3;

// The factory's code lives in the library, so its release comes before ModuleExit and before
// dlclose can unmap it.
ModuloVst::~ModuloVst() {
  if (fabrica_) fabrica_->release();
  fabrica_ = nullptr;
  if (auto sair = reinterpret_cast<ModuleExitFn>(::dlsym(biblioteca_, "ModuleExit"))) sair();
  ::dlclose(biblioteca_);
}

// ModuloVst takes the handle only at the end, so each failure after dlopen closes it here.
Resultado<ModuloCompartilhado> carregar_modulo(std::string_view caminho) {
  const auto binario = binario_do_bundle(caminho);
  if (!binario) return falha("não achei o binário dentro do bundle");
  ::dlerror();
  // RTLD_NOW makes an unresolved function symbol fail here instead of at its first call, and
  // RTLD_LOCAL keeps one plug-in's symbols from resolving another library's. dlerror was called
  // just before to drop an older message.
  void* biblioteca = ::dlopen(binario->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!biblioteca) {
    const char* motivo = ::dlerror();
    return falha(std::string("não carregou: ") +
                 (motivo ? motivo : "dlopen failed, but system did not report the error"));
  }
  if (auto entrar = reinterpret_cast<ModuleEntryFn>(::dlsym(biblioteca, "ModuleEntry"))) {
    if (!entrar(biblioteca)) {
      ::dlclose(biblioteca);
      return falha("o plugin recusou iniciar (InitDll)");
    }
  }
  auto obter = reinterpret_cast<GetPluginFactoryFn>(::dlsym(biblioteca, "GetPluginFactory"));
  if (!obter) {
    ::dlclose(biblioteca);
    return falha("não é um VST3 (sem GetPluginFactory)");
  }
  IPluginFactory* fabrica = obter();
  if (!fabrica) {
    ::dlclose(biblioteca);
    return falha("a fábrica veio vazia");
  }
  return std::make_shared<ModuloVst>(biblioteca, fabrica);
}

std::string texto_do_campo(const char* campo, std::size_t tamanho) {
  // A field filled to its last byte may have no NUL; the search stops at tamanho and the whole
  // field is taken.
  const void* nul = std::memchr(campo, 0, tamanho);
  const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - campo) : tamanho;
  return utf8::decodificar_com_perdas(std::string_view(campo, n));
}

std::vector<ClasseDoModulo> listar_classes(const ModuloVst& modulo) {
  std::vector<ClasseDoModulo> classes;
  const std::int32_t n = modulo.fabrica()->countClasses();
  for (std::int32_t i = 0; i < n; ++i) {
    PClassInfo info;
    std::memset(&info, 0, sizeof info);
    if (modulo.fabrica()->getClassInfo(i, &info) != kResultOk) continue;
    ClasseDoModulo c;
    std::memcpy(c.cid.data(), info.cid, 16);
    c.categoria = texto_do_campo(info.category, sizeof info.category);
    c.nome = texto_do_campo(info.name, sizeof info.name);
    // The factory's index, not the place in the result: if class 0 cannot be read, class 1 comes
    // first and keeps indice 1.
    c.indice = i;
    classes.push_back(std::move(c));
  }
  return classes;
}

std::vector<ClasseDoModulo> classes_de_audio(std::vector<ClasseDoModulo> classes) {
  std::erase_if(classes, [](const ClasseDoModulo& c) { return c.categoria != kVstAudioEffectClass; });
  return classes;
}

namespace {

Ref<IConnectionPoint> ponto_de(FUnknown* objeto) { return consultar<IConnectionPoint>(objeto, IConnectionPoint_iid); }

std::int32_t canais_do_barramento(IComponent& c, std::int32_t direcao, std::int32_t indice) {
  BusInfo info;
  std::memset(&info, 0, sizeof info);
  if (c.getBusInfo(kAudio, direcao, indice, info) != kResultOk || info.channelCount <= 0) return 0;
  return info.channelCount;
}

// Appends to b, which must be empty. Scratch is one flat list in bus and channel order: a stereo
// bus and a mono bus with blocks of 512 give pointer lists of 2 and 1 and three buffers of 512
// floats. preparar relies on that order.
void montar_barramentos(IComponent& c, std::int32_t direcao, std::int32_t bloco,
                        InstanciaVst::Barramentos& b) {
  const std::int32_t n = std::max(c.getBusCount(kAudio, direcao), 0);
  for (std::int32_t i = 0; i < n; ++i) b.canais.push_back(canais_do_barramento(c, direcao, i));
  for (std::int32_t canais : b.canais) {
    b.ponteiros.emplace_back(static_cast<std::size_t>(canais), nullptr);
    for (std::int32_t k = 0; k < canais; ++k)
      b.rascunho.emplace_back(static_cast<std::size_t>(std::max(bloco, 1)), 0.0f);
  }
  b.buffers.resize(b.canais.size());
}

}  // namespace

// Also runs when criar_instancia gives up halfway, so each step is tested: completa_ says that
// processing was started, componente_iniciado_ that initialize succeeded.
InstanciaVst::~InstanciaVst() {
  if (completa_) {
    if (processador) processador->setProcessing(false);
    if (componente) componente->setActive(false);
  }
  // Moved into a local so that the instance's reference to the controller goes at the end of this
  // block, before the component is terminated.
  if (Ref<IEditController> c = std::move(controlador)) {
    // When the component is its own controller, terminate must come once, from the component
    // below.
    if (controlador_separado) {
      if (conectado_) {
        auto ponto_c = ponto_de(componente.get()), ponto_e = ponto_de(c.get());
        if (ponto_c && ponto_e) {
          ponto_c->disconnect(ponto_e.get());
          ponto_e->disconnect(ponto_c.get());
        }
      }
      c->terminate();
    }
  }
  processador.reset();
  if (componente && componente_iniciado_) componente->terminate();
  componente.reset();
  hospedeiro.reset();
  mudancas_de_entrada.reset();
  mudancas_de_saida.reset();
  edicoes_pendentes.reset();
  saidas_pendentes.reset();
  // Last, since releasing a plug-in object runs code from the library, which may be unloaded here.
  modulo_.reset();
}

Resultado<std::unique_ptr<InstanciaVst>> criar_instancia(const ModuloCompartilhado& modulo,
                                                         const ClasseDoModulo& classe, double taxa,
                                                         std::int32_t bloco_maximo, bool offline) {
  auto inst = std::make_unique<InstanciaVst>();
  inst->modulo_ = modulo;
  inst->hospedeiro = HospedeiroVst::criar();
  const Ref<HospedeiroVst> segunda = inst->hospedeiro;  // held for the creation

  void* obj = nullptr;
  if (modulo->fabrica()->createInstance(classe.cid.data(), ptr(IComponent_iid), &obj) != kResultOk || !obj)
    return falha("o plugin não criou o componente");
  inst->componente = Ref<IComponent>::adotar(static_cast<IComponent*>(obj));
  IComponent& comp = *inst->componente;

  if (comp.initialize(static_cast<IHostApplication*>(inst->hospedeiro.get())) != kResultOk)
    return falha("o plugin não inicializou");
  inst->componente_iniciado_ = true;

  inst->processador = consultar<IAudioProcessor>(&comp, IAudioProcessor_iid);
  if (!inst->processador) return falha("o plugin não processa áudio");

  // Some plug-ins implement both roles in one object and answer this query; others name a second
  // class, which is created, initialised and connected separately.
  inst->controlador = consultar<IEditController>(&comp, IEditController_iid);
  if (!inst->controlador) {
    inst->controlador_separado = true;
    char cid_do_controlador[16] = {};
    if (comp.getControllerClassId(cid_do_controlador) == kResultOk) {
      void* c = nullptr;
      if (modulo->fabrica()->createInstance(cid_do_controlador, ptr(IEditController_iid), &c) == kResultOk && c)
        inst->controlador = Ref<IEditController>::adotar(static_cast<IEditController*>(c));
    }
    if (inst->controlador) {
      inst->controlador->initialize(static_cast<IHostApplication*>(inst->hospedeiro.get()));
      auto ponto_c = ponto_de(&comp), ponto_e = ponto_de(inst->controlador.get());
      if (ponto_c && ponto_e) {
        ponto_c->connect(ponto_e.get());
        ponto_e->connect(ponto_c.get());
        inst->conectado_ = true;
      }
    }
  }

  const std::int32_t n_entradas = comp.getBusCount(kAudio, kInput);
  const std::int32_t n_saidas = comp.getBusCount(kAudio, kOutput);
  std::vector<SpeakerArrangement> arr_e(static_cast<std::size_t>(std::max(n_entradas, 0)), kStereo);
  std::vector<SpeakerArrangement> arr_s(static_cast<std::size_t>(std::max(n_saidas, 0)), kStereo);
  // Stereo is a request and its answer is not checked: the plug-in may keep its own layout, so
  // channel counts are read back afterwards.
  inst->processador->setBusArrangements(arr_e.data(), n_entradas, arr_s.data(), n_saidas);
  if (n_entradas >= 1) comp.activateBus(kAudio, kInput, 0, true);
  if (n_saidas >= 1) comp.activateBus(kAudio, kOutput, 0, true);

  if (comp.getBusCount(kAudio, kInput) >= 1)
    inst->canais_de_entrada = static_cast<std::size_t>(canais_do_barramento(comp, kInput, 0));
  // A plug-in without audio inputs passes with 0 input channels, but an output is required;
  // processar_bloco counts on it for dados.outputs.
  if (comp.getBusCount(kAudio, kOutput) < 1) return falha("o plugin não tem saída de áudio");
  inst->canais_de_saida = static_cast<std::size_t>(canais_do_barramento(comp, kOutput, 0));
  if (inst->canais_de_saida == 0) return falha("o plugin não tem saída de áudio");

  if (inst->processador->canProcessSampleSize(kSample32) != kResultTrue)
    return falha("o plugin não processa em 32 bits");

  ProcessSetup setup{offline ? kOffline : kRealtime, kSample32, bloco_maximo, taxa};
  if (inst->processador->setupProcessing(setup) != kResultOk) return falha("o plugin recusou a taxa ou o bloco");

  inst->bloco_maximo = std::max(bloco_maximo, 0);
  montar_barramentos(comp, kInput, inst->bloco_maximo, inst->entradas);
  montar_barramentos(comp, kOutput, inst->bloco_maximo, inst->saidas);

  // Activation follows setupProcessing, as VST3 requires, and setProcessing follows activation;
  // completa_ then tells the destructor to undo both in the opposite order.
  comp.setActive(true);
  inst->processador->setProcessing(true);
  inst->completa_ = true;
  inst->latencia = inst->processador->getLatencySamples();

  inst->mudancas_de_entrada = MudancasDeParametros::criar();
  inst->mudancas_de_saida = MudancasDeParametros::criar();
  inst->edicoes_pendentes = std::make_shared<EdicoesPendentes>();
  inst->saidas_pendentes = std::make_shared<EdicoesPendentes>();
  // Room for 16 parameters, so that the audio thread can hold back that many without allocating.
  inst->saidas_retidas.reserve(16);
  return inst;
}

// The handler writes to the same edicoes_pendentes that processar_bloco drains, which is how an
// edit in the controller reaches a later block.
Ref<ManipuladorDeEdicao> instalar_manipulador(InstanciaVst& instancia) {
  auto manipulador = ManipuladorDeEdicao::criar(instancia.edicoes_pendentes);
  if (instancia.controlador) instancia.controlador->setComponentHandler(manipulador.get());
  sincronizar_controlador(instancia);
  return manipulador;
}

void sincronizar_controlador(InstanciaVst& instancia) {
  if (!instancia.controlador || !instancia.controlador_separado) return;
  auto fluxo = FluxoDeEstado::criar();
  if (instancia.componente->getState(fluxo.get()) == kResultOk) {
    // Writing leaves the stream at its end; the controller has to read from the start.
    fluxo->voltar_ao_inicio();
    instancia.controlador->setComponentState(fluxo.get());
  }
}

// The controller gets the component's state first, then its own, which may override it. Missing or
// empty parts are skipped, so the plug-in keeps what it has.
void restaurar_estado(InstanciaVst& instancia, const std::optional<std::string>& componente,
                      const std::optional<std::string>& controlador, std::mutex* trava) {
  if (componente && !componente->empty()) {
    auto fluxo = FluxoDeEstado::criar(*componente);
    {
      std::unique_lock<std::mutex> l;
      if (trava) l = std::unique_lock(*trava);
      instancia.componente->setState(fluxo.get());
    }
    if (instancia.controlador) {
      fluxo->voltar_ao_inicio();
      instancia.controlador->setComponentState(fluxo.get());
    }
  }
  if (controlador && !controlador->empty() && instancia.controlador) {
    auto fluxo = FluxoDeEstado::criar(*controlador);
    instancia.controlador->setState(fluxo.get());
  }
}

EstadoSalvo salvar_estado(InstanciaVst& instancia, std::mutex* trava) {
  EstadoSalvo e;
  {
    auto fluxo = FluxoDeEstado::criar();
    std::unique_lock<std::mutex> l;
    if (trava) l = std::unique_lock(*trava);
    instancia.componente->getState(fluxo.get());
    e.componente = fluxo->conteudo();
  }
  if (instancia.controlador) {
    auto fluxo = FluxoDeEstado::criar();
    instancia.controlador->getState(fluxo.get());
    e.controlador = fluxo->conteudo();
  }
  return e;
}

namespace {

// Points each bus channel at the caller's buffer when bus 0 has one for it, else at scratch
// (cleared, so that an input the caller did not give is silence).
void preparar(InstanciaVst::Barramentos& b, std::span<float* const> dados, std::int32_t n) {
  // r moves on for every channel, used or not, to keep scratch and channel paired: with buses of 2
  // and 1 channels and two caller buffers, rascunho[0] and rascunho[1] are passed over and bus 1
  // gets rascunho[2].
  std::size_t r = 0;
  for (std::size_t i = 0; i < b.canais.size(); ++i) {
    auto& ponteiros = b.ponteiros[i];
    for (std::size_t k = 0; k < ponteiros.size(); ++k) {
      float* rascunho = b.rascunho[r++].data();
      if (i == 0 && k < dados.size() && dados[k]) {
        ponteiros[k] = dados[k];
      } else {
        std::fill_n(rascunho, n, 0.0f);
        ponteiros[k] = rascunho;
      }
    }
    b.buffers[i].numChannels = b.canais[i];
    // No channel is announced as silent, not even cleared scratch, so the plug-in has to read the
    // samples.
    b.buffers[i].silenceFlags = 0;
    b.buffers[i].channelBuffers32 = ponteiros.data();
  }
}

}  // namespace

bool processar_bloco(InstanciaVst& inst, std::span<float* const> entradas, std::span<float* const> saidas,
                     std::int32_t n) {
  // Scratch holds bloco_maximo samples, so a longer block would write past it.
  if (n < 0 || n > inst.bloco_maximo) return false;
  // The order matters: clearing after drenar would throw the new edits away.
  inst.mudancas_de_entrada->limpar();
  inst.mudancas_de_saida->limpar();
  inst.mudancas_de_entrada->drenar(*inst.edicoes_pendentes);

  preparar(inst.entradas, entradas, n);
  preparar(inst.saidas, saidas, n);

  ProcessData dados{};
  dados.processMode = kRealtime;
  dados.symbolicSampleSize = kSample32;
  dados.numSamples = n;
  dados.numInputs = static_cast<std::int32_t>(inst.entradas.buffers.size());
  dados.numOutputs = static_cast<std::int32_t>(inst.saidas.buffers.size());
  dados.inputs = inst.entradas.buffers.empty() ? nullptr : inst.entradas.buffers.data();
  dados.outputs = inst.saidas.buffers.data();
  dados.inputParameterChanges = inst.mudancas_de_entrada.get();
  dados.outputParameterChanges = inst.mudancas_de_saida.get();
  const bool ok = inst.processador->process(dados) == kResultOk;
  // Done even when process fails, so that values already reported are not lost; limpar would erase
  // them at the next block.
  recolher_saidas(*inst.mudancas_de_saida, inst.saidas_retidas, *inst.saidas_pendentes);
  return ok;
}

std::size_t passar_saidas_ao_controlador(InstanciaVst& inst) {
  // Copied out, so that the shared list keeps its room and the audio thread does not allocate.
  thread_local std::vector<std::pair<ParamID, double>> lista;
  {
    std::lock_guard l(inst.saidas_pendentes->m);
    lista.assign(inst.saidas_pendentes->lista.begin(), inst.saidas_pendentes->lista.end());
    inst.saidas_pendentes->lista.clear();
  }
  // The lock is gone by now: setParamNormalized is plug-in code that may take long, and
  // recolher_saidas skips its hand-over while the lock is held.
  if (inst.controlador)
    for (const auto& [id, valor] : lista) inst.controlador->setParamNormalized(id, valor);
  return lista.size();
}

// The instance is switched off and on again because a new latency takes effect on activation, and
// the value is read only after that. No lock is taken, so the caller must keep processar_bloco out
// meanwhile.
std::uint32_t reiniciar_por_latencia(InstanciaVst& inst) {
  inst.processador->setProcessing(false);
  inst.componente->setActive(false);
  inst.componente->setActive(true);
  inst.processador->setProcessing(true);
  inst.latencia = inst.processador->getLatencySamples();
  return inst.latencia;
}

}  // namespace qz::plugins

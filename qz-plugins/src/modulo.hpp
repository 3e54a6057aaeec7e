#pragma once
// A loaded VST3 binary with its factory and classes, and one live plug-in instance of a class.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "estado.hpp"
#include "mensagem.hpp"
#include "objeto.hpp"
#include "parametros.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::plugins {

class ModuloVst {
 public:
  ModuloVst(void* biblioteca, vst3::IPluginFactory* fabrica) : biblioteca_(biblioteca), fabrica_(fabrica) {}
  ModuloVst(const ModuloVst&) = delete;
  ModuloVst& operator=(const ModuloVst&) = delete;
  // The unload: the factory is released, ModuleExit runs when exported, the library is freed.
  ~ModuloVst();

  vst3::IPluginFactory* fabrica() const { return fabrica_; }
  void* biblioteca() const { return biblioteca_; }

 private:
  void* biblioteca_;
  vst3::IPluginFactory* fabrica_;
};

// Shared by the module cache and every instance made from it; the last holder unloads it.
using ModuloCompartilhado = std::shared_ptr<ModuloVst>;

struct ClasseDoModulo {
  std::array<char, 16> cid{};
  std::string categoria;
  std::string nome;
  std::int32_t indice = 0;
};

// A bundle folder or the binary itself.
Resultado<ModuloCompartilhado> carregar_modulo(std::string_view caminho);
std::vector<ClasseDoModulo> listar_classes(const ModuloVst& modulo);
std::vector<ClasseDoModulo> classes_de_audio(std::vector<ClasseDoModulo> classes);
// A fixed-size character field up to its NUL, as lossy UTF-8.
std::string texto_do_campo(const char* campo, std::size_t tamanho);

class InstanciaVst {
 public:
  InstanciaVst() = default;
  InstanciaVst(const InstanciaVst&) = delete;
  InstanciaVst& operator=(const InstanciaVst&) = delete;
  // The teardown, in the fixed order; the module is released after it.
  ~InstanciaVst();

  Ref<vst3::IEditController> controlador;
  std::size_t canais_de_entrada = 0;
  std::size_t canais_de_saida = 0;
  Ref<vst3::IComponent> componente;
  Ref<vst3::IAudioProcessor> processador;
  Ref<HospedeiroVst> hospedeiro;
  Ref<MudancasDeParametros> mudancas_de_entrada;
  Ref<MudancasDeParametros> mudancas_de_saida;
  std::shared_ptr<EdicoesPendentes> edicoes_pendentes;
  // The plug-in's output parameter values, on their way to the controller (main thread).
  std::shared_ptr<EdicoesPendentes> saidas_pendentes;
  std::vector<std::pair<vst3::ParamID, double>> saidas_retidas;  // audio thread only
  std::uint32_t latencia = 0;
  bool controlador_separado = false;

  // What every block needs beyond the caller's buffers: every bus of the plug-in's
  // arrangement, with scratch channels wherever the caller gives fewer buffers than the bus
  // has channels, so that no plug-in reads past what it was given.
  struct Barramentos {
    std::vector<std::int32_t> canais;          // channel count of each bus
    std::vector<std::vector<float*>> ponteiros;  // per bus, one pointer per channel
    std::vector<vst3::AudioBusBuffers> buffers;
    std::vector<std::vector<float>> rascunho;  // one per channel the caller never fills
  };
  Barramentos entradas;
  Barramentos saidas;
  std::int32_t bloco_maximo = 0;

 private:
  friend Resultado<std::unique_ptr<InstanciaVst>> criar_instancia(const ModuloCompartilhado&,
                                                                  const ClasseDoModulo&, double,
                                                                  std::int32_t, bool);
  ModuloCompartilhado modulo_;
  bool componente_iniciado_ = false;
  bool conectado_ = false;
  bool completa_ = false;
};

Resultado<std::unique_ptr<InstanciaVst>> criar_instancia(const ModuloCompartilhado& modulo,
                                                         const ClasseDoModulo& classe, double taxa,
                                                         std::int32_t bloco_maximo, bool offline);
// Gives the instance its ManipuladorDeEdicao and brings a separate controller in line.
Ref<ManipuladorDeEdicao> instalar_manipulador(InstanciaVst& instancia);
void sincronizar_controlador(InstanciaVst& instancia);

// The component part runs under `trava_do_componente` when one is given.
struct EstadoSalvo {
  std::string componente;
  std::string controlador;
};
void restaurar_estado(InstanciaVst& instancia, const std::optional<std::string>& componente,
                      const std::optional<std::string>& controlador, std::mutex* trava_do_componente);
EstadoSalvo salvar_estado(InstanciaVst& instancia, std::mutex* trava_do_componente);

// Each buffer holds at least n samples; true when process answered kResultOk.
bool processar_bloco(InstanciaVst& instancia, std::span<float* const> entradas,
                     std::span<float* const> saidas, std::int32_t n);
std::uint32_t reiniciar_por_latencia(InstanciaVst& instancia);
// Main thread: hands the plug-in's output parameter values to its controller
// (setParamNormalized), where plug-ins report latency and meters. The count handed over.
std::size_t passar_saidas_ao_controlador(InstanciaVst& instancia);

}  // namespace qz::plugins

#pragma once
// Parameter changes of a block, their per-parameter queues, the edits that the plug-in's
// controller makes, and the component handler that receives them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "objeto.hpp"

namespace qz::plugins {

class FilaDoParametro final
    : public ObjetoVst<FilaDoParametro, vst3::IParamValueQueue, vst3::IParamValueQueue_iid> {
 public:
  explicit FilaDoParametro(vst3::ParamID id) : id_(id) {}

  vst3::ParamID getParameterId() noexcept override;
  std::int32_t getPointCount() noexcept override;
  vst3::tresult getPoint(std::int32_t index, std::int32_t* offset, vst3::ParamValue* valor) noexcept override;
  vst3::tresult addPoint(std::int32_t offset, vst3::ParamValue valor, std::int32_t* index) noexcept override;

  void definir_id(vst3::ParamID id);
  void esvaziar();

 private:
  std::mutex m_pontos_;
  std::vector<std::pair<std::int32_t, double>> pontos_;  // ascending offsets
  std::mutex m_id_;
  vst3::ParamID id_;
};

// The pending edits: at most one (id, value) per parameter, in the order the ids first came.
struct EdicoesPendentes {
  std::mutex m;
  std::vector<std::pair<vst3::ParamID, double>> lista;
};

class MudancasDeParametros final
    : public ObjetoVst<MudancasDeParametros, vst3::IParameterChanges, vst3::IParameterChanges_iid> {
 public:
  std::int32_t getParameterCount() noexcept override;
  vst3::IParamValueQueue* getParameterData(std::int32_t index) noexcept override;
  vst3::IParamValueQueue* addParameterData(const vst3::ParamID* id, std::int32_t* index) noexcept override;

  // Start of every block: the queues in use lose their points and are kept for reuse.
  void limpar();
  // Moves the pending edits in as points at offset 0, unless their lock is held right now.
  void drenar(EdicoesPendentes& pendentes);
  std::size_t filas_alocadas();

 private:
  FilaDoParametro* achar_ou_acrescentar(vst3::ParamID id, std::int32_t* index);

  std::mutex m_;
  std::vector<Ref<FilaDoParametro>> filas_;
  std::int32_t usadas_ = 0;
};

// Sets the value of `id` in a pending list (one entry per parameter, in first-seen order).
void anotar_valor(std::vector<std::pair<vst3::ParamID, double>>& lista, vst3::ParamID id, double valor);
// After a block: the last value of each parameter in the plug-in's output changes joins
// `retidas`, which then moves to `pendentes` unless that lock is held right now (it waits for
// the next block then). The main thread hands `pendentes` to the controller.
void recolher_saidas(MudancasDeParametros& saida, std::vector<std::pair<vst3::ParamID, double>>& retidas,
                     EdicoesPendentes& pendentes);

class ManipuladorDeEdicao final
    : public ObjetoVst<ManipuladorDeEdicao, vst3::IComponentHandler, vst3::IComponentHandler_iid> {
 public:
  explicit ManipuladorDeEdicao(std::shared_ptr<EdicoesPendentes> pendentes)
      : pendentes_(std::move(pendentes)) {}

  vst3::tresult beginEdit(vst3::ParamID) noexcept override { return vst3::kResultOk; }
  vst3::tresult performEdit(vst3::ParamID id, vst3::ParamValue valor) noexcept override;
  vst3::tresult endEdit(vst3::ParamID) noexcept override { return vst3::kResultOk; }
  vst3::tresult restartComponent(std::int32_t flags) noexcept override;

  // Waits up to `prazo` for a pending latency restart request (true when there is one). Real
  // time: plug-ins ask from threads of their own, which no test clock moves.
  bool esperar_pedido_de_latencia(std::chrono::milliseconds prazo);

  std::atomic<std::uint32_t> edicoes{0};
  std::atomic<std::uint32_t> pedidos_de_reinicio{0};

 private:
  std::shared_ptr<EdicoesPendentes> pendentes_;
  std::mutex m_pedidos_;
  std::condition_variable cv_pedidos_;
};

}  // namespace qz::plugins

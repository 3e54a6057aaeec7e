/*
 * Carries parameter values between the controller side and the audio block. Edits arrive through
 * performEdit in a shared pending list, drenar turns them into queues for a block, and
 * recolher_saidas takes the plug-in's answers the other way. Those two only try the pending lock
 * and leave the values for a later block when it is taken. Queues are reused from block to block
 * rather than freed.
 */
#include "parametros.hpp"

#include <algorithm>

namespace qz::plugins {

using namespace vst3;

ParamID FilaDoParametro::getParameterId() noexcept {
  std::lock_guard l(m_id_);
  return id_;
}

std::int32_t FilaDoParametro::getPointCount() noexcept {
  std::lock_guard l(m_pontos_);
  return static_cast<std::int32_t>(pontos_.size());
}

tresult FilaDoParametro::getPoint(std::int32_t index, std::int32_t* offset, ParamValue* valor) noexcept {
  std::lock_guard l(m_pontos_);
  if (index < 0 || static_cast<std::size_t>(index) >= pontos_.size()) return kInvalidArgument;
  if (offset) *offset = pontos_[static_cast<std::size_t>(index)].first;
  if (valor) *valor = pontos_[static_cast<std::size_t>(index)].second;
  return kResultOk;
}

// Keeps points sorted by offset with one point per offset: with points at 0 and 64, adding 32
// inserts at index 1, and adding 64 again replaces its value.
tresult FilaDoParametro::addPoint(std::int32_t offset, ParamValue valor, std::int32_t* index) noexcept {
  std::lock_guard l(m_pontos_);
  auto it = std::find_if(pontos_.begin(), pontos_.end(), [&](const auto& p) { return p.first >= offset; });
  if (it != pontos_.end() && it->first == offset)
    it->second = valor;
  else
    it = pontos_.insert(it, {offset, valor});
  if (index) *index = static_cast<std::int32_t>(it - pontos_.begin());
  return kResultOk;
}

void FilaDoParametro::definir_id(ParamID id) {
  std::lock_guard l(m_id_);
  id_ = id;
}

void FilaDoParametro::esvaziar() {
  std::lock_guard l(m_pontos_);
  pontos_.clear();
}

std::int32_t MudancasDeParametros::getParameterCount() noexcept {
  std::lock_guard l(m_);
  return usadas_;
}

// Lent without a reference; the pointer stays valid while this object lives, because queues are
// never removed from filas_.
IParamValueQueue* MudancasDeParametros::getParameterData(std::int32_t index) noexcept {
  std::lock_guard l(m_);
  if (index < 0 || index >= usadas_) return nullptr;
  return filas_[static_cast<std::size_t>(index)].get();
}

FilaDoParametro* MudancasDeParametros::achar_ou_acrescentar(ParamID id, std::int32_t* index) {
  std::lock_guard l(m_);
  for (std::int32_t i = 0; i < usadas_; ++i) {
    if (filas_[static_cast<std::size_t>(i)]->getParameterId() == id) {
      if (index) *index = i;
      return filas_[static_cast<std::size_t>(i)].get();
    }
  }
  // Queues from usadas_ onwards are empty spares. After a block with 3 parameters, limpar leaves 3
  // queues and usadas_ at 0, so the next id renames filas_[0] and no queue is allocated.
  if (filas_.size() > static_cast<std::size_t>(usadas_))
    filas_[static_cast<std::size_t>(usadas_)]->definir_id(id);
  else
    filas_.push_back(FilaDoParametro::criar(id));
  ++usadas_;
  if (index) *index = usadas_ - 1;
  return filas_[static_cast<std::size_t>(usadas_ - 1)].get();
}

IParamValueQueue* MudancasDeParametros::addParameterData(const ParamID* id, std::int32_t* index) noexcept {
  if (!id) return nullptr;
  return achar_ou_acrescentar(*id, index);
}

void MudancasDeParametros::limpar() {
  std::lock_guard l(m_);
  for (std::int32_t i = 0; i < usadas_; ++i) filas_[static_cast<std::size_t>(i)]->esvaziar();
  usadas_ = 0;
}

void MudancasDeParametros::drenar(EdicoesPendentes& pendentes) {
  std::unique_lock l(pendentes.m, std::try_to_lock);
  if (!l.owns_lock()) return;
  for (const auto& [id, valor] : pendentes.lista) {
    std::int32_t ignorado = 0;
    // Each edit lands on offset 0, the start of the block.
    achar_ou_acrescentar(id, nullptr)->addPoint(0, valor, &ignorado);
  }
  pendentes.lista.clear();
}

std::size_t MudancasDeParametros::filas_alocadas() {
  std::lock_guard l(m_);
  return filas_.size();
}

// One entry per parameter, the latest value winning: edits of 0.2, 0.5 and 0.9 between two blocks
// leave just 0.9.
void anotar_valor(std::vector<std::pair<ParamID, double>>& lista, ParamID id, double valor) {
  auto it = std::find_if(lista.begin(), lista.end(), [&](const auto& p) { return p.first == id; });
  if (it != lista.end())
    it->second = valor;
  else
    lista.emplace_back(id, valor);
}

void recolher_saidas(MudancasDeParametros& saida, std::vector<std::pair<ParamID, double>>& retidas,
                     EdicoesPendentes& pendentes) {
  const std::int32_t n = saida.getParameterCount();
  for (std::int32_t i = 0; i < n; ++i) {
    IParamValueQueue* fila = saida.getParameterData(i);
    const std::int32_t pontos = fila ? fila->getPointCount() : 0;
    std::int32_t offset = 0;
    ParamValue valor = 0;
    // Points are in offset order, so the last one is the value the block ends with.
    if (pontos > 0 && fila->getPoint(pontos - 1, &offset, &valor) == kResultOk)
      anotar_valor(retidas, fila->getParameterId(), valor);
  }
  if (retidas.empty()) return;
  std::unique_lock l(pendentes.m, std::try_to_lock);
  if (!l.owns_lock()) return;  // kept for the next block
  // Merged by id, since the controller may not yet have taken earlier values.
  for (const auto& [id, valor] : retidas) anotar_valor(pendentes.lista, id, valor);
  retidas.clear();
}

tresult ManipuladorDeEdicao::performEdit(ParamID id, ParamValue valor) noexcept {
  edicoes.fetch_add(1);
  std::lock_guard l(pendentes_->m);
  anotar_valor(pendentes_->lista, id, valor);
  return kResultOk;
}

tresult ManipuladorDeEdicao::restartComponent(std::int32_t flags) noexcept {
  {
    // The flag is atomic, yet it is set under the mutex: otherwise it could change between the
    // waiter's test and its sleep, and the notice would be missed.
    std::lock_guard l(m_pedidos_);
    pedidos_de_reinicio.fetch_or(static_cast<std::uint32_t>(flags));
  }
  cv_pedidos_.notify_all();
  return kResultOk;
}

// True once the latency flag is set, at once if it already is, and false at the deadline. The flag
// is not cleared here, so it has to be cleared before waiting for a new request.
bool ManipuladorDeEdicao::esperar_pedido_de_latencia(std::chrono::milliseconds prazo) {
  std::unique_lock l(m_pedidos_);
  return cv_pedidos_.wait_for(l, prazo, [&] {
    return (pedidos_de_reinicio.load() & static_cast<std::uint32_t>(kLatencyChanged)) != 0;
  });
}

}  // namespace qz::plugins

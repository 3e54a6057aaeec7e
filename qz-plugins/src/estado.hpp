#pragma once
// The memory stream that plug-ins read their saved state from and write it to.
#include <cstdint>
#include <mutex>
#include <string>

#include "objeto.hpp"

namespace qz::plugins {

class FluxoDeEstado final : public ObjetoVst<FluxoDeEstado, vst3::IBStream, vst3::IBStream_iid> {
 public:
  FluxoDeEstado() = default;
  explicit FluxoDeEstado(std::string bytes) : bytes_(std::move(bytes)) {}

  vst3::tresult read(void* buffer, std::int32_t n, std::int32_t* lidos) noexcept override;
  vst3::tresult write(void* buffer, std::int32_t n, std::int32_t* escritos) noexcept override;
  vst3::tresult seek(std::int64_t pos, std::int32_t modo, std::int64_t* resultado) noexcept override;
  vst3::tresult tell(std::int64_t* pos) noexcept override;

  void voltar_ao_inicio();
  std::string conteudo();

 private:
  std::mutex m_;
  std::string bytes_;
  std::uint64_t cursor_ = 0;  // may lie past the end
};

}  // namespace qz::plugins

#pragma once
// The WAV files of the offline render: integer PCM or 32-bit float in, 32-bit float out.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "qz-comum/resultado.hpp"

namespace qz::plugins {

struct AudioDoWav {
  std::vector<float> amostras;  // interleaved
  std::uint16_t canais = 0;
  std::uint32_t taxa = 0;
};

// Integer samples are divided by 2^(bits - 1) (8-bit ones are stored unsigned); 32-bit floats
// are taken as they are. A data chunk longer than the file holds only what the file has.
Resultado<AudioDoWav> ler_wav(const std::filesystem::path& caminho);

class EscritorDeWav {
 public:
  // Never replaces an existing file.
  static Resultado<EscritorDeWav> criar(const std::filesystem::path& caminho, std::uint16_t canais,
                                        std::uint32_t taxa);
  EscritorDeWav(EscritorDeWav&& o) noexcept;
  EscritorDeWav& operator=(EscritorDeWav&&) = delete;
  ~EscritorDeWav();

  Resultado<void> escrever(std::span<const float> intercaladas);
  // Completes the header's sizes and closes the file.
  Resultado<void> finalizar();
  // Removes the unfinished file.
  void descartar();

 private:
  EscritorDeWav(std::FILE* f, std::filesystem::path caminho, std::uint16_t canais, std::uint32_t taxa)
      : f_(f), caminho_(std::move(caminho)), canais_(canais), taxa_(taxa) {}
  std::FILE* f_ = nullptr;
  std::filesystem::path caminho_;
  std::uint16_t canais_;
  std::uint32_t taxa_;
  std::uint64_t bytes_ = 0;
};

}  // namespace qz::plugins

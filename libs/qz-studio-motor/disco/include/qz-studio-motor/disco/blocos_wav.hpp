#pragma once
// The chunk walk of a RIFF or RF64 WAVE file, shared by the track reader and the import's own
// WAV reader: it finds the "fmt " chunk (the last one before "data"), the "ds64" data size and
// the data chunk, reading only chunk headers and at most two chunks of up to 1024 bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

namespace qz::motor {

inline constexpr std::size_t MAIOR_BLOCO_LIDO_DO_WAV = 1024;

struct BlocosDoWav {
  bool rf64 = false;
  // The "fmt " chunk's bytes, when one of 16 to 1024 bytes came before "data".
  std::optional<std::array<std::uint8_t, MAIOR_BLOCO_LIDO_DO_WAV>> fmt;
  std::size_t tamanho_do_fmt = 0;
  std::uint64_t inicio_dos_dados = 0;  // offset of the first sample byte
  // The data bytes that are really in the file: the declared size (the "ds64" size for an RF64
  // size of 0xFFFFFFFF, or no limit without "ds64"), cut to what the file holds.
  std::uint64_t bytes_presentes = 0;
};

enum class FalhaDosBlocos {
  nao_e_wav,   // no RIFF/RF64 WAVE heading, or a chunk's body could not be read
  sem_dados,   // a chunk header could not be read, or the walk passed the end without "data"
};

// Reads exactly destino.size() bytes at an offset; false on any shortfall or error.
using LerBytesEm = std::function<bool(std::uint64_t posicao, std::span<std::uint8_t> destino)>;

std::expected<BlocosDoWav, FalhaDosBlocos> percorrer_blocos_wav(const LerBytesEm& ler, std::uint64_t tamanho_do_arquivo);

}  // namespace qz::motor

/*
 * Walks the chunks of a RIFF or RF64 file through the caller's read function until it meets
 * "data", and reports where the samples start and how many bytes of them are present. "fmt " and
 * "ds64" count only when they come before "data".
 */
#include "qz-studio-motor/disco/blocos_wav.hpp"

#include "qz-comum/bytes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qz::motor {

std::expected<BlocosDoWav, FalhaDosBlocos> percorrer_blocos_wav(const LerBytesEm& ler, std::uint64_t tamanho) {
  using Falha = std::unexpected<FalhaDosBlocos>;
  std::uint8_t cabeca[12];
  if (!ler(0, cabeca)) return Falha(FalhaDosBlocos::nao_e_wav);
  BlocosDoWav b;
  b.rf64 = std::memcmp(cabeca, "RF64", 4) == 0;
  if ((!b.rf64 && std::memcmp(cabeca, "RIFF", 4) != 0) || std::memcmp(cabeca + 8, "WAVE", 4) != 0)
    return Falha(FalhaDosBlocos::nao_e_wav);

  std::optional<std::uint64_t> tamanho_ds64;
  std::array<std::uint8_t, MAIOR_BLOCO_LIDO_DO_WAV> corpo{};
  std::uint64_t p = 12;
  for (;;) {
    std::uint8_t h[8];
    if (!ler(p, h)) return Falha(FalhaDosBlocos::sem_dados);
    p += 8;
    const std::uint32_t s = ler_u32_le(h + 4);
    if (std::memcmp(h, "data", 4) == 0) {
      std::uint64_t declarado = s;
      // In RF64 an all-ones size defers to ds64; without one, the file's length decides.
      if (b.rf64 && s == 0xFFFFFFFFu) declarado = tamanho_ds64.value_or(std::numeric_limits<std::uint64_t>::max());
      b.inicio_dos_dados = p;
      // A header claiming 1000 bytes where 600 remain gives 600.
      b.bytes_presentes = std::min(declarado, p < tamanho ? tamanho - p : 0);
      return b;
    }
    const bool fmt = std::memcmp(h, "fmt ", 4) == 0;
    // At least 16 bytes, so the 64-bit size at offset 8 was really read.
    if ((fmt || std::memcmp(h, "ds64", 4) == 0) && s >= 16 && s <= MAIOR_BLOCO_LIDO_DO_WAV) {
      if (!ler(p, std::span<std::uint8_t>(corpo.data(), s))) return Falha(FalhaDosBlocos::nao_e_wav);
      if (fmt) {
        b.fmt = corpo;
        b.tamanho_do_fmt = s;
      } else {
        tamanho_ds64 = ler_u64_le(corpo.data() + 8);
      }
    }
    // Chunks are padded to an even size.
    p += std::uint64_t{s} + (s & 1u);
    if (p >= tamanho) return Falha(FalhaDosBlocos::sem_dados);
  }
}

}  // namespace qz::motor

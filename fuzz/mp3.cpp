// The MP3 block reader of the page's demo sound (libs/qz-mp3): the input is a whole file. It is
// indexed, read from the start in blocks, and read again at a position the last bytes choose,
// which restarts the decoder. Every sample comes out finite, and a read past the end is silence.
#include <cmath>
#include <cstdint>
#include <vector>

#include "apoio.hpp"
#include "qz-mp3/leitor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  static qz::mp3::LeitorEmBlocos leitor;  // large: kept out of the stack and built once
  if (leitor.abrir(dados, tamanho) != qz::mp3::Abertura::ok) return 0;
  QZ_EXIGIR(leitor.taxa() >= 8000 && leitor.taxa() <= 48000);
  QZ_EXIGIR(leitor.quadros_mp3() <= tamanho / 24 + 1);
  std::vector<float> bloco(1000);
  const std::uint64_t ate = std::min<std::uint64_t>(leitor.total(), 200000);
  for (std::uint64_t p = 0; p < ate; p += bloco.size()) {
    leitor.ler(p, bloco.data(), bloco.size());
    for (float x : bloco) QZ_EXIGIR(std::isfinite(x));
  }
  const std::uint64_t busca = tamanho >= 2 ? (std::uint64_t{dados[tamanho - 1]} << 8 | dados[tamanho - 2]) * 7 : 0;
  leitor.ler(busca, bloco.data(), bloco.size());
  for (float x : bloco) QZ_EXIGIR(std::isfinite(x));
  leitor.ler(leitor.total(), bloco.data(), 10);
  for (std::size_t i = 0; i < 10; ++i) QZ_EXIGIR(bloco[i] == 0.0f);
  return 0;
}

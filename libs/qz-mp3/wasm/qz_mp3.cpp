// The exports of qz-mp3.wasm: one MP3 file per module instance, read in blocks of mono
// samples. Pointers are byte offsets into the exported memory. Positions and lengths in
// samples are f64, since a long file at a low rate can hold more than 2^32.
//
//   qz_mp3_entrada(n: u32) -> u8*        room for the file's n bytes; drops the file open
//                                        before. 0 for n of 0 or above 256 MiB, or no memory
//   qz_mp3_abrir(n: u32) -> i32          indexes the n bytes written there: 1 ready, 0 not an
//                                        MP3, -1 more bytes than the room holds
//   qz_mp3_quadros() -> f64              playable samples per channel (0 before abrir)
//   qz_mp3_taxa() -> u32                 sample rate in Hz (0 before abrir)
//   qz_mp3_memoria(n: u32) -> f32*       room for n output samples, n at most 48000 (0 above)
//   qz_mp3_ler(posicao: f64, n: u32) -> u32
//                                        writes n mono samples from posicao there (0 past the
//                                        end or for a damaged frame); n, or 0 when n exceeds
//                                        the room or no file is open
//   qz_mp3_fechar()                      frees the file and the index
#include <cstdint>
#include <cstdlib>

#include "qz-mp3/leitor.hpp"

#define QZ_EXPORTAR(nome) extern "C" __attribute__((export_name(#nome)))

namespace {
constexpr std::uint32_t MAIOR_BLOCO = 48000;
qz::mp3::LeitorEmBlocos* leitor = nullptr;
std::uint8_t* arquivo = nullptr;
std::uint32_t no_arquivo = 0;
bool aberto = false;
float saida[MAIOR_BLOCO];
std::uint32_t na_saida = 0;
}  // namespace

QZ_EXPORTAR(qz_mp3_fechar) void qz_mp3_fechar() {
  if (leitor) leitor->abrir(nullptr, 0);
  std::free(arquivo);
  arquivo = nullptr;
  no_arquivo = 0;
  aberto = false;
}
QZ_EXPORTAR(qz_mp3_entrada) std::uint8_t* qz_mp3_entrada(std::uint32_t n) {
  qz_mp3_fechar();
  if (n == 0 || n > qz::mp3::MAIOR_ARQUIVO) return nullptr;
  arquivo = static_cast<std::uint8_t*>(std::malloc(n));
  no_arquivo = arquivo ? n : 0;
  return arquivo;
}
QZ_EXPORTAR(qz_mp3_abrir) std::int32_t qz_mp3_abrir(std::uint32_t n) {
  aberto = false;
  if (!arquivo || n > no_arquivo) return -1;
  if (!leitor) leitor = new qz::mp3::LeitorEmBlocos;
  aberto = leitor->abrir(arquivo, n) == qz::mp3::Abertura::ok;
  return aberto ? 1 : 0;
}
QZ_EXPORTAR(qz_mp3_quadros) double qz_mp3_quadros() { return aberto ? static_cast<double>(leitor->total()) : 0.0; }
QZ_EXPORTAR(qz_mp3_taxa) std::uint32_t qz_mp3_taxa() { return aberto ? leitor->taxa() : 0; }
QZ_EXPORTAR(qz_mp3_memoria) float* qz_mp3_memoria(std::uint32_t n) {
  if (n > MAIOR_BLOCO) return nullptr;
  na_saida = n;
  return saida;
}
QZ_EXPORTAR(qz_mp3_ler) std::uint32_t qz_mp3_ler(double posicao, std::uint32_t n) {
  if (!aberto || n > na_saida) return 0;
  // A position that is negative, not a number or past 2^53 reads as past the end.
  const std::uint64_t p = posicao >= 0 && posicao < 9007199254740992.0 ? static_cast<std::uint64_t>(posicao) : UINT64_MAX;
  leitor->ler(p, saida, n);
  return n;
}

// The exports of qz-mesa.wasm, the console mixer model the audio worklet runs. One mixer per
// module instance. Pointers are byte offsets into the exported memory; the worklet reads and
// writes 32-bit floats there.
//
//   qz_mesa_nova(canais: u32, taxa: f32) -> i32     1 when the mixer is ready, 0 for values out
//                                                   of range (1..64 channels)
//   qz_mesa_zerar()                                 clears filter, compressor and gain states
//   qz_mesa_sumir() / qz_mesa_surgir()              10 ms fade out / in of the whole output
//   qz_mesa_sumiu() -> i32                          1 once faded out entirely
//   qz_mesa_parametros(n: u32) -> f32*              room for n parameter values (0 when n is
//                                                   larger than the vector can be)
//   qz_mesa_aplicar(n: u32)                         applies the first n values written there
//   qz_mesa_entrada(canal: u32) -> f32*             128 input samples of a channel (0 outside)
//   qz_mesa_processar(quadros: u32)                 mixes up to 128 frames
//   qz_mesa_saida(lado: u32) -> f32*                128 output samples: 0 left, 1 right
//   qz_mesa_medidores() -> f32*                     canais + 2 peaks of the last block
//   qz_mesa_dinamica() -> f32*                      3 x canais: input, output, reduction (dB)
#include <cstdint>

#include "qz-mesa-web/mesa_do_demo.hpp"

#define QZ_EXPORTAR(nome) extern "C" __attribute__((export_name(#nome)))

namespace {
qz::mesaweb::MesaDoDemo* mesa = nullptr;
float parametros[qz::mesaweb::vetor::MAIOR];
}  // namespace

QZ_EXPORTAR(qz_mesa_nova) std::int32_t qz_mesa_nova(std::uint32_t canais, float taxa) {
  if (!mesa) mesa = new qz::mesaweb::MesaDoDemo;
  return mesa->preparar(canais, taxa) ? 1 : 0;
}
QZ_EXPORTAR(qz_mesa_zerar) void qz_mesa_zerar() {
  if (mesa) mesa->zerar();
}
QZ_EXPORTAR(qz_mesa_sumir) void qz_mesa_sumir() {
  if (mesa) mesa->sumir();
}
QZ_EXPORTAR(qz_mesa_surgir) void qz_mesa_surgir() {
  if (mesa) mesa->surgir();
}
QZ_EXPORTAR(qz_mesa_sumiu) std::int32_t qz_mesa_sumiu() { return !mesa || mesa->sumiu() ? 1 : 0; }
QZ_EXPORTAR(qz_mesa_parametros) float* qz_mesa_parametros(std::uint32_t n) {
  return n <= qz::mesaweb::vetor::MAIOR ? parametros : nullptr;
}
QZ_EXPORTAR(qz_mesa_aplicar) void qz_mesa_aplicar(std::uint32_t n) {
  if (mesa && n <= qz::mesaweb::vetor::MAIOR) mesa->aplicar({parametros, n});
}
QZ_EXPORTAR(qz_mesa_entrada) float* qz_mesa_entrada(std::uint32_t canal) { return mesa ? mesa->entrada(canal) : nullptr; }
QZ_EXPORTAR(qz_mesa_processar) void qz_mesa_processar(std::uint32_t quadros) {
  if (mesa && mesa->canais()) mesa->processar(quadros);
}
QZ_EXPORTAR(qz_mesa_saida) const float* qz_mesa_saida(std::uint32_t lado) {
  return mesa && mesa->canais() && lado < 2 ? mesa->saida(lado) : nullptr;
}
QZ_EXPORTAR(qz_mesa_medidores) const float* qz_mesa_medidores() {
  return mesa && mesa->canais() ? mesa->medidores().data() : nullptr;
}
QZ_EXPORTAR(qz_mesa_dinamica) const float* qz_mesa_dinamica() {
  return mesa && mesa->canais() ? mesa->dinamica().data() : nullptr;
}

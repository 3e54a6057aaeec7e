#pragma once
// An MPEG-1 / MPEG-2 / MPEG-2.5 Layer III frame decoder of fixed size: no allocation, no
// exceptions, every length a file states checked against the bytes there are. It builds both
// natively and for wasm32 (qz-mp3.wasm).
//
// One Decodificador keeps the state that runs from frame to frame: the bit reservoir (main data
// of earlier frames), the IMDCT overlap and the synthesis filter's history. Frames go in one at
// a time, whole, as the index (leitor.hpp) cut them.
#include <cstddef>
#include <cstdint>

namespace qz::mp3 {

// The most bytes a Layer III frame can span (8 kHz, 160 kbit/s, padded).
inline constexpr std::size_t MAIOR_QUADRO = 2881;
inline constexpr std::size_t AMOSTRAS_MAX = 1152;  // per channel and frame

struct Cabecalho {
  std::uint8_t versao = 0;        // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
  std::uint8_t indice_da_taxa = 0;  // 0..8: the row of the band tables
  std::uint8_t modo = 0;          // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
  std::uint8_t extensao = 0;      // joint stereo: bit 1 M/S, bit 0 intensity
  bool crc = false;
  std::uint32_t taxa = 0;         // Hz
  std::uint32_t kbps = 0;
  std::uint32_t tamanho = 0;      // bytes of the whole frame
  unsigned canais() const { return modo == 3 ? 1 : 2; }
  unsigned amostras() const { return versao == 0 ? 1152 : 576; }
  unsigned granulos() const { return versao == 0 ? 2 : 1; }
  // Bytes of side information after the header (and its CRC).
  unsigned lateral() const { return versao == 0 ? (canais() == 1 ? 17 : 32) : (canais() == 1 ? 9 : 17); }
};

// Reads a Layer III header from 4 bytes. False for anything else: other layers, reserved
// values, free format (a bit rate index of 0), which this reader does not follow.
bool ler_cabecalho(const std::uint8_t* b, std::size_t n, Cabecalho& h);

class Decodificador {
 public:
  Decodificador();
  // Forgets the reservoir, the overlap and the filter history (a seek).
  void zerar();
  // Decodes one whole frame into saida[c][i] (c < canais of the header, i < its samples).
  // A frame that is damaged (bad header, side information that points past its data, a
  // Huffman code that does not end in its granule, a reservoir that earlier frames did not
  // fill) comes out as silence of its length. Returns the samples per channel, or 0 when
  // the bytes are not a Layer III frame at all. With `mono`, a stereo frame comes out as the
  // channel average in saida[0], through one synthesis filter (which is linear, so the average
  // of its inputs gives the average of its outputs); every frame of a stream must then be
  // decoded so.
  unsigned decodificar(const std::uint8_t* quadro, std::size_t n, float saida[2][AMOSTRAS_MAX], bool mono = false);
  // True when the last frame decoded was damaged and came out as silence.
  // Granules decoded so far in short blocks; tests check that a fixture has them.
  std::uint64_t granulos_curtos() const { return granulos_curtos_; }

 private:
  struct Granulo;
  bool decodificar_granulos(const Cabecalho& h, const std::uint8_t* quadro, std::size_t n,
                            float saida[2][AMOSTRAS_MAX], bool mono);

  // Bit reservoir: the main data of earlier frames, newest last.
  std::uint8_t reservatorio_[4096];
  std::size_t no_reservatorio_ = 0;
  float sobreposicao_[2][32][18];
  float v_[2][1024];
  unsigned v_inicio_[2] = {0, 0};
  bool danificado_ = false;
  std::uint64_t granulos_curtos_ = 0;
};

// The requantisation, IMDCT and synthesis run with the widest vector instructions the width
// allows (qz::simd::largura on x86-64: AVX-512, AVX2 or the portable ones, which the WebAssembly
// build runs); every width gives the same bits.

}  // namespace qz::mp3

#pragma once
// Constant tables of the Layer III decoder (tabelas.cpp).
#include <cstdint>

namespace qz::mp3::tabela {

// One Huffman code: the code bits and lengths of each value, row-major (x * largura + y),
// and the extra bits that follow a value of 15.
struct Huffman {
  const std::uint16_t* codigos;
  const std::uint8_t* comprimentos;
  std::uint8_t largura;
  std::uint8_t bits_extras;
};

extern const Huffman PARES[32];
extern const Huffman QUADRAS[2];
extern const std::uint16_t BANDAS_LONGAS[9][23];
extern const std::uint16_t BANDAS_CURTAS[9][14];
extern const std::uint8_t PRE_ENFASE[22];
extern const std::int32_t JANELA_METADE[257];

}  // namespace qz::mp3::tabela

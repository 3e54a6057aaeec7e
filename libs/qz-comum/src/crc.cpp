#include "qz-comum/crc.hpp"

#include <array>
#include <cstddef>

namespace qz {

namespace {

using Tabela = std::array<std::uint16_t, 256>;

// TABELAS[k][b]: the register after byte b followed by k zero bytes, so that sixteen bytes can
// be folded in with independent lookups.
constexpr std::array<Tabela, 16> TABELAS = [] {
  std::array<Tabela, 16> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t v = static_cast<std::uint16_t>(i);
    for (int b = 0; b < 8; ++b) v = (v & 1) ? static_cast<std::uint16_t>((v >> 1) ^ 0xA001) : static_cast<std::uint16_t>(v >> 1);
    t[0][i] = v;
  }
  for (std::size_t k = 1; k < 16; ++k)
    for (unsigned i = 0; i < 256; ++i) {
      const std::uint16_t v = t[k - 1][i];
      t[k][i] = static_cast<std::uint16_t>((v >> 8) ^ t[0][v & 0xFF]);
    }
  return t;
}();

inline std::uint16_t passo(std::uint16_t v, std::uint8_t b) {
  return static_cast<std::uint16_t>((v >> 8) ^ TABELAS[0][(v ^ b) & 0xFF]);
}

}  // namespace

std::uint16_t crc16_modbus_byte_a_byte(std::span<const std::uint8_t> bytes) {
  std::uint16_t v = 0xFFFF;
  for (std::uint8_t b : bytes) v = passo(v, b);
  return v;
}

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) {
  std::uint32_t v = 0xFFFF;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 16; n -= 16, p += 16) {
    // The register only touches the first two bytes; each byte i then needs 15 - i more steps.
    v = static_cast<std::uint32_t>(TABELAS[15][(p[0] ^ v) & 0xFF]) ^ TABELAS[14][(p[1] ^ (v >> 8)) & 0xFF] ^
        TABELAS[13][p[2]] ^ TABELAS[12][p[3]] ^ TABELAS[11][p[4]] ^ TABELAS[10][p[5]] ^ TABELAS[9][p[6]] ^
        TABELAS[8][p[7]] ^ TABELAS[7][p[8]] ^ TABELAS[6][p[9]] ^ TABELAS[5][p[10]] ^ TABELAS[4][p[11]] ^
        TABELAS[3][p[12]] ^ TABELAS[2][p[13]] ^ TABELAS[1][p[14]] ^ TABELAS[0][p[15]];
  }
  std::uint16_t r = static_cast<std::uint16_t>(v);
  for (; n > 0; --n, ++p) r = passo(r, *p);
  return r;
}

}  // namespace qz

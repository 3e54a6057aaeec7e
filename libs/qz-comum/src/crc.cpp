#include "qz-comum/crc.hpp"

#include <array>

namespace qz {

namespace {

constexpr std::array<std::uint16_t, 256> TABELA_DO_CRC = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t v = static_cast<std::uint16_t>(i);
    for (int b = 0; b < 8; ++b) v = (v & 1) ? static_cast<std::uint16_t>((v >> 1) ^ 0xA001) : static_cast<std::uint16_t>(v >> 1);
    t[i] = v;
  }
  return t;
}();

}  // namespace

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) {
  std::uint16_t v = 0xFFFF;
  for (std::uint8_t b : bytes) v = static_cast<std::uint16_t>((v >> 8) ^ TABELA_DO_CRC[(v ^ b) & 0xFF]);
  return v;
}

}  // namespace qz

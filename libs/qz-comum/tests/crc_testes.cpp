// The sixteen-table CRC against the one-table byte loop and the published check values.
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "qz-comum/crc.hpp"

namespace {

std::span<const std::uint8_t> bytes_de(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc16, ValoresConhecidos) {
  struct Caso {
    std::string_view dados;
    std::uint16_t crc;
  };
  // The catalogue's check value of CRC-16/MODBUS, the link's request frame, nothing.
  for (const Caso& c : {Caso{"123456789", 0x4B37}, {std::string_view("\x80\x04\x00\x00", 4), 0x2568}, {"", 0xFFFF}}) {
    EXPECT_EQ(qz::crc16_modbus_byte_a_byte(bytes_de(c.dados)), c.crc) << c.dados;
    EXPECT_EQ(qz::crc16_modbus(bytes_de(c.dados)), c.crc) << c.dados;
  }
  // Runs of one byte value over several sixteen-byte steps.
  for (std::uint8_t v : {0x00, 0x01, 0x80, 0xFF})
    for (std::size_t n : {16u, 33u, 257u}) {
      const std::vector<std::uint8_t> b(n, v);
      EXPECT_EQ(qz::crc16_modbus(b), qz::crc16_modbus_byte_a_byte(b)) << int(v) << " " << n;
    }
}

// Every length around the sixteen-byte steps, at every alignment, and the large frames.
TEST(Crc16, IgualAoLacoByteAByteEmDadosAleatorios) {
  std::mt19937 g(12345);
  std::vector<std::uint8_t> b(65536 + 64);
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  const std::span<const std::uint8_t> todos(b);
  for (std::size_t inicio = 0; inicio < 16; ++inicio)
    for (std::size_t n = 0; n <= 300; ++n) {
      const auto s = todos.subspan(inicio, n);
      ASSERT_EQ(qz::crc16_modbus(s), qz::crc16_modbus_byte_a_byte(s)) << inicio << " " << n;
    }
  for (std::size_t n : {1500u, 4096u, 65535u, 65536u, 65536u + 63u}) {
    const auto s = todos.first(n);
    EXPECT_EQ(qz::crc16_modbus(s), qz::crc16_modbus_byte_a_byte(s)) << n;
  }
}

}  // namespace

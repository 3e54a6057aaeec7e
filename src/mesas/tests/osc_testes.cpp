/*
 * Pins how palavras_do_blob reads 32-bit little-endian words that follow a four-byte count,
 * including ranges that are empty, reversed or longer than the data.
 */
#include <gtest/gtest.h>

#include "mesas/osc.hpp"

using namespace qz::mesas;

namespace {

TEST(PalavrasDoBlob, LittleEndianDepoisDaContagem) {
  const std::vector<std::uint8_t> blob{3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  // The range starts at the first index and stops before the second, so 1, 3 gives words 1 and 2.
  EXPECT_EQ(palavras_do_blob(blob, 0, 3), (std::vector<std::int32_t>{1, 2, -1}));
  EXPECT_EQ(palavras_do_blob(blob, 1, 3), (std::vector<std::int32_t>{2, -1}));
  EXPECT_TRUE(palavras_do_blob(blob, 2, 2).empty());
  EXPECT_TRUE(palavras_do_blob(blob, 3, 1).empty());
  const std::vector<std::uint8_t> misto{1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0xBF};
  // The count here says 1, yet both words are returned: the range and the bytes present decide,
  // not the count.
  EXPECT_EQ(palavras_do_blob(misto, 0, 2), (std::vector<std::int32_t>{0x12345678, static_cast<std::int32_t>(0xBF800000)}));
  const std::vector<std::uint8_t> so_contagem{9, 0, 0, 0};
  EXPECT_TRUE(palavras_do_blob(so_contagem, 0, 0).empty());
}

// A range past the blob gives the words that are there, never bytes beyond it.
TEST(PalavrasDoBlob, FaixaAlemDoBlob) {
  const std::vector<std::uint8_t> blob{2, 0, 0, 0, 5, 0, 0, 0, 6, 0};  // a word and a half
  EXPECT_EQ(palavras_do_blob(blob, 0, 9), (std::vector<std::int32_t>{5}));
  EXPECT_TRUE(palavras_do_blob({}, 0, 4).empty());
  // Two bytes do not even hold the count.
  EXPECT_TRUE(palavras_do_blob(std::vector<std::uint8_t>{1, 0}, 0, 1).empty());
}

}  // namespace

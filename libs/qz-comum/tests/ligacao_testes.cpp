// The link frame both the link core and the updater build on, the byte order helpers under it,
// and the errno texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "qz-comum/bytes.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/quadro_de_ligacao.hpp"

namespace qz {
namespace {

// Dereferences unchecked, so the literals must be valid hex.
std::vector<std::uint8_t> bytes_hex(std::string_view h) { return *hex_em_bytes(h); }

TEST(QuadroDeLigacao, MontarESelar) {
  // The hello and the keep-alive read, as the consoles send them.
  EXPECT_EQ(para_hex(ligacao::montar_quadro(0, bytes_hex("00"))), "800400002568");
  // The second byte is the payload size plus 3, and the whole frame is that byte plus 2: a
  // two-byte payload gives 05 and seven bytes. The check closes the frame, high byte first.
  EXPECT_EQ(para_hex(ligacao::montar_quadro(6, bytes_hex("0002"))), "8005060002d244");
  // The largest payload brings the length byte to 255 and the frame to 257 bytes. One byte more
  // would not fit that field, so it throws instead of wrapping.
  EXPECT_EQ(ligacao::montar_quadro(3, std::vector<std::uint8_t>(ligacao::CARGA_MAXIMA)).size(), 257u);
  EXPECT_THROW(ligacao::montar_quadro(3, std::vector<std::uint8_t>(ligacao::CARGA_MAXIMA + 1)), std::length_error);

  auto q = bytes_hex("8005060002ffff");
  EXPECT_FALSE(ligacao::selo_confere(q));
  // Rewrites the last two bytes in place, so the frame must already have room for the check.
  ligacao::selar(q);
  EXPECT_EQ(para_hex(q), "8005060002d244");
  EXPECT_TRUE(ligacao::selo_confere(q));
  // One byte is too short to hold a check, and the answer is a plain false.
  EXPECT_FALSE(ligacao::selo_confere(bytes_hex("80")));
}

TEST(QuadroDeLigacao, QuadroNoInicio) {
  struct Caso {
    const char* nome;
    std::string_view bytes;
    std::size_t tamanho;
  };
  // A size of 0 means no whole valid frame at the start. Otherwise the size covers only the first
  // frame, 7 even with another byte after it, so a reader knows how far to advance. In "80ff..."
  // the length byte claims 257 bytes and only seven are there.
  const Caso casos[] = {
      {"exact", "8005060002d244", 7},
      {"followed by more", "8005060002d24480", 7},
      {"cut short", "8005060002d2", 0},
      {"bad check", "8005060002d245", 0},
      {"bad start byte", "0005060002d244", 0},
      {"length below 3", "8002000000", 0},
      {"length past the bytes", "80ff060002d244", 0},
      {"nothing", "", 0},
  };
  for (const auto& c : casos) EXPECT_EQ(ligacao::quadro_no_inicio(bytes_hex(c.bytes)), c.tamanho) << c.nome;
}

TEST(Bytes, OrdemDosBytes) {
  const auto b = bytes_hex("0102030405060708");
  EXPECT_EQ(ler_u16_le(b.data()), 0x0201u);
  EXPECT_EQ(ler_u32_le(b.data()), 0x04030201u);
  EXPECT_EQ(ler_u64_le(b.data()), 0x0807060504030201ull);
  EXPECT_EQ(ler_u16_be(b.data()), 0x0102u);
  EXPECT_EQ(ler_u32_le(bytes_hex("ffffffff").data()), 0xFFFFFFFFu);
  EXPECT_EQ(ler_i24_le(bytes_hex("ffff7f").data()), 8388607);
  // The top bit of the third byte is the sign and must be spread over the upper eight bits:
  // 0x800000 reads as -8388608.
  EXPECT_EQ(ler_i24_le(bytes_hex("000080").data()), -8388608);
  EXPECT_EQ(ler_i24_le(bytes_hex("ffffff").data()), -1);

  std::uint8_t e[8]{};
  escrever_u64_le(e, 0x0807060504030201ull);
  EXPECT_EQ(para_hex(e), "0102030405060708");
  escrever_u32_le(e, 0xA1B2C3D4u);
  escrever_u16_le(e + 4, 0xE5F6);
  // Limited to six bytes because the last two still hold 07 08 from the 64-bit write.
  EXPECT_EQ(para_hex(std::span(e).first(6)), "d4c3b2a1f6e5");

  std::string s;
  acrescentar_u32_le(s, 0x80FF0102u);
  acrescentar_u16_be(s, 0xABCD);
  EXPECT_EQ(s, std::string("\x02\x01\xff\x80\xab\xcd", 6));
  std::vector<std::uint8_t> v;
  acrescentar_u64_le(v, 1);
  acrescentar_u16_le(v, 0x0102);
  EXPECT_EQ(para_hex(v), "01000000000000000201");
}

// Big-endian reads and writes against the bytes spelled out, and 24-bit samples through their
// extremes: a wrong shift or a lost sign shows in one of these.
TEST(Bytes, OrdemGrandeEAmostrasDe24Bits) {
  // Starts with 81 so that the top bit is set, which would expose a sign extension while the bytes
  // are being joined.
  const auto b = bytes_hex("8102030405060708");
  EXPECT_EQ(ler_u32_be(b.data()), 0x81020304u);
  EXPECT_EQ(ler_u64_be(b.data()), 0x8102030405060708ull);
  EXPECT_EQ(ler_u64_be(bytes_hex("ffffffffffffffff").data()), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(ler_u24_be(b.data()), 0x810203u);

  std::uint8_t e[6]{};
  escrever_u32_be(e, 0xA1B2C3D4u);
  escrever_u16_be(e + 4, 0xE5F6);
  EXPECT_EQ(para_hex(e), "a1b2c3d4e5f6");
  escrever_u24_be(e, 0xFF123456u);  // the top byte is not part of the field
  // The d4 left by the earlier write shows that only three bytes were touched.
  EXPECT_EQ(para_hex(e), "123456d4e5f6");
  std::vector<std::uint8_t> v;
  acrescentar_u32_be(v, 0x80FF0102u);
  acrescentar_u64_be(v, 0x0102030405060780ull);
  EXPECT_EQ(para_hex(v), "80ff01020102030405060780");

  const struct {
    std::int32_t amostra;
    std::string_view hex;
  } casos[] = {{0, "000000"}, {1, "010000"}, {-1, "ffffff"}, {8388607, "ffff7f"}, {-8388608, "000080"},
               {0x123456, "563412"}, {-0x123456, "aacbed"}};
  // Negative samples are stored in 24-bit two's complement: -0x123456 is 0x1000000 - 0x123456 =
  // 0xEDCBAA, written low byte first as aa cb ed. Reading it back must restore the sign.
  for (const auto& c : casos) {
    std::uint8_t a[3]{};
    escrever_i24_le(a, c.amostra);
    EXPECT_EQ(para_hex(a), c.hex) << c.amostra;
    EXPECT_EQ(ler_i24_le(a), c.amostra) << c.amostra;
  }
}

TEST(Erros, TextosDoErrno) {
  EXPECT_EQ(texto_do_errno(ENOENT), "No such file or directory");
  // The number is Linux's value for ECONNREFUSED, so this text holds for that platform only.
  EXPECT_EQ(texto_do_errno_com_codigo(ECONNREFUSED), "Connection refused (os error 111)");
}

// The error code forms give the same text as the number, whichever category the caller made.
TEST(Erros, CodigoDeErroComOMesmoTexto) {
  for (int e : {ENOENT, EACCES, ENOSPC, EEXIST}) {
    EXPECT_EQ(texto_do_errno(std::error_code(e, std::system_category())), texto_do_errno(e)) << e;
    EXPECT_EQ(texto_do_errno(std::error_code(e, std::generic_category())), texto_do_errno(e)) << e;
  }
  // Set right before the call that reads it, since a library call in between could change errno.
  errno = ENOSPC;
  const std::error_code lido = erro_do_errno();
  // Matches through the portable error condition, so this does not depend on which of the two
  // standard categories the code carries.
  EXPECT_EQ(lido, std::errc::no_space_on_device);
  EXPECT_EQ(texto_do_errno(lido), "No space left on device");
}

}  // namespace
}  // namespace qz

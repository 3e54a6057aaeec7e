// Export WAV writing: the dither's golden values and histogram, the 24-bit rounding, the
// canonical header with its pad byte, the write buffer, and the texts of write errors.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "apoio.hpp"
#include "qz-studio-motor/disco/falhas.hpp"
#include "qz-studio-motor/exportar/wav.hpp"

namespace qz::motor {
namespace {

using namespace teste;

// Takes one channel through the 16-bit path at 44.1 kHz, where no resampler is involved and what
// comes out is the dither and rounding alone. The flush adds whatever the converter still holds to
// the same y.
std::vector<std::int32_t> converter_16(const std::vector<float>& x) {
  ConversorDeSaida c = criar_conversor(true, 44100, 1);
  std::vector<std::int32_t> y;
  converter_bloco_de_saida(c, x, y);
  esvaziar_conversor(c, y);
  return y;
}

TEST(WavDeExportacao, DitherDoSilencio) {
  const auto y = converter_16(std::vector<float>(2'000'000, 0.0f));
  // Golden values: they change if the seed, the order of the draws or the rounding changes, even
  // when the statistics below still hold.
  EXPECT_EQ(std::vector<std::int32_t>(y.begin(), y.begin() + 6), (std::vector<std::int32_t>{0, 0, 0, 0, 0, -1}));
  std::array<std::size_t, 3> contagem{};
  for (auto v : y) {
    ASSERT_GE(v, -1);
    ASSERT_LE(v, 1);
    ++contagem[static_cast<std::size_t>(v + 1)];
  }
  // Triangular noise of one step either way: 1/8, 3/4, 1/8.
  const double n = static_cast<double>(y.size());
  // The noise is the difference of two uniform draws, and it passes 0.5 with probability 0.5 x 0.5
  // / 2 = 0.125 on each side. The seed is fixed, so the counts are the same on every run.
  EXPECT_NEAR(contagem[0] / n, 0.125, 0.002);
  EXPECT_NEAR(contagem[1] / n, 0.75, 0.002);
  EXPECT_NEAR(contagem[2] / n, 0.125, 0.002);
  // A new converter starts from the same seed: the same mix gives the same file.
  EXPECT_EQ(converter_16(std::vector<float>(2'000'000, 0.0f)), y);
}

TEST(WavDeExportacao, GeradorDoDither) {
  // xorshift64* from the seed, by hand: the first draw.
  std::uint64_t s = SEMENTE_DO_DITHER;
  // A second copy of the state is advanced by hand, so that both the value drawn and the state
  // left behind can be compared. The multiplication shapes only the output and is not stored in
  // the state.
  std::uint64_t e = SEMENTE_DO_DITHER;
  e ^= e >> 12;
  e ^= e << 25;
  e ^= e >> 27;
  const float esperado = static_cast<float>((e * 0x2545F4914F6CDD1Dull) >> 40) / 16777216.0f;
  EXPECT_EQ(sortear_do_dither(s), esperado);
  EXPECT_EQ(s, e);
  // Full scale and beyond, and values that are not numbers.
  const float inf = std::numeric_limits<float>::infinity();
  const auto y = converter_16({1.0f, 2.0f, -1.0f, -5.0f, std::nanf(""), inf, -inf, 0.5f});
  // Full scale is 32768 before the noise, and the noise is less than one step, so the result
  // rounds to at least 32767 and is clamped there. At the negative end -32768 fits, so the noise
  // may still raise it to -32767.
  EXPECT_EQ(y[0], 32767);
  EXPECT_EQ(y[1], 32767);
  EXPECT_TRUE(y[2] == -32768 || y[2] == -32767);
  EXPECT_TRUE(y[3] == -32768 || y[3] == -32767);
  // In 16 bits NaN and both infinities count as silence, which leaves only the dither of one step
  // at most. The 24-bit path below sends the infinities to the limits instead.
  for (int i : {4, 5, 6}) EXPECT_LE(std::abs(y[i]), 1) << i;
  EXPECT_LE(std::abs(y[7] - 16384), 1);
}

TEST(WavDeExportacao, VinteEQuatroBits) {
  ConversorDeSaida c = criar_conversor(false, 48000, 1);
  EXPECT_FALSE(c.resampler);
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<std::int32_t> y;
  // There is no dither here, so the results are exact: 1.0 scales to 8388608 and is clamped by
  // one, and half a step rounds away from zero on both sides.
  converter_bloco_de_saida(c, std::vector<float>{1.0f, -1.0f, 0.5f, 0.5f / 8388608, -0.5f / 8388608, std::nanf(""), inf, -inf}, y);
  EXPECT_EQ(y, (std::vector<std::int32_t>{8388607, -8388608, 4194304, 1, -1, 0, 8388607, -8388608}));
  // The resampler exists only when 16-bit output is asked for and the project is not at 44.1 kHz.
  EXPECT_TRUE(criar_conversor(true, 48000, 2).resampler);
  EXPECT_FALSE(criar_conversor(true, 44100, 2).resampler);
}

TEST(WavDeExportacao, CabecalhoEByteDePreenchimento) {
  PastaTemporaria pasta;
  const auto escrever = [&](const std::string& nome, std::uint16_t canais, std::uint16_t bits, std::vector<std::int32_t> a) {
    auto f = sistema_de_arquivos_real().criar_ou_truncar(pasta / nome);
    EXPECT_TRUE(f);
    auto w = abrir_wav_de_exportacao(std::move(*f), 48000, canais, bits);
    EXPECT_TRUE(escrever_amostras_do_wav(w, a));
    EXPECT_EQ(fs::file_size(pasta / nome), 0u) << "nothing reaches the file before the buffer fills";
    EXPECT_TRUE(finalizar_wav(std::move(w)));
    return ler_bytes(pasta / nome);
  };
  // Three 3-byte samples make 9 bytes, an odd amount, so one pad byte follows. The RIFF size
  // counts it, 36 + 9 + 1 = 46, but the data size stays 9.
  const auto impar = escrever("impar.wav", 1, 24, {1, -2, 0x123456});
  ASSERT_EQ(impar.size(), 44u + 9 + 1);
  EXPECT_EQ(tag(impar, 0), "RIFF");
  EXPECT_EQ(u32(impar, 4), 9u + 37);
  EXPECT_EQ(tag(impar, 8), "WAVE");
  EXPECT_EQ(tag(impar, 12), "fmt ");
  EXPECT_EQ(u32(impar, 16), 16u);
  EXPECT_EQ(u16(impar, 20), 1u);
  EXPECT_EQ(u16(impar, 22), 1u);
  EXPECT_EQ(u32(impar, 24), 48000u);
  EXPECT_EQ(u32(impar, 28), 48000u * 3);
  EXPECT_EQ(u16(impar, 32), 3u);
  EXPECT_EQ(u16(impar, 34), 24u);
  EXPECT_EQ(tag(impar, 36), "data");
  EXPECT_EQ(u32(impar, 40), 9u);
  EXPECT_EQ(std::vector<std::uint8_t>(impar.begin() + 44, impar.end()),
            (std::vector<std::uint8_t>{1, 0, 0, 0xFE, 0xFF, 0xFF, 0x56, 0x34, 0x12, 0}));
  const auto vazio = escrever("vazio.wav", 2, 16, {});
  ASSERT_EQ(vazio.size(), 44u);
  EXPECT_EQ(u32(vazio, 4), 36u);
  EXPECT_EQ(u32(vazio, 40), 0u);
  EXPECT_EQ(u16(vazio, 32), 4u);
  const auto estereo = escrever("estereo.wav", 2, 16, {-1, 2, 32767, -32768});
  EXPECT_EQ(std::vector<std::uint8_t>(estereo.begin() + 44, estereo.end()),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 2, 0, 0xFF, 0x7F, 0, 0x80}));

  // Larger than the buffer: several flushes, one pass.
  std::vector<std::int32_t> muitas(300000);
  // The multiplier is odd, so no value repeats within 65,536 samples and a block lost or written
  // twice at a flush would shift what is read back.
  for (std::size_t i = 0; i < muitas.size(); ++i) muitas[i] = static_cast<std::int32_t>(i * 7919 % 65536) - 32768;
  auto f = sistema_de_arquivos_real().criar_ou_truncar(pasta / "grande.wav");
  auto w = abrir_wav_de_exportacao(std::move(*f), 44100, 2, 16);
  ASSERT_TRUE(escrever_amostras_do_wav(w, muitas));
  EXPECT_EQ(w.bytes_de_dados(), 600000u);
  ASSERT_TRUE(finalizar_wav(std::move(w)));
  const auto grande = ler_bytes(pasta / "grande.wav");
  ASSERT_EQ(grande.size(), 600044u);
  for (std::size_t i = 0; i < muitas.size(); i += 997)
    ASSERT_EQ(static_cast<std::int16_t>(u16(grande, 44 + 2 * i)), muitas[i]) << i;
}

TEST(WavDeExportacao, ErrosDeEscrita) {
  PastaTemporaria pasta;
  EXPECT_EQ(mensagem_de_erro_de_gravacao(ErroDeES::do_sistema(ENOSPC)), TEXTO_DISCO_CHEIO);
  EXPECT_EQ(mensagem_de_erro_de_gravacao(ErroDeES::do_sistema(EIO)), TEXTO_NAO_GRAVOU_NA_PASTA);
  SistemaDeArquivosComFalhas falhas;
  falhas.encher_disco_apos(1000);
  auto f = falhas.criar_ou_truncar(pasta / "cheio.wav");
  ASSERT_TRUE(f);
  auto w = abrir_wav_de_exportacao(std::move(*f), 44100, 2, 16);
  // The 4000 bytes pass the 1000-byte limit, yet this succeeds because they are still in the
  // buffer. The full disk shows only in finalizar_wav, so its result has to be checked too.
  ASSERT_TRUE(escrever_amostras_do_wav(w, std::vector<std::int32_t>(2000)));
  auto r = finalizar_wav(std::move(w));
  ASSERT_FALSE(r);
  EXPECT_EQ(mensagem_de_erro_de_gravacao(r.error()), TEXTO_DISCO_CHEIO);
}

}  // namespace
}  // namespace qz::motor

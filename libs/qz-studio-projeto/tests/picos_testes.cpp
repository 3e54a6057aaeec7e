/*
 * Exercises WAV probing, peak calculation, peak file naming and the on-disk peak cache, using real
 * files in a temporary folder for all but the naming checks. Most tests build the WAV bytes in
 * memory, write them out and run the functions on the resulting path. Peaks come as pairs of
 * signed bytes, minimum then maximum, one pair for each 256 frames, with all channels folded
 * together. The cache tests share a fixture whose audio has fixed samples and a fixed modification
 * time, because a stored peak file counts as valid only while the size and time in its header
 * match the audio.
 */
#include "qz-studio-projeto/picos.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ajuda.hpp"

namespace qz::projeto {
namespace {

using teste::amostras16;
using teste::amostras24;
using teste::amostras32;
using teste::amostras_float;
using teste::PastaTemporaria;
using teste::Wav;

// Lets expected peaks be written as plain numbers. The cast does not check the range, so a value
// outside -128..127 would change silently.
std::vector<std::int8_t> bytes_s8(std::initializer_list<int> v) {
  std::vector<std::int8_t> r;
  for (int x : v) r.push_back(static_cast<std::int8_t>(x));
  return r;
}

TEST(PicosSonda, TabelaDeArquivosWav) {
  struct Caso {
    const char* nome;
    std::string bytes;
    Resultado<FormatoDoWav> esperado;
  };
  // Twelve bytes of samples: six frames in 16-bit mono, three in 16-bit stereo, which is where the
  // 6 and 3 in the table come from.
  const std::string seis = amostras16({1, 2, 3, 4, 5, 6});
  // The expected fields are frames, rate, channels, bits and float flag. Two failures are kept
  // apart: a well-formed WAV with an unusable layout is "não suportado", while a broken chunk
  // structure is "não é um WAV". Only whole frames that are really present count: the "data longer
  // than file" case declares 1000 bytes but holds 13, and 13 / 4 gives 3 stereo frames. Samples
  // must come after a "fmt " chunk, and the last one before them wins.
  const std::vector<Caso> casos = {
      {"pcm 16 mono", Wav().fmt(1, 1, 48000, 16).dados(seis).bytes(), FormatoDoWav{6, 48000, 1, 16, false}},
      {"pcm 16 stereo", Wav().fmt(1, 2, 44100, 16).dados(seis).bytes(), FormatoDoWav{3, 44100, 2, 16, false}},
      {"pcm 24", Wav().fmt(1, 1, 48000, 24).dados(amostras24({1, 2})).bytes(), FormatoDoWav{2, 48000, 1, 24, false}},
      {"pcm 32", Wav().fmt(1, 2, 96000, 32).dados(amostras32({1, 2})).bytes(), FormatoDoWav{1, 96000, 2, 32, false}},
      {"float 32", Wav().fmt(3, 1, 48000, 32).dados(amostras_float({0.5f})).bytes(), FormatoDoWav{1, 48000, 1, 32, true}},
      {"extensible pcm 24", Wav().fmt_extensivel(1, 2, 48000, 24).dados(amostras24({1, 2, 3, 4})).bytes(),
       FormatoDoWav{2, 48000, 2, 24, false}},
      {"extensible float", Wav().fmt_extensivel(3, 1, 48000, 32).dados(amostras_float({1, 2})).bytes(),
       FormatoDoWav{2, 48000, 1, 32, true}},
      {"odd chunk before fmt", Wav().pedaco("LIST", "abc").fmt(1, 1, 8000, 16).dados(seis).bytes(),
       FormatoDoWav{6, 8000, 1, 16, false}},
      {"later fmt replaces", Wav().fmt(1, 2, 8000, 24).fmt(1, 1, 8000, 16).dados(seis).bytes(),
       FormatoDoWav{6, 8000, 1, 16, false}},
      {"data longer than file", Wav().fmt(1, 2, 8000, 16).dados_com_tamanho(1000, seis + "x").bytes(),
       FormatoDoWav{3, 8000, 2, 16, false}},
      {"empty data", Wav().fmt(1, 1, 8000, 16).dados("").bytes(), FormatoDoWav{0, 8000, 1, 16, false}},
      {"8-bit", Wav().fmt(1, 1, 8000, 8).dados("ab").bytes(), falha("Formato de áudio não suportado.")},
      {"6 channels", Wav().fmt(1, 6, 8000, 16).dados(seis).bytes(), falha("Formato de áudio não suportado.")},
      {"no channels", Wav().fmt(1, 0, 8000, 16).dados(seis).bytes(), falha("Formato de áudio não suportado.")},
      {"rate 0", Wav().fmt(1, 1, 0, 16).dados(seis).bytes(), falha("Formato de áudio não suportado.")},
      {"float 64", Wav().fmt(3, 1, 8000, 64).dados(std::string(16, '\0')).bytes(), falha("Formato de áudio não suportado.")},
      {"float 16", Wav().fmt(3, 1, 8000, 16).dados(seis).bytes(), falha("Formato de áudio não suportado.")},
      {"mp3 tag", Wav().fmt(0x55, 1, 8000, 16).dados(seis).bytes(), falha("Formato de áudio não suportado.")},
      {"data before fmt", Wav().dados(seis).fmt(1, 1, 8000, 16).bytes(), falha("Este arquivo não é um WAV.")},
      {"short fmt", Wav().pedaco("fmt ", std::string(14, '\1')).dados(seis).bytes(), falha("Este arquivo não é um WAV.")},
      {"no data chunk", Wav().fmt(1, 1, 8000, 16).bytes(), falha("Este arquivo não é um WAV.")},
      {"chunk past the end", Wav().fmt(1, 1, 8000, 16).pedaco("LIST", "").bytes().substr(0, 40) + "LIST" +
                                 teste::le32(100) + "ab", falha("Este arquivo não é um WAV.")},
      {"not RIFF", "RIFX" + Wav().fmt(1, 1, 8000, 16).dados(seis).bytes().substr(4), falha("Este arquivo não é um WAV.")},
      {"not WAVE", Wav().fmt(1, 1, 8000, 16).dados(seis).bytes().replace(8, 4, "AVI "), falha("Este arquivo não é um WAV.")},
      {"too short", "RIFF\0\0", falha("Este arquivo não é um WAV.")},
      {"empty file", "", falha("Este arquivo não é um WAV.")},
  };
  PastaTemporaria tmp;
  for (const auto& c : casos) {
    const fs::path p = tmp / (std::string(c.nome) + ".wav");
    teste::escrever(p, c.bytes);
    // Comparing the whole result checks the error text too, not just that the call failed.
    EXPECT_EQ(abrir_wav_para_picos(p), c.esperado) << c.nome;
  }
  // A missing file has its own message, so callers can tell it from a file that opens but is no
  // WAV.
  EXPECT_EQ(abrir_wav_para_picos(tmp / "nao-existe.wav"), Resultado<FormatoDoWav>(falha("Não deu para abrir o áudio.")));
}

// Recordings past 4 GiB are RF64: the true data length lives in "ds64".
TEST(PicosSonda, Rf64LeOTamanhoDoDs64) {
  PastaTemporaria tmp;
  // Five samples of three bytes, 15 bytes in all. They include both ends of the 24-bit range, so
  // the peaks must reach both limits.
  const std::string amostras = amostras24({100, -100, 8388607, -8388608, 5});
  Wav w;
  w.magica = "RF64";
  // The four fields are RIFF size, data size, sample count and table length. The RIFF size is left
  // at 0 and the file must still open, so the reader may not depend on it.
  w.pedaco("ds64", teste::le64(0) + teste::le64(amostras.size()) + teste::le64(5) + teste::le32(0));
  // The 32-bit size field holds only the all-ones marker. The length has to come from "ds64": 15
  // bytes / 3 per frame = 5 frames.
  w.fmt(1, 1, 48000, 24).dados_com_tamanho(0xFFFFFFFFu, amostras);
  teste::escrever(tmp / "longa.wav", w.bytes());
  EXPECT_EQ(abrir_wav_para_picos(tmp / "longa.wav"), (FormatoDoWav{5, 48000, 1, 24, false}));
  auto picos = calcular_picos(tmp / "longa.wav");
  ASSERT_TRUE(picos);
  // Five frames fit in one bucket, so there is a single pair. Full scale on either side maps to
  // 127 in magnitude, never to -128.
  EXPECT_EQ(*picos, bytes_s8({-127, 127}));

  // With the marker but no "ds64" there is no true length to use, and the file is refused rather
  // than read to its end.
  Wav sem_ds64;
  sem_ds64.magica = "RF64";
  sem_ds64.fmt(1, 1, 48000, 24).dados_com_tamanho(0xFFFFFFFFu, amostras);
  teste::escrever(tmp / "sem-ds64.wav", sem_ds64.bytes());
  EXPECT_EQ(abrir_wav_para_picos(tmp / "sem-ds64.wav"), Resultado<FormatoDoWav>(falha("Este arquivo não é um WAV.")));
}

TEST(PicosSonda, InicioDosDadosNoArquivoAberto) {
  PastaTemporaria tmp;
  // The "JUNK" chunk pushes the samples away from their usual offset of 44, so a reader that
  // assumed a fixed header would fail here. The two data bytes make one 16-bit frame.
  teste::escrever(tmp / "a.wav", Wav().pedaco("JUNK", std::string(28, '\0')).fmt(1, 1, 48000, 16).dados("ab").bytes());
  int fd = ::open((tmp / "a.wav").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The descriptor stays the caller's to close. It is closed before the assertions, so a failing
  // one does not leak it.
  auto info = ler_formato_do_wav(fd);
  ::close(fd);
  ASSERT_TRUE(info) << info.error();
  // The first field is the absolute offset of the samples: 12 for the RIFF header, 8 + 28 for
  // "JUNK", 8 + 16 for "fmt " and 8 for the "data" header, 80 in all.
  EXPECT_EQ(*info, (InfoDoWav{12 + 36 + 24 + 8, 1, 48000, 1, 16, false}));
}

TEST(PicosCalculo, TabelaDeValores) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Caso {
    const char* nome;
    std::string bytes;
    std::vector<std::int8_t> esperado;
  };
  // 1000 frames make three full buckets of 256 and one of 232, so four pairs, eight values. Frame
  // 300 falls in the second bucket and frame 999 in the last.
  std::vector<std::int16_t> mil(1000, 0);
  mil[0] = 16384;      // bucket 0 max 0.5 -> 64 (63.5 away from zero)
  mil[300] = -16384;   // bucket 1 min -0.5 -> -64
  mil[999] = 32767;    // last bucket, 232 frames
  // All but three samples are NaN, and those three sit in different groups of eight, so a NaN must
  // not wipe out a minimum or maximum found elsewhere. -0.75 * 127 = -95.25 gives -95, and 0.5 *
  // 127 = 63.5 gives 64.
  std::vector<float> longo(21, nan);
  longo[5] = -0.75f;
  longo[11] = 0.1f;
  longo[20] = 0.5f;  // past the last whole group of eight
  // Each value is scaled to -1..1, multiplied by 127, rounded and clamped. The single sample -1000
  // is -1000 / 32768 * 127 = -3.88, so -4, and it is both minimum and maximum. In the stereo case
  // the two channels share one pair: the minimum 0 comes from the left and the maximum 64 from the
  // right. No samples at all is a success with an empty list.
  const std::vector<Caso> casos = {
      {"16-bit extremes", Wav().fmt(1, 1, 48000, 16).dados(amostras16({-32768, 32767})).bytes(), bytes_s8({-127, 127})},
      {"1000 frames", Wav().fmt(1, 1, 48000, 16).dados(amostras16(mil)).bytes(),
       bytes_s8({0, 64, -64, 0, 0, 0, 0, 127})},
      {"stereo silent left, right 0.5", Wav().fmt(1, 2, 48000, 16).dados(amostras16({0, 16384, 0, 100})).bytes(),
       bytes_s8({0, 64})},
      {"float out of range", Wav().fmt(3, 1, 48000, 32).dados(amostras_float({-1.5f, 2.0f})).bytes(), bytes_s8({-127, 127})},
      {"float NaN ignored", Wav().fmt(3, 1, 48000, 32).dados(amostras_float({nan, 0.25f, nan, -0.25f})).bytes(),
       bytes_s8({-32, 32})},
      {"float NaN among many", Wav().fmt(3, 1, 48000, 32).dados(amostras_float(longo)).bytes(), bytes_s8({-95, 64})},
      {"24-bit sign", Wav().fmt(1, 1, 48000, 24).dados(amostras24({-4194304, 2097152})).bytes(), bytes_s8({-64, 32})},
      {"32-bit int", Wav().fmt(1, 1, 48000, 32).dados(amostras32({std::numeric_limits<std::int32_t>::min(), 1 << 29})).bytes(),
       bytes_s8({-127, 32})},
      {"one sample", Wav().fmt(1, 1, 48000, 16).dados(amostras16({-1000})).bytes(), bytes_s8({-4, -4})},
      {"empty data", Wav().fmt(1, 1, 48000, 16).dados("").bytes(), {}},
  };
  PastaTemporaria tmp;
  for (const auto& c : casos) {
    const fs::path p = tmp / (std::string(c.nome) + ".wav");
    teste::escrever(p, c.bytes);
    auto r = calcular_picos(p);
    ASSERT_TRUE(r) << c.nome << ": " << r.error();
    EXPECT_EQ(*r, c.esperado) << c.nome;
  }
}

// Files made by sox in every supported layout; sox also decodes them for the reference.
TEST(PicosCalculo, ArquivosDoSoxConferemComADecodificacaoDoSox) {
  PastaTemporaria tmp;
  struct Caso {
    const char* nome;
    const char* formato;  // sox output options
    const char* sinal;    // sox synth effect
  };
  // Together the rows cover integer widths 16, 24 and 32, float, and mono and stereo. The first
  // lasts 1.3 s, 62400 frames at 48 kHz, which is 243.75 buckets, so it also covers a partly
  // filled last one.
  const std::vector<Caso> casos = {
      {"s16-mono", "-b 16 -e signed-integer -c 1", "synth 1.3 sine 440 vol 0.7"},
      {"s24-stereo", "-b 24 -e signed-integer -c 2", "synth 0.9 sine 220 sine 331 vol 0.9"},
      {"s32-mono", "-b 32 -e signed-integer -c 1", "synth 0.7 whitenoise vol 0.8"},
      {"f32-stereo", "-b 32 -e floating-point -c 2", "synth 0.8 pinknoise vol 0.6"},
      {"s16-stereo-ruido", "-b 16 -e signed-integer -c 2", "synth 2.1 brownnoise"},
  };
  for (const auto& c : casos) {
    const fs::path wav = tmp / (std::string(c.nome) + ".wav");
    // The -R option makes sox repeat the same random numbers, so the noise signals are identical
    // on every run and a failure can be reproduced. The test needs sox installed.
    ASSERT_EQ(teste::executar("sox -R -n -r 48000 " + std::string(c.formato) + " " + teste::aspas(wav) + " " + c.sinal), 0)
        << c.nome;
    unsigned canais = 0;
    // The reference is interleaved, and the call also sets canais, which the division below needs.
    const std::vector<double> ref = teste::decodificar_com_sox(wav, canais);
    const std::size_t quadros = ref.size() / canais;

    auto formato = abrir_wav_para_picos(wav);
    ASSERT_TRUE(formato) << c.nome << ": " << formato.error();
    EXPECT_EQ(formato->quadros, quadros) << c.nome;
    EXPECT_EQ(formato->canais, canais) << c.nome;
    EXPECT_EQ(formato->taxa, 48000u) << c.nome;

    std::vector<std::int8_t> esperado;
    // Recomputes the peaks the plain way, one bucket per turn. The inner bound is cut at the last
    // frame, so a short final bucket still yields a pair.
    for (std::size_t q = 0; q < quadros; q += 256) {
      // Infinities of opposite sign make the first sample replace both values, so a bucket that
      // lies wholly above or below zero does not pick up a false 0.
      double mn = INFINITY, mx = -INFINITY;
      for (std::size_t k = q * canais; k < std::min(quadros, q + 256) * canais; ++k) {
        mn = std::min(mn, ref[k]);
        mx = std::max(mx, ref[k]);
      }
      for (double x : {mn, mx}) {
        // The value is narrowed to float before scaling, and std::round takes halves away from
        // zero, the rounding that the value table above also expects.
        float y = std::round(static_cast<float>(x) * 127.0f);
        esperado.push_back(static_cast<std::int8_t>(std::clamp(y, -127.0f, 127.0f)));
      }
    }
    auto picos = calcular_picos(wav);
    ASSERT_TRUE(picos) << c.nome << ": " << picos.error();
    EXPECT_EQ(*picos, esperado) << c.nome;
  }
}

TEST(PicosNomes, NomesRelativosSeguros) {
  struct Caso {
    std::string nome;
    bool seguro;
  };
  // Refused are empty names, absolute paths, a colon anywhere and ".." as a whole path component,
  // with a backslash counting as a separator too. Dots inside a longer component, as in "a..b",
  // are harmless. The last name is built with an explicit length of 20, since otherwise the string
  // would end at its NUL and the test would see only "Audio/x.wav".
  const std::vector<Caso> casos = {
      {"Audio/Take 3/Voz.wav", true},
      {"./Audio/Voz.wav", true},
      {"Voz.wav", true},
      {"a/./b.wav", true},
      {"a..b/c...wav", true},
      {"", false},
      {"/etc/passwd", false},
      {"\\servidor\\x.wav", false},
      {"C:/x.wav", false},
      {"Audio/a:b.wav", false},
      {"../x.wav", false},
      {"Audio/../../x.wav", false},
      {"Audio\\..\\x.wav", false},
      {"Audio/..", false},
      {std::string("Audio/x.wav\0/../../y", 20), false},
  };
  for (const auto& c : casos) EXPECT_EQ(caminho_relativo_seguro(c.nome), c.seguro) << c.nome;
  // Peak files lie flat in "Picos": each separator, of either kind, becomes " - ", and ".picos" is
  // added after the full name, extension included.
  EXPECT_EQ(caminho_dos_picos("/p", "Audio/Take 3/Voz.wav"), fs::path("/p/Picos/Audio - Take 3 - Voz.wav.picos"));
  EXPECT_EQ(caminho_dos_picos("/p", "a\\b.wav"), fs::path("/p/Picos/a - b.wav.picos"));
}

// Every test gets a new fixture and so a new folder, with the audio in place but no peak file yet.
class PicosCache : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::int16_t> s(1000);
    // Samples cycle through -9000..9000 in steps of 3000, so every bucket peaks at 9000 / 32768 *
    // 127 = 34.9, stored as -35 and 35. That differs from both the silence and the fake value 99
    // used below.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>((i % 7) * 3000 - 9000);
    teste::escrever(audio(), Wav().fmt(1, 1, 48000, 16).dados(amostras16(s)).bytes());
    // A known modification time lets the stored header be compared byte for byte.
    teste::definir_hora_ms(audio(), 1700000000123);
  }
  fs::path audio() const { return tmp_ / "Audio" / "Take 3" / "Voz.wav"; }
  fs::path picos() const { return tmp_ / "Picos" / "Audio - Take 3 - Voz.wav.picos"; }
  Resultado<std::vector<std::int8_t>> obter() const { return obter_picos(tmp_.caminho(), "Audio/Take 3/Voz.wav"); }
  PastaTemporaria tmp_;
};

TEST_F(PicosCache, PrimeiroPedidoCalculaEGuardaOArquivo) {
  auto r = obter();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, *calcular_picos(audio()));
  const std::string guardado = teste::ler(picos());
  const auto tamanho = fs::file_size(audio());
  // The header is 36 bytes: magic 8, audio size 8, time in milliseconds 8, bucket size 4 and value
  // count 8. After it come the eight peaks of the 1000 frames, one byte each.
  EXPECT_EQ(guardado, "QZPICOS1" + teste::le64(tamanho) + teste::le64(1700000000123) + teste::le32(256) +
                          teste::le64(8) + std::string(reinterpret_cast<const char*>(r->data()), 8));
  // A leftover temporary file would mean that the store was not completed.
  EXPECT_FALSE(fs::exists(picos().string() + ".tmp"));
}

TEST_F(PicosCache, ArquivoValidoEServidoSemLerOAudio) {
  ASSERT_TRUE(obter());
  // Same size and time, other samples: the stored peaks still answer.
  teste::escrever(audio(), Wav().fmt(1, 1, 48000, 16).dados(amostras16(std::vector<std::int16_t>(1000, 0))).bytes());
  // Writing the file changed its time, so it is set back. Without this the cache would rightly see
  // the audio as changed.
  teste::definir_hora_ms(audio(), 1700000000123);
  auto r = obter();
  ASSERT_TRUE(r);
  // The audio is now silent and would compute to eight zeros, so any other answer must come from
  // the stored file.
  EXPECT_NE(*r, std::vector<std::int8_t>(8, 0));
  // Touching only the peak file changes nothing.
  teste::definir_hora_ms(picos(), 1);
  EXPECT_EQ(obter(), r);
}

TEST_F(PicosCache, AudioMudadoOuArquivoEstragadoRecalcula) {
  ASSERT_TRUE(obter());
  const std::string bom = teste::ler(picos());
  // Size and time as the cache sees them, used to build headers that match exactly or miss by one.
  const auto atual = *tamanho_e_hora_do_audio(audio());
  struct Caso {
    const char* nome;
    std::string conteudo;
  };
  // The audio cannot produce 99, so these values show whether an answer was read from the file or
  // computed.
  std::vector<std::int8_t> falsos(8, 99);
  // Each row breaks one thing that the cache must check before it uses a file. The stale rows are
  // otherwise well formed and differ by one byte or one millisecond, so the match must be exact.
  // The bucket size sits at offset 24, after three 8-byte fields, and cutting at 30 ends the file
  // inside the value count.
  const std::vector<Caso> casos = {
      {"one data byte missing", bom.substr(0, bom.size() - 1)},
      {"one byte too many", bom + "x"},
      {"wrong magic", "QZPICOS2" + bom.substr(8)},
      {"stale size", montar_arquivo_de_picos({atual.tamanho + 1, atual.hora_ms}, falsos)},
      {"stale time", montar_arquivo_de_picos({atual.tamanho, atual.hora_ms - 1}, falsos)},
      {"other bucket size", bom.substr(0, 24) + teste::le32(512) + bom.substr(28)},
      {"short header", bom.substr(0, 30)},
      {"empty", ""},
  };
  for (const auto& c : casos) {
    teste::escrever(picos(), c.conteudo);
    auto r = obter();
    ASSERT_TRUE(r) << c.nome;
    EXPECT_EQ(*r, *calcular_picos(audio())) << c.nome;
    // Recomputing must also repair the stored file. The audio has not changed, so the result
    // equals the first one byte for byte.
    EXPECT_EQ(teste::ler(picos()), bom) << c.nome;
  }
  // A valid header with other data is served as it is: the cache is trusted.
  teste::escrever(picos(), montar_arquivo_de_picos(atual, falsos));
  EXPECT_EQ(obter(), Resultado<std::vector<std::int8_t>>(falsos));

  // A changed audio file is recomputed and the peak file rewritten.
  teste::escrever(audio(), Wav().fmt(1, 1, 48000, 16).dados(amostras16({-32768, 0, 32767})).bytes());
  auto r = obter();
  ASSERT_TRUE(r);
  // The new audio is much shorter, so its size alone marks the stored peaks as stale.
  EXPECT_EQ(*r, bytes_s8({-127, 127}));
  // Skips the 36-byte header. As signed bytes, 0x81 is -127 and 0x7f is 127.
  EXPECT_EQ(teste::ler(picos()).substr(36), std::string("\x81\x7f", 2));
}

TEST_F(PicosCache, DadosVaziosGuardamSoOCabecalho) {
  teste::escrever(audio(), Wav().fmt(1, 1, 48000, 16).dados("").bytes());
  auto r = obter();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // An empty result is stored too, as a header with no values after it, and the second request
  // must accept that file as valid.
  EXPECT_EQ(fs::file_size(picos()), 36u);
  EXPECT_EQ(obter(), r);
}

TEST_F(PicosCache, ProjetoSemPastaDePicosGanhaAPasta) {
  // Makes sure that the folder is absent; removing something that does not exist is no error.
  fs::remove_all(tmp_ / "Picos");
  ASSERT_TRUE(obter());
  EXPECT_TRUE(fs::is_regular_file(picos()));
}

TEST_F(PicosCache, FalhaAoGuardarNaoChegaAQuemPediu) {
  // "Picos" is a file here, so nothing can be stored; the peaks still come back.
  fs::remove_all(tmp_ / "Picos");
  teste::escrever(tmp_ / "Picos", "não é pasta");
  auto r = obter();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, *calcular_picos(audio()));
}

TEST_F(PicosCache, Recusas) {
  struct Caso {
    std::string arquivo;
    std::string erro;
  };
  teste::escrever(tmp_ / "texto.wav", "isto não é áudio");
  // The first five names are refused for their form alone, with one message for all. The last two
  // are acceptable names that fail later, on opening and on parsing.
  const std::vector<Caso> casos = {
      {"", "Caminho do áudio inválido."},
      {"../Voz.wav", "Caminho do áudio inválido."},
      {"/tmp/Voz.wav", "Caminho do áudio inválido."},
      {"\\Voz.wav", "Caminho do áudio inválido."},
      {"C:Voz.wav", "Caminho do áudio inválido."},
      {"Audio/Take 3/Outra.wav", "Não deu para abrir o áudio."},
      {"texto.wav", "Este arquivo não é um WAV."},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(obter_picos(tmp_.caminho(), c.arquivo), Resultado<std::vector<std::int8_t>>(falha(c.erro))) << c.arquivo;
  }
  // A failed calculation must leave no peak file behind.
  EXPECT_FALSE(fs::exists(tmp_ / "Picos" / "texto.wav.picos"));
  // A leading "./" is accepted, so the refusals above do not extend to it.
  EXPECT_TRUE(obter_picos(tmp_.caminho(), "./Audio/Take 3/Voz.wav"));
}

}  // namespace
}  // namespace qz::projeto

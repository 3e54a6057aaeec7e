// MP3 reading in blocks, against mpg123's decode of lame-made files: encoder delay, length,
// seeks that equal the sequential decode, the pre-roll rule, and the size limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <map>

#include "apoio.hpp"
#include "qz-studio-motor/importar/mp3_em_blocos.hpp"

namespace qz::motor {
namespace {

using namespace teste;

// Makes MP3 fixtures from one stereo tone and holds our block reader to outside references. The
// fixtures are built once, on the first call of mp3s(), and shared by the tests, which open a
// reader of their own for each check. Decoded sound is compared as mono: mpg123's output is
// averaged to one channel, while the sequential read serves in turn as the reference for seeks.
// The pre-roll and header tests also feed hand-made tables and bytes, so their edge cases do not
// depend on what an encoder writes.
struct Mp3s {
  PastaTemporaria pasta;
  fs::path com_lame, sem_lame, vbr, taxa_44;
  std::uint64_t quadros_originais = 0;

  Mp3s() {
    const double segundos = 2.0;
    // 2.0 s at 48000 Hz is 96000 frames, the length the reader must report for the file with a
    // LAME header once delay and padding are taken off.
    quadros_originais = static_cast<std::uint64_t>(segundos * 48000);
    const auto wav = pasta / "fonte.wav";
    gerar(wav, tons_do_sox(wav, 48000, 2, 16, segundos));
    com_lame = pasta / "com-lame.mp3";
    sem_lame = pasta / "sem-lame.mp3";
    vbr = pasta / "vbr.mp3";
    taxa_44 = pasta / "44.mp3";
    gerar(com_lame, {"lame", "--quiet", "-b", "192", wav.string(), com_lame.string()});
    gerar(sem_lame, {"lame", "--quiet", "-t", "-b", "192", wav.string(), sem_lame.string()});
    gerar(vbr, {"lame", "--quiet", "-V", "2", wav.string(), vbr.string()});
    // The 44.1 kHz version exists to be refused by the 48 kHz rule, so it is resampled first and
    // then encoded at that rate.
    gerar(pasta / "44.wav", {"sox", "-D", wav.string(), "-r", "44100", (pasta / "44.wav").string()});
    gerar(taxa_44, {"lame", "--quiet", "-b", "128", (pasta / "44.wav").string(), taxa_44.string()});
  }
};

// The static local is built on first use and lives until the program ends. Tests share its folder,
// so a test that adds a file there must not reuse a fixture's name.
Mp3s& mp3s() {
  static Mp3s m;
  return m;
}

// mpg123's decode (gapless when the file has a LAME header), folded to mono by averaging.
std::vector<float> mpg123_mono(const fs::path& c) {
  const Saida s = so_a_saida({"mpg123", "-q", "-e", "f32", "-s", c.string()});
  EXPECT_EQ(s.codigo, 0);
  const auto v = como_f32(s.texto);
  std::vector<float> m(v.size() / 2);
  // The samples come interleaved, left then right, so frame i is at 2i and 2i + 1. Halving each
  // before adding keeps the mean within the range of the two channels.
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = v[2 * i] * 0.5f + v[2 * i + 1] * 0.5f;
  return m;
}

// A failed open is recorded as a test failure and an empty reader is handed back, so the caller
// goes on instead of dereferencing an error.
LeitorDeMp3EmBlocos abrir(const fs::path& c) {
  auto l = abrir_mp3_da_multipista(c);
  EXPECT_TRUE(l) << (l ? "" : l.error());
  return l ? std::move(*l) : LeitorDeMp3EmBlocos{};
}

std::vector<float> ler(LeitorDeMp3EmBlocos& l, std::uint64_t p, std::size_t n) {
  // The buffer starts at 123, a value no expected sample has, so any position the reader leaves
  // unwritten shows up, including those past the end that must become zero.
  std::vector<float> v(n, 123.0f);
  ler_mp3_em_blocos(l, p, v);
  return v;
}

std::vector<float> sequencial(const fs::path& c, std::size_t bloco) {
  auto l = abrir(c);
  std::vector<float> r;
  // The last block may run past the end: 97920 samples in blocks of 1000 take 98 reads and give
  // 98000 values, the last 80 of which are cut off below.
  for (std::uint64_t p = 0; p < l.total; p += bloco) {
    const auto v = ler(l, p, bloco);
    r.insert(r.end(), v.begin(), v.end());
  }
  r.resize(l.total);
  EXPECT_EQ(l.reinicios, 1u) << "sequential reads never seek after the first";
  return r;
}

TEST(Mp3EmBlocos, AtrasoEComprimentoComoOMpg123) {
  auto com = abrir(mp3s().com_lame);
  EXPECT_EQ(com.taxa, 48000u);
  EXPECT_EQ(com.atraso, 1105u) << "lame's 576 samples plus the decoder's 529";
  EXPECT_EQ(com.total, mp3s().quadros_originais);
  const auto referencia = mpg123_mono(mp3s().com_lame);
  EXPECT_EQ(referencia.size(), com.total);

  auto sem = abrir(mp3s().sem_lame);
  EXPECT_EQ(sem.atraso, 0u);
  // With no tag there is no delay or padding to trim, so the length is the end of the last frame
  // in the position table.
  EXPECT_EQ(sem.total, sem.posicoes.back());
  EXPECT_EQ(mpg123_mono(mp3s().sem_lame).size(), sem.total);
}

// A file without an encoder tag (Xing, Info or VBRI) states no length: FFmpeg's estimate from
// the bit rate, which falls a few samples short of the frames or past them, is none. Such a
// file is as long as its frames, as FFmpeg and mpg123 decode it: files from ffmpeg, sox and lame
// with their tag cut out where they write one, at lengths where the estimate errs both ways.
TEST(Mp3EmBlocos, ComprimentoSemEtiquetaComoFfmpegEMpg123) {
  // The shell returns grep's status, so 0 means that sox lists mp3 among its formats. Its help is
  // sent through the pipe with standard error included.
  const bool sox_escreve_mp3 = so_a_saida({"sh", "-c", "sox -h 2>&1 | grep -q 'FORMATS:.* mp3'"}).codigo == 0;
  ASSERT_TRUE(sox_escreve_mp3) << "sox here writes no MP3 (libsox-fmt-mp3 is missing)";
  const std::vector<std::string> ffmpeg = {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", "IN"};
  const auto com_ffmpeg = [&](std::vector<std::string> opcoes) {
    auto v = ffmpeg;
    v.insert(v.end(), opcoes.begin(), opcoes.end());
    v.push_back("OUT");
    return v;
  };
  struct Caso {
    const char* nome;
    std::vector<std::string> argv;  // the encoder's command line, with IN and OUT in their places
    bool etiqueta;                  // whether the encoder writes a tag, which is cut out
  };
  const std::vector<Caso> casos = {
      {"ffmpeg-lame-estereo", com_ffmpeg({"-c:a", "libmp3lame", "-b:a", "128k"}), true},
      {"ffmpeg-lame-mono-vbr-22k", com_ffmpeg({"-c:a", "libmp3lame", "-q:a", "4", "-ac", "1", "-ar", "22050"}), true},
      {"ffmpeg-shine-48k", com_ffmpeg({"-c:a", "libshine", "-b:a", "160k", "-ar", "48000"}), true},
      {"sox-cbr", {"sox", "IN", "-C", "128", "OUT"}, false},
      {"sox-mono-vbr-32k", {"sox", "IN", "-C", "-4.2", "-c", "1", "-r", "32000", "OUT"}, true},
      {"lame-cbr", {"lame", "--quiet", "-b", "192", "IN", "OUT"}, true},
      {"lame-vbr", {"lame", "--quiet", "-V", "2", "IN", "OUT"}, true},
      {"lame-sem-etiqueta", {"lame", "--quiet", "-t", "-b", "160", "IN", "OUT"}, false},
      {"lame-mpeg2-16k", {"lame", "--quiet", "--resample", "16", "-b", "32", "IN", "OUT"}, false},
  };
  PastaTemporaria pasta;
  // Both commands fold to mono and write 32-bit floats, so four bytes are one sample per channel.
  const auto amostras_por_canal = [](const std::vector<std::string>& argv) {
    const Saida s = so_a_saida(argv);
    EXPECT_EQ(s.codigo, 0) << argv[0];
    return s.texto.size() / 4;
  };
  for (const double segundos : {1.5, 2.3}) {
    const auto tons = pasta / ("tons-" + std::to_string(segundos) + ".wav");
    gerar(tons, tons_do_sox(tons, 44100, 2, 16, segundos));
    for (const auto& c : casos) {
      SCOPED_TRACE(testing::Message() << c.nome << ", " << segundos << " s");
      const fs::path feito = pasta / (std::string(c.nome) + "-" + std::to_string(segundos) + ".mp3");
      std::vector<std::string> argv = c.argv;
      for (auto& a : argv) {
        // The whole argument must equal the placeholder, so options and paths that merely contain
        // these letters are left alone.
        if (a == "IN") a = tons.string();
        if (a == "OUT") a = feito.string();
      }
      gerar(feito, argv);
      auto bytes = ler_bytes(feito);
      // The tag is cut from the bytes in place. The same bytes then go to both outside decoders,
      // through a file, and to our reader, from memory, so the three lengths describe one stream.
      ASSERT_EQ(tirar_etiqueta_do_codificador(bytes), c.etiqueta);
      const fs::path sem = pasta / (std::string(c.nome) + "-" + std::to_string(segundos) + "-sem.mp3");
      escrever_bytes(sem, bytes);
      const std::size_t ffmpeg_conta = amostras_por_canal(
          {"ffmpeg", "-v", "error", "-nostdin", "-i", sem.string(), "-ac", "1", "-f", "f32le", "-c:a", "pcm_f32le", "-"});
      const std::size_t mpg123_conta = amostras_por_canal({"mpg123", "-q", "-m", "-e", "f32", "-s", sem.string()});
      // Two decoders that both failed would agree on zero, so agreement counts only once there is
      // sound to count.
      ASSERT_GT(ffmpeg_conta, 0u);
      ASSERT_EQ(ffmpeg_conta, mpg123_conta) << "the references agree";
      auto l = montar_leitor_de_mp3(bytes);
      ASSERT_TRUE(l) << l.error();
      EXPECT_EQ(l->atraso, 0u);
      EXPECT_EQ(l->total, ffmpeg_conta);
      // Its last samples are there to read.
      std::vector<float> fim(l->total >= 4096 ? 4096 : l->total, 0.0f);
      ler_mp3_em_blocos(*l, l->total - fim.size(), fim);
      // The buffer began as zeros, so a nonzero value can only have come from the reader. A length
      // stated far past the real frames would leave this tail silent.
      EXPECT_TRUE(std::any_of(fim.begin(), fim.end(), [](float x) { return x != 0.0f; }));
    }
  }
}

TEST(Mp3EmBlocos, LeituraSequencialIgualAoMpg123) {
  for (const auto* c : {&mp3s().com_lame, &mp3s().sem_lame, &mp3s().vbr}) {
    SCOPED_TRACE(c->filename().string());
    const auto nosso = sequencial(*c, 480);
    const auto referencia = mpg123_mono(*c);
    ASSERT_EQ(nosso.size(), referencia.size());
    double pior = 0, energia = 0;
    for (std::size_t i = 0; i < nosso.size(); ++i) {
      pior = std::max(pior, static_cast<double>(std::fabs(nosso[i] - referencia[i])));
      energia += static_cast<double>(referencia[i]) * referencia[i];
    }
    // Two silent decodes would also agree. A mean square above 0.01 is an RMS level above 0.1 of
    // full scale.
    EXPECT_GT(energia / nosso.size(), 0.01) << "the file holds sound";
    // Two float decoders of one stream: they agree far below the 16-bit step.
    EXPECT_LT(pior, 1e-4);
  }
}

TEST(Mp3EmBlocos, BuscaIgualALeituraSequencial) {
  const auto referencia = sequencial(mp3s().vbr, 1000);
  auto l = abrir(mp3s().vbr);
  // The order mixes long jumps both ways with the two sides of a frame edge, 1151 and 1152. In a
  // file of 96000 samples, the read of 2000 at 95000 also crosses the end, where zeros are
  // expected.
  const std::uint64_t posicoes[] = {48000, 0, 70000, 1151, 1152, 90000, 30000, 5, 95000, 48000};
  for (std::uint64_t p : posicoes) {
    SCOPED_TRACE(p);
    const auto v = ler(l, p, 2000);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const float esperado = p + i < referencia.size() ? referencia[p + i] : 0.0f;
      // Equality is exact: after a seek, the decoder must have rebuilt the same state that it has
      // in a sequential read.
      ASSERT_EQ(v[i], esperado) << "sample " << p + i;
    }
  }
  // Of the ten reads, the one at 1152 overlaps the window just read by all but one sample and may
  // need no restart. The other nine are far jumps, so 8 leaves one to spare.
  EXPECT_GE(l.reinicios, 8u);
}

TEST(Mp3EmBlocos, JanelaRetidaEBuscas) {
  auto l = abrir(mp3s().com_lame);
  const std::uint64_t p = 20000;
  ler(l, p, 480);
  const auto antes = l.reinicios;
  ler(l, p + 480, 480);
  EXPECT_EQ(l.reinicios, antes) << "the next window decodes forward";
  ler(l, p + 900, 480);
  EXPECT_EQ(l.reinicios, antes) << "60 samples back: still held";
  // The previous read ended at 21380 and this one starts at 23380, a gap of 2000 samples.
  ler(l, p + 900 + 480 + 2000, 480);
  EXPECT_EQ(l.reinicios, antes) << "a gap inside the slack decodes forward";

  ler(l, 48000, 1152);
  const auto depois = l.reinicios;
  ler(l, 0, 1152);
  EXPECT_EQ(l.reinicios, depois + 1);
  // With a delay of 1105, output samples 0 to 1151 are decoded samples 1105 to 2256. Frame 0 ends
  // at 1151 and frame 1 at 2303, so both are needed and frame 2 comes next.
  EXPECT_EQ(l.proximo_quadro, 2u) << "frame 0 at once, no pre-roll (the delay reaches into frame 1)";

  // n = 0 writes nothing; past the end gives zeros.
  std::vector<float> nada;
  ler_mp3_em_blocos(l, 0, nada);
  const auto fim = ler(l, l.total - 10, 20);
  EXPECT_TRUE(std::all_of(fim.begin() + 10, fim.end(), [](float x) { return x == 0.0f; }));
  const auto alem = ler(l, l.total + 5, 8);
  EXPECT_TRUE(std::all_of(alem.begin(), alem.end(), [](float x) { return x == 0.0f; }));
}

TEST(Mp3EmBlocos, RegraDoPreRolo) {
  std::map<std::uint64_t, CabecalhoDoQuadro> tabela;
  // The lookup stands in for a real file, and a missing entry plays the damaged header. It
  // captures the table by reference, so edits between checks take effect.
  const auto consultar = [&tabela](std::uint64_t k) -> std::optional<CabecalhoDoQuadro> {
    auto i = tabela.find(k);
    if (i == tabela.end()) return std::nullopt;
    return i->second;
  };
  for (std::uint64_t k = 0; k <= 100; ++k) tabela[k] = {400, 0};
  // The fields are data size, then back-pointer. Frame 100 reaches 600 bytes back; frame 99 holds
  // 400 of them, frame 98 covers the remaining 200, and one more frame is taken ahead of it, which
  // gives 97.
  tabela[100] = {400, 600};
  tabela[99] = {400, 0};
  EXPECT_EQ(quadro_inicial_do_pre_rolo(100, consultar), 97u) << "R = 200: frame 98 is enough";
  tabela[100] = {400, 300};
  EXPECT_EQ(quadro_inicial_do_pre_rolo(100, consultar), 98u) << "R = 0";
  // Frames without data never pay off the back-pointer, so the walk has to stop at its own limit:
  // 99 down to 36 is 64 frames.
  for (std::uint64_t k = 0; k <= 100; ++k) tabela[k] = {0, 0};
  tabela[100] = {0, 600};
  EXPECT_EQ(quadro_inicial_do_pre_rolo(100, consultar), 35u) << "never reaches R: stops after frame 36";
  tabela.erase(99);
  EXPECT_EQ(quadro_inicial_do_pre_rolo(100, consultar), 90u) << "a damaged header: 10 frames early";
  tabela[99] = {0, 0};
  tabela.erase(60);
  EXPECT_EQ(quadro_inicial_do_pre_rolo(100, consultar), 90u) << "a damaged header on the walk";
  EXPECT_EQ(quadro_inicial_do_pre_rolo(0, consultar), 0u);
  EXPECT_EQ(quadro_inicial_do_pre_rolo(1, consultar), 0u);
  // Ten frames before frame 5 would be below zero. The result must stop at 0, since an unsigned
  // subtraction would wrap to a huge frame number.
  EXPECT_EQ(quadro_inicial_do_pre_rolo(5, [](std::uint64_t) { return std::nullopt; }), 0u);
}

TEST(Mp3EmBlocos, CabecalhosDosQuadros) {
  auto l = abrir(mp3s().com_lame);
  for (std::uint64_t k = 0; k < l.quadros_mp3(); ++k) {
    const auto h = ler_cabecalho_do_quadro(l, k);
    ASSERT_TRUE(h) << k;
    // The start table has one entry more than there are frames, so k + 1 is valid for the last
    // one. At 192 kbit/s and 48 kHz a frame is 576 bytes: 4 of header, 32 of side information and
    // 540 of data.
    EXPECT_EQ(h->tamanho_dos_dados + 4 + 32, l.inicios[k + 1] - l.inicios[k]);  // stereo MPEG-1, no CRC
    // The MPEG-1 back-pointer has 9 bits, so 511 is its largest value.
    EXPECT_LT(h->inicio_dos_dados, 512u);
  }
  EXPECT_FALSE(ler_cabecalho_do_quadro(l, l.quadros_mp3()));
  // MPEG-2 mono with CRC: 9 bytes of side information, 2 of CRC, an 8-bit back-pointer.
  std::vector<std::uint8_t> b = {0xFF, 0xF2, 0x00, 0xC0, 0, 0, 0x7B};
  b.resize(40, 0);
  // The frame length is taken from the span given, here 40 bytes, which leaves 25 of data. The
  // back-pointer is byte 6, after the header and the CRC.
  EXPECT_EQ(ler_cabecalho_de_bytes(b), (CabecalhoDoQuadro{40 - 4 - 2 - 9, 0x7B}));
  b[1] = 0xFA;  // MPEG-1 Layer III with CRC
  EXPECT_TRUE(ler_cabecalho_de_bytes(b));
  b[1] = 0xFC;  // Layer II
  EXPECT_FALSE(ler_cabecalho_de_bytes(b));
  b[1] = 0xEB;  // version bits 01: reserved
  EXPECT_FALSE(ler_cabecalho_de_bytes(b));
  EXPECT_FALSE(ler_cabecalho_de_bytes(std::vector<std::uint8_t>{0xFF, 0xFB, 0x90}));
}

TEST(Mp3EmBlocos, RecusasEMensagens) {
  EXPECT_EQ(abrir_mp3_da_multipista(mp3s().taxa_44).error(), TEXTO_MULTIPISTA_SEM_48K);
  escrever_texto(mp3s().pasta / "texto.mp3", "nada de som aqui, só texto");
  EXPECT_EQ(abrir_mp3_da_multipista(mp3s().pasta / "texto.mp3").error(), TEXTO_NAO_E_MP3);
  EXPECT_EQ(abrir_mp3_da_multipista(mp3s().pasta / "falta.mp3").error(), TEXTO_NAO_ABRIU_A_MULTIPISTA);

  // Frame data past the 32-bit offsets is refused (the limit is lowered to show it).
  const auto bytes = ler_bytes(mp3s().com_lame);
  // The same bytes pass with the limit at the file's own size, so the refusal that follows comes
  // from the limit alone.
  EXPECT_TRUE(montar_leitor_de_mp3(bytes, bytes.size()));
  EXPECT_EQ(montar_leitor_de_mp3(bytes, 10000).error(), TEXTO_MP3_GRANDE_DEMAIS);

  // A file above the cap is refused before anything is read into memory.
  const auto grande = mp3s().pasta / "grande.mp3";
  fs::copy_file(mp3s().com_lame, grande);
  // The copy still begins as a valid MP3 and is grown to one byte past the cap, so size is the
  // only reason to refuse it.
  fs::resize_file(grande, MAIOR_MP3_DA_MULTIPISTA + 1);
  EXPECT_EQ(abrir_mp3_da_multipista(grande).error(), TEXTO_MP3_DA_MULTIPISTA_GRANDE_DEMAIS);
  fs::remove(grande);
}

}  // namespace
}  // namespace qz::motor

// The track reader against libsndfile on a matrix of fixtures, some written by libsndfile and
// some by hand (odd chunks, RF64 without ds64, a cut-short data chunk), and the Part's edges.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "apoio_de_teste.hpp"
#include "qz-studio-motor/disco/leitor.hpp"

namespace qz::motor {
namespace {

using teste::PastaTemporaria;
namespace fs = std::filesystem;

// A mono signal with full-scale extremes, silence and a slow sweep.
std::vector<float> sinal(std::size_t n) {
  std::vector<float> v(n);
  // The factor (1 + i * 1e-4) makes the phase grow faster than i, so the pitch climbs along the
  // signal. The 0.9 keeps the sweep below full scale, which leaves the extremes to the two samples
  // set below.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.9 * std::sin(0.013 * i * (1 + i * 1e-4)));
  // The guard keeps the three fixed writes inside the vector; a shorter signal is the plain sweep.
  if (n > 4) {
    v[1] = 1.0f;
    v[2] = -1.0f;
    v[3] = 0.0f;
  }
  return v;
}

// Writes a mono file in the given container and sample format. It returns void because gtest's
// ASSERT macros need that; a failed one leaves this helper only, not the test that called it.
void escrever_com_libsndfile(const fs::path& c, int formato, const std::vector<float>& a, int taxa = 48000) {
  SF_INFO info{};
  info.samplerate = taxa;
  info.channels = 1;
  info.format = formato;
  SNDFILE* f = sf_open(c.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // sf_write_float counts samples, not frames; with one channel the two are the same.
  ASSERT_EQ(sf_write_float(f, a.data(), static_cast<sf_count_t>(a.size())), static_cast<sf_count_t>(a.size()));
  // Closing completes the header with the final sizes, so it has to happen before the file is
  // opened for reading.
  sf_close(f);
}

// Gives the reference decoding as floats. A file that does not open gives an empty vector, so
// callers check the size before they index or loop over it.
std::vector<float> ler_com_libsndfile(const fs::path& c) {
  SF_INFO info{};
  SNDFILE* f = sf_open(c.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> v(static_cast<std::size_t>(info.frames));
  // Shrinks the vector to what was really read, in case the header promised more frames than the
  // file delivers.
  v.resize(static_cast<std::size_t>(sf_read_float(f, v.data(), info.frames)));
  sf_close(f);
  return v;
}

// A WAV written byte by byte: chunks in the order given.
struct Pedaco {
  // Goes into the file as it stands, with no padding or check, so it must have exactly four
  // characters: "fmt " needs its trailing space.
  std::string id;
  std::vector<std::uint8_t> corpo;
  std::optional<std::uint32_t> tamanho;  // declared size, when it differs from the body
};

// Low byte first, whatever the machine's own order: 0x1234 becomes 34 12.
void le16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void le64(std::vector<std::uint8_t>& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Builds the 16-byte form of the format chunk, with no extension. The byte rate and the frame size
// are derived from the other fields: mono, 48000 Hz and 24 bits give 144000 bytes per second and 3
// bytes per frame.
std::vector<std::uint8_t> corpo_fmt(std::uint16_t codigo, std::uint16_t canais, std::uint32_t taxa, std::uint16_t bits) {
  std::vector<std::uint8_t> b;
  le16(b, codigo);
  le16(b, canais);
  le32(b, taxa);
  le32(b, taxa * canais * bits / 8);
  le16(b, static_cast<std::uint16_t>(canais * bits / 8));
  le16(b, bits);
  return b;
}

std::vector<std::uint8_t> pcm16(const std::vector<std::int16_t>& v) {
  std::vector<std::uint8_t> b;
  // The cast keeps the two's complement bits: -200 becomes 0xFF38, stored as 38 FF.
  for (auto s : v) le16(b, static_cast<std::uint16_t>(s));
  return b;
}

// Joins the outer header and the chunks without checking them, so a test can leave out, reorder or
// misdeclare any part. The riff argument must have at least four characters.
void escrever_a_mao(const fs::path& c, const char* riff, const std::vector<Pedaco>& pedacos) {
  std::vector<std::uint8_t> b(riff, riff + 4);
  // The outer size is at its maximum in every handmade file and never matches the real length, so
  // the files that must open also show that the reader tolerates it.
  le32(b, 0xFFFFFFFFu);
  b.insert(b.end(), {'W', 'A', 'V', 'E'});
  for (const auto& p : pedacos) {
    b.insert(b.end(), p.id.begin(), p.id.end());
    // Only the declared size can be false; the body that follows is written whole and unchanged.
    le32(b, p.tamanho.value_or(static_cast<std::uint32_t>(p.corpo.size())));
    b.insert(b.end(), p.corpo.begin(), p.corpo.end());
    // The pad byte depends on the real body and is not counted in the size: a 5-byte LIST declares
    // 5 and takes 6, and the next chunk starts on an even offset.
    if (p.corpo.size() % 2) b.push_back(0);
  }
  teste::escrever_bytes(c, b);
}

struct CasoDaMatriz {
  // Serves as file name and as gtest's parameter name, so it must be unique and hold only letters,
  // digits and underscores.
  const char* nome;
  int formato_sndfile;  // 0: the fixture is written by hand
  FormatoDaFaixa formato;
};

class Matriz : public testing::TestWithParam<CasoDaMatriz> {};

// Both readers decode the same file, and libsndfile's result is the reference rather than the
// source signal, so rounding while writing the fixture does not matter.
TEST_P(Matriz, DecodificaComoLibsndfile) {
  const auto& caso = GetParam();
  PastaTemporaria pasta;
  const fs::path c = pasta / (std::string(caso.nome) + ".wav");
  // 5003 frames leave three over after groups of four or eight, and in 24 bits take 15009 bytes,
  // an odd data size.
  const std::vector<float> origem = sinal(5003);
  if (caso.formato_sndfile) {
    escrever_com_libsndfile(c, caso.formato_sndfile, origem);
  } else {
    // Odd-sized chunks before and between the format and the data, each with its pad byte.
    std::vector<std::int16_t> s;
    // Scaling by 32767 keeps the +1.0 sample in range; 32768 would not fit in 16 bits.
    for (float x : origem) s.push_back(static_cast<std::int16_t>(std::lround(x * 32767.0f)));
    escrever_a_mao(c, "RIFF",
                   {{"LIST", {1, 2, 3, 4, 5}, {}}, {"fmt ", corpo_fmt(1, 1, 44100, 16), {}},
                    {"junk", {9, 9, 9}, {}}, {"data", pcm16(s), {}}});
  }
  const std::vector<float> referencia = ler_com_libsndfile(c);
  // Without this an empty reference would let the comparison loops below pass with nothing
  // compared.
  ASSERT_EQ(referencia.size(), origem.size());

  auto leitor = abrir_faixa_wav(c);
  ASSERT_TRUE(leitor) << leitor.error();
  EXPECT_EQ(leitor->formato(), caso.formato);
  EXPECT_EQ(leitor->quadros(), referencia.size());
  EXPECT_EQ(leitor->taxa(), caso.formato_sndfile ? 48000u : 44100u);

  std::vector<float> tudo(referencia.size());
  ler_amostras_da_faixa(*leitor, 0, tudo);
  // The comparison is exact, with no tolerance, and stops at the first frame that differs.
  for (std::size_t i = 0; i < tudo.size(); ++i) ASSERT_EQ(tudo[i], referencia[i]) << "frame " << i;

  // Runs at odd positions, one crossing the end.
  for (const std::uint64_t inicio : {4999u, 17u, 1024u, 0u}) {
    // 7.0 lies outside the signal, so a slot the reader leaves unwritten shows up. From 4999 there
    // are four real frames, 4999 to 5002, and the other 60 must be zero.
    std::vector<float> trecho(64, 7.0f);
    ler_amostras_da_faixa(*leitor, inicio, trecho);
    for (std::size_t i = 0; i < trecho.size(); ++i) {
      const float esperado = inicio + i < referencia.size() ? referencia[inicio + i] : 0.0f;
      ASSERT_EQ(trecho[i], esperado) << "frame " << inicio + i;
    }
  }

  // The bytes are widened inside the caller's samples: runs of any length into a window of a
  // larger buffer give the same frames and leave the floats around the window alone.
  for (const std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{333}, std::size_t{4096}}) {
    // Two guard floats on each side of the window, with a value the signal never takes.
    std::vector<float> v(n + 4, -3.0f);
    std::span<float> janela(v.data() + 2, n);
    ler_amostras_da_faixa(*leitor, 7, janela);
    for (std::size_t i = 0; i < n; ++i) {
      const float esperado = 7 + i < referencia.size() ? referencia[7 + i] : 0.0f;
      ASSERT_EQ(janela[i], esperado) << n << " frames, frame " << 7 + i;
    }
    EXPECT_EQ(v[0], -3.0f);
    EXPECT_EQ(v[1], -3.0f);
    EXPECT_EQ(v[n + 2], -3.0f);
    EXPECT_EQ(v[n + 3], -3.0f);
  }
}

// The sndfile format 0 sends the last case down the handwritten branch. The extensible and RF64
// files must report the same sample formats as the plain WAV ones.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, Matriz,
    testing::Values(CasoDaMatriz{"pcm16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, FormatoDaFaixa::pcm16},
                    CasoDaMatriz{"pcm24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, FormatoDaFaixa::pcm24},
                    CasoDaMatriz{"float32", SF_FORMAT_WAV | SF_FORMAT_FLOAT, FormatoDaFaixa::float32},
                    CasoDaMatriz{"extensivel24", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, FormatoDaFaixa::pcm24},
                    CasoDaMatriz{"rf64_24", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, FormatoDaFaixa::pcm24},
                    CasoDaMatriz{"rf64_float", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, FormatoDaFaixa::float32},
                    CasoDaMatriz{"pedacos_impares", 0, FormatoDaFaixa::pcm16}),
    [](const auto& i) { return std::string(i.param.nome); });

TEST(LeitorDeFaixa, DadosCortadosERf64SemDs64) {
  PastaTemporaria pasta;
  const std::vector<std::int16_t> s{100, -200, 300, -400, 500};
  // A recording cut short: the data chunk declares 1000 bytes, the file holds 10.
  const fs::path cortado = pasta / "cortado.wav";
  escrever_a_mao(cortado, "RIFF", {{"fmt ", corpo_fmt(1, 1, 48000, 16), {}}, {"data", pcm16(s), 1000}});
  auto l = abrir_faixa_wav(cortado);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->quadros(), 5u);
  const auto referencia = ler_com_libsndfile(cortado);
  // Three slots more than the file has frames, filled with ones, so the zeros after the end must
  // come from the reader.
  std::vector<float> v(8, 1.0f);
  ler_amostras_da_faixa(*l, 0, v);
  ASSERT_EQ(referencia.size(), 5u) << "libsndfile also reads what is there";
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(v[i], referencia[i]);
  EXPECT_EQ(v[5], 0.0f);

  // RF64 with the 32-bit size at its maximum: the ds64 size holds, or everything to the end.
  std::vector<std::uint8_t> ds64;
  // The body holds three 64-bit fields in order: RIFF size, data size and sample count. The first
  // stays zero, and the file must still open.
  le64(ds64, 0);
  le64(ds64, 6);  // three frames of the five
  le64(ds64, 3);
  const fs::path com = pasta / "com_ds64.wav";
  // The ds64 chunk comes before the data, so its size is already known when the 32-bit field at
  // its maximum is reached.
  escrever_a_mao(com, "RF64", {{"ds64", ds64, {}}, {"fmt ", corpo_fmt(1, 1, 48000, 16), {}}, {"data", pcm16(s), 0xFFFFFFFFu}});
  auto a = abrir_faixa_wav(com);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->quadros(), 3u);
  const fs::path sem = pasta / "sem_ds64.wav";
  // The same data with no 64-bit size to consult: the 10 bytes up to the end of the file give five
  // frames.
  escrever_a_mao(sem, "RF64", {{"fmt ", corpo_fmt(1, 1, 48000, 16), {}}, {"data", pcm16(s), 0xFFFFFFFFu}});
  auto b = abrir_faixa_wav(sem);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->quadros(), 5u);
}

TEST(LeitorDeFaixa, ValoresNosExtremos) {
  PastaTemporaria pasta;
  // 24-bit: 00 00 80 is -1.0, FF FF 7F is 8388607 x 2^-23; 10 bytes hold three frames.
  const fs::path c24 = pasta / "24.wav";
  escrever_a_mao(c24, "RIFF", {{"fmt ", corpo_fmt(1, 1, 48000, 24), {}}, {"data", {0, 0, 0x80, 0xFF, 0xFF, 0x7F, 1, 0, 0, 9}, {}}});
  auto l24 = abrir_faixa_wav(c24);
  ASSERT_TRUE(l24) << l24.error();
  EXPECT_EQ(l24->quadros(), 3u);
  std::vector<float> v(3);
  ler_amostras_da_faixa(*l24, 0, v);
  EXPECT_EQ(v[0], -1.0f);
  // Exact equality holds because a float's 24-bit significand represents every 24-bit sample over
  // 2^23 without rounding.
  EXPECT_EQ(v[1], 8388607.0f / 8388608.0f);
  EXPECT_EQ(v[2], 1.0f / 8388608.0f);

  const fs::path c16 = pasta / "16.wav";
  escrever_a_mao(c16, "RIFF", {{"fmt ", corpo_fmt(1, 1, 48000, 16), {}}, {"data", pcm16({-32768, 32767}), {}}});
  auto l16 = abrir_faixa_wav(c16);
  ASSERT_TRUE(l16);
  std::vector<float> w(2);
  ler_amostras_da_faixa(*l16, 0, w);
  EXPECT_EQ(w[0], -1.0f) << "0x8000";
  // Both signs are divided by 32768, so the lowest value reaches -1.0 and the highest stops just
  // short of 1.0.
  EXPECT_EQ(w[1], 32767.0f / 32768.0f);

  // Float: NaN and infinities read as 0, everything else as stored.
  std::vector<std::uint8_t> f;
  for (float x : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.25f, 1.5f}) {
    std::uint32_t u;
    // Copies the bits rather than converting the value, so NaN and the infinity reach the file as
    // they are.
    std::memcpy(&u, &x, 4);
    le32(f, u);
  }
  const fs::path cf = pasta / "f.wav";
  // Format code 3 is IEEE float; the handmade PCM files use code 1.
  escrever_a_mao(cf, "RIFF", {{"fmt ", corpo_fmt(3, 1, 48000, 32), {}}, {"data", f, {}}});
  auto lf = abrir_faixa_wav(cf);
  ASSERT_TRUE(lf) << lf.error();
  std::vector<float> x(4);
  ler_amostras_da_faixa(*lf, 0, x);
  // Comparing whole vectors works only because NaN has become 0, as NaN never equals itself. The
  // 1.5 also shows that values above full scale are not clipped.
  EXPECT_EQ(x, (std::vector<float>{0.0f, 0.0f, -0.25f, 1.5f}));

  // 100 samples from 10 frames before the end: 10 samples and 90 zeros; past the end, zeros.
  std::vector<std::int16_t> longo(50, 1000);
  const fs::path cl = pasta / "longo.wav";
  escrever_a_mao(cl, "RIFF", {{"fmt ", corpo_fmt(1, 1, 48000, 16), {}}, {"data", pcm16(longo), {}}});
  auto ll = abrir_faixa_wav(cl);
  ASSERT_TRUE(ll);
  std::vector<float> cem(100, 5.0f);
  ler_amostras_da_faixa(*ll, 40, cem);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(cem[i], i < 10 ? 1000.0f / 32768.0f : 0.0f) << i;
  // The start equals the frame count. The buffer still holds ten nonzero samples from the read
  // before, so a read that left it alone would fail.
  ler_amostras_da_faixa(*ll, 50, cem);
  for (float s : cem) EXPECT_EQ(s, 0.0f);
}

// Each refusal is checked by its exact text, so a change to a message in the reader has to be made
// here too.
TEST(LeitorDeFaixa, Recusas) {
  PastaTemporaria pasta;
  struct Caso {
    const char* nome;
    std::vector<Pedaco> pedacos;
    const char* riff;
    std::string erro;
  };
  std::vector<std::uint8_t> fmt14 = corpo_fmt(1, 1, 48000, 16);
  // Cuts off the last field, the bits per sample. A format chunk this short is reported just like
  // a missing one.
  fmt14.resize(14);
  // Each case breaks one thing. In "passa_do_fim" a LIST chunk declares 900 bytes but holds 2, so
  // the search for data runs past the end of the file and reports that there is none.
  const std::vector<Caso> casos = {
      {"sem_fmt", {{"data", pcm16({1, 2}), {}}}, "RIFF", "WAV sem o bloco fmt"},
      {"fmt_curto", {{"fmt ", fmt14, {}}, {"data", pcm16({1, 2}), {}}}, "RIFF", "WAV sem o bloco fmt"},
      {"estereo", {{"fmt ", corpo_fmt(1, 2, 48000, 16), {}}, {"data", pcm16({1, 2}), {}}}, "RIFF",
       "o arquivo tem 2 canais; só mono é aceito"},
      {"pcm32", {{"fmt ", corpo_fmt(1, 1, 48000, 32), {}}, {"data", pcm16({1, 2}), {}}}, "RIFF",
       "formato não suportado (código 1, 32 bits)"},
      {"alaw", {{"fmt ", corpo_fmt(6, 1, 8000, 8), {}}, {"data", pcm16({1, 2}), {}}}, "RIFF",
       "formato não suportado (código 6, 8 bits)"},
      {"taxa_zero", {{"fmt ", corpo_fmt(1, 1, 0, 16), {}}, {"data", pcm16({1, 2}), {}}}, "RIFF", "não é um WAV"},
      {"sem_dados", {{"fmt ", corpo_fmt(1, 1, 48000, 16), {}}}, "RIFF", "WAV sem dados"},
      {"passa_do_fim", {{"fmt ", corpo_fmt(1, 1, 48000, 16), {}}, {"LIST", {1, 2}, 900}}, "RIFF", "WAV sem dados"},
      {"nao_riff", {{"fmt ", corpo_fmt(1, 1, 48000, 16), {}}}, "RIFX", "não é um WAV"},
  };
  for (const auto& caso : casos) {
    const fs::path c = pasta / (std::string(caso.nome) + ".wav");
    escrever_a_mao(c, caso.riff, caso.pedacos);
    auto l = abrir_faixa_wav(c);
    // Must stop the test here, since the error can be read only when opening failed.
    ASSERT_FALSE(l) << caso.nome;
    EXPECT_EQ(l.error(), caso.erro) << caso.nome;
  }
  // Six bytes end inside the 12-byte RIFF header, before the WAVE mark.
  teste::escrever_bytes(pasta / "curto.wav", {'R', 'I', 'F', 'F', 0, 0});
  EXPECT_EQ(abrir_faixa_wav(pasta / "curto.wav").error(), "não é um WAV");
  const auto ausente = abrir_faixa_wav(pasta / "nao_existe.wav");
  ASSERT_FALSE(ausente);
  EXPECT_EQ(ausente.error(), std::string("não abriu: ") + std::strerror(ENOENT));
}

TEST(LeitorDeFaixa, LeiturasEmBlocosSeguidosEDepoisDeMovido) {
  PastaTemporaria pasta;
  const fs::path c = pasta / "t.wav";
  escrever_com_libsndfile(c, SF_FORMAT_WAV | SF_FORMAT_PCM_24, sinal(20000));
  auto l = abrir_faixa_wav(c);
  ASSERT_TRUE(l);
  const auto referencia = ler_com_libsndfile(c);
  std::vector<float> bloco(4096);
  // 20000 frames take five reads. The last starts at 16384 and has 3616 real frames; its other 480
  // slots must be zeroed over what the previous block left in the same buffer.
  for (std::uint64_t q = 0; q < referencia.size(); q += bloco.size()) {
    ler_amostras_da_faixa(*l, q, bloco);
    for (std::size_t i = 0; i < bloco.size(); ++i)
      ASSERT_EQ(bloco[i], q + i < referencia.size() ? referencia[q + i] : 0.0f) << q + i;
  }
  // A reader moved to another owner keeps its file and position.
  LeitorDeFaixa outro = std::move(*l);
  std::vector<float> um(1);
  ler_amostras_da_faixa(outro, 3, um);
  EXPECT_EQ(um[0], referencia[3]);
}

}  // namespace
}  // namespace qz::motor

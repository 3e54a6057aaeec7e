// Our Layer III decoder against the program's native reader (FFmpeg) and mpg123 on lame-made
// files: mono, stereo, joint stereo, CBR, VBR, short blocks; reads in blocks and at seeks;
// damaged and truncated files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "apoio.hpp"
#include "qz-comum/simd.hpp"
#include "qz-mp3/leitor.hpp"
#include "qz-studio-motor/importar/mp3_em_blocos.hpp"

namespace qz::mp3 {
namespace {

using namespace qz::motor::teste;

// The most a sample may differ from the native reader's, in full scale.
constexpr double TOLERANCIA = 1e-4;
// mpg123 decodes in float as well, and agrees with us far closer than either does with the native
// reader: this catches a fast path that loses precision.
constexpr double TOLERANCIA_DO_MPG123 = 3e-6;

std::vector<std::uint8_t> ler_arquivo(const fs::path& c) {
  std::ifstream f(c, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Noise bursts on a quiet tone: lame codes the attacks with short blocks.
std::vector<float> transientes(unsigned canais, double segundos) {
  std::mt19937 r(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  const auto n = static_cast<std::size_t>(segundos * 48000);
  std::vector<float> v(n * canais);
  for (std::size_t i = 0; i < n; ++i)
    for (unsigned c = 0; c < canais; ++c) {
      const float envelope = i % 12000 < 600 ? 0.7f : 0.01f;
      v[i * canais + c] = envelope * d(r) + 0.1f * std::sin(2.0f * 3.14159265f * (220.0f + 110.0f * c) * i / 48000.0f);
    }
  return v;
}

struct Fixture {
  const char* nome;
  std::vector<std::string> opcoes;  // lame's
  bool estereo;
  bool transiente;
};

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> f = {
      {"mono-cbr", {"-m", "m", "-b", "128"}, false, false},
      {"estereo-cbr", {"-m", "s", "-b", "192"}, true, false},
      {"conjunto-vbr", {"-m", "j", "-V", "2"}, true, false},
      {"conjunto-96-32k", {"-m", "j", "-b", "96"}, true, false},  // lame drops to 32 kHz
      {"sem-etiqueta-lame", {"-t", "-b", "160"}, true, false},
      {"curtos-320", {"-b", "320"}, true, true},
      {"curtos-mono-vbr", {"-m", "m", "-V", "5"}, false, true},
      {"curtos-32-16k", {"-b", "32"}, true, true},  // MPEG-2 at 16 kHz
  };
  return f;
}

struct Arquivos {
  PastaTemporaria pasta;
  std::map<std::string, fs::path> mp3;
  Arquivos() {
    const auto tons = pasta / "tons.wav";
    gerar(tons, tons_do_sox(tons, 48000, 2, 16, 2.0));
    const auto tons_mono = pasta / "tons-mono.wav";
    gerar(tons_mono, tons_do_sox(tons_mono, 48000, 1, 16, 2.0));
    for (unsigned canais : {1u, 2u}) {
      const auto b = wav_f32(transientes(canais, 2.0), static_cast<std::uint16_t>(canais), 48000);
      std::ofstream(pasta / ("transientes-" + std::to_string(canais) + ".wav"), std::ios::binary)
          .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    for (const auto& f : fixtures()) {
      const fs::path fonte = f.transiente ? pasta / (f.estereo ? "transientes-2.wav" : "transientes-1.wav")
                                          : (f.estereo ? tons : tons_mono);
      std::vector<std::string> argv = {"lame", "--quiet"};
      argv.insert(argv.end(), f.opcoes.begin(), f.opcoes.end());
      const fs::path saida = pasta / (std::string(f.nome) + ".mp3");
      argv.insert(argv.end(), {fonte.string(), saida.string()});
      gerar(saida, argv);
      mp3[f.nome] = saida;
    }
  }
};

Arquivos& arquivos() {
  static Arquivos a;
  return a;
}

std::vector<float> nativo(const std::vector<std::uint8_t>& bytes) {
  auto l = motor::montar_leitor_de_mp3(bytes);
  EXPECT_TRUE(l);
  if (!l) return {};
  std::vector<float> v(l->total);
  motor::ler_mp3_em_blocos(*l, 0, v);
  return v;
}

std::vector<float> em_blocos(LeitorEmBlocos& l, std::size_t bloco) {
  std::vector<float> r(l.total() + bloco, 0.0f);
  for (std::uint64_t p = 0; p < l.total(); p += bloco) l.ler(p, r.data() + p, bloco);
  r.resize(l.total());
  return r;
}

double maior_diferenca(const std::vector<float>& a, const std::vector<float>& b) {
  double m = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(double{a[i]} - b[i]));
  return m;
}

// mpg123's gapless decode, folded to mono by averaging.
std::vector<float> mpg123_mono(const fs::path& c, bool estereo) {
  const Saida s = so_a_saida({"mpg123", "-q", "-e", "f32", "-s", c.string()});
  EXPECT_EQ(s.codigo, 0);
  const auto v = como_f32(s.texto);
  if (!estereo) return v;
  std::vector<float> m(v.size() / 2);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = v[2 * i] * 0.5f + v[2 * i + 1] * 0.5f;
  return m;
}

TEST(Mp3, DecodificaEmBlocosComoOLeitorNativoEOMpg123) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.nome);
    const auto bytes = ler_arquivo(arquivos().mp3.at(f.nome));
    const auto referencia = nativo(bytes);
    LeitorEmBlocos l;
    ASSERT_EQ(l.abrir(bytes.data(), bytes.size()), Abertura::ok);
    auto n = motor::montar_leitor_de_mp3(bytes);
    ASSERT_TRUE(n);
    EXPECT_EQ(l.taxa(), n->taxa);
    EXPECT_EQ(l.atraso(), n->atraso);
    EXPECT_EQ(l.total(), referencia.size());
    // The worklet's quantum, an odd size, and the largest window the page asks for.
    for (std::size_t bloco : {std::size_t{128}, std::size_t{4410}, std::size_t{48000}}) {
      LeitorEmBlocos b;
      ASSERT_EQ(b.abrir(bytes.data(), bytes.size()), Abertura::ok);
      const auto v = em_blocos(b, bloco);
      const double d = maior_diferenca(v, referencia);
      EXPECT_LT(d, TOLERANCIA) << "block of " << bloco;
      EXPECT_EQ(b.reinicios(), 0u) << "sequential reads never seek";
      if (bloco == 128) std::printf("[ %s ] largest difference from the native reader: %.3g\n", f.nome, d);
      if (f.transiente && bloco == 128) {
        EXPECT_GT(b.decodificador().granulos_curtos(), 0u) << "the fixture has short blocks";
      }
    }
    // mpg123 on its own: the same length and samples when the file has a LAME header.
    const auto independente = mpg123_mono(arquivos().mp3.at(f.nome), f.estereo);
    if (f.opcoes.front() != "-t") {
      EXPECT_EQ(independente.size(), l.total());
    }
    const auto v = em_blocos(l, 48000);
    const double d = maior_diferenca(v, independente);
    EXPECT_LT(d, TOLERANCIA_DO_MPG123) << "against mpg123";
    std::printf("[ %s ] largest difference from mpg123: %.3g\n", f.nome, d);
  }
}

// Files that FFmpeg encodes carry the same Info extension as lame's, signed "Lavc" or "Lavf":
// their delay and padding trim them as mpg123, FFmpeg and the native reader trim them. sox
// encodes through libmp3lame: its VBR files carry lame's extension, its CBR files none, and then
// every frame is sound, as mpg123 and FFmpeg decode it; so too for files whose tag frame was
// cut out.
TEST(Mp3, AtrasoEEnchimentoDeArquivosDoFfmpegEDoSox) {
  struct Caso {
    const char* nome;
    std::vector<std::string> argv;  // the encoder's command line, with IN and OUT in their places
    bool estereo;
    const char* assinatura;  // what the encoder writes in the Info extension, or nullptr for none
    bool tirar = false;      // the tag frame is cut out of the file
  };
  const std::vector<std::string> ffmpeg = {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", "IN"};
  auto com_ffmpeg = [&](std::vector<std::string> opcoes) {
    auto v = ffmpeg;
    v.insert(v.end(), opcoes.begin(), opcoes.end());
    v.push_back("OUT");
    return v;
  };
  const std::vector<Caso> casos = {
      {"lame-estereo-44k", com_ffmpeg({"-c:a", "libmp3lame", "-b:a", "128k"}), true, "Lav"},
      {"lame-mono-vbr-22k", com_ffmpeg({"-c:a", "libmp3lame", "-q:a", "4", "-ac", "1", "-ar", "22050"}), false, "Lav"},
      {"shine-estereo-48k", com_ffmpeg({"-c:a", "libshine", "-b:a", "160k", "-ar", "48000"}), true, "Lav"},
      {"sox-estereo-44k", {"sox", "IN", "-C", "128", "OUT"}, true, nullptr},
      {"sox-mono-vbr-32k", {"sox", "IN", "-C", "-4.2", "-c", "1", "-r", "32000", "OUT"}, false, "LAME"},
      {"lame-estereo-44k-sem-etiqueta", com_ffmpeg({"-c:a", "libmp3lame", "-b:a", "128k"}), true, nullptr, true},
      {"sox-mono-vbr-32k-sem-etiqueta", {"sox", "IN", "-C", "-4.2", "-c", "1", "-r", "32000", "OUT"}, false, nullptr, true},
      {"lame-vbr-sem-etiqueta", {"lame", "--quiet", "-V", "2", "IN", "OUT"}, true, nullptr, true},
  };
  PastaTemporaria pasta;
  const auto tons = pasta / "tons.wav";
  gerar(tons, tons_do_sox(tons, 44100, 2, 16, 1.5));
  const bool sox_escreve_mp3 = so_a_saida({"sh", "-c", "sox -h 2>&1 | grep -q 'FORMATS:.* mp3'"}).codigo == 0;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    if (c.argv.front() == "sox" && !sox_escreve_mp3) {
      ADD_FAILURE() << "sox here writes no MP3 (libsox-fmt-mp3 is missing)";
      continue;
    }
    const fs::path saida = pasta / (std::string(c.nome) + ".mp3");
    std::vector<std::string> argv = c.argv;
    for (auto& a : argv) {
      if (a == "IN") a = tons.string();
      if (a == "OUT") a = saida.string();
    }
    gerar(saida, argv);
    auto bytes = ler_arquivo(saida);
    if (c.tirar) {
      ASSERT_TRUE(tirar_etiqueta_do_codificador(bytes));
      std::ofstream(saida, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string_view texto(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const bool etiqueta = texto.find("Xing") != std::string_view::npos || texto.find("Info") != std::string_view::npos;
    ASSERT_EQ(etiqueta, c.assinatura != nullptr);
    if (c.assinatura) {
      ASSERT_NE(texto.find(c.assinatura), std::string_view::npos) << "the encoder signs the extension";
    }
    LeitorEmBlocos l;
    ASSERT_EQ(l.abrir(bytes.data(), bytes.size()), Abertura::ok);
    EXPECT_EQ(l.atraso() > 0, etiqueta) << "the delay comes from the Info extension";
    auto n = motor::montar_leitor_de_mp3(bytes);
    ASSERT_TRUE(n);
    EXPECT_EQ(l.atraso(), n->atraso);
    EXPECT_EQ(l.total(), n->total);
    const auto independente = mpg123_mono(saida, c.estereo);
    EXPECT_EQ(l.total(), independente.size());
    EXPECT_EQ(l.total() * (c.estereo ? 2 : 1), decodificar_com_ffmpeg(saida).size());
    const auto v = em_blocos(l, 4410);
    EXPECT_LT(maior_diferenca(v, independente), TOLERANCIA) << "against mpg123";
    EXPECT_LT(maior_diferenca(v, nativo(bytes)), TOLERANCIA) << "against the native reader";
  }
}

// Both channels of a file, frame by frame through the decoder, from the encoder's delay on (a
// delay comes from a LAME header, in a first frame that is no audio).
std::vector<float> estereo(const std::vector<std::uint8_t>& b, std::uint64_t atraso) {
  static Decodificador d;
  d.zerar();
  static float saida[2][AMOSTRAS_MAX];
  std::vector<float> v;
  Cabecalho h;
  for (std::size_t p = 0; p + 4 <= b.size() && ler_cabecalho(b.data() + p, b.size() - p, h); p += h.tamanho) {
    if (p == 0 && atraso) continue;
    const unsigned n = d.decodificar(b.data() + p, b.size() - p, saida);
    for (unsigned i = 0; i < n; ++i) v.insert(v.end(), {saida[0][i], saida[1][i]});
  }
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(2 * atraso, v.size())));
  return v;
}

// lame never codes intensity stereo: switching it on in every joint stereo frame of a lame file
// makes the right channel's scale factors above its last non-zero line intensity positions.
std::vector<std::uint8_t> com_intensidade(std::vector<std::uint8_t> bytes, std::size_t& conjuntos) {
  std::size_t p = 0;
  conjuntos = 0;
  Cabecalho h;
  while (p + 4 <= bytes.size() && ler_cabecalho(bytes.data() + p, bytes.size() - p, h)) {
    if (h.modo == 1) {
      bytes[p + 3] |= 0x10;
      ++conjuntos;
    }
    p += h.tamanho;
  }
  return bytes;
}

// Intensity stereo compared channel by channel with FFmpeg's own decode (the mono mix would
// hide it). Only MPEG-1: there the flag leaves the scale factors' layout as it is.
TEST(Mp3, EstereoDeIntensidadeComoOFfmpeg) {
  for (const char* nome : {"conjunto-96-32k", "curtos-320"}) {
    SCOPED_TRACE(nome);
    const auto original = ler_arquivo(arquivos().mp3.at(nome));
    std::size_t conjuntos = 0;
    const auto bytes = com_intensidade(original, conjuntos);
    ASSERT_GT(conjuntos, 50u);
    const fs::path c = arquivos().pasta / (std::string(nome) + "-intensidade.mp3");
    std::ofstream(c, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    LeitorEmBlocos l;
    ASSERT_EQ(l.abrir(bytes.data(), bytes.size()), Abertura::ok);
    const auto v = estereo(bytes, l.atraso());
    const double ffmpeg = maior_diferenca(v, decodificar_com_ffmpeg(c));
    const double mudou = maior_diferenca(v, estereo(original, l.atraso()));
    std::printf("[ %s ] intensity: largest difference from FFmpeg %.3g (from the file without it %.3g)\n", nome,
                ffmpeg, mudou);
    EXPECT_LT(ffmpeg, TOLERANCIA);
    EXPECT_GT(mudou, 2 * TOLERANCIA) << "the intensity bands changed the sound";
  }
}

// A read anywhere gives what the sequential decode gives there, sample for sample: the restart
// rebuilds the reservoir, the overlap and the filter history.
TEST(Mp3, BuscasIguaisALeituraSequencial) {
  for (const char* nome : {"conjunto-vbr", "curtos-320", "curtos-32-16k"}) {
    SCOPED_TRACE(nome);
    const auto bytes = ler_arquivo(arquivos().mp3.at(nome));
    LeitorEmBlocos l;
    ASSERT_EQ(l.abrir(bytes.data(), bytes.size()), Abertura::ok);
    const auto todas = em_blocos(l, 48000);
    std::mt19937 r(3);
    const std::uint32_t antes = l.reinicios();
    for (int i = 0; i < 25; ++i) {
      const std::uint64_t p = r() % (l.total() + 2000);
      const std::size_t n = 1 + r() % 6000;
      std::vector<float> v(n, 123.0f);
      l.ler(p, v.data(), n);
      for (std::size_t k = 0; k < n; ++k) {
        const float esperado = p + k < todas.size() ? todas[p + k] : 0.0f;
        ASSERT_EQ(v[k], esperado) << "read at " << p << ", sample " << k;
      }
    }
    EXPECT_GT(l.reinicios(), antes);
  }
}

// Frame k of a file: its byte range, found by walking the headers after the Info frame.
std::pair<std::size_t, std::size_t> quadro_no_arquivo(const std::vector<std::uint8_t>& b, std::size_t k) {
  std::size_t p = 0;
  for (std::size_t i = 0; i <= k + 1; ++i) {  // the Info frame comes first
    Cabecalho h;
    EXPECT_TRUE(ler_cabecalho(b.data() + p, b.size() - p, h));
    if (i == k + 1) return {p, h.tamanho};
    p += h.tamanho;
  }
  return {0, 0};
}

TEST(Mp3, QuadroDanificadoViraSilencioEArquivoCortadoNaoQuebra) {
  const auto limpo = ler_arquivo(arquivos().mp3.at("estereo-cbr"));
  LeitorEmBlocos l;
  ASSERT_EQ(l.abrir(limpo.data(), limpo.size()), Abertura::ok);
  const auto referencia = em_blocos(l, 4096);

  // Frame 40's side information claims more bits than there are: that frame is silence, the
  // ones two frames away decode as before.
  auto danificado = limpo;
  const auto [inicio, tamanho] = quadro_no_arquivo(danificado, 40);
  ASSERT_GT(tamanho, 0u);
  danificado[inicio + 4 + 2] |= 0x7F;  // first granule's part2_3_length, high bits
  danificado[inicio + 4 + 3] = 0xFF;
  LeitorEmBlocos d;
  ASSERT_EQ(d.abrir(danificado.data(), danificado.size()), Abertura::ok);
  EXPECT_EQ(d.total(), l.total());
  const auto v = em_blocos(d, 4096);
  const std::size_t de = 40 * 1152 - l.atraso(), ate = de + 1152;
  for (std::size_t i = de; i < ate; ++i) ASSERT_EQ(v[i], 0.0f) << i;
  for (std::size_t i = 0; i + 1152 < de; ++i) ASSERT_EQ(v[i], referencia[i]) << i;
  // The damage may reach the next frame through the reservoir and the overlap, no further.
  for (std::size_t i = ate + 2 * 1152; i < v.size(); ++i) ASSERT_EQ(v[i], referencia[i]) << i;

  // Cut in the middle of frame 60: what comes before is intact, the rest is silence.
  const auto [meio, t60] = quadro_no_arquivo(limpo, 60);
  std::vector<std::uint8_t> cortado(limpo.begin(), limpo.begin() + static_cast<std::ptrdiff_t>(meio + t60 / 2));
  LeitorEmBlocos c;
  ASSERT_EQ(c.abrir(cortado.data(), cortado.size()), Abertura::ok);
  const auto w = em_blocos(c, 128);
  ASSERT_LE(w.size(), referencia.size());
  const std::size_t bom = 59 * 1152 - l.atraso();
  for (std::size_t i = 0; i < bom; ++i) ASSERT_EQ(w[i], referencia[i]) << i;
  for (std::size_t i = bom + 1152; i < w.size(); ++i) ASSERT_EQ(w[i], 0.0f) << i;

  // Bytes of garbage between two frames: the index finds the stream again after them.
  auto com_lixo = limpo;
  com_lixo.insert(com_lixo.begin() + static_cast<std::ptrdiff_t>(meio), 333, 0xA5);
  LeitorEmBlocos g;
  ASSERT_EQ(g.abrir(com_lixo.data(), com_lixo.size()), Abertura::ok);
  EXPECT_EQ(g.quadros_mp3(), l.quadros_mp3());
  const auto x = em_blocos(g, 48000);
  EXPECT_EQ(maior_diferenca(x, referencia), 0.0);

  // An ID3v2 tag in front whose body looks like frame headers: the index skips it whole.
  std::vector<std::uint8_t> com_tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 3, 0x48};  // 0x1C8 = 456 bytes
  for (int i = 0; i < 456 / 4; ++i) com_tag.insert(com_tag.end(), {0xFF, 0xFB, 0x94, 0x00});
  com_tag.insert(com_tag.end(), limpo.begin(), limpo.end());
  LeitorEmBlocos t;
  ASSERT_EQ(t.abrir(com_tag.data(), com_tag.size()), Abertura::ok);
  EXPECT_EQ(t.total(), l.total());
  EXPECT_EQ(maior_diferenca(em_blocos(t, 48000), referencia), 0.0);
}

// The requantisation, IMDCT and synthesis give the same bits at every width the processor runs
// (the portable one is what the WebAssembly build runs as well): both
// channels frame by frame and the block reader's mono fold, on every fixture (mono, stereo,
// joint and intensity stereo, VBR, short blocks, MPEG-2) and on a file with a damaged frame.
TEST(Mp3, CalculoPortatilDaOsMesmosBits) {
  const auto larguras = simd::larguras_disponiveis();
  if (larguras.size() < 2) std::printf("no AVX2 on this processor: only the portable path runs\n");
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> casos;
  for (const auto& f : fixtures()) casos.emplace_back(f.nome, ler_arquivo(arquivos().mp3.at(f.nome)));
  std::size_t conjuntos = 0;
  casos.emplace_back("curtos-320 com intensidade", com_intensidade(ler_arquivo(arquivos().mp3.at("curtos-320")), conjuntos));
  ASSERT_GT(conjuntos, 50u);
  // Frame 40's side information claims more bits than there are: it comes out as silence.
  auto danificado = ler_arquivo(arquivos().mp3.at("estereo-cbr"));
  const auto [inicio, tamanho] = quadro_no_arquivo(danificado, 40);
  ASSERT_GT(tamanho, 0u);
  danificado[inicio + 4 + 2] |= 0x7F;
  danificado[inicio + 4 + 3] = 0xFF;
  casos.emplace_back("estereo-cbr danificado", danificado);
  const auto igual = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  for (const auto& [nome, bytes] : casos) {
    SCOPED_TRACE(nome);
    std::vector<float> canais[3], mono[3];
    for (const simd::Largura w : larguras) {
      const simd::LimiteDaLargura limite(w);
      const auto i = static_cast<std::size_t>(w);
      LeitorEmBlocos l;
      ASSERT_EQ(l.abrir(bytes.data(), bytes.size()), Abertura::ok);
      canais[i] = estereo(bytes, l.atraso());
      mono[i] = em_blocos(l, 4410);
    }
    ASSERT_FALSE(canais[0].empty());
    for (const simd::Largura w : larguras) {
      const auto i = static_cast<std::size_t>(w);
      EXPECT_TRUE(igual(canais[0], canais[i])) << "both channels at " << simd::nome(w);
      EXPECT_TRUE(igual(mono[0], mono[i])) << "the mono fold at " << simd::nome(w);
    }
    EXPECT_GT(maior_diferenca(mono[0], std::vector<float>(mono[0].size(), 0.0f)), 0.01) << "the file holds sound";
  }
}

TEST(Mp3, RecusasELimites) {
  LeitorEmBlocos l;
  const std::vector<std::uint8_t> texto(5000, 'a');
  EXPECT_EQ(l.abrir(texto.data(), texto.size()), Abertura::nao_e_mp3);
  EXPECT_EQ(l.abrir(nullptr, 0), Abertura::nao_e_mp3);
  EXPECT_EQ(l.abrir(texto.data(), MAIOR_ARQUIVO + 1), Abertura::grande_demais);  // refused before reading
  std::vector<float> v(64, 5.0f);
  l.ler(0, v.data(), v.size());
  for (float x : v) EXPECT_EQ(x, 0.0f);
  // A lone header of another layer, or with reserved values, is no Layer III header.
  Cabecalho h;
  for (std::array<std::uint8_t, 4> b : {std::array<std::uint8_t, 4>{0xFF, 0xFD, 0x90, 0x00},  // Layer II
                                        {0xFF, 0xFB, 0xF0, 0x00},                             // bit rate 15
                                        {0xFF, 0xFB, 0x0C, 0x00},                             // rate index 3
                                        {0xFF, 0xFB, 0x00, 0x00},                             // free format
                                        {0xFF, 0xEB, 0x90, 0x00}})                            // version 01
    EXPECT_FALSE(ler_cabecalho(b.data(), 4, h));
  ASSERT_TRUE(ler_cabecalho(std::array<std::uint8_t, 4>{0xFF, 0xFB, 0x94, 0x00}.data(), 4, h));  // 128 kbit/s, 48 kHz
  EXPECT_EQ(h.taxa, 48000u);
  EXPECT_EQ(h.tamanho, 384u);
}

}  // namespace
}  // namespace qz::mp3

// Import sources: the own WAV/RF64 reader on hand-made files, the order of the two readers and
// their texts, FFmpeg limited to the listed containers and codecs, read failures, and the name
// cleaner.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apoio.hpp"
#include "qz-studio-motor/disco/falhas.hpp"
#include "qz-studio-motor/importar/origem.hpp"

namespace qz::motor {
namespace {

using namespace teste;

std::vector<float> ler_tudo(Origem& o) {
  std::vector<float> v;
  for (;;) {
    auto n = ler_quadros_da_origem(o, 8192, v);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) break;
  }
  return v;
}

std::vector<std::uint8_t> dados_i16(std::initializer_list<std::int16_t> v) {
  std::vector<std::uint8_t> b;
  for (auto x : v) le16(b, static_cast<std::uint16_t>(x));
  return b;
}

TEST(Origem, FormatosDoLeitorProprio) {
  PastaTemporaria pasta;
  struct Caso {
    const char* nome;
    std::vector<Pedaco> pedacos;
    std::vector<float> esperado;
    std::uint16_t canais;
  };
  std::vector<std::uint8_t> i24, i32, f64, ext;
  for (std::int32_t v : {-8388608, 4194304, 1}) {
    i24.push_back(static_cast<std::uint8_t>(v));
    i24.push_back(static_cast<std::uint8_t>(v >> 8));
    i24.push_back(static_cast<std::uint8_t>(v >> 16));
  }
  for (std::int32_t v : {std::numeric_limits<std::int32_t>::min(), 1 << 30}) le32(i32, static_cast<std::uint32_t>(v));
  for (double d : {0.25, 1e300, -std::numeric_limits<double>::infinity()}) {
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    le64(f64, u);
  }
  // WAVE_FORMAT_EXTENSIBLE whose sub-format says integer PCM.
  ext = corpo_fmt(0xFFFE, 1, 48000, 16);
  le16(ext, 22);
  le16(ext, 16);
  le32(ext, 4);
  le16(ext, 1);
  ext.resize(40, 0);
  std::vector<std::uint8_t> f32;
  for (float x : {0.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.75f}) {
    std::uint32_t u;
    std::memcpy(&u, &x, 4);
    le32(f32, u);
  }
  const std::vector<Caso> casos = {
      {"i16.wav", {{"fmt ", corpo_fmt(1, 2, 48000, 16)}, {"data", dados_i16({-32768, 16384, 1, -1})}},
       {-1.0f, 0.5f, 1.0f / 32768, -1.0f / 32768}, 2},
      {"i24.wav", {{"fmt ", corpo_fmt(1, 1, 44100, 24)}, {"data", i24}}, {-1.0f, 0.5f, 1.0f / 8388608}, 1},
      {"i32.wav", {{"fmt ", corpo_fmt(1, 1, 44100, 32)}, {"data", i32}}, {-1.0f, 0.5f}, 1},
      {"f32.wav", {{"fmt ", corpo_fmt(3, 2, 96000, 32)}, {"data", f32}}, {0.5f, 0.0f, 0.0f, -0.75f}, 2},
      {"f64.wav", {{"fmt ", corpo_fmt(3, 1, 8000, 64)}, {"data", f64}}, {0.25f, 0.0f, 0.0f}, 1},
      {"ext.wav", {{"fmt ", ext}, {"data", dados_i16({8192})}}, {0.25f}, 1},
      // An odd chunk and its pad byte, then a later "fmt " that replaces the first.
      {"impar.wav",
       {{"fmt ", corpo_fmt(1, 2, 48000, 16)}, {"LIST", {1, 2, 3}}, {"fmt ", corpo_fmt(1, 1, 48000, 16)},
        {"data", dados_i16({-16384})}},
       {-0.5f}, 1},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    escrever_bytes(pasta / c.nome, montar_wav(c.pedacos));
    auto o = abrir_origem(pasta / c.nome);
    ASSERT_TRUE(o) << o.error();
    EXPECT_FALSE(o->decodificada());
    EXPECT_EQ(o->canais(), c.canais);
    EXPECT_EQ(o->quadros(), c.esperado.size() / c.canais);
    EXPECT_EQ(ler_tudo(*o), c.esperado);
  }
}

TEST(Origem, TamanhosDosDados) {
  PastaTemporaria pasta;
  const auto quatro = dados_i16({1, 2, 3, 4});
  // RF64 with a data size of 0xFFFFFFFF takes the ds64 size (2 frames here).
  std::vector<std::uint8_t> ds64;
  le64(ds64, 0);
  le64(ds64, 4);
  le64(ds64, 2);
  le32(ds64, 0);
  escrever_bytes(pasta / "rf64.wav",
                 montar_wav({{"ds64", ds64}, {"fmt ", corpo_fmt(1, 1, 48000, 16)}, {"data", quatro, 0xFFFFFFFFu}}, "RF64"));
  // Without ds64 it reads to the end of the file, whole frames only.
  auto sem = montar_wav({{"fmt ", corpo_fmt(1, 2, 48000, 16)}, {"data", quatro, 0xFFFFFFFFu}}, "RF64");
  sem.push_back(7);  // half a sample
  escrever_bytes(pasta / "rf64-sem-ds64.wav", sem);
  // A data chunk that claims more than the file holds.
  escrever_bytes(pasta / "curto.wav", montar_wav({{"fmt ", corpo_fmt(1, 1, 48000, 16)}, {"data", quatro, 1000}}));
  escrever_bytes(pasta / "vazio.wav", montar_wav({{"fmt ", corpo_fmt(1, 1, 48000, 16)}, {"data", {}}}));
  for (auto [nome, quadros] : {std::pair{"rf64.wav", 2}, {"rf64-sem-ds64.wav", 2}, {"curto.wav", 4}, {"vazio.wav", 0}}) {
    SCOPED_TRACE(nome);
    auto o = abrir_origem(pasta / nome);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->quadros(), static_cast<std::uint64_t>(quadros));
    std::vector<float> v;
    auto n = ler_quadros_da_origem(*o, 8192, v);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, static_cast<std::uint64_t>(quadros));
    EXPECT_EQ(*ler_quadros_da_origem(*o, 8192, v), 0u);
  }
  auto c = cabecalho_da_origem(pasta / "rf64.wav");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (CabecalhoDeAudio{48000, 1, 2}));
}

TEST(Origem, RecusasDoLeitorProprio) {
  PastaTemporaria pasta;
  const auto d = dados_i16({1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<std::uint8_t> grande = corpo_fmt(1, 1, 48000, 16);
  grande.resize(1026, 0);
  struct Caso {
    const char* nome;
    std::vector<Pedaco> pedacos;
    bool proprio;  // whether the own reader takes it
  };
  const std::vector<Caso> casos = {
      {"8000.wav", {{"fmt ", corpo_fmt(1, 1, 8000, 16)}, {"data", d}}, true},
      {"384000.wav", {{"fmt ", corpo_fmt(1, 1, 384000, 16)}, {"data", d}}, true},
      {"7999.wav", {{"fmt ", corpo_fmt(1, 1, 7999, 16)}, {"data", d}}, false},
      {"384001.wav", {{"fmt ", corpo_fmt(1, 1, 384001, 16)}, {"data", d}}, false},
      {"64.wav", {{"fmt ", corpo_fmt(1, 64, 48000, 16)}, {"data", std::vector<std::uint8_t>(128)}}, true},
      {"65.wav", {{"fmt ", corpo_fmt(1, 65, 48000, 16)}, {"data", std::vector<std::uint8_t>(130)}}, false},
      {"8bits.wav", {{"fmt ", corpo_fmt(1, 1, 48000, 8)}, {"data", d}}, false},
      {"sem-fmt.wav", {{"data", d}}, false},
      // A "fmt " of 1026 bytes is skipped as unknown, so "data" finds no format.
      {"fmt-grande.wav", {{"fmt ", grande}, {"data", d}}, false},
      // 24-bit samples in 4-byte containers.
      {"24-em-32.wav", {{"fmt ", corpo_fmt(1, 2, 48000, 24, 8)}, {"data", std::vector<std::uint8_t>(16)}}, false},
      {"sem-data.wav", {{"fmt ", corpo_fmt(1, 1, 48000, 16)}}, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    escrever_bytes(pasta / c.nome, montar_wav(c.pedacos));
    auto o = abrir_wav_proprio(pasta / c.nome, sistema_de_arquivos_real());
    EXPECT_EQ(o.has_value(), c.proprio);
    if (!o) {
      EXPECT_EQ(o.error(), TEXTO_NAO_E_WAV_LIDO);
    }
  }
  // The decoder path keeps to the same rate range.
  for (const char* nome : {"7999.wav", "384001.wav"}) {
    auto o = abrir_origem(pasta / nome);
    ASSERT_FALSE(o) << nome;
    EXPECT_EQ(o.error(), TEXTO_NAO_E_WAV_LIDO);
    fs::copy_file(pasta / nome, pasta / (std::string(nome) + ".bin"));
    EXPECT_EQ(abrir_origem(pasta / (std::string(nome) + ".bin")).error(), TEXTO_FORMATO_NAO_LIDO);
  }
  // FFmpeg reads 65 channels too, but each channel becomes a track file: the decoder path keeps
  // to the own reader's 64.
  EXPECT_TRUE(abrir_decodificada(pasta / "64.wav", sistema_de_arquivos_real()));
  EXPECT_EQ(abrir_decodificada(pasta / "65.wav", sistema_de_arquivos_real()).error(), TEXTO_FORMATO_NAO_LIDO);
  EXPECT_EQ(abrir_origem(pasta / "65.wav").error(), TEXTO_NAO_E_WAV_LIDO);
  // 24 bits in 4-byte containers: left to FFmpeg, which takes it or leaves the WAV text.
  auto o = abrir_origem(pasta / "24-em-32.wav");
  if (o) {
    EXPECT_TRUE(o->decodificada());
  } else {
    EXPECT_EQ(o.error(), TEXTO_NAO_E_WAV_LIDO);
  }
}

TEST(Origem, OrdemDosLeitoresETextos) {
  PastaTemporaria pasta;
  const auto wav = montar_wav({{"fmt ", corpo_fmt(1, 1, 48000, 16)}, {"data", dados_i16({1, 2})}});
  escrever_bytes(pasta / "na-verdade-wav.mp3", wav);
  auto a = abrir_origem(pasta / "na-verdade-wav.mp3");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->decodificada());

  gerar(pasta / "m.wav", tons_do_sox(pasta / "m.wav", 48000, 1, 16, 0.2));
  gerar(pasta / "na-verdade-mp3.wav",
        {"lame", "--quiet", "-b", "128", (pasta / "m.wav").string(), (pasta / "na-verdade-mp3.wav").string()});
  auto b = abrir_origem(pasta / "na-verdade-mp3.wav");
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(b->decodificada());
  EXPECT_EQ(b->taxa(), 48000u);

  escrever_texto(pasta / "texto.wav", "isto não é som");
  escrever_texto(pasta / "texto.WAVE", "isto não é som");
  escrever_texto(pasta / "texto.mp3", "isto não é som");
  escrever_texto(pasta / "texto", "isto não é som");
  EXPECT_EQ(abrir_origem(pasta / "texto.wav").error(), TEXTO_NAO_E_WAV_LIDO);
  EXPECT_EQ(abrir_origem(pasta / "texto.WAVE").error(), TEXTO_NAO_E_WAV_LIDO);
  EXPECT_EQ(abrir_origem(pasta / "texto.mp3").error(), TEXTO_FORMATO_NAO_LIDO);
  EXPECT_EQ(abrir_origem(pasta / "texto").error(), TEXTO_FORMATO_NAO_LIDO);
  EXPECT_EQ(abrir_origem(pasta / "nao-existe.wav").error(), TEXTO_NAO_ABRIU_O_ARQUIVO);
  EXPECT_EQ(cabecalho_da_origem(pasta / "nao-existe.mp3").error(), TEXTO_NAO_ABRIU_O_ARQUIVO);
}

// FFmpeg reads each of these files; the studio reads none, because their container or codec is
// not one of the listed ones.
TEST(Origem, SoOsFormatosDaLista) {
  PastaTemporaria pasta;
  const auto base = pasta / "base.wav";
  gerar(base, tons_do_sox(base, 48000, 2, 16, 0.2));
  struct Caso {
    std::string nome;
    std::vector<std::string> comando;
    std::string_view texto;
  };
  const std::vector<Caso> casos = {
      {"adpcm.wav", {"sox", "-D", base.string(), "-e", "ima-adpcm", (pasta / "adpcm.wav").string()}, TEXTO_NAO_E_WAV_LIDO},
      {"sun.au", {"sox", "-D", base.string(), (pasta / "sun.au").string()}, TEXTO_FORMATO_NAO_LIDO},
      {"opus.ogg", {"ffmpeg", "-v", "error", "-nostdin", "-n", "-i", base.string(), "-c:a", "libopus", (pasta / "opus.ogg").string()},
       TEXTO_FORMATO_NAO_LIDO},
      {"adts.aac", {"ffmpeg", "-v", "error", "-nostdin", "-n", "-i", base.string(), "-c:a", "aac", (pasta / "adts.aac").string()},
       TEXTO_FORMATO_NAO_LIDO},
      {"pcm.mkv", {"ffmpeg", "-v", "error", "-nostdin", "-n", "-i", base.string(), "-c:a", "pcm_s16le", (pasta / "pcm.mkv").string()},
       TEXTO_FORMATO_NAO_LIDO},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    gerar(pasta / c.nome, c.comando);
    ASSERT_EQ(executar({"ffprobe", "-v", "error", (pasta / c.nome).string()}).codigo, 0);
    auto o = abrir_origem(pasta / c.nome);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), c.texto);
  }
}

TEST(Origem, DuracaoEstimadaSemCabecalho) {
  PastaTemporaria pasta;
  gerar(pasta / "m.wav", tons_do_sox(pasta / "m.wav", 44100, 1, 16, 3));
  // A CBR MP3 without its Xing/LAME frame does not tell its length.
  gerar(pasta / "m.mp3", {"lame", "--quiet", "-t", "-b", "128", (pasta / "m.wav").string(), (pasta / "m.mp3").string()});
  auto o = abrir_origem(pasta / "m.mp3");
  ASSERT_TRUE(o) << o.error();
  const auto bytes = fs::file_size(pasta / "m.mp3");
  EXPECT_EQ(o->quadros(), std::max<std::uint64_t>(1, bytes / 16000) * 44100);
  // Reading to the end gives the real length.
  const auto v = ler_tudo(*o);
  EXPECT_NEAR(static_cast<double>(v.size()), 3.0 * 44100, 2 * 1152.0);
}

// PCM in CAF, as ffmpeg and sox write it: the header's length is the stream's own frame count
// (ffmpeg's full decode), not a guess from the file's size.
TEST(Origem, CafComPcmDizOsSeusQuadros) {
  PastaTemporaria pasta;
  const auto base = pasta / "base.wav";
  gerar(base, tons_do_sox(base, 48000, 1, 16, 1.5));
  const std::vector<std::pair<std::string, std::vector<std::string>>> casos = {
      {"ffmpeg.caf", {"ffmpeg", "-v", "error", "-nostdin", "-n", "-i", base.string(), "-c:a", "pcm_s16le",
                      (pasta / "ffmpeg.caf").string()}},
      {"sox.caf", {"sox", "-D", base.string(), "-b", "24", (pasta / "sox.caf").string()}},
      {"estereo.caf", {"ffmpeg", "-v", "error", "-nostdin", "-n", "-i", base.string(), "-ac", "2", "-c:a", "pcm_f32le",
                       (pasta / "estereo.caf").string()}},
  };
  for (const auto& [nome, comando] : casos) {
    SCOPED_TRACE(nome);
    gerar(pasta / nome, comando);
    auto c = cabecalho_da_origem(pasta / nome);
    ASSERT_TRUE(c) << c.error();
    const auto referencia = decodificar_com_ffmpeg(pasta / nome);
    EXPECT_EQ(c->quadros, referencia.size() / c->canais);
    EXPECT_EQ(c->quadros, 72000u);
  }
}

TEST(Origem, FalhaDeLeituraNoMeio) {
  PastaTemporaria pasta;
  std::vector<float> sinal(48000 * 2, 0.25f);
  escrever_bytes(pasta / "a.wav", wav_f32(sinal, 2, 48000));
  gerar(pasta / "a.flac", {"sox", "-D", (pasta / "a.wav").string(), "-b", "16", (pasta / "a.flac").string()});
  for (const char* nome : {"a.wav", "a.flac"}) {
    SCOPED_TRACE(nome);
    SistemaDeArquivosComFalhas falhas;
    auto o = abrir_origem(pasta / nome, falhas);
    ASSERT_TRUE(o) << o.error();
    std::vector<float> v;
    ASSERT_TRUE(ler_quadros_da_origem(*o, 1024, v));
    falhas.acrescentar(GatilhoDeFalha(OperacaoDeArquivo::ler));
    bool falhou = false;
    for (int i = 0; i < 200 && !falhou; ++i) {
      auto n = ler_quadros_da_origem(*o, 8192, v);
      if (!n) falhou = true;
      else if (*n == 0) break;
    }
    EXPECT_TRUE(falhou) << "a read error must not look like the end of the file";
  }
}

TEST(Origem, LimparNomeDoAudio) {
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"a/b:c", "a-b-c"},
      {"  Take 1. . ", "Take 1."},
      {"\x01\x02\x1f\x7f", ""},
      {"\xc2\x80\xc2\x9fok", "ok"},  // U+0080 and U+009F are control characters
      {"x\\y*z?\"<>|", "x-y-z-----"},
      {"\xe2\x80\x83nome\xe2\x80\x83", "nome"},  // em spaces are Unicode white space
      {"...", ""},
      {"Canção", "Canção"},
  };
  for (const auto& [entrada, saida] : casos) EXPECT_EQ(limpar_nome_do_audio(entrada), saida) << entrada;
  EXPECT_EQ(filtrar_nome_do_audio(" a/b. "), " a-b. ");
}

// The tests' runner of external tools: no shell, a time limit, a bound on what it reads, and no
// file written over.
TEST(FerramentasDosTestes, PrazoLimitesESemSobrescrever) {
  PastaTemporaria pasta;
  ferramentas::OpcoesDaFerramenta o;
  o.prazo = std::chrono::milliseconds(200);
  EXPECT_TRUE(ferramentas::executar({"sleep", "30"}, o).estourou_o_prazo);
  o.prazo = std::chrono::seconds(30);
  o.limite_da_saida = 1000;
  const auto grande = ferramentas::executar({"head", "-c", "100000", "/dev/zero"}, o);
  EXPECT_TRUE(grande.saida_grande_demais);
  EXPECT_EQ(grande.codigo, -1);
  // Arguments are never parsed by a shell.
  const auto eco = ferramentas::executar({"echo", "a;b", "$(x)", "'c'"});
  EXPECT_EQ(eco.texto, "a;b $(x) 'c'\n");
  EXPECT_FALSE(ferramentas::achar_ferramenta("../bin/sh"));
  escrever_texto(pasta / "ja.wav", "meu");
  const auto erro = ferramentas::gerar_arquivo(pasta / "ja.wav", tons_do_sox(pasta / "ja.wav", 48000, 1, 16, 0.1));
  ASSERT_TRUE(erro);
  EXPECT_EQ(ler_texto(pasta / "ja.wav"), "meu");
}

}  // namespace
}  // namespace qz::motor

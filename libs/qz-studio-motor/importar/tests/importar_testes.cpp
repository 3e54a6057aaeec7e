// Import of one file: names that clash with nothing, 24-bit conversion and clipping, the
// resampler's whole output, and every failure and cancel leaving nothing of the file behind.
#include <gtest/gtest.h>

#include "apoio.hpp"
#include "qz-comum/simd.hpp"
#include "qz-studio-motor/disco/falhas.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"
#include "qz-studio-motor/conversao/resampler.hpp"
#include "qz-studio-motor/importar/importar.hpp"
#include "qz-studio-motor/importar/origem.hpp"
#include "qz-studio-motor/disco/leitor.hpp"

namespace qz::motor {
namespace {

using namespace teste;

ResultadoDoArquivo importar(const fs::path& projeto, const fs::path& origem, std::uint32_t taxa,
                            SistemaDeArquivos& sistema = sistema_de_arquivos_real(),
                            std::function<bool()> parar = {}) {
  return importar_arquivo(projeto, origem, taxa, parar, [](std::uint64_t) {}, sistema);
}

const ArquivoImportado& sucesso(const ResultadoDoArquivo& r) {
  if (auto* f = std::get_if<FalhaDoArquivo>(&r)) ADD_FAILURE() << f->texto;
  static const ArquivoImportado vazio;
  auto* a = std::get_if<ArquivoImportado>(&r);
  return a ? *a : vazio;
}

std::string texto_da_falha(const ResultadoDoArquivo& r) {
  auto* f = std::get_if<FalhaDoArquivo>(&r);
  return f ? f->texto : "(no failure)";
}

void wav_de(const fs::path& c, std::uint16_t canais, std::uint32_t taxa, std::size_t quadros, float valor = 0.25f) {
  escrever_bytes(c, wav_f32(std::vector<float>(quadros * canais, valor), canais, taxa));
}

TEST(ImportarArquivo, TabelaDeNomes) {
  PastaTemporaria pasta;
  const fs::path projeto = *pasta / "projeto";
  const fs::path importados = projeto / "Audio" / "Importados";
  wav_de(pasta / "song.mp3", 2, 48000, 100);  // a WAV in disguise: the name is what counts
  wav_de(pasta / "song.wav", 1, 48000, 100);
  wav_de(pasta / "Banda.wav", 6, 48000, 100);

  auto a = sucesso(importar(projeto, pasta / "song.mp3", 48000));
  EXPECT_EQ(a.nome, "song");
  EXPECT_EQ(a.arquivos, (std::vector<std::string>{"Audio/Importados/song L.wav", "Audio/Importados/song R.wav"}));
  EXPECT_EQ(a.origem, pasta / "song.mp3");
  auto b = sucesso(importar(projeto, pasta / "song.mp3", 48000));
  EXPECT_EQ(b.nome, "song 2");
  EXPECT_EQ(b.arquivos[1], "Audio/Importados/song 2 R.wav");

  // Only song L.wav and song R.wav: the probe name song L.wav takes the candidate "song".
  const fs::path outro = *pasta / "outro";
  fs::create_directories(outro / "Audio" / "Importados");
  escrever_texto(outro / "Audio" / "Importados" / "song L.wav", "");
  escrever_texto(outro / "Audio" / "Importados" / "song R.wav", "");
  EXPECT_EQ(sucesso(importar(outro, pasta / "song.wav", 48000)).arquivos,
            std::vector<std::string>{"Audio/Importados/song 2.wav"});

  auto c = sucesso(importar(projeto, pasta / "Banda.wav", 48000));
  ASSERT_EQ(c.arquivos.size(), 6u);
  EXPECT_EQ(c.arquivos[0], "Audio/Importados/Banda 1.wav");
  EXPECT_EQ(c.arquivos[5], "Audio/Importados/Banda 6.wav");

  // A leftover temporary file takes its name too.
  const fs::path terceiro = *pasta / "terceiro";
  fs::create_directories(terceiro / "Audio" / "Importados");
  escrever_texto(terceiro / "Audio" / "Importados" / "song.wav.parcial", "");
  EXPECT_EQ(sucesso(importar(terceiro, pasta / "song.wav", 48000)).nome, "song 2");

  // A dangling link counts as taken (creating a file through it would fail).
  const fs::path quarto = *pasta / "quarto";
  fs::create_directories(quarto / "Audio" / "Importados");
  fs::create_symlink(*pasta / "nada", quarto / "Audio" / "Importados" / "song.wav");
  EXPECT_EQ(sucesso(importar(quarto, pasta / "song.wav", 48000)).nome, "song 2");

  wav_de(pasta / "....wav", 1, 48000, 10);
  EXPECT_EQ(sucesso(importar(projeto, pasta / "....wav", 48000)).nome, "Importado");
  const std::string longo(100, 'x');
  wav_de(pasta / (longo + ".wav"), 1, 48000, 10);
  EXPECT_EQ(sucesso(importar(projeto, pasta / (longo + ".wav"), 48000)).nome, std::string(80, 'x'));
  // 80 characters, not bytes; then trailing dots and spaces go.
  const std::string acentos = std::string(78, 'a') + " ." + "ççç";
  wav_de(pasta / (acentos + ".wav"), 1, 48000, 10);
  EXPECT_EQ(sucesso(importar(projeto, pasta / (acentos + ".wav"), 48000)).nome, std::string(78, 'a'));

  EXPECT_EQ(nome_parcial("/a/b/song L.wav"), fs::path("/a/b/song L.wav.parcial"));
  EXPECT_EQ(sufixos_de_canal(3), (std::vector<std::string>{" 1", " 2", " 3"}));
  for (const auto& n : nomes_na_pasta(importados)) EXPECT_EQ(n.find(".parcial"), std::string::npos) << n;
}

// The conversion's edges (halves of a step either way, the ends of the scale, past them, -0.0)
// at every vector width, in a run long enough for whole groups of sixteen and a tail: each
// sample as amostra_em_24_bits gives it.
TEST(ImportarArquivo, BordasDaConversaoEmCadaLargura) {
  PastaTemporaria pasta;
  const float lsb = 1.0f / 8388608.0f;
  const float bordas[] = {0.5f * lsb,
                          -0.5f * lsb,
                          1.5f * lsb,
                          -1.5f * lsb,
                          2.5f * lsb,
                          -2.5f * lsb,
                          0.49999997f * lsb,
                          -0.49999997f * lsb,
                          8388606.5f * lsb,
                          8388607.5f * lsb,
                          -8388607.5f * lsb,
                          -8388608.5f * lsb,
                          1.0f,
                          -1.0f,
                          1.0000001f,
                          -1.0000001f,
                          3.0f,
                          -3.0f,
                          -0.0f,
                          0.0f,
                          1e-30f,
                          -1e-30f,
                          0.999f,
                          -0.999f};
  std::vector<float> sinal;
  for (int k = 0; k < 7; ++k)
    for (float b : bordas) sinal.push_back(k % 2 ? -b : b);
  sinal.resize(sinal.size() + 5, 0.25f);  // a tail past the last group of sixteen
  escrever_bytes(pasta / "b.wav", wav_f32(sinal, 1, 48000));
  for (const simd::Largura largura : simd::larguras_disponiveis()) {
    SCOPED_TRACE(simd::nome(largura));
    const simd::LimiteDaLargura limite(largura);
    const auto r = sucesso(importar(*pasta, pasta / "b.wav", 48000));
    EXPECT_TRUE(r.limitou_picos);
    ASSERT_EQ(r.arquivos.size(), 1u);
    const auto faixa = amostras_24(pasta / r.arquivos[0]);
    ASSERT_EQ(faixa.size(), sinal.size());
    for (std::size_t i = 0; i < sinal.size(); ++i) ASSERT_EQ(faixa[i], amostra_em_24_bits(sinal[i])) << i;
  }
}

TEST(ImportarArquivo, AmostrasEmVinteEQuatroBitsEPicos) {
  PastaTemporaria pasta;
  const std::vector<float> sinal = {1.5f, -1.5f, 1.0f, -1.0f, 0.5f, 0.5f / 8388608, std::nanf("")};
  escrever_bytes(pasta / "p.wav", wav_f32(sinal, 1, 48000));
  // Non-finite samples of a float WAV arrive as 0; the NaN above is one.
  auto r = sucesso(importar(*pasta, pasta / "p.wav", 48000));
  EXPECT_TRUE(r.limitou_picos);
  EXPECT_EQ(r.quadros, sinal.size());
  EXPECT_EQ(amostras_24(pasta / r.arquivos[0]),
            (std::vector<std::int32_t>{8388607, -8388608, 8388607, -8388608, 4194304, 1, 0}));
  // Exactly full scale is clamped without counting as a peak.
  escrever_bytes(pasta / "um.wav", wav_f32({1.0f, -1.0f}, 1, 48000));
  EXPECT_FALSE(sucesso(importar(*pasta, pasta / "um.wav", 48000)).limitou_picos);
  // The tracks are track files of the recorder's kind.
  auto l = abrir_faixa_wav(pasta / r.arquivos[0]);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->quadros(), sinal.size());
  EXPECT_EQ(l->taxa(), 48000u);
}

// Three channels over two reading blocks, in runs that do not end on a whole frame of sixteen
// samples: every track holds its own channel's samples, and one peak late in the last channel
// is seen, at every vector width the processor runs.
TEST(ImportarArquivo, CadaCanalNaSuaFaixaEmTodosOsPedacos) {
  PastaTemporaria pasta;
  const std::size_t t = QUADROS_POR_BLOCO_DA_IMPORTACAO + 1811;
  for (const simd::Largura largura : simd::larguras_disponiveis())
    for (const bool com_pico : {false, true}) {
      SCOPED_TRACE(simd::nome(largura));
      const simd::LimiteDaLargura limite(largura);
      std::vector<float> sinal(t * 3);
      for (std::size_t i = 0; i < t; ++i)
        for (std::size_t c = 0; c < 3; ++c)
          sinal[3 * i + c] = static_cast<float>((0.2 + 0.3 * static_cast<double>(c)) * std::sin(0.001 * (c + 1) * i) +
                                                (c == 1 ? 0.4 / 8388608 : 0.0));
      if (com_pico) sinal[3 * (t - 5) + 2] = -1.25f;
      const fs::path origem = pasta / (com_pico ? "pico.wav" : "sem.wav");
      escrever_bytes(origem, wav_f32(sinal, 3, 48000));
      const auto a = sucesso(importar(*pasta, origem, 48000));
      EXPECT_EQ(a.limitou_picos, com_pico);
      ASSERT_EQ(a.arquivos.size(), 3u);
      for (std::size_t c = 0; c < 3; ++c) {
        const auto faixa = amostras_24(pasta / a.arquivos[c]);
        ASSERT_EQ(faixa.size(), t);
        for (std::size_t i = 0; i < t; ++i) ASSERT_EQ(faixa[i], amostra_em_24_bits(sinal[3 * i + c])) << c << " " << i;
      }
    }
}

TEST(ImportarArquivo, ReamostradoComACaudaInteira) {
  PastaTemporaria pasta;
  const std::size_t t = 44100 / 2 + 7;
  std::vector<float> sinal(t * 2);
  for (std::size_t i = 0; i < t; ++i) {
    sinal[2 * i] = static_cast<float>(0.5 * std::sin(0.05 * i));
    sinal[2 * i + 1] = static_cast<float>(0.3 * std::sin(0.11 * i));
  }
  escrever_bytes(pasta / "s.wav", wav_f32(sinal, 2, 44100));
  std::vector<std::uint64_t> relatos;
  auto r = importar_arquivo(*pasta, pasta / "s.wav", 48000, {}, [&](std::uint64_t n) { relatos.push_back(n); });
  const auto& a = sucesso(r);
  EXPECT_EQ(a.taxa_da_origem, 44100u);
  EXPECT_EQ(a.quadros, quadros_apos_resampler(t, 44100, 48000));
  EXPECT_EQ(relatos.back(), t);
  EXPECT_EQ(relatos.size(), (t + 8191) / 8192);
  // The tracks hold exactly the resampler's output, channel by channel.
  Resampler rs = criar_resampler(44100, 48000, 2);
  std::vector<float> esperado;
  alimentar_resampler(rs, sinal, esperado);
  esvaziar_resampler(rs, esperado);
  const auto esquerda = amostras_24(pasta / a.arquivos[0]);
  const auto direita = amostras_24(pasta / a.arquivos[1]);
  ASSERT_EQ(esquerda.size() * 2, esperado.size());
  for (std::size_t i = 0; i < esquerda.size(); ++i) {
    ASSERT_EQ(esquerda[i], amostra_em_24_bits(esperado[2 * i])) << i;
    ASSERT_EQ(direita[i], amostra_em_24_bits(esperado[2 * i + 1])) << i;
  }
}

// Compressed files with bytes damaged in the middle, as ffmpeg, lame and sox write them: the
// result says how many seconds the decoder lost, silence takes their place so that the music
// after the damage keeps its time, and the same file undamaged says nothing of a loss.
TEST(ImportarArquivo, DadosDanificadosNoMeio) {
  PastaTemporaria pasta;
  constexpr double segundos = 10;
  const auto base = pasta / "base.wav";
  gerar(base, tons_do_sox(base, 44100, 2, 16, segundos));
  struct Caso {
    std::string nome;
    std::vector<std::string> comando;
    bool no_lugar_exato;  // FLAC frames carry their own position; MP3 frames do not
  };
  const auto b = base.string();
  const std::vector<Caso> casos = {
      {"lame.mp3", {"lame", "--quiet", "-b", "128", b, (pasta / "lame.mp3").string()}, false},
      {"ffmpeg.mp3", {"ffmpeg", "-v", "error", "-nostdin", "-n", "-i", b, "-b:a", "192k", (pasta / "ffmpeg.mp3").string()},
       false},
      {"sox.flac", {"sox", "-D", b, (pasta / "sox.flac").string()}, true},
      {"ffmpeg.flac", {"ffmpeg", "-v", "error", "-nostdin", "-n", "-i", b, (pasta / "ffmpeg.flac").string()}, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const fs::path bom = pasta / c.nome;
    gerar(bom, c.comando);
    // An eighth of the file, from its middle, overwritten with noise.
    auto bytes = ler_bytes(bom);
    const std::size_t de = bytes.size() / 2;
    const std::size_t quantos = bytes.size() / 8;
    std::uint32_t x = 12345;
    for (std::size_t i = de; i < de + quantos; ++i) {
      x = x * 1664525u + 1013904223u;
      bytes[i] = static_cast<std::uint8_t>(x >> 24);
    }
    const fs::path ruim = pasta / ("danificado " + c.nome);
    escrever_bytes(ruim, bytes);

    const auto inteiro = sucesso(importar(pasta / "bom", bom, 44100));
    EXPECT_EQ(inteiro.segundos_perdidos, 0.0);
    EXPECT_EQ(inteiro.quadros, decodificar_com_ffmpeg(bom).size() / 2);
    const auto danificado = sucesso(importar(pasta / "ruim", ruim, 44100));
    EXPECT_EQ(danificado.origem, ruim);
    const double estragado = segundos / 8;
    EXPECT_GT(danificado.segundos_perdidos, estragado - 0.1);
    EXPECT_LT(danificado.segundos_perdidos, estragado + 0.45);
    // Nothing after the damage moved earlier: the length is the whole file's.
    EXPECT_NEAR(static_cast<double>(danificado.quadros), static_cast<double>(inteiro.quadros), 2 * 1152.0);
    if (!c.no_lugar_exato) continue;
    EXPECT_EQ(danificado.quadros, inteiro.quadros);
    // The last two seconds are the same samples at the same frames.
    for (std::size_t k = 0; k < 2; ++k) {
      const auto a = amostras_24(pasta / "bom" / inteiro.arquivos[k]);
      const auto d = amostras_24(pasta / "ruim" / danificado.arquivos[k]);
      ASSERT_EQ(a.size(), d.size());
      const auto desde = static_cast<std::ptrdiff_t>(a.size() - 2 * 44100);
      EXPECT_TRUE(std::equal(a.begin() + desde, a.end(), d.begin() + desde));
    }
  }
}

TEST(ImportarArquivo, FalhasQueNaoDeixamNada) {
  PastaTemporaria pasta;
  const fs::path projeto = *pasta / "projeto";
  const fs::path importados = projeto / "Audio" / "Importados";
  wav_de(pasta / "ok.wav", 2, 48000, 50000);
  escrever_bytes(pasta / "vazio.wav", montar_wav({{"fmt ", corpo_fmt(1, 1, 48000, 16)}, {"data", {}}}));
  escrever_texto(pasta / "texto.xyz", "nada");

  EXPECT_EQ(texto_da_falha(importar(projeto, pasta / "ok.wav", 0)), TEXTO_SEM_TAXA);
  EXPECT_EQ(texto_da_falha(importar(projeto, pasta / "vazio.wav", 48000)), TEXTO_ARQUIVO_VAZIO);
  EXPECT_FALSE(fs::exists(importados)) << "nothing is created before the source proves usable";
  EXPECT_EQ(texto_da_falha(importar(projeto, pasta / "falta.wav", 48000)), TEXTO_NAO_ABRIU_O_ARQUIVO);
  EXPECT_EQ(texto_da_falha(importar(projeto, pasta / "texto.xyz", 48000)), TEXTO_FORMATO_NAO_LIDO);
  EXPECT_TRUE(fs::is_directory(importados)) << "an unsupported file still creates the folder";

  struct Caso {
    const char* nome;
    std::function<void(SistemaDeArquivosComFalhas&)> armar;
    std::string_view texto;
  };
  const std::vector<Caso> casos = {
      {"disco cheio ao criar", [](auto& f) { f.encher_disco_apos(0); }, TEXTO_DISCO_CHEIO},
      {"disco cheio no meio", [](auto& f) { f.encher_disco_apos(200000); }, TEXTO_DISCO_CHEIO},
      {"erro ao escrever", [](auto& f) { f.acrescentar(GatilhoDeFalha(OperacaoDeArquivo::escrever, 2)); },
       TEXTO_NAO_GRAVOU_NO_PROJETO},
      {"erro ao fechar", [](auto& f) { f.acrescentar(GatilhoDeFalha(OperacaoDeArquivo::sincronizar, 3)); },
       TEXTO_NAO_GRAVOU_NO_PROJETO},
      {"erro ao renomear o segundo", [](auto& f) { f.acrescentar(GatilhoDeFalha(OperacaoDeArquivo::renomear, 1)); },
       TEXTO_NAO_GRAVOU_NO_PROJETO},
      {"leitura da origem", [](auto& f) {
         f.acrescentar(GatilhoDeFalha(OperacaoDeArquivo::ler, 6, UINT64_MAX, 5, terminado_em("ok.wav")));
       },
       TEXTO_LEITURA_INCOMPLETA},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    SistemaDeArquivosComFalhas falhas;
    c.armar(falhas);
    EXPECT_EQ(texto_da_falha(importar(projeto, pasta / "ok.wav", 48000, falhas)), c.texto);
    EXPECT_EQ(nomes_na_pasta(importados), std::vector<std::string>{});
  }

  // A folder that cannot be made: "Audio" is a file.
  const fs::path ruim = *pasta / "ruim";
  fs::create_directories(ruim);
  escrever_texto(ruim / "Audio", "");
  EXPECT_EQ(texto_da_falha(importar(ruim, pasta / "ok.wav", 48000)), TEXTO_SEM_PASTA_DE_IMPORTADOS);
  EXPECT_EQ(texto_da_falha(importar(ruim, pasta / "texto.xyz", 48000)), TEXTO_SEM_PASTA_DE_IMPORTADOS);
}

TEST(ImportarArquivo, CanceladoNaoDeixaNada) {
  PastaTemporaria pasta;
  wav_de(pasta / "longo.wav", 2, 48000, 48000);
  int perguntas = 0;
  auto r = importar(*pasta, pasta / "longo.wav", 48000, sistema_de_arquivos_real(), [&] { return ++perguntas > 2; });
  EXPECT_TRUE(std::holds_alternative<ImportacaoCancelada>(r));
  EXPECT_EQ(perguntas, 3);
  EXPECT_EQ(nomes_na_pasta(*pasta / "Audio" / "Importados"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qz::motor

// The fixture matrix: files made here by sox, lame and ffmpeg in every format the import lists,
// mono, stereo and 6 channels, at 44.1, 48 and 96 kHz, each imported into a project and checked
// against FFmpeg's own decode of the same file, resampled by libsoxr when the rates differ.
#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "apoio.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"
#include "qz-studio-motor/conversao/resampler.hpp"
#include "qz-studio-motor/importar/importar.hpp"

namespace qz::motor {
namespace {

using namespace teste;

// Measured worst case of the resampler against libsoxr's very-high-quality converter on these
// tones (see the resampler's own tests): below 2e-6 of full scale; the 24-bit step is 1.2e-7.
constexpr double ERRO_MAXIMO_REAMOSTRADO = 4e-6;
// Where the source itself holds sound in the 20-22 kHz band that the two converters treat
// differently by design (FFmpeg's 6-channel AAC starts with a broadband click that overshoots
// full scale), the measured worst case is 1.2e-5 (-98 dBFS).
constexpr double ERRO_MAXIMO_COM_BANDA_LARGA = 3e-5;

struct Caso {
  std::string formato;
  unsigned canais;
  std::uint32_t taxa;
  std::uint32_t projeto;
  bool banda_larga = false;
};

std::string nome_do_caso(const Caso& c) {
  return c.formato + "-" + std::to_string(c.canais) + "ch-" + std::to_string(c.taxa);
}

void PrintTo(const Caso& c, std::ostream* os) { *os << nome_do_caso(c) << " -> " << c.projeto; }

fs::path criar_fixture(const fs::path& pasta, const Caso& c) {
  const std::string nome = nome_do_caso(c);
  const fs::path mestre = pasta / (nome + "-mestre.wav");
  gerar(mestre, tons_do_sox(mestre, c.taxa, c.canais, 24, 0.4));
  const auto sox = [&](const std::string& opcoes, const std::string& ext) {
    const fs::path f = pasta / (nome + ext);
    std::vector<std::string> a = {"sox", "-D", mestre.string()};
    for (auto& p : palavras(opcoes)) a.push_back(p);
    a.push_back(f.string());
    gerar(f, a);
    return f;
  };
  const auto lame = [&](const std::string& opcoes) {
    const fs::path f = pasta / (nome + ".mp3");
    std::vector<std::string> a = {"lame", "--quiet"};
    for (auto& p : palavras(opcoes)) a.push_back(p);
    a.insert(a.end(), {mestre.string(), f.string()});
    gerar(f, a);
    return f;
  };
  const auto ffmpeg = [&](const std::string& opcoes, const std::string& ext) {
    const fs::path f = pasta / (nome + ext);
    std::vector<std::string> a = {"ffmpeg", "-v", "error", "-nostdin", "-n", "-i", mestre.string()};
    for (auto& p : palavras(opcoes)) a.push_back(p);
    a.push_back(f.string());
    gerar(f, a);
    return f;
  };
  if (c.formato == "wav16") return sox("-b 16", ".wav");
  if (c.formato == "wav24") return sox("-b 24", ".wav");
  if (c.formato == "wav32f") return sox("-e floating-point -b 32", ".wav");
  if (c.formato == "aiff") return sox("-b 16", ".aiff");
  if (c.formato == "flac") return sox("-b 24", ".flac");
  if (c.formato == "mp3-cbr") return lame("-b 192");
  if (c.formato == "mp3-vbr") return lame("-V 2");
  if (c.formato == "mp3-cbr-sem-lame") return lame("-t -b 192");
  if (c.formato == "mp3-vbr-sem-lame") return lame("-t -V 2");
  if (c.formato == "m4a") return ffmpeg("-c:a aac -b:a 256k", ".m4a");
  if (c.formato == "ogg") return ffmpeg("-c:a libvorbis -q:a 6", ".ogg");
  ADD_FAILURE() << c.formato;
  return {};
}

std::vector<float> reamostrar_com_soxr(const std::vector<float>& entrada, unsigned canais, std::uint32_t de,
                                       std::uint32_t para) {
  const std::size_t quadros = entrada.size() / canais;
  std::vector<float> saida((quadros * para / de + 64) * canais);
  std::size_t feitos = 0;
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_error_t e = soxr_oneshot(de, para, canais, entrada.data(), quadros, nullptr, saida.data(),
                                      saida.size() / canais, &feitos, nullptr, &q, nullptr);
  EXPECT_EQ(e, nullptr) << e;
  saida.resize(feitos * canais);
  return saida;
}

class Matriz : public ::testing::TestWithParam<Caso> {};

TEST_P(Matriz, ImportaComoOFfmpegEOSoxr) {
  const Caso c = GetParam();
  PastaTemporaria pasta;
  const fs::path arquivo = criar_fixture(*pasta, c);
  const auto r = importar_arquivo(*pasta / "projeto", arquivo, c.projeto, {}, {});
  const auto* a = std::get_if<ArquivoImportado>(&r);
  ASSERT_NE(a, nullptr) << (std::holds_alternative<FalhaDoArquivo>(r) ? std::get<FalhaDoArquivo>(r).texto : "cancelled");
  ASSERT_EQ(a->arquivos.size(), c.canais);
  EXPECT_EQ(a->taxa_da_origem, c.taxa);

  std::vector<float> referencia = decodificar_com_ffmpeg(arquivo);
  const std::size_t quadros_da_origem = referencia.size() / c.canais;
  ASSERT_GT(quadros_da_origem, 1000u);
  const bool reamostrado = c.taxa != c.projeto;
  if (reamostrado) {
    EXPECT_EQ(a->quadros, quadros_apos_resampler(quadros_da_origem, c.taxa, c.projeto));
    referencia = reamostrar_com_soxr(referencia, c.canais, c.taxa, c.projeto);
  } else {
    EXPECT_EQ(a->quadros, quadros_da_origem);
  }
  // Lossy encoders may overshoot full scale (FFmpeg's AAC encoder does on 6 channels): the
  // import clamps such samples and says so.
  float pico = 0;
  for (float x : referencia) pico = std::max(pico, std::fabs(x));
  if (pico > 1.001f) {
    EXPECT_TRUE(a->limitou_picos);
  } else if (pico < 0.999f) {
    EXPECT_FALSE(a->limitou_picos);
  }
  const std::size_t n = std::min<std::size_t>(a->quadros, referencia.size() / c.canais);
  // libsoxr and our converter both start and end the stream on silence, differently: the
  // edges are left out of the comparison.
  const std::size_t margem = reamostrado ? 256 : 0;
  double pior = 0, quadrado = 0;
  std::size_t contados = 0;
  for (unsigned k = 0; k < c.canais; ++k) {
    const auto faixa = amostras_24(pasta / "projeto" / a->arquivos[k]);
    ASSERT_EQ(faixa.size(), a->quadros);
    for (std::size_t i = margem; i + margem < n; ++i) {
      const float ref = std::clamp(referencia[i * c.canais + k], -1.0f, 8388607.0f / 8388608.0f);
      if (!reamostrado) {
        ASSERT_EQ(faixa[i], amostra_em_24_bits(ref)) << "channel " << k << " frame " << i;
        continue;
      }
      const double d = static_cast<double>(faixa[i]) / 8388608.0 - ref;
      pior = std::max(pior, std::fabs(d));
      quadrado += d * d;
      ++contados;
    }
  }
  if (reamostrado) {
    const double rms = std::sqrt(quadrado / static_cast<double>(std::max<std::size_t>(contados, 1)));
    RecordProperty("erro_maximo", std::to_string(pior));
    std::printf("  %s -> %u Hz: worst %.3g, rms %.3g (%.1f dBFS) against libsoxr\n", nome_do_caso(c).c_str(), c.projeto,
                pior, rms, 20 * std::log10(std::max(rms, 1e-20)));
    EXPECT_LT(pior, c.banda_larga ? ERRO_MAXIMO_COM_BANDA_LARGA : ERRO_MAXIMO_REAMOSTRADO);
  }
}

INSTANTIATE_TEST_SUITE_P(Formatos, Matriz,
                         ::testing::Values(Caso{"wav16", 1, 44100, 48000}, Caso{"wav24", 2, 48000, 48000},
                                           Caso{"wav32f", 6, 96000, 48000}, Caso{"aiff", 2, 44100, 44100},
                                           Caso{"aiff", 1, 96000, 44100}, Caso{"flac", 6, 48000, 44100},
                                           Caso{"flac", 2, 96000, 96000}, Caso{"mp3-cbr", 2, 44100, 48000},
                                           Caso{"mp3-vbr", 1, 48000, 48000}, Caso{"mp3-cbr-sem-lame", 2, 48000, 44100},
                                           Caso{"mp3-vbr-sem-lame", 2, 44100, 44100}, Caso{"m4a", 2, 48000, 48000},
                                           Caso{"m4a", 6, 44100, 48000, true}, Caso{"ogg", 2, 44100, 48000},
                                           Caso{"ogg", 6, 96000, 96000}, Caso{"ogg", 1, 48000, 96000}),
                         [](const ::testing::TestParamInfo<Caso>& i) {
                           std::string n = nome_do_caso(i.param) + "-para-" + std::to_string(i.param.projeto);
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace qz::motor

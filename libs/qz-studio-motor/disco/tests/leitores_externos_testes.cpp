// Track files as independent readers see them: libsndfile, ffprobe and sndfile-info.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "apoio_de_teste.hpp"
#include "qz-comum/json.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"
#include "tomada_de_teste.hpp"

namespace qz::motor {
namespace {

using namespace std::chrono_literals;

// `codigo` keeps -1 when the command could not be started or was ended by a signal, so a check for
// 0 passes only after a normal, successful exit.
struct Saida {
  int codigo = -1;
  std::string texto;
};

// The command goes through the shell with standard error folded into standard output, so a tool's
// complaint ends up in `texto` and can be shown by the failing check.
Saida executar(const std::string& comando) {
  Saida s;
  FILE* p = ::popen((comando + " 2>&1").c_str(), "r");
  if (!p) return s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.texto.append(buf, n);
  // The loop above has read to end of file, so the child is not cut off while still writing.
  // pclose returns a wait status, not an exit code, hence the macros.
  const int st = ::pclose(p);
  s.codigo = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return s;
}

// Quoted for the shell because take folders such as "Take 1" hold a space. The path itself must
// hold no single quote.
std::string aspas(const fs::path& c) { return "'" + c.string() + "'"; }

// What ffprobe says of the only stream.
json::Json ffprobe(const fs::path& c) {
  // `-v error` keeps the banner off standard error, which executar mixes into the text parsed as
  // JSON below.
  const Saida s = executar("ffprobe -v error -show_streams -of json " + aspas(c));
  EXPECT_EQ(s.codigo, 0) << s.texto;
  auto j = json::analisar(s.texto);
  if (!j || !(*j)["streams"].is_array() || (*j)["streams"].empty()) {
    // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded and
    // an empty result goes back to the caller.
    ADD_FAILURE() << s.texto;
    return {};
  }
  return (*j)["streams"][0];
}

struct LeituraSndfile {
  // Zeroed because sf_open wants `format` to be 0 when it opens an ordinary file for reading.
  SF_INFO info{};
  std::vector<std::int32_t> amostras;  // 24-bit values
};

// Opens with libsndfile and reads `n` samples from frame `desde`.
LeituraSndfile ler_com_sndfile(const fs::path& c, sf_count_t desde, sf_count_t n) {
  LeituraSndfile r;
  SNDFILE* f = sf_open(c.c_str(), SFM_READ, &r.info);
  if (!f) {
    ADD_FAILURE() << "libsndfile: " << sf_strerror(nullptr);
    return r;
  }
  EXPECT_EQ(sf_seek(f, desde, SEEK_SET), desde);
  std::vector<int> buf(static_cast<std::size_t>(n));
  // sf_read_int counts samples, not frames; the two agree here because each track is mono.
  EXPECT_EQ(sf_read_int(f, buf.data(), n), n);
  // libsndfile puts a 24-bit sample in the top bits of the int. The shift brings it back with its
  // sign: 256 becomes 1 and -256 becomes -1.
  for (int v : buf) r.amostras.push_back(v >> 8);
  sf_close(f);
  return r;
}

TEST(LeitoresExternos, TomadaGravadaLidaPorLibsndfileFfprobeESndfileInfo) {
  teste::PastaTemporaria pasta;
  AparelhoVirtual ap;
  ap.id = "mesa";
  ap.canais = 2;
  ap.taxa = 44100;
  ap.gerador = gerador_seno(997.0, 0.99f, ap.taxa);
  ap.roteiro.passos.assign(30, PacoteDeCaptura{441});
  // The clock jump lands after ten packets, so frames 4410 to 4850 are the gap and the other
  // twenty packets follow: 31 * 441 = 13671 frames in all.
  ap.roteiro.passos.insert(ap.roteiro.passos.begin() + 10, SaltoDoRelogio{441});
  PlacaVirtual placa;
  placa.acrescentar_aparelho(ap);
  PedidoDaTomadaDeTeste p;
  p.pasta = *pasta / "Take 1";
  p.aparelho = ap.id;
  p.canais = 2;
  p.taxa = ap.taxa;
  // Crossed on purpose: track 0 records channel 1 and track 1 records channel 0, and the expected
  // samples below follow the same map.
  p.canais_das_faixas = {1, 0};
  auto t = TomadaDeTeste::abrir(placa, p);
  ASSERT_TRUE(t) << t.error();
  auto entrada = placa.entrada(ap.id);
  entrada->executar_tudo();
  auto r = (*t)->fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou));
  ASSERT_TRUE(r) << r.error();
  const std::uint64_t quadros = 31 * 441;
  ASSERT_EQ(r->escritor.quadros_escritos, quadros);

  for (std::size_t i = 0; i < 2; ++i) {
    const fs::path& c = r->caminhos[i];
    SCOPED_TRACE(c.string());
    const auto l = ler_com_sndfile(c, 0, static_cast<sf_count_t>(quadros));
    EXPECT_EQ(l.info.frames, static_cast<sf_count_t>(quadros));
    EXPECT_EQ(l.info.samplerate, 44100);
    EXPECT_EQ(l.info.channels, 1);
    EXPECT_EQ(l.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    ASSERT_EQ(l.amostras.size(), quadros);
    const std::uint16_t canal = p.canais_das_faixas[i];
    for (std::uint64_t q = 0; q < quadros; ++q) {
      // After the gap the generator is still asked for frame `q`, so the audio must sit at its
      // device time and not slide back over the silence.
      const std::int32_t esperado = (q >= 4410 && q < 4851) ? 0 : amostra_em_24_bits(ap.gerador(canal, q));
      ASSERT_EQ(l.amostras[q], esperado) << q;
    }
    const auto s = ffprobe(c);
    EXPECT_EQ(s["codec_name"], "pcm_s24le");
    EXPECT_EQ(s["sample_rate"], "44100");
    EXPECT_EQ(s["channels"], 1);
    // For WAV the stream's time base is one sample, so the duration in ticks equals the frame
    // count.
    EXPECT_EQ(s["duration_ts"], quadros);
    const Saida info = executar("sndfile-info " + aspas(c));
    EXPECT_EQ(info.codigo, 0);
    EXPECT_NE(info.texto.find("Frames      : " + std::to_string(quadros)), std::string::npos) << info.texto;
    EXPECT_NE(info.texto.find("Bit Width     : 24"), std::string::npos) << info.texto;
  }
}

struct CasoGrande {
  std::uint64_t quadros;
  const char* marca;
  // The libsndfile container alone; the test adds the PCM_24 subtype.
  int formato;
};

class ArquivoGrande : public testing::TestWithParam<CasoGrande> {};

// A sparse file of the boundary's length with known samples at its end: the repair writes its
// header, and the independent readers must find every frame.
TEST_P(ArquivoGrande, NaFronteiraDosQuatroGiB) {
  const auto& caso = GetParam();
  teste::PastaTemporaria pasta;
  const fs::path c = pasta / "grande.wav";
  {
    // Its own scope, so this writer is gone before the file is opened again below.
    auto e = criar_wav_de_faixa(c, 48000);
    ASSERT_TRUE(e);
  }
  constexpr std::uint64_t cauda = 4096;
  {
    auto a = sistema_de_arquivos_real().abrir_para_ler_e_escrever(c);
    ASSERT_TRUE(a);
    // 80 header bytes plus 3 per mono 24-bit frame. Only the tail is written, the rest stays a
    // hole that reads as zeros.
    if (!(*a)->definir_tamanho(80 + 3 * caso.quadros)) GTEST_SKIP() << "no room for a sparse 4 GiB file here";
    std::vector<std::uint8_t> b(3 * cauda);
    // Dividing by 2^23 makes sample `i` the integer i + 1, from 1 to 4096, so none can be mistaken
    // for the hole's zeros.
    for (std::uint64_t i = 0; i < cauda; ++i) escrever_24_bits(b.data() + 3 * i, static_cast<float>(i + 1) / 8388608.0f);
    ASSERT_TRUE((*a)->posicionar(80 + 3 * (caso.quadros - cauda)));
    ASSERT_TRUE(escrever_tudo(**a, b));
  }
  ASSERT_EQ(reparar_cabecalho_da_faixa(c), caso.quadros);
  std::vector<std::uint8_t> cabecalho(80);
  {
    std::ifstream f(c, std::ios::binary);
    f.read(reinterpret_cast<char*>(cabecalho.data()), 80);
  }
  ASSERT_EQ(teste::tag(cabecalho, 0), caso.marca);

  // Only the last 4096 frames are read: the seek must get past the hole, and gigabytes of zeros
  // need not be loaded.
  const auto l = ler_com_sndfile(c, static_cast<sf_count_t>(caso.quadros - cauda), cauda);
  EXPECT_EQ(l.info.frames, static_cast<sf_count_t>(caso.quadros));
  EXPECT_EQ(l.info.format, caso.formato | SF_FORMAT_PCM_24);
  ASSERT_EQ(l.amostras.size(), cauda);
  for (std::uint64_t i = 0; i < cauda; ++i) ASSERT_EQ(l.amostras[i], static_cast<std::int32_t>(i + 1)) << i;

  const auto s = ffprobe(c);
  EXPECT_EQ(s["codec_name"], "pcm_s24le");
  EXPECT_EQ(s["duration_ts"], caso.quadros);
  const Saida info = executar("sndfile-info " + aspas(c));
  EXPECT_EQ(info.codigo, 0);
  EXPECT_NE(info.texto.find("Frames      : " + std::to_string(caso.quadros)), std::string::npos) << info.texto;
}

// The last length that still gets a RIFF header, the first that needs RF64, one frame later, and
// one well beyond. The frame count serves as test name, so it must differ between cases.
INSTANTIATE_TEST_SUITE_P(Fronteira, ArquivoGrande,
                         testing::Values(CasoGrande{PRIMEIRO_QUADRO_RF64 - 1, "RIFF", SF_FORMAT_WAV},
                                         CasoGrande{PRIMEIRO_QUADRO_RF64, "RF64", SF_FORMAT_RF64},
                                         CasoGrande{PRIMEIRO_QUADRO_RF64 + 1'000'000, "RF64", SF_FORMAT_RF64}),
                         [](const auto& i) { return std::to_string(i.param.quadros); });

}  // namespace
}  // namespace qz::motor

// The export job with a renderer of known output: items and names, validation, the written
// files (read back by sndfile-info and ffprobe as well), progress, cancel and write failures.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "apoio.hpp"
#include "qz-comum/json.hpp"
#include "qz-studio-motor/disco/falhas.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"
#include "qz-studio-motor/exportar/exportacao.hpp"
#include "qz-studio-motor/exportar/wav.hpp"
#include "qz-studio-motor/importar/importar.hpp"
#include "qz-studio-motor/mistura/mistura.hpp"

namespace qz::motor {
namespace {

using namespace teste;
using namespace std::chrono_literals;
using plano::FaixaDoPlano;
using plano::Plano;
using plano::Regiao;
using plano::SaidaDaFaixa;

// What the fake mixer puts in mix channel k of frame p of a plan whose first track is `id`.
float valor(const std::string& id, std::uint64_t p, std::size_t k) {
  // The frequency depends on the length of the id, so "a", "bb" and "ccc" give 0.002, 0.003 and
  // 0.004 radians per frame and a swapped stem shows up. The amplitude of 0.6 stays below full
  // scale, so clipping does not come into these comparisons.
  const double f = 0.001 * static_cast<double>(id.size() + 1);
  return static_cast<float>(0.6 * std::sin(f * static_cast<double>(p) + 1.3 * static_cast<double>(k)));
}

// One block the job asked for, with the master outputs as they stood in the plan the renderer
// received. This is how a test sees that the job renders a remapped copy of the plan.
struct Chamada {
  std::string faixa;
  std::uint64_t posicao, quadros;
  std::uint16_t canais;
  std::uint16_t saida_l, saida_r;
};

// Shared by the test and the renderers of its job. The mutex covers chamadas while the job runs;
// tests read the list without it only once esperar_trabalho has returned. Both ao_chamar and
// falha_apos are set before the job starts, since they are read with no synchronisation against a
// later change.
struct Registro {
  std::mutex m;
  std::vector<Chamada> chamadas;
  std::function<void(std::size_t)> ao_chamar;  // called with the call's number, from 1
  std::optional<std::size_t> falha_apos;       // the mixing goes wrong from this call on
};

// Stands in for the mixer: it fills each block from valor, so the expected file can be computed
// sample by sample, and records the request in the Registro.
class RenderizadorDeTeste final : public RenderizadorDaExportacao {
 public:
  explicit RenderizadorDeTeste(std::shared_ptr<Registro> r) : r_(std::move(r)) {}
  void preparar_bloco(const Plano& plano, std::uint64_t posicao, std::uint64_t quadros, std::uint16_t canais,
                      std::span<float> saida) override {
    // A whole mix is named after its first track, so the mix of pedido() sounds as valor("a",
    // ...), while a stem's plan has one track and sounds as that track's id.
    const std::string id = plano.faixas.empty() ? "" : plano.faixas[0].id;
    for (std::uint64_t i = 0; i < quadros; ++i)
      for (std::size_t k = 0; k < canais; ++k) saida[i * canais + k] = valor(id, posicao + i, k);
    std::size_t n;
    {
      // The lock ends before ao_chamar is called, because the hook may block for a long time and
      // anything else that takes the mutex would be stuck meanwhile.
      std::lock_guard l(r_->m);
      r_->chamadas.push_back({id, posicao, quadros, canais, plano.master.saida_l, plano.master.saida_r});
      n = r_->chamadas.size();
    }
    if (r_->ao_chamar) r_->ao_chamar(n);
  }
  std::optional<std::string> erro_da_mistura() override {
    std::lock_guard l(r_->m);
    // The count already includes the block just rendered, so falha_apos = 1 reports the error
    // right after the first block. With >= the error also persists if the job asks again later.
    if (r_->falha_apos && r_->chamadas.size() >= *r_->falha_apos) return std::string("um plugin caiu");
    return std::nullopt;
  }

 private:
  std::shared_ptr<Registro> r_;
};

// Each renderer made here shares the same Registro, so calls are numbered across the whole job and
// not per file. The project folder is ignored because the samples are computed.
FabricaDoRenderizador fabrica(std::shared_ptr<Registro> r) {
  return [r](const fs::path&) -> Resultado<std::unique_ptr<RenderizadorDaExportacao>> {
    return std::unique_ptr<RenderizadorDaExportacao>(std::make_unique<RenderizadorDeTeste>(r));
  };
}

// A track with a single region. The default length of 1,000,000 frames covers the range of
// pedido(), and Audio/x.wav need not exist as long as the fake renderer is used.
FaixaDoPlano faixa(std::string id, std::string nome, std::uint64_t inicio = 0, std::uint64_t duracao = 1'000'000) {
  FaixaDoPlano f;
  f.id = std::move(id);
  f.nome = std::move(nome);
  Regiao r;
  r.arquivo = "Audio/x.wav";
  r.inicio = inicio;
  r.duracao = duracao;
  f.regioes.push_back(r);
  return f;
}

// The base request: 10,000 frames from 1000 to 11000, which the job renders as blocks of 4096,
// 4096 and 1808. Many counts in the tests below rest on those three blocks per file. The output
// folder is not created here.
PedidoDeExportacao pedido(const fs::path& pasta, std::uint32_t taxa = 48000) {
  PedidoDeExportacao p;
  p.plano.taxa = taxa;
  p.plano.master.saida_l = 0;
  p.plano.master.saida_r = 1;
  p.plano.faixas = {faixa("a", "Baixo"), faixa("bb", "Voz"), faixa("ccc", "Guitarra")};
  p.pasta_do_projeto = pasta;
  p.pasta_de_saida = pasta / "Exportados";
  p.nome = "Show";
  p.inicio = 1000;
  p.fim = 11000;
  return p;
}

// Runs a job to its end and returns the final progress. The request is taken by value, so a test
// can alter its own copy and run again. On return the job is over, which makes it fine to read the
// Registro without its lock.
ProgressoDaExportacao rodar(PedidoDeExportacao p, OpcoesDaExportacao o) {
  auto t = iniciar_exportacao(std::move(p), std::move(o));
  // The polling has to come before esperar_trabalho, because that call also cancels a job that is
  // still running, as the cancel test below relies on. After about a minute the loop gives up and
  // the job comes back as cancelled instead of hanging the test.
  for (int i = 0; i < 60000 && !progresso_da_exportacao(t).terminou; ++i) std::this_thread::sleep_for(1ms);
  esperar_trabalho(t);
  return progresso_da_exportacao(t);
}

// Reads the samples of a file in interleaved order. It relies on the canonical 44-byte header,
// with the data size at offset 40, and does not search for chunks.
std::vector<std::int32_t> amostras_pcm(const fs::path& c, std::uint16_t bits) {
  const auto b = ler_bytes(c);
  std::vector<std::int32_t> r;
  const std::size_t n = bits / 8;
  const std::size_t dados = u32(b, 40);
  // The limit comes from the data size in the header and not from the file's length, so a pad byte
  // after an odd amount of data is not taken for a sample.
  for (std::size_t p = 44; p + n <= 44 + dados; p += n) {
    std::int32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::int32_t>(b[p + i]) << (8 * i);
    // Extends the sign by hand. The 24-bit bytes FE FF FF read as 16777214; the top bit is set, so
    // 16777216 is taken off and the result is -2.
    if (v & (1 << (bits - 1))) v -= 1 << bits;
    r.push_back(v);
  }
  return r;
}

// The dither of the format, written out again from its description.
std::vector<std::int32_t> dither_de_referencia(const std::vector<float>& x) {
  // The state starts over on each call, so comparing each stem with a fresh call also checks that
  // the job restarts the dither for every file.
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  const auto sortear = [&s] {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    // The shift keeps the top 24 bits, which a float holds exactly, and the factor is 2 to the
    // power of -24, so a draw lies from 0 up to but not including 1.
    return static_cast<float>((s * 0x2545F4914F6CDD1Dull) >> 40) * 5.9604645e-8f;
  };
  std::vector<std::int32_t> r;
  for (float v : x) {
    const float base = std::min(std::max(v, -1.0f), 1.0f) * 32768.0f;
    // The two draws are separate statements because their order matters: inside one expression the
    // compiler could call them in either order and flip the sign of the noise.
    const float u1 = sortear();
    const float u2 = sortear();
    // The result is clamped again after the noise is added: an input of 1.0 gives a base of 32768,
    // which does not fit in 16 bits and ends as 32767.
    r.push_back(static_cast<std::int32_t>(std::min(std::max(std::round((u1 - u2) + base), -32768.0f), 32767.0f)));
  }
  return r;
}

// Describes the first stream of a file as ffprobe sees it, a reading independent of the program's
// own code. A failed run is recorded as a test failure, and an empty value is returned when there
// is no stream, so the caller's comparisons fail without a crash.
json::Json ffprobe(const fs::path& c) {
  const Saida s = so_a_saida({"ffprobe", "-v", "error", "-show_streams", "-of", "json", c.string()});
  EXPECT_EQ(s.codigo, 0);
  auto j = json::analisar(s.texto);
  if (!j || !(*j)["streams"].is_array() || (*j)["streams"].empty()) return {};
  return (*j)["streams"][0];
}

TEST(ItensDeExportacao, MisturaNomeECopiaDoPlano) {
  PastaTemporaria pasta;
  auto p = pedido(*pasta);
  // Covers three rules at once: the outer blanks go, the slash turns into a dash so that it cannot
  // make a subfolder, and the final dot is dropped, which gives "My-Mix".
  p.nome = "  My/Mix. ";
  p.plano.clique = plano::Clique{};
  // Tracks and buses sent straight to hardware outputs do not pass through the master, so the
  // item's plan must mute them. Track 0 and the bus "n" keep the default destination and stay
  // audible.
  p.plano.faixas[1].saida.destino = SaidaDaFaixa::Direta{4};
  p.plano.faixas[2].saida.destino = SaidaDaFaixa::Estereo{6};
  plano::BusDoPlano direto, normal;
  direto.id = "d";
  direto.saida.destino = SaidaDaFaixa::Estereo{2};
  normal.id = "n";
  p.plano.buses = {direto, normal};
  // The master plays on outputs 2 and 3, but the item must renumber them to 0 and 1, so that the
  // mix is rendered with two channels and not four.
  p.plano.master.saida_l = 2;
  p.plano.master.saida_r = 3;
  auto itens = montar_itens_de_exportacao(p);
  ASSERT_EQ(itens.size(), 1u);
  const auto& it = itens[0];
  EXPECT_EQ(it.caminho, pasta / "Exportados" / "My-Mix.wav");
  EXPECT_FALSE(it.plano.clique);
  EXPECT_FALSE(it.plano.faixas[0].mudo);
  EXPECT_TRUE(it.plano.faixas[1].mudo);
  EXPECT_TRUE(it.plano.faixas[2].mudo);
  EXPECT_TRUE(it.plano.buses[0].mudo);
  EXPECT_FALSE(it.plano.buses[1].mudo);
  EXPECT_EQ(it.plano.master.saida_l, 0u);
  EXPECT_EQ(it.plano.master.saida_r, 1u);
  EXPECT_EQ(it.canais_da_mistura, 2u);
  EXPECT_EQ(it.mapa_de_canais, (std::vector<std::uint16_t>{0, 1}));

  // With both sides on output 5 the mix needs one channel, and the map {0, 0} copies it to both
  // channels of the file. The new assignment to itens also ends the life of what `it` refers to,
  // hence itens[0] below.
  p.plano.master.saida_l = 5;
  p.plano.master.saida_r = 5;
  // Nothing is left of this name once its dots are removed, so the default name takes over.
  p.nome = "...";
  itens = montar_itens_de_exportacao(p);
  EXPECT_EQ(itens[0].caminho, pasta / "Exportados" / "Exportação.wav");
  EXPECT_EQ(itens[0].canais_da_mistura, 1u);
  EXPECT_EQ(itens[0].mapa_de_canais, (std::vector<std::uint16_t>{0, 0}));
  EXPECT_EQ(itens[0].plano.master.saida_r, 0u);
}

TEST(ItensDeExportacao, FaixasQueEntramENomes) {
  PastaTemporaria pasta;
  auto p = pedido(*pasta);
  p.por_faixa = true;
  // For the range 1000 to 11000 only the first five tracks qualify. The others are muted, have an
  // empty region, start at 20000 after the range, or end at 500 before it.
  p.plano.faixas = {faixa("1", "Voz"), faixa("2", "Voz"), faixa("3", "Voz"), faixa("4", "a/b"), faixa("5", " "),
                    faixa("6", "Mudo"), faixa("7", "Vazia", 0, 0), faixa("8", "Depois", 20000, 100),
                    faixa("9", "Antes", 0, 500)};
  p.plano.faixas[5].mudo = true;
  p.plano.faixas[0].sends.push_back({"bus", -3.0f, false});
  // A stem is the track on its own, so the item must drop the sends and replace the bus with
  // direct output 0. The master volume set below is kept.
  p.plano.faixas[0].saida.destino = SaidaDaFaixa::Bus{"bus"};
  // The list may be shorter than the tracks. A track with an input number is named after it, as in
  // "12 - Faixa"; one without takes the request's name and its position, as in "Show - 03 Voz".
  // Tracks 1 and 2 share input 1 and the name "Voz", so the second gets " (2)".
  p.entradas = {1, 1, std::nullopt, std::nullopt, 12};
  p.plano.master.volume_db = -2.0f;
  const auto itens = montar_itens_de_exportacao(p);
  std::vector<std::string> nomes;
  for (const auto& it : itens) nomes.push_back(it.caminho.filename().string());
  EXPECT_EQ(nomes, (std::vector<std::string>{"01 - Voz.wav", "01 - Voz (2).wav", "Show - 03 Voz.wav",
                                             "Show - 04 a-b.wav", "12 - Faixa.wav"}));
  const auto& primeiro = itens[0];
  ASSERT_EQ(primeiro.plano.faixas.size(), 1u);
  const auto& f = primeiro.plano.faixas[0];
  EXPECT_EQ(f.id, "1");
  EXPECT_TRUE(f.sends.empty());
  EXPECT_TRUE(std::holds_alternative<SaidaDaFaixa::Direta>(f.saida.destino));
  EXPECT_EQ(std::get<SaidaDaFaixa::Direta>(f.saida.destino).canal, 0u);
  EXPECT_EQ(primeiro.plano.master.volume_db, -2.0f);
  EXPECT_TRUE(primeiro.plano.buses.empty());
  EXPECT_EQ(primeiro.canais_da_mistura, 1u);
  EXPECT_EQ(primeiro.mapa_de_canais, std::vector<std::uint16_t>{0});
  EXPECT_EQ(previa_da_exportacao(p).size(), 5u);

  // Solo: only the soloed track, and only while it has audio in the range.
  p.plano.faixas[2].solo = true;
  ASSERT_EQ(montar_itens_de_exportacao(p).size(), 1u);
  EXPECT_EQ(montar_itens_de_exportacao(p)[0].caminho.filename(), "Show - 03 Voz.wav");
  EXPECT_FALSE(montar_itens_de_exportacao(p)[0].plano.faixas[0].solo);

  // A loop extends a region: duracao 100 and ate_loop 1000 reach a range from 500.
  Plano laco;
  laco.faixas = {faixa("l", "Laço", 0, 100)};
  laco.faixas[0].regioes[0].ate_loop = 1000;
  EXPECT_TRUE(faixa_entra_na_exportacao(laco, 0, 500, 2000));
  // The loop's end is exclusive: material that runs up to frame 1000 has nothing in a range that
  // starts at 1000.
  EXPECT_FALSE(faixa_entra_na_exportacao(laco, 0, 1000, 2000));
  // A region that starts at or after the range's end has no audio in it.
  EXPECT_FALSE(faixa_entra_na_exportacao(laco, 0, 0, 0));
  laco.faixas[0].regioes[0].inicio = 2000;
  EXPECT_FALSE(faixa_entra_na_exportacao(laco, 0, 500, 2000));
}

TEST(ValidacaoDaExportacao, OrdemELimites) {
  PastaTemporaria pasta;
  auto p = pedido(*pasta);
  // Two faults are set together, the empty range and the missing rate, to fix which one is
  // reported first. Each is then mended in turn to reach the next check.
  p.fim = p.inicio;
  p.plano.taxa = 0;
  EXPECT_EQ(validar_trecho_de_exportacao(p).error(), TEXTO_TRECHO_VAZIO);
  p.fim = p.inicio + 10;
  EXPECT_EQ(validar_trecho_de_exportacao(p).error(), TEXTO_SEM_TAXA);
  p.plano.taxa = 48000;
  p.por_faixa = true;
  for (auto& f : p.plano.faixas) f.mudo = true;
  EXPECT_EQ(validar_trecho_de_exportacao(p).error(), TEXTO_NENHUMA_FAIXA_NO_TRECHO);
  p.por_faixa = false;
  EXPECT_TRUE(validar_trecho_de_exportacao(p)) << "the mix always has its file";

  // 24-bit stereo: 715,827,876 frames fit a WAV, one more does not.
  p.inicio = 0;
  // At 6 bytes a frame this is 4,294,967,256 bytes of data; with the 36 header bytes the RIFF size
  // counts, it makes 4,294,967,292, just under the 32-bit limit of 4,294,967,295. One more frame
  // adds 6 and passes it.
  p.fim = 715'827'876;
  EXPECT_TRUE(validar_trecho_de_exportacao(p));
  p.fim += 1;
  EXPECT_EQ(validar_trecho_de_exportacao(p).error(), TEXTO_TRECHO_LONGO_DEMAIS);
  // 16-bit counts the frames after conversion to 44.1 kHz.
  p.em_44_16 = true;
  // A 16-bit stereo frame takes 4 bytes, so 1,073,741,814 converted frames are the most that fit.
  // The division drops less than one source frame, and as the converted length is rounded up it
  // still comes to that number; the case below comes to 1,073,741,816.
  p.fim = 1'073'741'814ull * 160 / 147;
  EXPECT_TRUE(validar_trecho_de_exportacao(p));
  p.fim = 1'073'741'816ull * 160 / 147;
  EXPECT_EQ(validar_trecho_de_exportacao(p).error(), TEXTO_TRECHO_LONGO_DEMAIS);
  // Multiplying this length by 147 would not fit in 64 bits, so it checks that a huge range is
  // refused and does not wrap round to a small size.
  p.fim = UINT64_MAX;
  EXPECT_EQ(validar_trecho_de_exportacao(p).error(), TEXTO_TRECHO_LONGO_DEMAIS);
}

TEST(TrabalhoDeExportacao, MisturaEmVinteEQuatroBits) {
  PastaTemporaria pasta;
  auto reg = std::make_shared<Registro>();
  auto p = pedido(*pasta);
  // Outputs other than 0 and 1 make the renumbering visible: the renderer must be called with 0
  // and 1, as checked below.
  p.plano.master.saida_l = 2;
  p.plano.master.saida_r = 3;
  OpcoesDaExportacao o;
  o.renderizador = fabrica(reg);
  const auto progresso = rodar(p, o);
  EXPECT_TRUE(progresso.terminou);
  EXPECT_FALSE(progresso.erro) << *progresso.erro;
  EXPECT_FALSE(progresso.cancelado);
  EXPECT_EQ(progresso.feito, 1.0f);
  const fs::path arquivo = pasta / "Exportados" / "Show.wav";
  EXPECT_EQ(progresso.arquivos, std::vector<fs::path>{arquivo});
  EXPECT_TRUE(progresso.substituidos.empty());
  ASSERT_EQ(reg->chamadas.size(), 3u);
  EXPECT_EQ(reg->chamadas[0].posicao, 1000u);
  EXPECT_EQ(reg->chamadas[1].posicao, 5096u);
  // The last block is cut to the 1808 frames that remain, so nothing is rendered past the end of
  // the range.
  EXPECT_EQ(reg->chamadas[2].quadros, 10000u - 2 * 4096);
  EXPECT_EQ(reg->chamadas[0].canais, 2u);
  EXPECT_EQ(reg->chamadas[0].saida_l, 0u);
  EXPECT_EQ(reg->chamadas[0].saida_r, 1u);
  const auto a = amostras_pcm(arquivo, 24);
  ASSERT_EQ(a.size(), 20000u);
  for (std::size_t i = 0; i < 10000; ++i)
    for (std::size_t k = 0; k < 2; ++k) ASSERT_EQ(a[2 * i + k], amostra_em_24_bits(valor("a", 1000 + i, k))) << i;
  // Also checks that no temporary file is left beside the finished one.
  EXPECT_EQ(nomes_na_pasta(pasta / "Exportados"), std::vector<std::string>{"Show.wav"});

  const auto s = ffprobe(arquivo);
  EXPECT_EQ(s["codec_name"], "pcm_s24le");
  EXPECT_EQ(s["channels"], 2);
  EXPECT_EQ(s["sample_rate"], "48000");
  // For a WAV the time base is one sample period, so this duration is the number of frames.
  EXPECT_EQ(s["duration_ts"], 10000);
  const Saida info = executar({"sndfile-info", arquivo.string()});
  EXPECT_NE(info.texto.find("Frames      : 10000"), std::string::npos) << info.texto;
  EXPECT_NE(info.texto.find("Bit Width     : 24"), std::string::npos) << info.texto;
  EXPECT_EQ(info.texto.find("Warn"), std::string::npos) << info.texto;

  // One master output for both sides: two equal channels from a one-channel mix.
  p.plano.master.saida_r = 2;
  // Cleared so that chamadas[0] is the first call of the second run. The first job has ended, so
  // nothing else is using the list.
  reg->chamadas.clear();
  ASSERT_FALSE(rodar(p, o).erro);
  EXPECT_EQ(reg->chamadas[0].canais, 1u);
  const auto b = amostras_pcm(arquivo, 24);
  for (std::size_t i = 0; i < 10000; ++i) ASSERT_EQ(b[2 * i], b[2 * i + 1]) << i;
}

TEST(TrabalhoDeExportacao, FaixasEmDezesseisBitsComDither) {
  PastaTemporaria pasta;
  auto reg = std::make_shared<Registro>();
  // With the project already at 44.1 kHz there is no resampling, so each 16-bit sample can be
  // compared exactly with the reference dither over the known mix.
  auto p = pedido(*pasta, 44100);
  p.por_faixa = true;
  p.em_44_16 = true;
  OpcoesDaExportacao o;
  o.renderizador = fabrica(reg);
  const auto progresso = rodar(p, o);
  ASSERT_FALSE(progresso.erro) << *progresso.erro;
  ASSERT_EQ(progresso.arquivos.size(), 3u);
  const std::vector<std::string> ids = {"a", "bb", "ccc"};
  for (std::size_t f = 0; f < 3; ++f) {
    SCOPED_TRACE(ids[f]);
    std::vector<float> mistura(10000);
    for (std::size_t i = 0; i < mistura.size(); ++i) mistura[i] = valor(ids[f], 1000 + i, 0);
    EXPECT_EQ(amostras_pcm(progresso.arquivos[f], 16), dither_de_referencia(mistura));
    const auto s = ffprobe(progresso.arquivos[f]);
    EXPECT_EQ(s["codec_name"], "pcm_s16le");
    EXPECT_EQ(s["channels"], 1);
    EXPECT_EQ(s["sample_rate"], "44100");
  }
  EXPECT_EQ(progresso.arquivos[1].filename(), "Show - 02 Voz.wav");

  // From a 48 kHz project: resampled to 44.1 kHz, ceil(frames x 147 / 160) frames.
  p.plano.taxa = 48000;
  p.por_faixa = false;
  const auto r = rodar(p, o);
  ASSERT_FALSE(r.erro);
  const auto s = ffprobe(r.arquivos[0]);
  EXPECT_EQ(s["sample_rate"], "44100");
  // Adding 159 before the division rounds up: 1,470,000 / 160 is 9187.5, so the file has 9188
  // frames.
  EXPECT_EQ(s["duration_ts"], (10000 * 147 + 159) / 160);
  const Saida info = executar({"sndfile-info", r.arquivos[0].string()});
  EXPECT_NE(info.texto.find("Frames      : 9188"), std::string::npos) << info.texto;
}

TEST(TrabalhoDeExportacao, CancelarNaSegundaDeTresFaixas) {
  PastaTemporaria pasta;
  auto reg = std::make_shared<Registro>();
  // The hook runs on the job's thread and may get there before iniciar_exportacao has returned, so
  // the state is handed over through an atomic that is null until then. The hook keeps polling
  // until it sees both the state and the cancel.
  std::atomic<EstadoDoTrabalho<ProgressoDaExportacao>*> estado{nullptr};
  std::atomic<bool> chegou{false};
  reg->ao_chamar = [&](std::size_t n) {
    // Each stem takes three blocks, so calls 1 to 3 are the first stem and call 5 is the second
    // block of the second.
    if (n != 5) return;  // the second block of the second stem waits for the cancel
    chegou = true;
    for (int i = 0; i < 60000; ++i) {
      auto* e = estado.load();
      if (e && e->cancelar.load()) return;
      std::this_thread::sleep_for(1ms);
    }
  };
  auto p = pedido(*pasta);
  p.por_faixa = true;
  OpcoesDaExportacao o;
  o.renderizador = fabrica(reg);
  auto t = iniciar_exportacao(p, o);
  estado = t.estado().get();
  for (int i = 0; i < 60000 && !chegou; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(chegou);
  const auto durante = progresso_da_exportacao(t);
  EXPECT_EQ(durante.arquivos.size(), 1u);
  EXPECT_FALSE(durante.terminou);
  // The block held in the hook does not count yet: 10,000 frames of the first stem and 4096 of the
  // second, out of 30,000, are about 0.47.
  EXPECT_NEAR(durante.feito, (4096.0 + 10000.0) / 30000.0, 1e-6);
  // Nothing else in this test asks for the cancel, so this call both requests it, which releases
  // the hook, and waits for the job to end.
  esperar_trabalho(t);
  const auto fim = progresso_da_exportacao(t);
  EXPECT_TRUE(fim.terminou);
  EXPECT_TRUE(fim.cancelado);
  EXPECT_FALSE(fim.erro);
  EXPECT_LT(fim.feito, 1.0f);
  const fs::path primeiro = pasta / "Exportados" / "Show - 01 Baixo.wav";
  EXPECT_EQ(fim.arquivos, std::vector<fs::path>{primeiro});
  EXPECT_EQ(nomes_na_pasta(pasta / "Exportados"), std::vector<std::string>{"Show - 01 Baixo.wav"});
  EXPECT_EQ(reg->chamadas.size(), 5u) << "the cancel takes effect at the next block";
}

TEST(TrabalhoDeExportacao, FalhasDeEscritaESubstituicao) {
  PastaTemporaria pasta;
  auto reg = std::make_shared<Registro>();
  auto p = pedido(*pasta);
  p.por_faixa = true;
  OpcoesDaExportacao o;
  o.renderizador = fabrica(reg);

  // One way for the second stem to fail: armar prepares the fault in a fresh file system, and
  // texto is the message the user should get.
  struct Caso {
    const char* nome;
    std::function<void(SistemaDeArquivosComFalhas&)> armar;
    std::string_view texto;
  };
  // The 1 in the triggers lets the first stem's operation through and fails the second's. The full
  // disk is tied to a file name instead, which also shows that a stem is written under a
  // ".parcial" name until it is renamed.
  const std::vector<Caso> casos = {
      {"disco cheio no segundo",
       [](auto& f) { f.encher_disco_apos(0, terminado_em("02 Voz.wav.parcial")); }, TEXTO_DISCO_CHEIO},
      {"erro ao renomear o segundo", [](auto& f) { f.acrescentar(GatilhoDeFalha(OperacaoDeArquivo::renomear, 1)); },
       TEXTO_NAO_GRAVOU_NA_PASTA},
      {"erro ao criar o segundo", [](auto& f) { f.acrescentar(GatilhoDeFalha(OperacaoDeArquivo::abrir, 1)); },
       TEXTO_NAO_GRAVOU_NA_PASTA},
      {"erro ao sincronizar o segundo",
       [](auto& f) { f.acrescentar(GatilhoDeFalha(OperacaoDeArquivo::sincronizar, 1)); }, TEXTO_NAO_GRAVOU_NA_PASTA},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(pasta / "Exportados");
    // The options keep a plain pointer to this object, so it has to outlive the job; rodar returns
    // only after the job has ended.
    SistemaDeArquivosComFalhas falhas;
    c.armar(falhas);
    o.sistema = &falhas;
    const auto r = rodar(p, o);
    EXPECT_TRUE(r.terminou);
    EXPECT_FALSE(r.cancelado);
    EXPECT_EQ(r.erro, std::string(c.texto));
    EXPECT_LT(r.feito, 1.0f);
    EXPECT_EQ(r.arquivos.size(), 1u);
    // The first stem stays, and the second leaves neither its final name nor its ".parcial" file.
    EXPECT_EQ(nomes_na_pasta(pasta / "Exportados"), std::vector<std::string>{"Show - 01 Baixo.wav"});
  }

  // An existing file is replaced, and the result says so.
  o.sistema = nullptr;
  p.por_faixa = false;
  fs::create_directories(pasta / "Exportados");
  escrever_texto(pasta / "Exportados" / "Show.wav", "antigo");
  const auto r = rodar(p, o);
  ASSERT_FALSE(r.erro);
  EXPECT_EQ(r.substituidos, std::vector<fs::path>{pasta / "Exportados" / "Show.wav"});
  // The header plus 10,000 frames of two 3-byte samples, 60,044 bytes, which shows that nothing of
  // the old text remains.
  EXPECT_EQ(fs::file_size(pasta / "Exportados" / "Show.wav"), 44u + 10000 * 2 * 3);
  EXPECT_TRUE(rodar(p, o).substituidos.size() == 1);
}

// A mix that went wrong on the way (a plug-in lost) stops the job before the file in progress
// takes its name: an earlier file of that name stays as it was, the files finished before stay.
TEST(TrabalhoDeExportacao, UmaMisturaQueFalhaNaoTomaONome) {
  PastaTemporaria pasta;
  struct Caso {
    const char* nome;
    bool por_faixa;
    std::size_t falha_apos;  // of the 3 blocks a file takes
    std::vector<std::string> na_pasta;
    std::size_t arquivos;
  };
  // In the last case the first stem uses calls 1 to 3, so failing from call 5 stops the second
  // stem at its middle block with one file finished. Show.wav is listed there too because the
  // stems do not use that name.
  const std::vector<Caso> casos = {
      {"no primeiro bloco", false, 1, {"Show.wav"}, 0},
      {"no meio", false, 2, {"Show.wav"}, 0},
      {"no último bloco", false, 3, {"Show.wav"}, 0},
      {"na segunda faixa", true, 5, {"Show - 01 Baixo.wav", "Show.wav"}, 1},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(pasta / "Exportados");
    fs::create_directories(pasta / "Exportados");
    escrever_texto(pasta / "Exportados" / "Show.wav", "a exportação boa de antes");
    // A new record for each case, since falha_apos is compared with the number of calls made so
    // far.
    auto reg = std::make_shared<Registro>();
    reg->falha_apos = c.falha_apos;
    OpcoesDaExportacao o;
    o.renderizador = fabrica(reg);
    auto p = pedido(*pasta);
    p.por_faixa = c.por_faixa;
    const auto r = rodar(p, o);
    EXPECT_TRUE(r.terminou);
    EXPECT_FALSE(r.cancelado);
    EXPECT_EQ(r.erro, std::string("um plugin caiu"));
    EXPECT_EQ(r.arquivos.size(), c.arquivos);
    EXPECT_EQ(nomes_na_pasta(pasta / "Exportados"), c.na_pasta);
    EXPECT_EQ(ler_texto(pasta / "Exportados" / "Show.wav"), "a exportação boa de antes");
    EXPECT_EQ(reg->chamadas.size(), c.falha_apos) << "the job stops at the block that went wrong";
  }
}

TEST(TrabalhoDeExportacao, FalhasAntesDeEscrever) {
  PastaTemporaria pasta;
  auto reg = std::make_shared<Registro>();
  OpcoesDaExportacao o;
  o.renderizador = fabrica(reg);

  auto p = pedido(*pasta);
  p.fim = p.inicio;
  EXPECT_EQ(rodar(p, o).erro, std::string(TEXTO_TRECHO_VAZIO));
  EXPECT_FALSE(fs::exists(pasta / "Exportados")) << "validation comes before the folder";

  p = pedido(*pasta);
  // An ordinary file stands where a parent folder is needed, so the output folder cannot be
  // created whoever runs the test.
  escrever_texto(pasta / "arquivo", "");
  p.pasta_de_saida = pasta / "arquivo" / "Exportados";
  EXPECT_EQ(rodar(p, o).erro, std::string(TEXTO_SEM_PASTA_ESCOLHIDA));

  p = pedido(*pasta);
  OpcoesDaExportacao sem_mistura;
  // The factory fails before there is any renderer, and its text must reach the user unchanged.
  sem_mistura.renderizador = [](const fs::path&) -> Resultado<std::unique_ptr<RenderizadorDaExportacao>> {
    return falha("sem memória");
  };
  EXPECT_EQ(rodar(p, sem_mistura).erro, std::string("sem memória"));

  OpcoesDaExportacao sem_thread = o;
  // Throws what std::thread throws when the system has no threads left. The job must turn that
  // into a finished progress with an error, or a caller waiting for terminou would never stop.
  sem_thread.iniciar_thread = [](std::string, std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto t = iniciar_exportacao(p, sem_thread);
  EXPECT_FALSE(t.tem_thread());
  const auto r = progresso_da_exportacao(t);
  EXPECT_TRUE(r.terminou);
  EXPECT_EQ(r.erro, std::string(TEXTO_EXPORTACAO_NAO_COMECOU));
  // Waiting must also work for a job that never got a thread.
  esperar_trabalho(t);
  EXPECT_TRUE(reg->chamadas.empty());
}

TEST(TrabalhoDeExportacao, RenderizaAMisturaDeVerdade) {
  // Two tracks of a small project through the program's own mixer: one panned left at -6 dB, one
  // panned right starting later; then the same as stems.
  PastaTemporaria pasta;
  fs::create_directories(pasta / "Audio");
  std::vector<float> a(20000), b(20000);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<float>(0.5 * std::sin(0.01 * static_cast<double>(i)));
    b[i] = static_cast<float>(0.25 * std::cos(0.003 * static_cast<double>(i)));
  }
  escrever_bytes(pasta / "Audio" / "a.wav", wav_f32(a, 1, 48000));
  escrever_bytes(pasta / "Audio" / "b.wav", wav_f32(b, 1, 48000));
  PedidoDeExportacao p = pedido(*pasta);
  // The second track starts at 5000 and the range at 1000, so its first 4000 frames in the file
  // are silence and b[0] lands on frame 4000.
  p.plano.faixas = {faixa("a", "Baixo", 0, 20000), faixa("b", "Voz", 5000, 20000)};
  p.plano.faixas[0].regioes[0].arquivo = "Audio/a.wav";
  p.plano.faixas[0].volume_db = -6;
  p.plano.faixas[0].pan = -1;
  p.plano.faixas[1].regioes[0].arquivo = "Audio/b.wav";
  p.plano.faixas[1].pan = 1;
  p.inicio = 1000;
  p.fim = 15000;
  const float g = std::pow(10.0f, -6.0f / 20.0f);
  // Empty options leave the renderer unset, so the job uses the program's own mixer and reads the
  // two WAV files written above.
  auto progresso = rodar(p, {});
  ASSERT_FALSE(progresso.erro) << *progresso.erro;
  const auto mix = amostras_pcm(pasta / "Exportados" / "Show.wav", 24);
  ASSERT_EQ(mix.size(), 2u * 14000);
  for (std::size_t i = 0; i < 14000; ++i) {
    const std::size_t q = 1000 + i;
    ASSERT_EQ(mix[2 * i], amostra_em_24_bits(a[q] * g)) << q;
    ASSERT_EQ(mix[2 * i + 1], amostra_em_24_bits(q >= 5000 ? b[q - 5000] : 0.0f)) << q;
  }
  p.por_faixa = true;
  progresso = rodar(p, {});
  ASSERT_FALSE(progresso.erro) << *progresso.erro;
  ASSERT_EQ(progresso.arquivos.size(), 2u);
  // The stems have one channel and carry the track's volume but not its pan: "Voz" is panned fully
  // right and still comes out at full gain.
  const auto s0 = amostras_pcm(progresso.arquivos[0], 24), s1 = amostras_pcm(progresso.arquivos[1], 24);
  ASSERT_EQ(s0.size(), 14000u);
  for (std::size_t i = 0; i < 14000; ++i) {
    const std::size_t q = 1000 + i;
    ASSERT_EQ(s0[i], amostra_em_24_bits(a[q] * g)) << q;
    ASSERT_EQ(s1[i], amostra_em_24_bits(q >= 5000 ? b[q - 5000] : 0.0f)) << q;
  }
}

// Two plain tracks sounding through the whole range: each stem equals its track rendered alone
// by a mixer that never mixed anything else (no fade-in at the second stem's start), and the
// stems add up to the mix.
TEST(TrabalhoDeExportacao, CadaFaixaComoSeTocasseSozinha) {
  PastaTemporaria pasta;
  fs::create_directories(pasta / "Audio");
  std::vector<float> a(30000), b(30000);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<float>(0.4 * std::sin(0.013 * static_cast<double>(i)));
    b[i] = static_cast<float>(0.3 * std::sin(0.002 * static_cast<double>(i) + 1));
  }
  escrever_bytes(pasta / "Audio" / "a.wav", wav_f32(a, 1, 48000));
  escrever_bytes(pasta / "Audio" / "b.wav", wav_f32(b, 1, 48000));
  PedidoDeExportacao p = pedido(*pasta);
  p.plano.faixas = {faixa("a", "Baixo", 0, 30000), faixa("b", "Voz", 0, 30000)};
  p.plano.faixas[0].regioes[0].arquivo = "Audio/a.wav";
  p.plano.faixas[1].regioes[0].arquivo = "Audio/b.wav";
  for (auto& f : p.plano.faixas) f.pan = -1;  // both at gain 1 on the left
  // The range starts well inside both regions, so a fade-in at the start of a stem would change
  // its first samples.
  p.inicio = 12000;
  p.fim = 24000;
  const std::size_t n = p.fim - p.inicio;
  auto progresso = rodar(p, {});
  ASSERT_FALSE(progresso.erro) << *progresso.erro;
  const auto mix = amostras_pcm(pasta / "Exportados" / "Show.wav", 24);
  p.por_faixa = true;
  progresso = rodar(p, {});
  ASSERT_FALSE(progresso.erro) << *progresso.erro;
  ASSERT_EQ(progresso.arquivos.size(), 2u);
  // Builds the same items as the job did, so the reference below is mixed from the same one-track
  // plans.
  const auto itens = montar_itens_de_exportacao(p);
  ASSERT_EQ(itens.size(), 2u);
  ASSERT_EQ(mix.size(), 2 * n);
  std::vector<std::vector<std::int32_t>> stems;
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    // The track alone, in the job's blocks, through a state of its own.
    auto e = preparar_mistura(*pasta);
    std::vector<float> sozinha(n);
    // Uses the job's block size, so both renderings are split at the same frames: 4096, 4096 and
    // 3808 of the 12,000.
    for (std::uint64_t w = p.inicio; w < p.fim; w += QUADROS_POR_BLOCO_DA_EXPORTACAO) {
      const std::uint64_t q = std::min<std::uint64_t>(p.fim - w, QUADROS_POR_BLOCO_DA_EXPORTACAO);
      preparar_bloco(itens[k].plano, *e, w, q, 1, std::span<float>(sozinha).subspan(w - p.inicio, q), {});
    }
    stems.push_back(amostras_pcm(progresso.arquivos[k], 24));
    ASSERT_EQ(stems[k].size(), n);
    const auto& x = k == 0 ? a : b;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(stems[k][i], amostra_em_24_bits(sozinha[i])) << i;
      // Compares with the source as well, since a fade present in both the stem and the reference
      // would pass the check above.
      ASSERT_EQ(stems[k][i], amostra_em_24_bits(x[p.inicio + i])) << i;
    }
  }
  // Three roundings of at most half a step each can add up to 1.5, so whole numbers differ by at
  // most 1. For example, 0.4 and 0.4 round to 0 and 0, while their sum of 0.8 rounds to 1.
  for (std::size_t i = 0; i < n; ++i)
    ASSERT_NEAR(stems[0][i] + stems[1][i], mix[2 * i], 1) << i;  // each file rounds on its own
}

}  // namespace
}  // namespace qz::motor

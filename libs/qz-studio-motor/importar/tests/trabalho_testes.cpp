// The import job: workers, per-file and fatal failures, progress, cancel, and a thread that is
// always joined or detached.
#include <gtest/gtest.h>

#include <thread>

#include "apoio.hpp"
#include "qz-studio-motor/disco/falhas.hpp"
#include "qz-comum/threads.hpp"
#include "qz-studio-motor/importar/importar.hpp"
#include "qz-studio-motor/importar/origem.hpp"

namespace qz::motor {
namespace {

using namespace teste;
using namespace std::chrono_literals;

// Waits (at most a minute, polling) until the job has ended.
ProgressoDaImportacao esperar_fim(const std::shared_ptr<EstadoDoTrabalho<ProgressoDaImportacao>>& estado) {
  // Each pass looks at the state and then sleeps 1 ms, so the wait is polling alone and needs no
  // signal from the job.
  for (int i = 0; i < 60000; ++i) {
    {
      // The progress is copied into the return value while the lock is still held, so the caller
      // gets one consistent snapshot. The inner block ends before the sleep, which leaves the lock
      // free for the job between looks.
      std::lock_guard l(estado->trava);
      if (estado->progresso.terminou) return estado->progresso;
    }
    std::this_thread::sleep_for(1ms);
  }
  // This marks the test as failed but does not stop it: the caller goes on with a default
  // progress, so its own checks may fail too.
  ADD_FAILURE() << "the job did not end";
  return {};
}

// Runs a whole job and returns its final progress. The snapshot is taken before esperar_trabalho,
// which also asks for a cancel, so the job has already ended by itself when that request arrives.
ProgressoDaImportacao rodar(std::vector<fs::path> arquivos, const fs::path& projeto, std::uint32_t taxa,
                            OpcoesDaImportacao opcoes = {}) {
  auto t = iniciar_importacao(std::move(arquivos), projeto, taxa, std::move(opcoes));
  auto p = esperar_fim(t.estado());
  esperar_trabalho(t);
  return p;
}

// Writes one mono 48000 Hz float WAV per name, a constant 0.1 for the given number of frames. The
// paths come back in the order of the names, and the tests index them by that order.
std::vector<fs::path> arquivos_curtos(const fs::path& pasta, const std::vector<std::string>& nomes,
                                      std::size_t quadros = 2000) {
  std::vector<fs::path> r;
  for (const auto& n : nomes) {
    r.push_back(pasta / (n + ".wav"));
    escrever_bytes(r.back(), wav_f32(std::vector<float>(quadros, 0.1f), 1, 48000));
  }
  return r;
}

std::vector<std::string> nomes_importados(const ProgressoDaImportacao& p) {
  std::vector<std::string> r;
  for (const auto& a : p.importados) r.push_back(a.nome);
  return r;
}

TEST(TrabalhoDeImportacao, QuantosTrabalhadores) {
  struct Caso {
    std::size_t arquivos;
    unsigned processadores, esperado;
  };
  // The expected values fit half the processors, rounded down and held between 2 and 4, then no
  // more than the files and at least 1. For 10 files, 7 processors give 3 and 64 give 4; an
  // unknown count of 0 gives 2; with 3 files, 16 processors give 3.
  for (auto c : {Caso{10, 8, 4}, {3, 16, 3}, {2, 1, 2}, {1, 1, 1}, {0, 8, 1}, {10, 0, 2}, {10, 5, 2}, {10, 6, 3},
                 {10, 7, 3}, {10, 9, 4}, {10, 64, 4}})
    EXPECT_EQ(trabalhadores_da_importacao(c.arquivos, c.processadores), c.esperado)
        << c.arquivos << " files, " << c.processadores << " processors";
}

TEST(TrabalhoDeImportacao, UmArquivoRuimFalhaSozinho) {
  PastaTemporaria pasta;
  auto arquivos = arquivos_curtos(*pasta, {"a", "b", "c", "d", "e"});
  escrever_texto(arquivos[2], "não é áudio");
  // The extension decides the text of the failure: under ".wav" the same bytes would give
  // TEXTO_NAO_E_WAV_LIDO instead of the text expected below.
  fs::rename(arquivos[2], pasta / "c.xyz");
  arquivos[2] = pasta / "c.xyz";
  const auto p = rodar(arquivos, *pasta / "projeto", 48000);
  EXPECT_TRUE(p.terminou);
  EXPECT_FALSE(p.cancelado);
  EXPECT_FALSE(p.erro);
  EXPECT_EQ(p.feito, 1.0f);
  // A failed file counts as done too: four imported and one failed make 5, and the progress still
  // reaches 1.
  EXPECT_EQ(p.feitos, 5u);
  EXPECT_EQ(p.total, 5u);
  EXPECT_FALSE(p.atual);
  EXPECT_EQ(nomes_importados(p), (std::vector<std::string>{"a", "b", "d", "e"}));
  ASSERT_EQ(p.falhas.size(), 1u);
  EXPECT_EQ(p.falhas[0], (FalhaDeImportacao{arquivos[2], std::string(TEXTO_FORMATO_NAO_LIDO)}));

  // Failures end in the order of the request, whichever failed first.
  auto mais = arquivos_curtos(*pasta, {"f", "g", "h", "i"}, 200000);
  escrever_texto(mais[0], "");
  // A well-formed WAV with no frames opens without error, so its refusal comes from its length and
  // has its own text.
  escrever_bytes(mais[3], montar_wav({{"fmt ", corpo_fmt(1, 1, 48000, 16)}, {"data", {}}}));
  const auto q = rodar(mais, *pasta / "projeto2", 48000);
  ASSERT_EQ(q.falhas.size(), 2u);
  EXPECT_EQ(q.falhas[0].origem, mais[0]);
  EXPECT_EQ(q.falhas[1], (FalhaDeImportacao{mais[3], std::string(TEXTO_ARQUIVO_VAZIO)}));
}

TEST(TrabalhoDeImportacao, DiscoCheioNoQuartoArquivo) {
  PastaTemporaria pasta;
  const auto arquivos = arquivos_curtos(*pasta, {"a", "b", "c", "d", "e", "f"});
  SistemaDeArquivosComFalhas falhas;
  // The trigger matches only the partial file of "d" and, with this count, keeps failing, so
  // another attempt at the same name would not get through.
  falhas.acrescentar(GatilhoDeFalha(OperacaoDeArquivo::abrir, 0, UINT64_MAX, ENOSPC, terminado_em("d.wav.parcial")));
  OpcoesDaImportacao o;
  o.sistema = &falhas;
  o.trabalhadores = 1;  // one file after the other, so that "the fourth" is well defined
  const auto p = rodar(arquivos, *pasta / "projeto", 48000, o);
  EXPECT_TRUE(p.terminou);
  EXPECT_EQ(p.erro, std::string(TEXTO_DISCO_CHEIO));
  EXPECT_EQ(nomes_importados(p), (std::vector<std::string>{"a", "b", "c"}));
  // A full disk ends the job through erro and is not listed as a failure of "d". The three
  // finished files stay, both in the list and on disk, unlike after a cancel.
  EXPECT_TRUE(p.falhas.empty());
  EXPECT_EQ(p.feitos, 3u);
  EXPECT_LT(p.feito, 1.0f);
  EXPECT_EQ(nomes_na_pasta(*pasta / "projeto" / "Audio" / "Importados"),
            (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
}

TEST(TrabalhoDeImportacao, CancelarDepoisDeTresRemoveTudo) {
  PastaTemporaria pasta;
  const auto arquivos = arquivos_curtos(*pasta, {"a", "b", "c", "d", "e", "f"});
  // The gate holds the worker at the fourth file's partial name, which freezes the job with
  // exactly three files finished.
  SistemaComPortao portao(sistema_de_arquivos_real(), "d.wav.parcial");
  OpcoesDaImportacao o;
  o.sistema = &portao;
  o.trabalhadores = 1;
  auto t = iniciar_importacao(arquivos, *pasta / "projeto", 48000, o);
  ASSERT_TRUE(portao.alguem_esperando(60s));
  const auto durante = progresso_da_importacao(t);
  EXPECT_FALSE(durante.terminou);
  EXPECT_EQ(durante.feitos, 3u);
  EXPECT_TRUE(durante.importados.empty()) << "filled only at the end";
  EXPECT_EQ(durante.atual, arquivos[3].string());
  // Six files of equal length put three finished ones near 3/6 = 0.5; the margins leave room for
  // how the work is weighed.
  EXPECT_GT(durante.feito, 0.4f);
  EXPECT_LT(durante.feito, 0.6f);
  EXPECT_EQ(nomes_na_pasta(*pasta / "projeto" / "Audio" / "Importados").size(), 3u);

  // esperar_trabalho blocks until the job's thread ends, and that thread is stuck at the gate, so
  // calling it from this thread would hang before the gate could open.
  std::thread cancelar([&] { esperar_trabalho(t); });
  while (!t.estado()->cancelar.load()) std::this_thread::sleep_for(1ms);
  // Opened only once the cancel flag is seen; otherwise the job could finish its files first and
  // there would be nothing to cancel.
  portao.abrir();
  cancelar.join();
  const auto p = progresso_da_importacao(t);
  EXPECT_TRUE(p.terminou);
  EXPECT_TRUE(p.cancelado);
  EXPECT_TRUE(p.importados.empty());
  EXPECT_FALSE(p.erro);
  // The cancel also removes the three files that were already complete.
  EXPECT_EQ(nomes_na_pasta(*pasta / "projeto" / "Audio" / "Importados"), std::vector<std::string>{});
}

TEST(TrabalhoDeImportacao, CancelarDepoisDoFimNaoApaga) {
  PastaTemporaria pasta;
  auto t = iniciar_importacao(arquivos_curtos(*pasta, {"a"}), *pasta / "projeto", 48000);
  // Waiting for the end first is what this test depends on: the cancel request inside
  // esperar_trabalho then comes too late to change the result or delete the file.
  esperar_fim(t.estado());
  esperar_trabalho(t);
  const auto p = progresso_da_importacao(t);
  EXPECT_FALSE(p.cancelado);
  EXPECT_EQ(nomes_importados(p), std::vector<std::string>{"a"});
  EXPECT_EQ(nomes_na_pasta(*pasta / "projeto" / "Audio" / "Importados"), std::vector<std::string>{"a.wav"});
}

TEST(TrabalhoDeImportacao, TaxaZeroEMesmoCaminhoDuasVezes) {
  PastaTemporaria pasta;
  const auto arquivos = arquivos_curtos(*pasta, {"a"});
  const auto zero = rodar(arquivos, *pasta / "projeto", 0);
  EXPECT_TRUE(zero.terminou);
  EXPECT_EQ(zero.erro, std::string(TEXTO_SEM_TAXA));
  EXPECT_EQ(zero.total, 0u);
  EXPECT_EQ(zero.feito, 0.0f);
  // The refusal comes before the project folder is created, so nothing is left on disk.
  EXPECT_FALSE(fs::exists(*pasta / "projeto"));

  // Two workers take the two entries at once, so either may get the first name.
  const auto dois = rodar({arquivos[0], arquivos[0]}, *pasta / "projeto", 48000);
  auto nomes = nomes_importados(dois);
  // Sorted because the list follows the request, and its first entry may hold either name.
  std::sort(nomes.begin(), nomes.end());
  EXPECT_EQ(nomes, (std::vector<std::string>{"a", "a 2"}));
}

// A project rate outside the studio's range is refused before any file is weighed or any
// resampler designed (towards 2^31 Hz one block alone would run for hours, out of reach of
// the cancel); the edges of the range still import.
TEST(TrabalhoDeImportacao, TaxaForaDaFaixaRecusadaDeUmaVez) {
  PastaTemporaria pasta;
  const auto arquivos = arquivos_curtos(*pasta, {"a"});
  // Two rates far above the range, then one step outside each edge of 8000 to 384000.
  for (std::uint32_t taxa : {0x80000000u, 0xFFFFFFFFu, 7999u, 384001u}) {
    SCOPED_TRACE(taxa);
    const auto p = rodar(arquivos, *pasta / "projeto", taxa);
    EXPECT_EQ(p.erro, std::string(TEXTO_TAXA_FORA_DA_FAIXA));
    EXPECT_EQ(p.total, 0u);
    EXPECT_TRUE(p.importados.empty());
    EXPECT_FALSE(fs::exists(*pasta / "projeto"));
    // The single-file function is called without a job, so it has to refuse the rate by itself.
    const auto um = importar_arquivo(*pasta / "projeto", arquivos[0], taxa, {}, {});
    ASSERT_TRUE(std::holds_alternative<FalhaDoArquivo>(um));
    EXPECT_EQ(std::get<FalhaDoArquivo>(um).texto, TEXTO_TAXA_FORA_DA_FAIXA);
  }
  for (std::uint32_t taxa : {8000u, 384000u}) {
    SCOPED_TRACE(taxa);
    const auto p = rodar(arquivos, *pasta / ("projeto-" + std::to_string(taxa)), taxa);
    EXPECT_EQ(p.erro, std::nullopt);
    ASSERT_EQ(p.importados.size(), 1u);
    // From 2000 frames at 48000 Hz, the ratio alone gives 16000 at 384000 Hz but 333.33 at 8000
    // Hz, so the expected count uses the engine's own rounding.
    EXPECT_EQ(p.importados[0].quadros, quadros_apos_resampler(2000, 48000, taxa));
  }
}

TEST(TrabalhoDeImportacao, ArquivoQueSoAbreNaConversao) {
  PastaTemporaria pasta;
  const auto arquivos = arquivos_curtos(*pasta, {"x", "y"});
  SistemaDeArquivosComFalhas falhas;
  // The weighing pass opens x twice (own reader, then FFmpeg); both fail, later opens work.
  falhas.acrescentar(GatilhoDeFalha(OperacaoDeArquivo::abrir, 0, 2, EIO, terminado_em("x.wav")));
  OpcoesDaImportacao o;
  o.sistema = &falhas;
  const auto p = rodar(arquivos, *pasta / "projeto", 48000, o);
  // A file that cannot be weighed is not given up: "x" is still tried in the conversion and
  // imports normally.
  EXPECT_EQ(nomes_importados(p), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p.feito, 1.0f);
}

TEST(TrabalhoDeImportacao, ThreadsQueNaoComecam) {
  PastaTemporaria pasta;
  const auto arquivos = arquivos_curtos(*pasta, {"a", "b"});
  OpcoesDaImportacao nenhuma;
  // Throws what std::thread throws when the system has no thread to give.
  nenhuma.iniciar_thread = [](std::string, std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto t = iniciar_importacao(arquivos, *pasta / "projeto", 48000, nenhuma);
  // The exception does not reach the caller: the job comes back without a thread, already ended
  // and with its error set. Waiting on it below must then return with nothing to join.
  EXPECT_FALSE(t.tem_thread());
  auto p = progresso_da_importacao(t);
  EXPECT_TRUE(p.terminou);
  EXPECT_EQ(p.erro, std::string(TEXTO_IMPORTACAO_NAO_COMECOU));
  esperar_trabalho(t);

  // The job starts but its workers do not: it still ends, with an error.
  OpcoesDaImportacao so_o_trabalho;
  so_o_trabalho.iniciar_thread = [](std::string nome, std::function<void()> corpo) -> std::thread {
    // The workers ask for their threads with an empty name and the job's own thread has one, which
    // is how this starter refuses only the workers.
    if (nome.empty()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return qz::iniciar_thread(std::move(nome), std::move(corpo));
  };
  p = rodar(arquivos, *pasta / "projeto", 48000, so_o_trabalho);
  EXPECT_TRUE(p.terminou);
  EXPECT_EQ(p.erro, std::string(TEXTO_IMPORTACAO_NAO_COMECOU));
  EXPECT_TRUE(p.importados.empty());
}

TEST(TrabalhoDeImportacao, SoltarOTrabalhoDestacaAThread) {
  PastaTemporaria pasta;
  const auto arquivos = arquivos_curtos(*pasta, {"a", "b"});
  SistemaComPortao portao(sistema_de_arquivos_real(), ".parcial");
  OpcoesDaImportacao o;
  o.sistema = &portao;
  // Declared outside the block so that the state can still be read after the job object is gone.
  // The test's copy is one use, so a count of 1 means the others have been released.
  std::shared_ptr<EstadoDoTrabalho<ProgressoDaImportacao>> estado;
  {
    auto t = iniciar_importacao(arquivos, *pasta / "projeto", 48000, o);
    estado = t.estado();
    ASSERT_TRUE(portao.alguem_esperando(60s));
  }  // dropped while its thread runs: detached, not destroyed joinable
  portao.abrir();
  const auto p = esperar_fim(estado);
  // Dropping the job object does not cancel it: both files are still imported.
  EXPECT_EQ(nomes_importados(p), (std::vector<std::string>{"a", "b"}));
  // The detached thread holds the file system by reference: let it finish with it.
  for (int i = 0; i < 60000 && estado.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace qz::motor

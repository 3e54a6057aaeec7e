/*
 * Imports a list of audio files on a background thread with a small pool of workers, publishing
 * progress as it goes. The job thread weighs the files by frame count, starts the workers, joins
 * them and then settles the outcome. Workers draw indexes from an atomic counter, and each index
 * has its own slot for weight, progress and result, so imported files come out in list order
 * whatever order they finish in. Progress lives in the shared Estado under its lock; Job keeps
 * separate locks for the results and for the first fatal error.
 */
#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "qz-comum/threads.hpp"
#include "qz-studio-motor/importar/importar.hpp"
#include "qz-studio-motor/importar/origem.hpp"

namespace qz::motor {

namespace {

using Estado = EstadoDoTrabalho<ProgressoDaImportacao>;

// Failures are told apart by their exact text. These three stop the whole job; other texts count
// against their own file only.
bool texto_fatal(const std::string& t) {
  return t == TEXTO_DISCO_CHEIO || t == TEXTO_NAO_GRAVOU_NO_PROJETO || t == TEXTO_SEM_PASTA_DE_IMPORTADOS;
}

// What the job thread owns and lends to its workers.
struct Job {
  // The first five fields are filled by position when the job is built, so their order matters.
  // The references borrow from the job thread, which must join the workers before they go.
  Estado& estado;
  SistemaDeArquivos& sistema;
  const std::vector<fs::path>& arquivos;
  const fs::path& pasta;
  std::uint32_t taxa;
  // In frames, and settled before a worker starts, so workers read the weights without a lock.
  std::vector<std::uint64_t> pesos{};
  double peso_total = 1.0;
  std::unique_ptr<std::atomic<std::uint64_t>[]> feitos{};
  std::mutex trava_dos_resultados{};
  std::vector<std::optional<ArquivoImportado>> resultados{};
  std::atomic<std::size_t> proximo{0};
  std::atomic<bool> abortar{false};
  std::mutex trava_do_fatal{};
  std::optional<std::string> fatal{};

  // Joins the user's cancel with the internal stop after a fatal error; importar_arquivo polls it
  // too, so a long file can end early.
  bool deve_parar() const { return estado.cancelar.load() || abortar.load(); }

  void registrar_fatal(std::string_view texto) {
    {
      std::lock_guard l(trava_do_fatal);
      // The first fatal error is kept; later ones from other workers are dropped.
      if (!fatal) fatal = std::string(texto);
    }
    abortar.store(true);
  }

  // `feito` is summed under the progress lock, so that it never moves back.
  void recalcular_feito_com_trava() {
    // Needs estado.trava held by the caller. With weights 300 and 100, and 150 and 100 frames
    // done, the result is 250 / 400 = 0.625.
    double soma = 0;
    for (std::size_t i = 0; i < arquivos.size(); ++i) soma += static_cast<double>(feitos[i].load());
    estado.progresso.feito = static_cast<float>(std::min(soma / peso_total, 1.0));
  }

  void trabalhador() {
    for (;;) {
      if (deve_parar()) return;
      // Hands each index to a single worker. The counter may run past the list, which is how the
      // workers learn that nothing is left.
      const std::size_t i = proximo.fetch_add(1);
      if (i >= arquivos.size()) return;
      {
        std::lock_guard l(estado.trava);
        estado.progresso.atual = arquivos[i].string();
      }
      const auto progresso = [this, i](std::uint64_t lidos) {
        // Capped at the file's weight, so a file that yields more frames than it announced does
        // not use up the share of the others.
        feitos[i].store(std::min(pesos[i], lidos));
        std::lock_guard l(estado.trava);
        recalcular_feito_com_trava();
      };
      auto r = importar_arquivo(pasta, arquivos[i], taxa, [this] { return deve_parar(); }, progresso, sistema);
      if (std::holds_alternative<ImportacaoCancelada>(r)) return;
      if (auto* f = std::get_if<FalhaDoArquivo>(&r)) {
        if (texto_fatal(f->texto)) {
          registrar_fatal(f->texto);
          return;
        }
        std::lock_guard l(estado.trava);
        estado.progresso.falhas.push_back({arquivos[i], std::move(f->texto)});
      } else {
        std::lock_guard l(trava_dos_resultados);
        resultados[i] = std::move(std::get<ArquivoImportado>(r));
      }
      // A file that failed on its own also gets here and counts as done with its full weight, so
      // the bar still moves on.
      feitos[i].store(pesos[i]);
      std::lock_guard l(estado.trava);
      ++estado.progresso.feitos;
      recalcular_feito_com_trava();
    }
  }
};

// Joins every started worker, also when the job unwinds.
struct Trabalhadores {
  std::vector<std::thread> threads;
  // Destroying a thread that is still joinable would call std::terminate.
  ~Trabalhadores() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

// Runs como with the lock held, so como must not take it. The outcome and terminou change under
// the same lock, so a reader holding it sees both or neither.
void encerrar(Estado& estado, const std::function<void(ProgressoDaImportacao&)>& como) {
  std::lock_guard l(estado.trava);
  como(estado.progresso);
  estado.progresso.atual.reset();
  estado.progresso.terminou = true;
}

void executar_importacao(Estado& estado, const std::vector<fs::path>& arquivos, const fs::path& pasta,
                         std::uint32_t taxa, const OpcoesDaImportacao& opcoes) {
  if (taxa == 0) {
    encerrar(estado, [](ProgressoDaImportacao& p) { p.erro = std::string(TEXTO_SEM_TAXA); });
    return;
  }
  if (!taxa_do_studio(taxa)) {
    encerrar(estado, [](ProgressoDaImportacao& p) { p.erro = std::string(TEXTO_TAXA_FORA_DA_FAIXA); });
    return;
  }
  {
    std::lock_guard l(estado.trava);
    estado.progresso.total = arquivos.size();
  }
  Job job{estado, opcoes.sistema ? *opcoes.sistema : sistema_de_arquivos_real(), arquivos, pasta, taxa};
  // Weighing: each file's frames as it opens now; one that does not open weighs nothing.
  std::uint64_t soma = 0;
  for (const auto& a : arquivos) {
    // A long list is weighed file by file; a cancel does not wait for the rest.
    if (job.deve_parar()) break;
    auto o = abrir_origem(a, job.sistema);
    job.pesos.push_back(o ? o->quadros() : 0);
    soma += job.pesos.back();
  }
  // A cancelled weighing leaves the list short; the padding gives each index a weight.
  job.pesos.resize(arquivos.size(), 0);
  // With no frames at all, 1.0 avoids a division by zero.
  job.peso_total = soma == 0 ? 1.0 : static_cast<double>(soma);
  job.feitos = std::make_unique<std::atomic<std::uint64_t>[]>(arquivos.size());
  job.resultados.resize(arquivos.size());

  const unsigned n = opcoes.trabalhadores
                         ? std::max(1u, *opcoes.trabalhadores)
                         : trabalhadores_da_importacao(arquivos.size(), opcoes.processadores.value_or(
                                                                            std::thread::hardware_concurrency()));
  const IniciadorDeThread iniciar = opcoes.iniciar_thread ? opcoes.iniciar_thread : IniciadorDeThread(qz::iniciar_thread);
  {
    // This inner scope joins the workers at its end, which is why the results and the fatal error
    // are read below without their locks.
    Trabalhadores ts;
    for (unsigned k = 0; k < n; ++k) {
      try {
        ts.threads.push_back(iniciar("", [&job] {
          // An exception leaving a thread function would end the process, so it becomes a fatal
          // error of the job.
          try {
            job.trabalhador();
          } catch (...) {
            job.registrar_fatal(TEXTO_IMPORTACAO_FALHOU);
          }
        }));
      } catch (const std::system_error&) {
        // Workers already running see the stop flag and finish; no more are started.
        job.registrar_fatal(TEXTO_IMPORTACAO_NAO_COMECOU);
        break;
      }
    }
  }

  std::vector<ArquivoImportado> prontos;
  for (auto& r : job.resultados)
    if (r) prontos.push_back(std::move(*r));

  // The end is decided under the progress lock, where esperar_trabalho raises the flag: a
  // cancel either comes before this point (and everything goes) or finds the job ended.
  std::unique_lock l(estado.trava);
  if (!estado.cancelar.load()) {
    auto& falhas = estado.progresso.falhas;
    // Workers record failures in finishing order, so they are sorted back into list order. A path
    // listed twice maps to its first position, and the stable sort keeps those entries as
    // recorded.
    const auto posicao = [&arquivos](const fs::path& c) {
      return static_cast<std::size_t>(std::find(arquivos.begin(), arquivos.end(), c) - arquivos.begin());
    };
    std::stable_sort(falhas.begin(), falhas.end(), [&](const FalhaDeImportacao& a, const FalhaDeImportacao& b) {
      return posicao(a.origem) < posicao(b.origem);
    });
    estado.progresso.importados = std::move(prontos);
    // After a fatal error the files already imported are still delivered and the bar stays where
    // it stopped. Otherwise it is set to full, even when no file had any weight.
    if (job.fatal) estado.progresso.erro = job.fatal;
    else estado.progresso.feito = 1.0f;
    estado.progresso.atual.reset();
    estado.progresso.terminou = true;
    return;
  }
  // Released first because encerrar takes the same lock, and so that progress can still be read
  // during the deletions.
  l.unlock();
  for (const auto& r : prontos)
    for (const auto& a : r.arquivos) (void)job.sistema.apagar(pasta / a);
  encerrar(estado, [](ProgressoDaImportacao& p) { p.cancelado = true; });
}

}  // namespace

// Half the processors, held between 2 and 4, but no more workers than files and at least one. With
// many files, 8 processors give 4, 6 give 3, and 4 or an unknown count of 0 give 2.
unsigned trabalhadores_da_importacao(std::size_t arquivos, unsigned processadores) {
  const unsigned metade = processadores / 2;
  const unsigned teto = metade >= 3 ? std::min(metade, 4u) : 2u;
  return static_cast<unsigned>(std::min<std::size_t>(std::max<std::size_t>(arquivos, 1), teto));
}

TrabalhoDeImportacao iniciar_importacao(std::vector<fs::path> arquivos, fs::path pasta_do_projeto, std::uint32_t taxa,
                                        OpcoesDaImportacao opcoes) {
  TrabalhoDeImportacao t;
  std::shared_ptr<Estado> estado = t.estado();
  const IniciadorDeThread iniciar = opcoes.iniciar_thread ? opcoes.iniciar_thread : IniciadorDeThread(qz::iniciar_thread);
  try {
    // The thread holds its own share of the state and its own lists, so nothing it uses depends on
    // this call's locals.
    t.por_thread(iniciar("qz-studio-importar", [estado, arquivos = std::move(arquivos),
                                                pasta = std::move(pasta_do_projeto), taxa, opcoes] {
      try {
        executar_importacao(*estado, arquivos, pasta, taxa, opcoes);
      } catch (...) {
        encerrar(*estado, [](ProgressoDaImportacao& p) {
          // An error already recorded is kept over the general one.
          if (!p.erro) p.erro = std::string(TEXTO_IMPORTACAO_FALHOU);
        });
      }
    }));
  } catch (const std::system_error&) {
    // The caller still gets a job, already ended and carrying the error, so it needs no separate
    // path for a failed start.
    encerrar(*estado, [](ProgressoDaImportacao& p) { p.erro = std::string(TEXTO_IMPORTACAO_NAO_COMECOU); });
  }
  return t;
}

ProgressoDaImportacao progresso_da_importacao(const TrabalhoDeImportacao& trabalho) { return copiar_progresso(trabalho); }

}  // namespace qz::motor

#include "qz-studio-motor/disco/escritor.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "qz-comum/threads.hpp"
#include "qz-studio-motor/placa/placa.hpp"

namespace qz::motor {

// A few threads, started once per take, that run the syncs of a checkpoint beside the writer.
class SincronizadorParalelo {
 public:
  // Throws std::system_error when a thread cannot start (the ones started are stopped).
  explicit SincronizadorParalelo(std::size_t ajudantes) {
    try {
      for (std::size_t i = 0; i < ajudantes; ++i)
        ajudantes_.push_back(iniciar_thread("qz-studio-sincronizar", [this] { trabalhar(); }));
    } catch (...) {
      encerrar();
      throw;
    }
  }
  ~SincronizadorParalelo() { encerrar(); }

  // Runs tarefa(i) for every i below n, on the helpers and the calling thread, and returns
  // once all have ended. `tarefa` must not throw.
  void executar(std::size_t n, const std::function<void(std::size_t)>& tarefa) {
    {
      std::lock_guard l(m_);
      tarefa_ = &tarefa;
      n_ = n;
      proximo_.store(0);
      ocupados_ = ajudantes_.size();
      ++rodada_;
    }
    trabalho_.notify_all();
    correr(tarefa, n);
    std::unique_lock l(m_);
    fim_.wait(l, [&] { return ocupados_ == 0; });
    tarefa_ = nullptr;
  }

 private:
  void encerrar() {
    {
      std::lock_guard l(m_);
      parar_ = true;
    }
    trabalho_.notify_all();
    for (auto& t : ajudantes_)
      if (t.joinable()) t.join();
  }
  void correr(const std::function<void(std::size_t)>& tarefa, std::size_t n) {
    for (std::size_t i = proximo_.fetch_add(1); i < n; i = proximo_.fetch_add(1)) tarefa(i);
  }
  void trabalhar() {
    std::uint64_t vista = 0;
    std::unique_lock l(m_);
    for (;;) {
      trabalho_.wait(l, [&] { return parar_ || rodada_ != vista; });
      if (parar_) return;
      vista = rodada_;
      const auto* tarefa = tarefa_;
      const std::size_t n = n_;
      l.unlock();
      correr(*tarefa, n);
      l.lock();
      if (--ocupados_ == 0) fim_.notify_one();
    }
  }

  std::mutex m_;
  std::condition_variable trabalho_, fim_;
  const std::function<void(std::size_t)>* tarefa_ = nullptr;
  std::size_t n_ = 0;
  std::atomic<std::size_t> proximo_{0};
  std::size_t ocupados_ = 0;
  std::uint64_t rodada_ = 0;
  bool parar_ = false;
  std::vector<std::thread> ajudantes_;
};

namespace {

void copiar_contadores(Diario& d, const ContadoresDaCaptura& c) {
  d.quadros_perdidos = c.quadros_perdidos.load();
  d.quadros_de_lacuna = c.quadros_de_lacuna.load();
  d.sobrecargas = c.sobrecargas.load();
}

void atualizar_escritos(EscritorDoDisco& e) {
  if (!e.faixas.empty()) e.estado->quadros_escritos.store(e.faixas.front().quadros_escritos());
}

// The first full disk gives the reserve back; true when there was one to give.
bool liberar_reserva(EscritorDoDisco& e, const ErroDeES& erro) {
  if (!e.reserva) return false;
  (void)e.reserva->definir_tamanho(0);
  e.reserva.reset();
  if (!e.caminho_da_reserva.empty()) (void)e.sistema->apagar(e.caminho_da_reserva);
  e.disco_cheio = erro;
  return true;
}

bool sem_espaco(const ErroDeES& erro) { return erro.tipo == TipoDeErroDeES::sem_espaco; }

// The writer writes no more of the take after a disk error, nor once the disk is full.
bool escrita_parada(const EstadoDoGravador& estado) {
  return estado.erro_no_disco.load() || estado.aviso_de_disco_cheio.load();
}

// Runs an operation; when the disk is full and the reserve still stands, gives the reserve
// back and runs it once more. Every operation passed here can be repeated after a failure:
// buffer flushes keep what was not written, headers go to byte 0, the journal is rewritten
// whole.
template <class Operacao>
auto com_reserva(EscritorDoDisco& e, Operacao&& operacao) {
  auto r = operacao();
  if (!r && sem_espaco(r.error()) && liberar_reserva(e, r.error())) r = operacao();
  return r;
}

void escrever_lacuna(EscritorDoDisco& e, std::uint64_t n) {
  if (escrita_parada(*e.estado)) return;
  std::optional<ErroDeES> erro;
  for (auto& f : e.faixas) {
    const std::uint64_t alvo = f.quadros_escritos() + n;
    // Silence counts run by run, so a repeat adds only what is missing.
    if (auto r = com_reserva(e, [&] { return f.acrescentar_silencio(alvo - f.quadros_escritos()); }); !r) {
      erro = std::move(r).error();
      break;
    }
  }
  anotar_erro_do_escritor(*e.estado, erro);
  atualizar_escritos(e);
}

void escrever_bloco(EscritorDoDisco& e, MensagemAoEscritor::Bloco& b) {
  const std::uint64_t bytes = b.bytes.size();
  // A block of 0 frames has nothing to write; its bytes only leave the pending count.
  if (!escrita_parada(*e.estado) && b.quadros > 0) {
    const std::uint64_t len = b.quadros * 3;
    const std::uint64_t fatias = std::min<std::uint64_t>(bytes / len, e.faixas.size());
    std::optional<ErroDeES> erro;
    for (std::uint64_t i = 0; i < fatias; ++i) {
      std::span<const std::uint8_t> fatia(b.bytes.data() + i * len, static_cast<std::size_t>(len));
      // A slice (at most QUADROS_POR_BLOCO frames) is smaller than the track's buffer, so a
      // failed append took nothing and can be repeated.
      auto& faixa = e.faixas[static_cast<std::size_t>(i)];
      if (auto r = com_reserva(e, [&] { return faixa.acrescentar(fatia, len / 3); }); !r) {
        erro = std::move(r).error();
        break;
      }
    }
    if (!erro) atualizar_escritos(e);
    anotar_erro_do_escritor(*e.estado, erro);
  }
  e.estado->bytes_pendentes.fetch_sub(bytes);
  e.receptor.devolver(std::move(b.bytes));
}

// Syncs every track, SINCRONIZACOES_EM_PARALELO at a time; the first error in track order.
// A sync that throws makes the writer's thread end abnormally, as it would one by one.
std::optional<ErroDeES> sincronizar_faixas(EscritorDoDisco& e) {
  const std::size_t n = e.faixas.size();
  std::vector<std::optional<ErroDeES>> erros(n);
  std::vector<std::exception_ptr> excecoes(n);
  auto uma = [&](std::size_t i) {
    try {
      if (auto r = e.sincronizar(e.faixas[i].arquivo()); !r) erros[i] = std::move(r).error();
    } catch (...) {
      excecoes[i] = std::current_exception();
    }
  };
  if (e.sincronizador && n > 1) e.sincronizador->executar(n, uma);
  else
    for (std::size_t i = 0; i < n; ++i) uma(i);
  for (auto& x : excecoes)
    if (x) std::rethrow_exception(x);
  // A full disk while the reserve stands: give it back and sync those tracks again.
  bool de_novo = false;
  for (auto& erro : erros)
    if (erro && sem_espaco(*erro) && (de_novo || liberar_reserva(e, *erro))) {
      de_novo = true;
      erro.reset();
    }
  if (de_novo)
    for (std::size_t i = 0; i < n; ++i)
      if (auto r = e.sincronizar(e.faixas[i].arquivo()); !r && !erros[i]) erros[i] = std::move(r).error();
  for (auto& erro : erros)
    if (erro) return erro;
  return std::nullopt;
}

void checkpoint(EscritorDoDisco& e) {
  const auto inicio = relogio().agora();
  std::optional<ErroDeES> erro;
  for (auto& f : e.faixas) {
    if (auto r = com_reserva(e, [&] { return reescrever_cabecalho_da_faixa(f); }); !r) {
      erro = std::move(r).error();
      break;
    }
  }
  if (!erro) erro = sincronizar_faixas(e);
  if (!erro) {
    const std::uint64_t confirmados = e.faixas.empty() ? 0 : e.faixas.back().quadros_escritos();
    e.diario.quadros_confirmados = confirmados;
    copiar_contadores(e.diario, *e.contadores);
    const bool falhou = !com_reserva(e, [&] { return gravar_diario(e.pasta, e.diario, *e.sistema); });
    e.estado->diario_falhou.store(falhou);
    e.estado->quadros_confirmados.store(confirmados);
    medir_espaco_livre(*e.estado, *e.sistema, e.pasta);
  }
  anotar_erro_do_escritor(*e.estado, erro);
  const auto duracao = std::chrono::duration_cast<std::chrono::nanoseconds>(relogio().agora() - inicio).count();
  e.estado->checkpoints.fetch_add(1);
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duracao, 0));
  std::uint64_t atual = e.estado->checkpoint_mais_longo_ns.load();
  while (ns > atual && !e.estado->checkpoint_mais_longo_ns.compare_exchange_weak(atual, ns)) {
  }
}

bool motivo_cede_ao_erro(MotivoDaParada::Tipo t) {
  return t == MotivoDaParada::Tipo::parou || t == MotivoDaParada::Tipo::cabo_saiu ||
         t == MotivoDaParada::Tipo::taxa_mudou;
}

// The reserve was given back: the disk is full. What was written lands now, with a checkpoint
// made from the reserve's room, and the take stops because the disk is full.
void parar_por_disco_cheio(EscritorDoDisco& e, bool checkpoint_feito) {
  if (!e.disco_cheio || e.disco_cheio_anotado) return;
  e.disco_cheio_anotado = true;
  if (!checkpoint_feito && !escrita_parada(*e.estado)) checkpoint(e);
  anotar_erro_do_escritor(*e.estado, e.disco_cheio);
}

void soltar_reserva(EscritorDoDisco& e) {
  if (e.reserva) {
    (void)e.reserva->definir_tamanho(0);
    e.reserva.reset();
  }
  if (!e.caminho_da_reserva.empty()) (void)e.sistema->apagar(e.caminho_da_reserva);
  e.caminho_da_reserva.clear();
}

ResultadoDoEscritor terminar(EscritorDoDisco& e, MotivoDaParada motivo) {
  std::optional<ErroDeES> erro;
  std::optional<std::uint64_t> quadros_da_ultima;
  for (auto& f : e.faixas) {
    auto r = com_reserva(e, [&] { return reescrever_cabecalho_da_faixa(f); });
    if (r) quadros_da_ultima = *r;
    else if (!erro) erro = std::move(r).error();
  }
  if (auto r = sincronizar_faixas(e); r && !erro) erro = std::move(r);
  const std::uint64_t confirmados = quadros_da_ultima && !erro && !escrita_parada(*e.estado)
                                        ? *quadros_da_ultima
                                        : e.estado->quadros_confirmados.load();
  // A take the user stopped as the disk filled ended for the full disk all the same.
  if (e.estado->aviso_de_disco_cheio.load() && motivo_cede_ao_erro(motivo.tipo))
    motivo = MotivoDaParada::de(MotivoDaParada::Tipo::disco_cheio);
  if (erro && motivo_cede_ao_erro(motivo.tipo)) motivo = MotivoDaParada::disco(erro->descrever());

  e.diario.parada = motivo;
  e.diario.quadros_confirmados = confirmados;
  copiar_contadores(e.diario, *e.contadores);
  e.estado->diario_falhou.store(!com_reserva(e, [&] { return gravar_diario(e.pasta, e.diario, *e.sistema); }));
  soltar_reserva(e);

  e.estado->quadros_confirmados.store(confirmados);
  const std::uint64_t escritos = e.faixas.empty() ? 0 : e.faixas.front().quadros_escritos();
  if (!e.faixas.empty()) e.estado->quadros_escritos.store(escritos);
  e.faixas.clear();
  return {std::move(motivo), escritos, confirmados};
}

}  // namespace

ResultadoDeES<void> sincronizar_arquivo(Arquivo& arquivo) { return arquivo.sincronizar(); }

std::uint64_t bytes_da_reserva(std::size_t faixas, std::size_t bytes_do_diario) {
  constexpr std::uint64_t por_faixa = BYTES_DO_BUFFER_DA_FAIXA + QUADROS_POR_BLOCO * 3 + FOLGA_DA_RESERVA_POR_FAIXA;
  return faixas * por_faixa + 2 * (bytes_do_diario + 4096) + FOLGA_DA_RESERVA;
}

ResultadoDeES<ReservaDeDisco> criar_reserva_de_disco(const fs::path& pasta, std::uint64_t bytes,
                                                     SistemaDeArquivos& sistema) {
  // Unlinked at once so that a crash leaves nothing behind, then allocated.
  const fs::path caminho = pasta / std::string(NOME_DA_RESERVA);
  (void)sistema.apagar(caminho);  // left by a crash between create and unlink
  auto arquivo = sistema.criar_novo(caminho);
  if (!arquivo) return FalhaDeES(std::move(arquivo).error());
  const bool desligada = static_cast<bool>(sistema.apagar(caminho));
  if (auto r = (*arquivo)->reservar_espaco(bytes); !r) {
    arquivo->reset();
    if (!desligada) (void)sistema.apagar(caminho);
    return FalhaDeES(std::move(r).error());
  }
  return ReservaDeDisco{std::move(*arquivo), desligada ? fs::path() : caminho};
}

void soltar_reserva_de_disco(ReservaDeDisco reserva, SistemaDeArquivos& sistema) {
  reserva.arquivo.reset();
  if (!reserva.caminho.empty()) (void)sistema.apagar(reserva.caminho);
}

void anotar_erro_do_escritor(EstadoDoGravador& estado, const std::optional<ErroDeES>& erro) {
  if (!erro) return;
  // A full disk (or quota) is no failing disk: the take stops for it, keeping what was written.
  if (sem_espaco(*erro)) estado.aviso_de_disco_cheio.store(true);
  else guardar_primeiro_erro(estado, erro->descrever());
}

// Half a period after a checkpoint the buffers go to the files and the system starts writing
// them out, so that the checkpoint's syncs find half the audio on the disk already.
void adiantar_escrita(EscritorDoDisco& e) {
  std::optional<ErroDeES> erro;
  for (auto& f : e.faixas) {
    if (auto r = com_reserva(e, [&] { return f.esvaziar_buffer(); }); !r) {
      erro = std::move(r).error();
      break;
    }
    f.arquivo().comecar_escrita_no_disco();
  }
  anotar_erro_do_escritor(*e.estado, erro);
}

ResultadoDoEscritor escrever_gravacao(EscritorDoDisco& e) {
  auto ultimo = relogio().agora();
  bool adiantada = false;
  for (;;) {
    MensagemAoEscritor m;
    const auto estado = e.receptor.receber_ate(ultimo + (adiantada ? e.periodo : e.periodo / 2), m);
    if (estado == ReceptorDoEscritor::Estado::fechado) return terminar(e, MotivoDaParada::de(MotivoDaParada::Tipo::parou));
    if (estado == ReceptorDoEscritor::Estado::mensagem) {
      if (auto* fim = std::get_if<MensagemAoEscritor::Fim>(&m.conteudo))
        return terminar(e, fim->motivo.value_or(MotivoDaParada::de(MotivoDaParada::Tipo::parou)));
      if (auto* lacuna = std::get_if<MensagemAoEscritor::Lacuna>(&m.conteudo)) escrever_lacuna(e, lacuna->quadros);
      else escrever_bloco(e, std::get<MensagemAoEscritor::Bloco>(m.conteudo));
      parar_por_disco_cheio(e, false);
    }
    if (escrita_parada(*e.estado)) {
      // No more checkpoints: wait a whole period for the end message, not in a loop on a
      // deadline already past.
      ultimo = relogio().agora();
      adiantada = true;
      continue;
    }
    const auto desde = relogio().agora() - ultimo;
    if (desde < e.periodo) {
      if (!adiantada && desde >= e.periodo / 2) {
        adiantar_escrita(e);
        parar_por_disco_cheio(e, false);
        adiantada = true;
      }
      continue;
    }
    checkpoint(e);
    parar_por_disco_cheio(e, true);
    ultimo = relogio().agora();
    adiantada = false;
  }
}

ResultadoDoEscritor corpo_do_escritor(EscritorDoDisco e) {
  elevar_prioridade_de_audio(true);
  if (e.faixas.size() > 1) {
    try {
      e.sincronizador = std::make_shared<SincronizadorParalelo>(
          std::min(e.faixas.size(), SINCRONIZACOES_EM_PARALELO) - 1);
    } catch (const std::system_error&) {
      // No helper threads: the syncs run one by one.
    }
  }
  return escrever_gravacao(e);
}

ResultadoDeES<EstadoDoAnel> iniciar_escritor(ConfiguracaoDaGravacao cfg, Diario diario,
                                             std::vector<EscritorDeFaixa> faixas, ConsumidorDoAnel<float> anel_de_audio,
                                             ConsumidorDoAnel<EventoDeLacuna> anel_de_lacunas,
                                             std::shared_ptr<ContadoresDaCaptura> contadores,
                                             std::shared_ptr<EstadoDoGravador> estado,
                                             std::shared_ptr<ControleDaParada> controle,
                                             std::optional<ReservaDeDisco> reserva) {
  std::vector<fs::path> caminhos;
  caminhos.reserve(faixas.size());
  for (const auto& f : faixas) caminhos.push_back(f.caminho());
  SistemaDeArquivos& sistema = cfg.sistema ? *cfg.sistema : sistema_de_arquivos_real();
  if (!reserva) {
    auto feita =
        criar_reserva_de_disco(cfg.pasta, bytes_da_reserva(faixas.size(), serializar_diario(diario).size()), sistema);
    if (!feita) return FalhaDeES(std::move(feita).error());
    reserva = std::move(*feita);
  }

  auto [remetente, receptor] = criar_canal_do_escritor();

  EscritorDoDisco e{cfg.pasta,
                    std::move(diario),
                    std::move(faixas),
                    cfg.periodo,
                    cfg.sincronizar ? cfg.sincronizar : SincronizarArquivo(sincronizar_arquivo),
                    cfg.taxa,
                    cfg.reserva_de_disco,
                    &sistema,
                    estado,
                    contadores,
                    std::move(receptor),
                    std::move(reserva->arquivo),
                    std::move(reserva->caminho),
                    std::nullopt,
                    false,
                    nullptr};
  auto thread = ThreadComResultado<ResultadoDoEscritor>::iniciar(
      "qz-studio-escrever", [e = std::move(e)]() mutable { return corpo_do_escritor(std::move(e)); });
  if (!thread) return FalhaDeES(std::move(thread).error());

  EstadoDoAnel a;
  a.anel_de_audio = std::move(anel_de_audio);
  a.anel_de_lacunas = std::move(anel_de_lacunas);
  a.canais = std::max<std::uint64_t>(cfg.canais, 1);
  a.canais_das_faixas = std::move(cfg.canais_das_faixas);
  a.taxa = cfg.taxa;
  a.limite_de_pendentes = cfg.limite_de_pendentes;
  a.remetente.emplace(std::move(remetente));
  a.escritor.emplace(std::move(*thread));
  a.caminhos = std::move(caminhos);
  a.contadores = std::move(contadores);
  a.estado = std::move(estado);
  a.controle = std::move(controle);
  return a;
}

}  // namespace qz::motor

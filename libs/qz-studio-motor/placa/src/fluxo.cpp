// Streams: each open starts one device thread that sets the device up, reports its start within
// a second, and then moves packets between the device and the caller's callbacks until it is
// stopped or the device goes away. Also the device list's own thread.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <thread>

#include "qz-comum/log.hpp"
#include "qz-comum/threads.hpp"
#include "qz-studio-motor/placa/sistema.hpp"
#include "qz-studio-motor/tempo_real/anel.hpp"

namespace qz::motor {

namespace {

using std::unexpected;

constexpr const char* THREAD_DE_ENTRADA = "qz-studio-wasapi-entrada";
constexpr const char* THREAD_DE_SAIDA = "qz-studio-wasapi-saida";

// What the handle and its device thread share. The thread owns its copy, so that an open that
// was abandoned while the driver hung can still finish and clean up on its own.
struct Compartilhado {
  std::atomic<bool> parar{false};
  std::atomic<std::uint64_t> latencia{0};

  // The start channel: room for one message.
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::expected<void, ErroDaPlaca>> inicio;
  bool abandonado = false;  // the opener stopped waiting
  bool terminou = false;    // the thread has left its body

  // The running stream, so that a close can end its wait at once. Taken only at start-up and
  // clean-up, never in the loop.
  CorrenteDoSistema* corrente = nullptr;

  // False when nobody waits any more.
  bool enviar(std::expected<void, ErroDaPlaca> m_) {
    {
      std::lock_guard l(m);
      if (abandonado || inicio) return false;
      inicio = std::move(m_);
    }
    cv.notify_all();
    return true;
  }
  void registrar(CorrenteDoSistema* c) {
    std::lock_guard l(m);
    corrente = c;
  }
  void acordar() {
    std::lock_guard l(m);
    if (corrente) corrente->acordar();
  }
};

std::uint64_t latencia_em_quadros(std::int64_t l_100ns, std::uint32_t taxa, std::uint32_t frames) {
  const auto l = static_cast<unsigned __int128>(std::max<std::int64_t>(l_100ns, 0));
  const unsigned __int128 q = (l * 100u * taxa + 500'000'000u) / 1'000'000'000u;
  const unsigned __int128 total = q + frames;
  return total > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(total);
}

bool perdido(const FalhaDoSistema& f) {
  return f.tipo == FalhaDoSistema::Tipo::codigo && codigo_de_aparelho_perdido(f.valor);
}

void notificar(RetornoDeAviso& aviso, AvisoDaPlaca a) {
  if (aviso) aviso(a);
}

// The capture loop, after set-up. Allocates nothing.
void rodar_captura(Compartilhado& c, ClienteDaPlaca& cli, RetornoDeCaptura& captura, RetornoDeAviso& aviso,
                   std::span<std::uint8_t> bytes, std::span<float> amostras, Relogio::Duracao espera) {
  CorrenteDoSistema& corrente = *cli.corrente;
  const std::uint32_t bpa = bytes_por_amostra(cli.amostra);
  const std::size_t bytes_por_quadro = std::size_t{bpa} * cli.canais;
  while (!c.parar.load(std::memory_order_acquire)) {
    if (corrente.esperar(relogio().agora() + espera) == CorrenteDoSistema::Espera::esgotada) {
      notificar(aviso, AvisoDaPlaca::Sumiu);
      return;
    }
    // A device that never runs dry still lets a close through.
    while (!c.parar.load(std::memory_order_acquire)) {
      auto pacote = corrente.ler(bytes);
      if (!pacote) {
        if (perdido(pacote.error())) {
          notificar(aviso, AvisoDaPlaca::Sumiu);
          return;
        }
        notificar(aviso, AvisoDaPlaca::Falha);
        break;
      }
      const PacoteDoAparelho& p = *pacote;
      if (p.aviso) {
        notificar(aviso, *p.aviso);
        if (*p.aviso == AvisoDaPlaca::Sumiu) return;
        continue;
      }
      if (p.quadros == 0) break;
      const bool tem_tempo = !p.erro_de_tempo;
      const std::uint64_t tempo = tem_tempo ? p.tempo_ns : 0;
      if (p.nao_coube) {
        // Larger than the buffer: those frames are lost, and the recording learns where.
        if (captura) captura(amostras.data(), 0, tem_tempo, tempo, p.quadros);
        continue;
      }
      if (p.descontinuidade) notificar(aviso, AvisoDaPlaca::Descontinuidade);
      const std::size_t n_bytes = std::size_t{p.quadros} * bytes_por_quadro;
      if (p.silencioso) std::memset(bytes.data(), 0, n_bytes);
      const std::size_t n = converter_do_aparelho(bytes.data(), n_bytes, cli.amostra, amostras.data(), amostras.size());
      if (captura) captura(amostras.data(), n, tem_tempo, tempo, 0);
    }
  }
}

// The render loop, after set-up. Allocates nothing.
void rodar_saida(Compartilhado& c, ClienteDaPlaca& cli, RetornoDeSaida& saida, RetornoDeAviso& aviso,
                 std::span<std::uint8_t> bytes, std::span<float> amostras, Relogio::Duracao espera) {
  CorrenteDoSistema& corrente = *cli.corrente;
  while (!c.parar.load(std::memory_order_acquire)) {
    if (corrente.esperar(relogio().agora() + espera) == CorrenteDoSistema::Espera::esgotada) {
      notificar(aviso, AvisoDaPlaca::Sumiu);
      return;
    }
    std::uint32_t quadros = cli.frames_do_buffer;
    if (!cli.exclusivo) {
      auto cheio = corrente.preenchimento();
      if (!cheio) {
        notificar(aviso, perdido(cheio.error()) ? AvisoDaPlaca::Sumiu : AvisoDaPlaca::Falha);
        return;
      }
      const std::uint32_t tamanho = corrente.frames_do_buffer();
      quadros = std::min(tamanho > *cheio ? tamanho - *cheio : 0u, cli.frames_do_buffer);
    }
    if (quadros == 0) continue;
    const std::size_t n = std::size_t{quadros} * cli.canais;
    if (saida) saida(amostras.data(), n);
    converter_para_o_aparelho(amostras.data(), n, cli.amostra, bytes.data(), bytes.size());
    if (auto r = corrente.escrever(bytes.data(), quadros); !r) {
      if (perdido(r.error())) {
        notificar(aviso, AvisoDaPlaca::Sumiu);
        return;
      }
      notificar(aviso, AvisoDaPlaca::Falha);
    }
  }
}

struct ParaAThread {
  std::shared_ptr<BackendDeAudio> backend;
  std::shared_ptr<Compartilhado> c;
  ConfiguracaoDaPlaca configuracao;
  Sentido sentido;
  RetornoDeCaptura captura;
  RetornoDeSaida saida;
  RetornoDeAviso aviso;
  Relogio::Duracao espera;
};

void corpo_do_aparelho(ParaAThread& t) {
  // The callbacks end with this body, before the thread does.
  RetornoDeCaptura captura = std::move(t.captura);
  RetornoDeSaida saida = std::move(t.saida);
  RetornoDeAviso aviso = std::move(t.aviso);
  Compartilhado& c = *t.c;
  if (t.backend->prioridade_de_audio()) (void)pedir_tempo_real();

  auto enumerador = t.backend->criar_enumerador();
  const auto falhar = [&c](ErroDaPlaca e) { (void)c.enviar(unexpected(std::move(e))); };
  if (!enumerador) return falhar(erro_do_audio_do_sistema(enumerador.error()));
  auto ponto = abrir_aparelho(**enumerador, t.configuracao.aparelho, t.sentido);
  if (!ponto) return falhar(ponto.error());
  auto cli = abrir_cliente(**ponto, t.sentido, t.configuracao.canais, t.configuracao.taxa, t.configuracao.buffer);
  if (!cli) return falhar(cli.error());
  CorrenteDoSistema& corrente = *cli->corrente;

  const std::size_t fatias = t.sentido == Sentido::captura ? 4 : 1;
  const std::size_t n_amostras = fatias * cli->frames_do_buffer * cli->canais;
  // Pages the kernel faults in in one call: at 1024 channels these are tens of megabytes, and
  // zero-filling fresh memory would take a fault per page before the stream starts.
  const std::size_t n_bytes = n_amostras * bytes_por_amostra(cli->amostra);
  detalhe_do_anel::Armazem<float> memoria_das_amostras(n_amostras, n_amostras);
  detalhe_do_anel::Armazem<std::uint8_t> memoria_dos_bytes(n_bytes, n_bytes);
  const std::span<float> amostras(memoria_das_amostras.get(), n_amostras);
  const std::span<std::uint8_t> bytes(memoria_dos_bytes.get(), n_bytes);

  if (t.sentido == Sentido::saida) {
    std::memset(bytes.data(), 0, bytes.size());  // the first buffer out is silence
    if (auto r = corrente.escrever(bytes.data(), cli->frames_do_buffer); !r)
      return falhar(erro_do_audio_do_sistema(r.error()));
  }
  if (auto r = corrente.comecar(); !r) return falhar(erro_do_audio_do_sistema(r.error()));
  const auto l = corrente.latencia();
  c.latencia.store(latencia_em_quadros(l ? *l : 0, t.configuracao.taxa, cli->frames_do_buffer));
  c.registrar(&corrente);
  if (c.enviar({})) {
    if (t.sentido == Sentido::captura) rodar_captura(c, *cli, captura, aviso, bytes, amostras, t.espera);
    else rodar_saida(c, *cli, saida, aviso, bytes, amostras, t.espera);
  }

  c.registrar(nullptr);
  corrente.parar();
}

class FluxoDoSistema final : public Fluxo {
 public:
  FluxoDoSistema(std::shared_ptr<Compartilhado> c, std::thread t, std::uint32_t taxa, std::uint16_t canais)
      : c_(std::move(c)), thread_(std::move(t)), taxa_(taxa), canais_(canais) {}
  ~FluxoDoSistema() override {
    c_->parar.store(true, std::memory_order_release);
    c_->acordar();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t canais() const override { return canais_; }
  std::uint32_t taxa() const override { return taxa_; }
  std::uint64_t latencia() const override { return c_->latencia.load(); }

 private:
  std::shared_ptr<Compartilhado> c_;
  std::thread thread_;
  std::uint32_t taxa_;
  std::uint16_t canais_;
};

std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> abrir(std::shared_ptr<BackendDeAudio> backend,
                                                         const LimitesDaPlaca& limites, const ConfiguracaoDaPlaca& cfg,
                                                         Sentido sentido, RetornoDeCaptura captura,
                                                         RetornoDeSaida saida, RetornoDeAviso aviso) {
  auto c = std::make_shared<Compartilhado>();
  auto dados = std::make_shared<ParaAThread>(ParaAThread{std::move(backend), c, cfg, sentido, std::move(captura),
                                                         std::move(saida), std::move(aviso), limites.espera_do_aparelho});
  std::thread t;
  try {
    t = iniciar_thread(sentido == Sentido::captura ? THREAD_DE_ENTRADA : THREAD_DE_SAIDA, [dados] {
      corpo_do_aparelho(*dados);
      {
        std::lock_guard l(dados->c->m);
        dados->c->terminou = true;
      }
      dados->c->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return unexpected(ErroDaPlaca::outro(TEXTO_SEM_THREAD));
  }

  std::optional<std::expected<void, ErroDaPlaca>> inicio;
  {
    std::unique_lock l(c->m);
    relogio().esperar_por(c->cv, l, limites.espera_da_abertura, [&] { return c->inicio.has_value() || c->terminou; });
    inicio = std::move(c->inicio);
    if (!inicio && !c->terminou) {
      c->abandonado = true;
      c->parar.store(true);
    }
  }
  if (inicio && *inicio) return std::make_unique<FluxoDoSistema>(c, std::move(t), cfg.taxa, cfg.canais);
  c->parar.store(true);
  c->acordar();
  if (inicio) {
    t.join();
    return unexpected(inicio->error());
  }
  bool terminou;
  {
    std::lock_guard l(c->m);
    terminou = c->terminou;
  }
  // A thread still inside the driver after its second is left to finish by itself: it sees
  // the stop flag once the call returns, and the command does not hang with it.
  if (terminou) t.join();
  else t.detach();
  return unexpected(ErroDaPlaca::outro(TEXTO_PAROU_AO_ABRIR));
}

}  // namespace

PlacaDoSistema::PlacaDoSistema(std::shared_ptr<BackendDeAudio> backend, LimitesDaPlaca limites)
    : backend_(std::move(backend)), limites_(limites) {}

std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> PlacaDoSistema::abrir_entrada(const ConfiguracaoDaPlaca& cfg,
                                                                                 RetornoDeCaptura captura,
                                                                                 RetornoDeAviso aviso) {
  return abrir(backend_, limites_, cfg, Sentido::captura, std::move(captura), {}, std::move(aviso));
}

std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> PlacaDoSistema::abrir_saida(const ConfiguracaoDaPlaca& cfg,
                                                                               RetornoDeSaida saida,
                                                                               RetornoDeAviso aviso) {
  return abrir(backend_, limites_, cfg, Sentido::saida, {}, std::move(saida), std::move(aviso));
}

std::expected<std::vector<AparelhoDeAudio>, ErroDaPlaca> PlacaDoSistema::listar_placas() {
  struct Lista {
    std::mutex m;
    std::condition_variable cv;
    bool pronta = false;
    std::optional<std::expected<std::vector<AparelhoDeAudio>, ErroDaPlaca>> resultado;
  };
  auto lista = std::make_shared<Lista>();
  const auto concluir = [lista](std::expected<std::vector<AparelhoDeAudio>, ErroDaPlaca> r) {
    {
      std::lock_guard l(lista->m);
      lista->resultado = std::move(r);
      lista->pronta = true;
    }
    lista->cv.notify_all();
  };
  try {
    std::thread([backend = backend_, concluir] {
      try {
        auto r = montar_lista_de_aparelhos(*backend);
        if (r) concluir(std::move(*r));
        else concluir(unexpected(erro_do_audio_do_sistema(r.error())));
      } catch (...) {
        diagnostico("[placa] a lista de aparelhos falhou");
        concluir(unexpected(ErroDaPlaca::outro(TEXTO_LISTA_TRAVOU)));
      }
    }).detach();
  } catch (const std::system_error&) {
    return unexpected(ErroDaPlaca::outro(TEXTO_LISTA_TRAVOU));
  }
  std::unique_lock l(lista->m);
  // A listing stuck in the driver is left behind rather than holding the caller.
  if (!relogio().esperar_por(lista->cv, l, limites_.espera_da_lista, [&] { return lista->pronta; }))
    return unexpected(ErroDaPlaca::outro(TEXTO_LISTA_TRAVOU));
  return std::move(*lista->resultado);
}

}  // namespace qz::motor

#include "plataforma/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "plataforma/janela.hpp"
#include "plataforma/runtime_asio.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/threads.hpp"

namespace qz::plataforma {

namespace {

struct Estado {
  boost::asio::io_context contexto;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guarda{
      contexto.get_executor()};
  std::optional<boost::asio::thread_pool> pool;
  std::vector<std::thread> trabalhadores;
  std::mutex m;
  bool iniciado = false;
};

// Lives until the process ends: workers may still be finishing tasks during static
// destruction, so the state is never destroyed and the threads are detached unless stopped.
Estado& estado() {
  static Estado* e = new Estado;
  return *e;
}

// A thread of a group with nothing to do stays this long for the next job, then ends.
constexpr auto FOLGA_DA_ESPERA = std::chrono::seconds(10);

// A group of threads started on demand: at most `limite_de_threads` alive, at most
// `limite_de_admitidos` jobs admitted (queued or running). The waits have as many threads as
// admitted jobs, so none queues behind another; the page's reads queue past their threads.
struct Trabalho {
  std::move_only_function<void()> f;
  // Set when the job's call has been answered without it (its limit passed while it waited for a
  // thread): such a job leaves the queue when the group is full.
  std::shared_ptr<std::atomic<bool>> dispensado;
};

struct Grupo {
  Grupo(const char* n, std::size_t threads_no_maximo, std::size_t admitidos_no_maximo)
      : nome(n), limite_de_threads(threads_no_maximo), limite_de_admitidos(admitidos_no_maximo) {}
  const char* nome;
  std::size_t limite_de_threads;
  std::size_t limite_de_admitidos;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Trabalho> fila;  // admitted, not yet taken by a thread
  std::size_t admitidos = 0;  // in the queue or running
  std::size_t threads = 0;    // alive, running or idle
};

Grupo& esperas() {
  static Grupo* g = new Grupo{"qz-espera", LIMITE_DE_ESPERAS, LIMITE_DE_ESPERAS};  // never destroyed
  return *g;
}

Grupo& leituras() {
  static Grupo* g = new Grupo{"qz-leitura", LIMITE_DE_LEITURAS, LIMITE_DE_LEITURAS + LIMITE_DE_LEITURAS_NA_FILA};
  return *g;
}

void servir(Grupo& g) {
  nomear_thread(g.nome);
  std::unique_lock l(g.m);
  for (;;) {
    if (!g.cv.wait_for(l, FOLGA_DA_ESPERA, [&] { return !g.fila.empty(); })) break;
    auto f = std::move(g.fila.front().f);
    g.fila.pop_front();
    l.unlock();
    try {
      f();
    } catch (const std::exception& ex) {
      diagnostico("[runtime] {} falhou: {}", g.nome, ex.what());
    } catch (...) {
      diagnostico("[runtime] {} falhou", g.nome);
    }
    f = nullptr;  // what the job holds goes before it counts as ended
    l.lock();
    --g.admitidos;
  }
  // Idle with an empty queue: the threads left are at least the admitted jobs, up to the limit.
  --g.threads;
}

// False when the group is full (or no thread can be started while it has none to spare).
bool admitir(Grupo& g, std::move_only_function<void()> f, std::shared_ptr<std::atomic<bool>> dispensado = nullptr) {
  std::lock_guard l(g.m);
  if (g.admitidos >= g.limite_de_admitidos) {
    // Jobs whose calls were answered meanwhile make room (what they hold is answered already).
    g.admitidos -= std::erase_if(g.fila, [](const Trabalho& t) { return t.dispensado && t.dispensado->load(); });
    if (g.admitidos >= g.limite_de_admitidos) return false;
  }
  // With more threads than admitted jobs one is idle and takes this job; otherwise one starts,
  // while the group may have more.
  if (g.threads <= g.admitidos && g.threads < g.limite_de_threads) {
    try {
      std::thread([&g] { servir(g); }).detach();
      ++g.threads;
    } catch (const std::system_error& ex) {
      diagnostico("[runtime] sem thread para {}: {}", g.nome, ex.what());
      // A job that must have a thread of its own (a wait), or one of a group with none, is refused.
      if (g.threads == 0 || g.limite_de_threads == g.limite_de_admitidos) return false;
    }
  }
  ++g.admitidos;
  g.fila.push_back(Trabalho{std::move(f), std::move(dispensado)});
  g.cv.notify_one();
  return true;
}

std::size_t admitidos(Grupo& g) {
  std::lock_guard l(g.m);
  return g.admitidos;
}

// The limit of one page read: a timer on a strand of the executor, cancelled through the strand
// when the read answers first.
struct PrazoDaLeitura {
  boost::asio::strand<boost::asio::io_context::executor_type> fio;
  boost::asio::steady_timer relogio;
  explicit PrazoDaLeitura(boost::asio::io_context& c) : fio(boost::asio::make_strand(c)), relogio(fio) {}
};

}  // namespace

boost::asio::io_context& contexto() { return estado().contexto; }

std::chrono::milliseconds prazo_da_leitura() {
  static const std::chrono::milliseconds prazo = [] {
    if (const char* v = std::getenv(VARIAVEL_DO_PRAZO_DA_LEITURA); v && *v) {
      char* fim = nullptr;
      const long long ms = std::strtoll(v, &fim, 10);
      if (fim && *fim == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return PRAZO_DA_LEITURA;
  }();
  return prazo;
}

boost::asio::thread_pool& pool_bloqueante() {
  auto& e = estado();
  std::lock_guard l(e.m);
  if (!e.pool) e.pool.emplace(std::max(4u, std::thread::hardware_concurrency()));
  return *e.pool;
}

void iniciar(std::size_t n) {
  auto& e = estado();
  std::lock_guard l(e.m);
  if (e.iniciado) return;
  e.iniciado = true;
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < n; ++i) {
    e.trabalhadores.emplace_back([&e] {
      nomear_thread("qz-runtime");
      for (;;) {
        try {
          e.contexto.run();
          return;
        } catch (const std::exception& ex) {
          diagnostico("[runtime] a tarefa falhou: {}", ex.what());
        } catch (...) {
          diagnostico("[runtime] a tarefa falhou");
        }
      }
    });
  }
}

void tarefa(std::move_only_function<void()> f) {
  boost::asio::post(estado().contexto, std::move(f));
}

void bloqueante(std::move_only_function<void()> f) {
  boost::asio::post(pool_bloqueante(), [f = std::move(f)]() mutable {
    try {
      f();
    } catch (const std::exception& ex) {
      diagnostico("[runtime] o trabalho bloqueante falhou: {}", ex.what());
    } catch (...) {
      diagnostico("[runtime] o trabalho bloqueante falhou");
    }
  });
}

bool espera(std::move_only_function<void()> f) { return admitir(esperas(), std::move(f)); }

void espera_da_chamada(plataforma::Respondedor&& resposta, std::move_only_function<void(plataforma::Respondedor&)> f) {
  auto r = std::make_shared<plataforma::Respondedor>(std::move(resposta));
  if (!espera([r, f = std::move(f)]() mutable { f(*r); }))
    r->rejeitar(plataforma::Json(std::string(TEXTO_ESPERAS_DEMAIS)));
}

std::size_t esperas_em_curso() { return admitidos(esperas()); }

void leitura_da_chamada(plataforma::Respondedor&& resposta, std::move_only_function<void(plataforma::Respondedor&)> f) {
  auto r = std::make_shared<plataforma::Respondedor>(std::move(resposta));
  auto dispensado = std::make_shared<std::atomic<bool>>(false);
  auto prazo = std::make_shared<PrazoDaLeitura>(contexto());
  const auto limite = prazo_da_leitura();
  prazo->relogio.expires_after(limite);
  prazo->relogio.async_wait([r, dispensado, limite](const boost::system::error_code& ec) {
    if (ec || r->respondido()) return;
    diagnostico("[runtime] a leitura de um arquivo que a página nomeou não terminou em {} ms", limite.count());
    r->rejeitar(plataforma::Json(std::string(TEXTO_LEITURA_SEM_RESPOSTA)));
    dispensado->store(true);
  });
  auto cancelar = [prazo] { boost::asio::post(prazo->fio, [prazo] { prazo->relogio.cancel(); }); };
  const bool admitida = admitir(leituras(), [r, cancelar, f = std::move(f)]() mutable {
    // A call answered while it waited for a thread (its limit passed) has nothing left to do.
    try {
      if (!r->respondido()) f(*r);
    } catch (...) {
      cancelar();
      throw;
    }
    cancelar();
  }, dispensado);
  if (!admitida) {
    cancelar();
    r->rejeitar(plataforma::Json(std::string(TEXTO_LEITURAS_DEMAIS)));
  }
}

bool leitura(std::move_only_function<void()> f) { return admitir(leituras(), std::move(f)); }

namespace {
std::atomic<std::size_t> ajudantes_tomados{0};
}  // namespace

std::size_t tomar_ajudantes(std::size_t quero) {
  std::size_t atual = ajudantes_tomados.load();
  for (;;) {
    const std::size_t dados = std::min(quero, LIMITE_DE_AJUDANTES - std::min(atual, LIMITE_DE_AJUDANTES));
    if (dados == 0) return 0;
    if (ajudantes_tomados.compare_exchange_weak(atual, atual + dados)) return dados;
  }
}

void soltar_ajudantes(std::size_t n) { ajudantes_tomados.fetch_sub(n); }
std::size_t leituras_em_curso() { return admitidos(leituras()); }

void parar() {
  auto& e = estado();
  std::vector<std::thread> ts;
  {
    std::lock_guard l(e.m);
    e.guarda.reset();
    e.contexto.stop();
    ts = std::move(e.trabalhadores);
  }
  for (auto& t : ts) t.join();
  std::lock_guard l(e.m);
  if (e.pool) {
    e.pool->stop();
    e.pool->join();
  }
}

}  // namespace qz::plataforma

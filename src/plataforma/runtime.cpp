#include "plataforma/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

namespace qz::runtime {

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

// A wait thread with nothing to do stays this long for the next wait, then ends.
constexpr auto FOLGA_DA_ESPERA = std::chrono::seconds(10);

// The waits: every admitted wait has a thread (an idle one, or one started for it), so none
// queues behind another; at most LIMITE_DE_ESPERAS are admitted at once.
struct Esperas {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> fila;  // admitted, not yet taken by a thread
  std::size_t admitidas = 0;                         // in the queue or running
  std::size_t threads = 0;                           // alive, running or idle
};

Esperas& esperas() {
  static Esperas* e = new Esperas;  // never destroyed, as the state above
  return *e;
}

void servir_esperas() {
  nomear_thread("qz-espera");
  auto& e = esperas();
  std::unique_lock l(e.m);
  for (;;) {
    if (!e.cv.wait_for(l, FOLGA_DA_ESPERA, [&] { return !e.fila.empty(); })) break;
    auto f = std::move(e.fila.front());
    e.fila.pop_front();
    l.unlock();
    try {
      f();
    } catch (const std::exception& ex) {
      diagnostico("[runtime] wait failed: {}", ex.what());
    } catch (...) {
      diagnostico("[runtime] wait failed");
    }
    f = nullptr;  // what the job holds goes before it counts as ended
    l.lock();
    --e.admitidas;
  }
  // Idle with an empty queue: the threads left are at least the admitted waits.
  --e.threads;
}

}  // namespace

boost::asio::io_context& contexto() { return estado().contexto; }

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
          diagnostico("[runtime] task failed: {}", ex.what());
        } catch (...) {
          diagnostico("[runtime] task failed");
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
      diagnostico("[runtime] blocking job failed: {}", ex.what());
    } catch (...) {
      diagnostico("[runtime] blocking job failed");
    }
  });
}

bool espera(std::move_only_function<void()> f) {
  auto& e = esperas();
  std::lock_guard l(e.m);
  if (e.admitidas >= LIMITE_DE_ESPERAS) return false;
  // With more threads than admitted waits one is idle and takes this job; otherwise one starts.
  if (e.threads <= e.admitidas) {
    try {
      std::thread(servir_esperas).detach();
    } catch (const std::system_error& ex) {
      diagnostico("[runtime] no thread for a wait: {}", ex.what());
      return false;
    }
    ++e.threads;
  }
  ++e.admitidas;
  e.fila.push_back(std::move(f));
  e.cv.notify_one();
  return true;
}

void espera_da_chamada(janelas::Respondedor&& resposta, std::move_only_function<void(janelas::Respondedor&)> f) {
  auto r = std::make_shared<janelas::Respondedor>(std::move(resposta));
  if (!espera([r, f = std::move(f)]() mutable { f(*r); }))
    r->rejeitar(janelas::Json(std::string(TEXTO_ESPERAS_DEMAIS)));
}

std::size_t esperas_em_curso() {
  auto& e = esperas();
  std::lock_guard l(e.m);
  return e.admitidas;
}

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

}  // namespace qz::runtime

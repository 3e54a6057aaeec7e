#include "plataforma/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

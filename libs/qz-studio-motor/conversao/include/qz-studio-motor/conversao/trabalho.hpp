#pragma once
// The handle of a background job, shared by the import and the export: a progress record
// behind a mutex, an atomic cancel flag, and the job's thread, which can be taken out once.
//
// Dropping a handle whose thread still runs detaches the thread (the job goes on and ends by
// itself); it never leaves a joinable std::thread to be destroyed. esperar_trabalho cancels and
// waits. The progress record and the flag are shared with the job thread by reference count,
// so they outlive whichever side lets go first.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace qz::motor {

template <class P>
struct EstadoDoTrabalho {
  std::mutex trava;
  P progresso{};
  std::atomic<bool> cancelar{false};
};

// How a job starts its threads (qz::iniciar_thread unless a test swaps in one that fails). May
// throw std::system_error when the system cannot start the thread. An empty name leaves the
// thread unnamed.
using IniciadorDeThread = std::function<std::thread(std::string nome, std::function<void()> corpo)>;

template <class P>
class Trabalho {
 public:
  Trabalho() : estado_(std::make_shared<EstadoDoTrabalho<P>>()), thread_(std::make_unique<SlotDaThread>()) {}
  Trabalho(Trabalho&&) noexcept = default;
  Trabalho& operator=(Trabalho&& o) noexcept {
    if (this != &o) {
      soltar();
      estado_ = std::move(o.estado_);
      thread_ = std::move(o.thread_);
    }
    return *this;
  }
  Trabalho(const Trabalho&) = delete;
  Trabalho& operator=(const Trabalho&) = delete;
  ~Trabalho() { soltar(); }

  const std::shared_ptr<EstadoDoTrabalho<P>>& estado() const { return estado_; }

  void por_thread(std::thread t) {
    std::lock_guard l(thread_->m);
    thread_->t = std::move(t);
  }
  // The thread's handle, once; nothing afterwards or when the thread never started.
  std::optional<std::thread> tirar_thread() {
    if (!thread_) return std::nullopt;
    std::lock_guard l(thread_->m);
    if (!thread_->t.joinable()) return std::nullopt;
    return std::move(thread_->t);
  }
  bool tem_thread() const {
    if (!thread_) return false;
    std::lock_guard l(thread_->m);
    return thread_->t.joinable();
  }

 private:
  struct SlotDaThread {
    std::mutex m;
    std::thread t;
  };
  void soltar() {
    if (!thread_) return;
    std::lock_guard l(thread_->m);
    if (thread_->t.joinable()) thread_->t.detach();
  }
  std::shared_ptr<EstadoDoTrabalho<P>> estado_;
  std::unique_ptr<SlotDaThread> thread_;
};

// A copy of the progress record, made under its mutex.
template <class P>
P copiar_progresso(const Trabalho<P>& t) {
  if (!t.estado()) return P{};
  std::lock_guard l(t.estado()->trava);
  return t.estado()->progresso;
}

// Cancels the job and waits for its thread. The flag is raised under the progress lock, so a
// job that decides its end under that lock either sees the cancel or has already ended.
template <class P>
void esperar_trabalho(Trabalho<P>& t) {
  if (!t.estado()) return;
  {
    std::lock_guard l(t.estado()->trava);
    t.estado()->cancelar.store(true);
  }
  auto thread = t.tirar_thread();
  if (!thread) return;
  if (thread->get_id() == std::this_thread::get_id()) {
    thread->detach();  // a job cannot wait for itself
    return;
  }
  thread->join();
}

}  // namespace qz::motor

#pragma once
// A lock that remembers a failure inside it. When a guard is released while an exception is
// unwinding through its holder, the lock is marked poisoned; owners then answer their
// "poisoned" text on every later operation, as the stores and route tables require.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace qz {

template <class T>
class TravaEnvenenavel {
 public:
  class Guarda {
   public:
    Guarda(Guarda&& o) noexcept
        : dona_(std::exchange(o.dona_, nullptr)), excecoes_(o.excecoes_) {}
    Guarda(const Guarda&) = delete;
    Guarda& operator=(const Guarda&) = delete;
    Guarda& operator=(Guarda&&) = delete;
    ~Guarda() {
      if (!dona_) return;
      if (std::uncaught_exceptions() > excecoes_) dona_->envenenada_.store(true);
      dona_->mutex_.unlock();
    }
    T& operator*() const { return dona_->valor_; }
    T* operator->() const { return &dona_->valor_; }

   private:
    friend class TravaEnvenenavel;
    explicit Guarda(TravaEnvenenavel* d) : dona_(d), excecoes_(std::uncaught_exceptions()) {}
    TravaEnvenenavel* dona_;
    int excecoes_;
  };

  TravaEnvenenavel() = default;
  explicit TravaEnvenenavel(T inicial) : valor_(std::move(inicial)) {}

  // The guard, or nothing when an earlier holder failed inside the lock.
  std::optional<Guarda> travar() {
    mutex_.lock();
    if (envenenada_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guarda(this);
  }

  // For owners that go on with the data even after a failure (they say so where they do).
  Guarda travar_mesmo_envenenada() {
    mutex_.lock();
    return Guarda(this);
  }

  bool envenenada() const { return envenenada_.load(); }

  // Test hook: behave as if a holder had failed inside the lock.
  void envenenar_para_teste() { envenenada_.store(true); }
  void curar_para_teste() { envenenada_.store(false); }

 private:
  std::mutex mutex_;
  std::atomic<bool> envenenada_{false};
  T valor_{};
};

}  // namespace qz

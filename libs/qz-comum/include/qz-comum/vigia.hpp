#pragma once
// Values shared between threads: a watch (the latest value, and a wait until it satisfies a
// condition) and a broadcast of events with bounded memory (every subscriber gets every event
// published after it subscribed, or learns how many it lost). Waits run on the process clock,
// so that tests drive them on virtual time.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "qz-comum/relogio.hpp"

namespace qz {

template <class T>
class Vigia {
 public:
  explicit Vigia(T inicial) : valor_(std::move(inicial)) {}
  T ler() const {
    std::lock_guard l(m_);
    return valor_;
  }
  void guardar(T v) {
    {
      std::lock_guard l(m_);
      valor_ = std::move(v);
    }
    cv_.notify_all();
  }
  // Waits until the value satisfies `pronto` or the time ran out.
  bool esperar(const std::function<bool(const T&)>& pronto, Relogio::Duracao limite) {
    return esperar_valor(pronto, limite).has_value();
  }
  // The same, giving the value that satisfied `pronto`, read under the lock that saw it
  // (nothing: the time ran out): a change right after the wait cannot take its place.
  std::optional<T> esperar_valor(const std::function<bool(const T&)>& pronto, Relogio::Duracao limite) {
    std::unique_lock l(m_);
    if (!relogio().esperar_ate(cv_, l, relogio().agora() + limite, [&] { return pronto(valor_); })) return std::nullopt;
    return valor_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  T valor_;
};

// The broadcast keeps the last `capacidade` events; a subscriber that falls further behind
// loses the oldest ones and is told how many.
template <class Ev>
class DifusorDe {
 public:
  explicit DifusorDe(std::size_t capacidade) : capacidade_(capacidade) {}
  void publicar(const Ev& e) {
    {
      std::lock_guard l(m_);
      if (fechado_) return;
      eventos_.push_back(e);
      if (eventos_.size() > capacidade_) {
        eventos_.pop_front();
        ++primeiro_;
      }
    }
    cv_.notify_all();
  }
  void fechar() {
    {
      std::lock_guard l(m_);
      fechado_ = true;
    }
    cv_.notify_all();
  }

 private:
  template <class>
  friend class AssinaturaDe;
  std::size_t capacidade_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Ev> eventos_;
  std::uint64_t primeiro_ = 0;  // sequence number of eventos_.front()
  bool fechado_ = false;
};

struct Perdidos {
  std::uint64_t quantos;
};
struct Fechado {};
struct TempoEsgotado {};

template <class Ev>
class AssinaturaDe {
 public:
  explicit AssinaturaDe(std::shared_ptr<DifusorDe<Ev>> d) : d_(std::move(d)) {
    std::lock_guard l(d_->m_);
    cursor_ = d_->primeiro_ + d_->eventos_.size();
  }
  std::variant<Ev, Perdidos, Fechado, TempoEsgotado> receber(Relogio::Duracao prazo) {
    auto& d = *d_;
    std::unique_lock l(d.m_);
    const auto fim = [&] { return d.primeiro_ + d.eventos_.size(); };
    relogio().esperar_ate(d.cv_, l, relogio().agora() + prazo, [&] { return cursor_ < fim() || d.fechado_; });
    if (cursor_ < d.primeiro_) {
      const std::uint64_t n = d.primeiro_ - cursor_;
      cursor_ = d.primeiro_;
      return Perdidos{n};
    }
    if (cursor_ < fim()) return d.eventos_[static_cast<std::size_t>(cursor_++ - d.primeiro_)];
    if (d.fechado_) return Fechado{};
    return TempoEsgotado{};
  }

 private:
  std::shared_ptr<DifusorDe<Ev>> d_;
  std::uint64_t cursor_;
};

}  // namespace qz

#pragma once
// A named thread whose body gives a value. Joining tells a normal end (the value) from an
// abnormal one (the body threw: nothing), without letting the exception end the process.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "qz-comum/threads.hpp"
#include "qz-studio-motor/disco/arquivo.hpp"

namespace qz::motor {

template <class R>
class ThreadComResultado {
 public:
  ThreadComResultado(ThreadComResultado&&) noexcept = default;
  ThreadComResultado& operator=(ThreadComResultado&& o) noexcept {
    if (this != &o) {
      if (thread_.joinable()) thread_.join();
      thread_ = std::move(o.thread_);
      resultado_ = std::move(o.resultado_);
    }
    return *this;
  }
  ~ThreadComResultado() {
    if (thread_.joinable()) thread_.join();
  }

  // Fails (kind outro) when the system cannot start the thread; the body is then dropped.
  static ResultadoDeES<ThreadComResultado> iniciar(std::string nome, std::move_only_function<R()> corpo) {
    auto slot = std::make_shared<std::optional<R>>();
    try {
      std::thread t([nome = std::move(nome), corpo = std::move(corpo), slot]() mutable {
        corpo_protegido(nome, [&] { *slot = corpo(); });
      });
      return ThreadComResultado(std::move(t), std::move(slot));
    } catch (const std::system_error& e) {
      return FalhaDeES(ErroDeES::proprio(TipoDeErroDeES::outro, e.what()));
    }
  }

  // Waits for the end; nothing when the body ended abnormally.
  std::optional<R> juntar() {
    if (thread_.joinable()) thread_.join();
    if (!resultado_) return std::nullopt;
    return std::move(*resultado_);
  }

 private:
  ThreadComResultado(std::thread t, std::shared_ptr<std::optional<R>> r)
      : thread_(std::move(t)), resultado_(std::move(r)) {}
  std::thread thread_;
  std::shared_ptr<std::optional<R>> resultado_;
};

}  // namespace qz::motor

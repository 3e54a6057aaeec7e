#pragma once
// Virtual time for the tests of the session's tasks: time moves in small steps, and after each
// step the test lets the threads that woke run until they wait again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>
#include <vector>

#include "nucleo/sessao.hpp"
#include "qz-comum/contagem_de_threads.hpp"
#include "qz-comum/relogio.hpp"

namespace qz::nucleo::teste {

using namespace std::chrono_literals;

// The session's recent events of one kind, oldest first.
template <class V>
std::vector<V> eventos_de(const SessaoDoNucleo& s) {
  std::vector<V> r;
  for (const auto& e : eventos_recentes(s))
    if (auto* v = std::get_if<V>(&e.forma)) r.push_back(*v);
  return r;
}

// Time moves only while every thread the test knows of waits on the virtual clock: those the
// code starts (counted as they start and end), the test's own (em_thread), and those it holds
// at a gate of its own (estacionar). A thread starved of the processor holds time still
// however long it takes, whether it runs toward a wait, sits in one that a notify has already
// answered, or blocks outside the clock; and the clock goes only once every one has ended.
class ComTempoVirtual : public ::testing::Test, private ContagemDeThreads {
 protected:
  void SetUp() override {
    instalar_relogio(&relogio_);
    instalar_contagem_de_threads(this);
  }
  void TearDown() override {
    drenar();
    instalar_contagem_de_threads(nullptr);
    instalar_relogio(nullptr);
  }

  // A thread of the test's own, counted like those the code starts: it counts out once its
  // result is ready and everything it held is gone.
  template <class F>
  auto em_thread(F f) {
    std::packaged_task<std::invoke_result_t<F&>()> tarefa(std::move(f));
    auto r = tarefa.get_future();
    comecou();
    std::thread([this, tarefa = std::move(tarefa)]() mutable {
      {
        auto t = std::move(tarefa);
        t();
      }
      acabou();
    }).detach();
    return r;
  }

  // n threads (negative: fewer) wait outside the clock on something only the test releases;
  // the test counts them out itself when it releases them, before they run again.
  void estacionar(int n) {
    estacionados_ += n;
    ++mudancas_;
  }

  // Every counted thread waits on the clock (a sleeper that time has been moved past, or that
  // a notify has woken, no longer counts until it waits again), or `pronto` (which may take
  // what it looks at: a true answer is never asked twice). Real time, up to a limit a loaded
  // machine meets.
  enum class Vez { pronto, parados, nunca };
  Vez esperar_parados(const std::function<bool()>& pronto, const std::function<bool()>& quieto = {}) {
    const auto ate = std::chrono::steady_clock::now() + LIMITE_REAL;
    for (unsigned k = 0;; ++k) {
      long vivas = 0;
      const long paradas = contar_parados(vivas);
      const bool parados = paradas >= vivas && (!quieto || quieto());
      // `pronto` may cost (the page's whole output): asked once they wait, else every 5 ms.
      if ((parados || k % 25 == 0) && pronto()) return Vez::pronto;
      if (parados) return Vez::parados;
      if (std::chrono::steady_clock::now() > ate) {
        ADD_FAILURE() << vivas - paradas << " of " << vivas << " threads never came to wait on the clock";
        return Vez::nunca;
      }
      std::this_thread::sleep_for(200us);
    }
  }

  // Threads still waiting on the virtual clock (a task that saw its end, a watchdog between
  // ticks) must end before it goes: time moves on, each step once they all wait, until every
  // thread the test counted has ended.
  void drenar() {
    const auto ate = std::chrono::steady_clock::now() + LIMITE_REAL;
    while (vivas_.load() > 0) {
      if (std::chrono::steady_clock::now() > ate) {
        ADD_FAILURE() << vivas_.load() << " threads outlived the test";
        return;
      }
      long vivas = 0;
      if (contar_parados(vivas) >= vivas) relogio_.avancar(PASSO);
      std::this_thread::sleep_for(200us);
    }
  }

  // Moves virtual time in 20 ms steps, each once every thread waits again and the session, if
  // it waits for commands, has none left to take (a command wakes it whatever the time), until
  // `pronto` or the session's end.
  bool avancar_ate(const SessaoDoNucleo& s, const std::function<bool()>& pronto, Duracao limite = 20s) {
    using E = EstadoDaSessao::Estagio;
    const auto encerrada = [&] { return ler_estado(s).estagio == E::Encerrada; };
    const auto sem_comandos = [&] {
      std::lock_guard l(s.sinal->m);
      return !s.sinal->esperando || s.caixa().fila.empty();
    };
    const auto fim = relogio_.decorrido() + limite;
    for (;;) {
      bool visto = false;
      const Vez v = esperar_parados([&] { return (visto = pronto()) || encerrada(); }, sem_comandos);
      if (visto) return true;
      if (v != Vez::parados || relogio_.decorrido() > fim) return false;
      relogio_.avancar(PASSO);
    }
  }

  // The same without a session to watch: steps once every thread waits, until `pronto`.
  bool avancar_com(const std::function<bool()>& pronto, Duracao limite = 20s) {
    const auto fim = relogio_.decorrido() + limite;
    for (;;) {
      const Vez v = esperar_parados(pronto);
      if (v == Vez::pronto) return true;
      if (v == Vez::nunca || relogio_.decorrido() > fim) return false;
      relogio_.avancar(PASSO);
    }
  }

  static constexpr Duracao PASSO = 20ms;
  static constexpr auto LIMITE_REAL = 60s;
  RelogioVirtual relogio_{false};

 private:
  // The threads parked now, and in `vivas` those counted: one moment's view, or -1 parked when
  // a thread started or was held or let go while it was taken (one that starts a thread and
  // then waits must not be seen waiting beside a count without the new one). A thread that
  // ends was running, so a view that still counts it holds time still.
  long contar_parados(long& vivas) {
    const long antes = mudancas_.load();
    vivas = vivas_.load();
    const long paradas = static_cast<long>(relogio_.parados()) + estacionados_.load();
    return mudancas_.load() == antes ? paradas : -1;
  }
  void comecou() override {
    ++vivas_;
    ++mudancas_;
  }
  void acabou() override { --vivas_; }  // the thread's last touch of the test

  std::atomic<long> vivas_{0};
  std::atomic<long> estacionados_{0};
  std::atomic<long> mudancas_{0};
};

}  // namespace qz::nucleo::teste

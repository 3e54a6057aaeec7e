#pragma once
// Virtual time for the tests of the session's tasks: time moves in small steps, and after each
// step the test lets the threads that woke run until they wait again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "nucleo/sessao.hpp"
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

class ComTempoVirtual : public ::testing::Test {
 protected:
  void SetUp() override { instalar_relogio(&relogio_); }
  void TearDown() override {
    drenar();
    instalar_relogio(nullptr);
  }

  // Threads still waiting on the virtual clock (a task that saw its end, a watchdog between
  // ticks) must leave it before it goes: time moves on until none waits for a while.
  void drenar() {
    const auto fim = std::chrono::steady_clock::now() + 10s;
    int quietos = 0;
    while (std::chrono::steady_clock::now() < fim && quietos < 15) {
      if (relogio_.adormecidos() == 0) {
        ++quietos;
      } else {
        quietos = 0;
        relogio_.avancar(PASSO);
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  // Moves virtual time in 20 ms steps, each once the session waits again, until `pronto`.
  bool avancar_ate(const SessaoDoNucleo& s, const std::function<bool()>& pronto, Duracao limite = 20s) {
    using E = EstadoDaSessao::Estagio;
    const auto fim = relogio_.decorrido() + limite;
    while (!pronto()) {
      if (relogio_.decorrido() > fim || ler_estado(s).estagio == E::Encerrada) return pronto();
      std::uint64_t voltas;
      {
        std::lock_guard l(s.sinal->m);
        voltas = s.sinal->voltas;
      }
      relogio_.avancar(PASSO);
      const auto real = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < real) {
        {
          std::lock_guard l(s.sinal->m);
          // Waiting again, or still in a wait whose deadline lies ahead, with no command left
          // for it to take (a command wakes it whatever the time).
          if (s.sinal->esperando && s.caixa().fila.empty() &&
              (s.sinal->voltas > voltas || s.sinal->ate > relogio_.agora()))
            break;
        }
        if (ler_estado(s).estagio == E::Encerrada) break;
        std::this_thread::sleep_for(1ms);
      }
    }
    return true;
  }

  // Without a session to watch: after each step, waits (real time) until at least `dormindo`
  // threads wait on the clock again, or their number has stood still for 20 ms (a thread
  // that ended), at most 1 s.
  bool avancar_com(std::size_t dormindo, const std::function<bool()>& pronto, Duracao limite = 20s) {
    const auto fim = relogio_.decorrido() + limite;
    while (!pronto()) {
      if (relogio_.decorrido() > fim) return pronto();
      relogio_.avancar(PASSO);
      const auto ate = std::chrono::steady_clock::now() + 1s;
      auto parado_desde = std::chrono::steady_clock::now();
      std::size_t antes = relogio_.adormecidos();
      for (;;) {
        std::this_thread::sleep_for(1ms);
        const auto agora = std::chrono::steady_clock::now();
        const std::size_t n = relogio_.adormecidos();
        if (n >= dormindo || agora > ate) break;
        if (n != antes) {
          antes = n;
          parado_desde = agora;
        } else if (agora - parado_desde > 20ms) {
          break;
        }
      }
    }
    return true;
  }

  static constexpr Duracao PASSO = 20ms;
  RelogioVirtual relogio_{false};
};

}  // namespace qz::nucleo::teste

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "qz-comum/aleatorio.hpp"
#include "qz-comum/relogio.hpp"

using namespace qz;
using namespace std::chrono_literals;

TEST(Relogio, VirtualManualAcordaQuemDormeSoAoAvancar) {
  RelogioVirtual r(false);
  std::atomic<bool> acordou{false};
  std::thread t([&] {
    r.dormir(500ms);
    acordou = true;
  });
  ASSERT_TRUE(r.esperar_adormecidos(1));
  r.avancar(499ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(acordou.load());
  EXPECT_EQ(r.adormecidos(), 1u);
  r.avancar(1ms);
  EXPECT_EQ(r.adormecidos(), 0u) << "a sleeper moved past is awake, whether or not its thread ran yet";
  t.join();
  EXPECT_TRUE(acordou.load());
}

// The pattern timed loops are tested with: wait for the loop to sleep, move time, repeat. Each
// step must wake exactly one more turn of the loop, never count the sleep it just ended.
TEST(Relogio, CadaAvancoAcordaUmaVoltaDoLaco) {
  RelogioVirtual r(false);
  std::atomic<int> voltas{0};
  std::atomic<bool> fim{false};
  std::thread t([&] {
    while (!fim.load()) {
      r.dormir(5ms);
      ++voltas;
    }
  });
  constexpr int N = 200;
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(r.esperar_adormecidos(1));
    r.avancar(5ms);
  }
  ASSERT_TRUE(r.esperar_adormecidos(1));
  EXPECT_EQ(voltas.load(), N);
  fim = true;
  r.avancar(5ms);
  t.join();
}

TEST(Relogio, EsperaComPrazoVirtual) {
  RelogioVirtual r(false);
  std::mutex m;
  std::condition_variable cv;
  bool pronto = false;
  bool resultado = true;
  std::thread t([&] {
    std::unique_lock l(m);
    resultado = r.esperar_por(cv, l, 6s, [&] { return pronto; });
  });
  ASSERT_TRUE(r.esperar_adormecidos(1));
  r.avancar(6s);
  t.join();
  EXPECT_FALSE(resultado);

  std::thread t2([&] {
    std::unique_lock l(m);
    resultado = r.esperar_por(cv, l, 6s, [&] { return pronto; });
  });
  ASSERT_TRUE(r.esperar_adormecidos(1));
  {
    std::lock_guard l(m);
    pronto = true;
  }
  cv.notify_all();
  t2.join();
  EXPECT_TRUE(resultado);
}

// What a test that moves time only once every thread is parked counts on: a wait whose
// condition holds is awake, whether or not its thread ran yet (as a sleeper moved past is).
TEST(Relogio, EsperaCujaCondicaoValeNaoContaComoParada) {
  RelogioVirtual r(false);
  std::mutex m;
  std::condition_variable cv;
  bool pronto = false;
  std::thread t([&] {
    std::unique_lock l(m);
    r.esperar_por(cv, l, 6s, [&] { return pronto; });
  });
  const auto ate = std::chrono::steady_clock::now() + 10s;
  while (r.parados() != 1 && std::chrono::steady_clock::now() < ate) std::this_thread::sleep_for(100us);
  ASSERT_EQ(r.parados(), 1u);
  {
    std::lock_guard l(m);
    pronto = true;  // not told yet: the waiter is still in its wait, or is leaving it
  }
  EXPECT_EQ(r.parados(), 0u);
  cv.notify_all();
  t.join();
  EXPECT_EQ(r.parados(), 0u);
  EXPECT_EQ(r.decorrido(), Relogio::Duracao::zero());
}

TEST(Relogio, UnixEmSegundosEMilissegundos) {
  RelogioVirtual r;
  r.definir_parede(std::chrono::system_clock::time_point{} + 100s + 250ms);
  EXPECT_EQ(r.segundos_unix(), 100u);
  EXPECT_EQ(r.milissegundos_unix(), 100250u);
  r.definir_parede(std::chrono::system_clock::time_point{} - 5s);
  EXPECT_EQ(r.segundos_unix(), 0u);
}

TEST(Aleatorio, DeTesteRepeteEDoSistemaVaria) {
  AleatorioDeTeste a(42), b(42);
  EXPECT_EQ(a.u64(), b.u64());
  AleatorioDoSistema s;
  EXPECT_NE(s.u64(), s.u64());
  for (int i = 0; i < 1000; ++i) EXPECT_LT(a.abaixo(7), 7u);
}

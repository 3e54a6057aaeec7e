#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "qz-comum/relogio.hpp"
#include "studio/sessao/saida.hpp"
#include "tests/janela_de_teste.hpp"

using namespace qz;
using namespace std::chrono_literals;

namespace {
// While set, starting a thread in this test program fails as it does when the system has no
// room for one.
std::atomic<bool> SEM_THREADS{false};
}  // namespace

extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  using Criar = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto proxima = reinterpret_cast<Criar>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (SEM_THREADS.load()) return EAGAIN;
  return proxima(t, a, f, arg);
}

// Each case starts with no exit asked for, held or allowed, whatever ran before it.
class Saida : public ::testing::Test {
 protected:
  void SetUp() override { studio::esquecer_saida_para_teste(); }
  void TearDown() override { studio::esquecer_saida_para_teste(); }
};

TEST_F(Saida, LicencaDeSaidaEsperaSeisSegundosNoRelogioVirtual) {
  RelogioVirtual r(false);
  instalar_relogio(&r);
  bool resultado = true;
  std::thread t([&] { resultado = studio::esperar_licenca_de_saida(6s); });
  ASSERT_TRUE(r.esperar_adormecidos(1));
  r.avancar(5999ms);
  EXPECT_TRUE(r.esperar_adormecidos(1)) << "the wait ended before six seconds";
  r.avancar(1ms);
  t.join();
  EXPECT_FALSE(resultado);

  std::thread t2([&] { resultado = studio::esperar_licenca_de_saida(6s); });
  ASSERT_TRUE(r.esperar_adormecidos(1));
  studio::permitir_saida();
  t2.join();
  EXPECT_TRUE(resultado);
  instalar_relogio(nullptr);
}

TEST_F(Saida, PedidoDeSaidaComESemSegurar) {
  teste::JanelaDeTeste casca;
  int paradas = 0;
  studio::instalar_ganchos_de_saida({[&] { ++paradas; }, {}});
  using T = studio::EventoDeExecucao::Tipo;

  // Nothing held: the exit goes on and the studio is silenced.
  EXPECT_FALSE(studio::ao_pedir_saida({T::pedido_de_saida, std::nullopt}));
  EXPECT_EQ(paradas, 1);

  // Held: the page is asked once; a second request is held back without asking again.
  studio::definir_segurar_saida(true);
  EXPECT_TRUE(studio::ao_pedir_saida({T::pedido_de_saida, std::nullopt}));
  EXPECT_TRUE(studio::saida_pendente());
  EXPECT_TRUE(studio::ao_pedir_saida({T::pedido_de_saida, std::nullopt}));
  int pedidos = 0;
  for (auto& s : casca.saidas())
    if (s.nome == "studio-pedido-de-saida") ++pedidos;
  EXPECT_EQ(pedidos, 1);
  // An exit code always lets the exit go on.
  EXPECT_FALSE(studio::ao_pedir_saida({T::pedido_de_saida, 3}));

  // The page allows it: the exit thread ends the program with code 0.
  studio::permitir_saida();
  EXPECT_EQ(casca.codigo_de_saida(30s), 0);
  studio::instalar_ganchos_de_saida({});
}

TEST_F(Saida, RecargaDaPrincipalLimpaASeguranca) {
  studio::definir_segurar_saida(true);
  studio::ao_carregar_janela_principal("detalhe-1");
  EXPECT_TRUE(studio::segurar_saida());
  studio::ao_carregar_janela_principal("main");
  EXPECT_FALSE(studio::segurar_saida());
}

TEST_F(Saida, SemThreadDeSaidaOProgramaTerminaNaHora) {
  // The exit thread waits for the page; if it cannot start, nothing else would ever end the
  // program, so it ends at once, silenced first.
  teste::JanelaDeTeste casca;
  int paradas = 0;
  studio::instalar_ganchos_de_saida({[&] { ++paradas; }, {}});
  SEM_THREADS.store(true);
  studio::pedir_saida_ao_front();
  SEM_THREADS.store(false);
  EXPECT_EQ(casca.codigo_de_saida(), 0);
  EXPECT_GE(paradas, 1);  // a reload's silence started earlier in this process may add one
  studio::instalar_ganchos_de_saida({});
}

#include <gtest/gtest.h>

#include <thread>

#include "qz-comum/relogio.hpp"
#include "studio/saida.hpp"
#include "tests/casca_de_teste.hpp"

using namespace qz;
using namespace std::chrono_literals;

TEST(Saida, LicencaDeSaidaEsperaSeisSegundosNoRelogioVirtual) {
  RelogioVirtual r(false);
  instalar_relogio(&r);
  bool resultado = true;
  std::thread t([&] { resultado = studio::esperar_licenca_de_saida(6s); });
  ASSERT_TRUE(r.esperar_adormecidos(1));
  r.avancar(5999ms);
  std::this_thread::sleep_for(10ms);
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

TEST(Saida, PedidoDeSaidaComESemSegurar) {
  teste::CascaDeTeste casca;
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
  for (int i = 0; i < 500 && !casca.codigo_de_saida; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(casca.codigo_de_saida, 0);
  studio::instalar_ganchos_de_saida({});
}

TEST(Saida, RecargaDaPrincipalLimpaASeguranca) {
  studio::definir_segurar_saida(true);
  studio::ao_carregar_janela_principal("detalhe-1");
  EXPECT_TRUE(studio::segurar_saida());
  studio::ao_carregar_janela_principal("main");
  EXPECT_FALSE(studio::segurar_saida());
}

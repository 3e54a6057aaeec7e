#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "qz-comum/relogio.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"

namespace qz::motor {
namespace {

struct Recebido {
  std::vector<float> amostras;
  bool tem_tempo;
  std::uint64_t tempo_ns;
};

struct Coletor {
  std::mutex m;
  std::vector<Recebido> pacotes;
  std::vector<AvisoDaPlaca> avisos;

  RetornoDeCaptura captura() {
    return [this](const float* a, std::size_t n, bool t, std::uint64_t ns, std::uint64_t) {
      std::lock_guard l(m);
      pacotes.push_back({std::vector<float>(a, a + n), t, ns});
    };
  }
  RetornoDeAviso aviso() {
    return [this](AvisoDaPlaca a) {
      std::lock_guard l(m);
      avisos.push_back(a);
    };
  }
  std::size_t quantos() {
    std::lock_guard l(m);
    return pacotes.size();
  }
};

AparelhoVirtual aparelho(RoteiroDeCaptura r) {
  AparelhoVirtual a;
  a.id = "mesa";
  a.canais = 3;
  a.taxa = 48000;
  a.gerador = gerador_ruido(7, 1.0f);
  a.roteiro = std::move(r);
  return a;
}

ConfiguracaoDaPlaca pedido(std::uint16_t canais = 3, std::uint32_t taxa = 48000) {
  return {std::string("mesa"), canais, taxa, std::nullopt};
}

TEST(PlacaVirtual, RoteiroManualEntregaOSinalComORelogioDoAparelho) {
  // Held time: the silence at the end does not reach the device thread's one-second limit.
  RelogioVirtual relogio_virtual(false);
  instalar_relogio(&relogio_virtual);
  PlacaVirtual placa;
  auto ap = aparelho({{PacoteDeCaptura{4}, SaltoDoRelogio{100}, AvisoDoAparelho{AvisoDaPlaca::Descontinuidade},
                       PacoteDeCaptura{2, false}, Silenciar{}, PacoteDeCaptura{8}},
                      false,
                      RitmoDaCaptura::manual});
  const auto gerador = ap.gerador;
  placa.acrescentar_aparelho(ap);
  Coletor c;
  auto fluxo = placa.abrir_entrada(pedido(), c.captura(), c.aviso());
  ASSERT_TRUE(fluxo) << mostrar_erro_da_placa(fluxo.error());
  auto controle = placa.entrada("mesa");
  ASSERT_TRUE(controle);
  EXPECT_EQ(controle->executar_tudo(), 5u) << "the script stops at Silenciar";
  EXPECT_FALSE(controle->executar_proximo());

  ASSERT_EQ(c.pacotes.size(), 2u);
  EXPECT_EQ(c.pacotes[0].amostras.size(), 12u);
  EXPECT_EQ(c.pacotes[0].amostras[3 * 2 + 1], gerador(1, 2)) << "frame 2, channel 1";
  EXPECT_EQ(c.pacotes[0].tempo_ns, 1'000'000'000u);
  EXPECT_EQ(c.pacotes[1].amostras.size(), 6u) << "two frames";
  EXPECT_EQ(c.pacotes[1].amostras[0], gerador(0, 104)) << "the clock moved on past the lost frames";
  EXPECT_FALSE(c.pacotes[1].tem_tempo);
  EXPECT_EQ(c.pacotes[1].tempo_ns, 0u) << "a packet without a valid time carries none";
  EXPECT_EQ(c.avisos, (std::vector<AvisoDaPlaca>{AvisoDaPlaca::Descontinuidade}));
  EXPECT_EQ(controle->quadro_do_relogio(), 106u);
  fluxo->reset();
  instalar_relogio(nullptr);
}

TEST(PlacaVirtual, AberturaRecusada) {
  PlacaVirtual placa;
  placa.acrescentar_aparelho(aparelho({}));
  Coletor c;
  struct Caso {
    ConfiguracaoDaPlaca conf;
    ErroDaPlaca::Tipo tipo;
  };
  const Caso casos[] = {
      {{std::string("outra"), 3, 48000, {}}, ErroDaPlaca::Tipo::NaoEncontrado},
      {pedido(2), ErroDaPlaca::Tipo::ConfiguracaoRecusada},
      {pedido(3, 44100), ErroDaPlaca::Tipo::ConfiguracaoRecusada},
  };
  for (const auto& caso : casos) {
    auto f = placa.abrir_entrada(caso.conf, c.captura(), c.aviso());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().tipo, caso.tipo);
  }
  auto aberto = placa.abrir_entrada(pedido(), c.captura(), c.aviso());
  ASSERT_TRUE(aberto);
  auto de_novo = placa.abrir_entrada(pedido(), c.captura(), c.aviso());
  ASSERT_FALSE(de_novo);
  EXPECT_EQ(mostrar_erro_da_placa(de_novo.error()), "o aparelho está em uso por outro programa");
  aberto->reset();
  placa.recusar_proxima_abertura(ErroDaPlaca::sem_permissao());
  auto recusado = placa.abrir_entrada(pedido(), c.captura(), c.aviso());
  ASSERT_FALSE(recusado);
  EXPECT_EQ(mostrar_erro_da_placa(recusado.error()), "sem permissão para usar a entrada de áudio");
  EXPECT_TRUE(placa.abrir_entrada(pedido(), c.captura(), c.aviso())) << "only one open was refused";
}

TEST(PlacaVirtual, RitmoDeTempoRealSegueORelogioInjetado) {
  RelogioVirtual relogio_virtual(false);
  instalar_relogio(&relogio_virtual);
  {
    PlacaVirtual placa;
    placa.acrescentar_aparelho(aparelho({{PacoteDeCaptura{480}}, true, RitmoDaCaptura::tempo_real}));
    Coletor c;
    auto fluxo = placa.abrir_entrada(pedido(), c.captura(), c.aviso());
    ASSERT_TRUE(fluxo);
    ASSERT_TRUE(relogio_virtual.esperar_adormecidos(1));
    EXPECT_EQ(c.quantos(), 0u) << "the first packet is due after 10 ms";
    relogio_virtual.avancar(std::chrono::milliseconds(10));
    for (int i = 0; i < 2000 && c.quantos() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(c.quantos(), 1u);
    relogio_virtual.avancar(std::chrono::milliseconds(25));
    for (int i = 0; i < 2000 && c.quantos() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(c.quantos(), 3u) << "two more packets were due by 35 ms, not a third";
    fluxo->reset();  // stops a thread that waits on the virtual clock
  }
  instalar_relogio(nullptr);
}

TEST(PlacaVirtual, FecharOFluxoParaOsRetornosESolta) {
  PlacaVirtual placa;
  placa.acrescentar_aparelho(aparelho({{PacoteDeCaptura{32}}, true, RitmoDaCaptura::sem_pausa}));
  auto vivo = std::make_shared<int>(0);
  std::atomic<std::uint64_t> chamadas{0};
  auto fluxo = placa.abrir_entrada(
      pedido(), [vivo, &chamadas](const float*, std::size_t, bool, std::uint64_t, std::uint64_t) { ++chamadas; },
      [vivo](AvisoDaPlaca) {});
  ASSERT_TRUE(fluxo);
  while (chamadas.load() < 100) std::this_thread::yield();
  fluxo->reset();
  const auto depois = chamadas.load();
  EXPECT_EQ(vivo.use_count(), 1) << "both callbacks were dropped";
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(chamadas.load(), depois) << "no callback after the handle is gone";
  EXPECT_FALSE(placa.entrada("mesa")->aberta());
}

}  // namespace
}  // namespace qz::motor

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "qz-studio-motor/tempo_real/captura.hpp"

namespace qz::motor {
namespace {

// A capture state with rings of any size, and the consumer ends to look into them.
struct Bancada {
  CapturaEmTempoReal captura;
  ConsumidorDoAnel<float> audio;
  ConsumidorDoAnel<EventoDeLacuna> lacunas;
  std::shared_ptr<ContadoresDaCaptura> contadores;
  std::uint64_t canais;
  std::uint64_t taxa;

  Bancada(std::uint64_t c, std::uint64_t t, std::size_t quadros_no_anel, std::size_t entradas_de_lacunas = 4096)
      : canais(c), taxa(t) {
    auto [ap, ac] = criar_anel<float>(quadros_no_anel * c);
    auto [lp, lc] = criar_anel<EventoDeLacuna>(entradas_de_lacunas);
    contadores = std::make_shared<ContadoresDaCaptura>();
    captura.anel_de_audio = std::move(ap);
    captura.anel_de_lacunas = std::move(lp);
    captura.contadores = contadores;
    captura.picos = criar_picos_zerados(c);
    captura.canais = c;
    captura.taxa = t;
    captura.maximos.assign(c, 0.0f);
    audio = std::move(ac);
    lacunas = std::move(lc);
  }

  std::uint64_t ns(std::uint64_t quadros) const {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(quadros) * 1'000'000'000ull / taxa);
  }

  // A packet of `quadros` frames whose samples count up from `base`.
  void pacote(std::uint64_t quadros, std::optional<std::uint64_t> tempo, float base = 1.0f) {
    std::vector<float> a(quadros * canais);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = base + static_cast<float>(i);
    ao_capturar(captura, a.data(), a.size(), tempo.has_value(), tempo.value_or(0));
  }

  std::vector<EventoDeLacuna> tirar_lacunas() {
    std::vector<EventoDeLacuna> r;
    EventoDeLacuna e;
    while (lacunas.tirar(e)) r.push_back(e);
    return r;
  }
  void esvaziar_audio() { audio.liberar(audio.disponiveis()); }
  float pico(std::size_t canal) { return std::bit_cast<float>((*captura.picos)[canal].load()); }
};

struct CasoDeRelogio {
  const char* nome;
  std::uint64_t quadros_por_pacote;
  std::uint64_t sobra;  // frames' worth of time beyond the expected packet time
  bool lacuna;
};

class Relogio : public testing::TestWithParam<CasoDeRelogio> {};

TEST_P(Relogio, ASobraViraLacunaAPartirDoLimiar) {
  const auto& caso = GetParam();
  Bancada b(2, 48000, 48000);
  const std::uint64_t q = caso.quadros_por_pacote;
  b.pacote(q, b.ns(0));
  b.pacote(q, b.ns(q));  // on time
  b.pacote(q, b.ns(2 * q + caso.sobra));
  EXPECT_EQ(b.contadores->quadros_de_lacuna.load(), caso.lacuna ? caso.sobra : 0);
  b.pacote(q, std::nullopt);  // queues the pending gap, if any
  const auto lacunas = b.tirar_lacunas();
  if (caso.lacuna) {
    ASSERT_EQ(lacunas.size(), 1u);
    EXPECT_EQ(lacunas[0], (EventoDeLacuna{2 * q, caso.sobra})) << "the gap sits at the frames stored before it";
  } else {
    EXPECT_TRUE(lacunas.empty());
  }
  EXPECT_EQ(b.contadores->quadros_entregues.load(), 4 * q);
  EXPECT_EQ(b.contadores->chamadas.load(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, Relogio,
    testing::Values(CasoDeRelogio{"dez_ms_a_mais", 480, 480, true}, CasoDeRelogio{"abaixo_do_limiar", 480, 100, false},
                    CasoDeRelogio{"no_limiar", 480, 240, true}, CasoDeRelogio{"um_abaixo_do_limiar", 480, 239, false},
                    CasoDeRelogio{"pacote_pequeno_limiar_16", 32, 16, true},
                    CasoDeRelogio{"pacote_pequeno_15", 32, 15, false}),
    [](const auto& i) { return std::string(i.param.nome); });

TEST(Captura, PacotesSemTempoContamParaAProximaComparacao) {
  Bancada b(1, 48000, 48000);
  b.pacote(480, b.ns(0));  // sets the clock only
  EXPECT_EQ(b.contadores->quadros_de_lacuna.load(), 0u);
  b.pacote(480, std::nullopt);
  b.pacote(480, b.ns(960));  // 960 frames since the clock: on time
  EXPECT_EQ(b.contadores->quadros_de_lacuna.load(), 0u);
  b.pacote(480, std::nullopt);
  b.pacote(480, b.ns(1440 + 480 + 300));  // l = 960, d = 480: threshold 240
  EXPECT_EQ(b.contadores->quadros_de_lacuna.load(), 300u);
}

TEST(Captura, PacoteAdiantadoNaoEErro) {
  Bancada b(1, 48000, 48000);
  b.pacote(480, b.ns(1'000'000));
  b.pacote(480, b.ns(1'000'000 + 100));  // 380 frames early
  b.pacote(480, b.ns(1'000'000 + 580));  // on time from the early packet
  EXPECT_EQ(b.contadores->quadros_de_lacuna.load(), 0u);
}

// One wrong device time (10^12 frames ahead) inserts at most SEGUNDOS_MAXIMOS_DE_LACUNA of
// silence; the rest of the jump counts as lost frames, and the packets after it are stored.
TEST(Captura, SaltoEnormeDoRelogioViraNoMaximoAlgunsSegundos) {
  Bancada b(2, 48000, 48000);
  constexpr std::uint64_t salto = 1'000'000'000'000ull;
  const std::uint64_t maximo = SEGUNDOS_MAXIMOS_DE_LACUNA * 48000;
  b.pacote(480, b.ns(0));
  b.pacote(480, b.ns(480 + salto));
  EXPECT_EQ(b.contadores->quadros_de_lacuna.load(), maximo);
  EXPECT_EQ(b.contadores->quadros_perdidos.load(), salto - maximo);
  b.pacote(480, b.ns(960 + salto), 5000.0f);  // on time after the jump
  EXPECT_EQ(b.contadores->quadros_de_lacuna.load(), maximo);
  EXPECT_EQ(b.tirar_lacunas(), (std::vector<EventoDeLacuna>{{480, maximo}}));
  EXPECT_EQ(b.contadores->quadros_no_anel.load(), 1440u) << "recording goes on";
  auto a = b.audio.ler(b.audio.disponiveis());
  EXPECT_EQ(a[2 * 960], 5000.0f);
}

TEST(Captura, AnelCheioGuardaOQueCabeEMarcaORestoComoLacuna) {
  Bancada b(2, 48000, 100);
  b.pacote(256, std::nullopt);
  EXPECT_EQ(b.contadores->quadros_no_anel.load(), 100u);
  EXPECT_EQ(b.contadores->quadros_perdidos.load(), 156u);
  EXPECT_EQ(b.contadores->quadros_entregues.load(), 256u);
  EXPECT_EQ(b.audio.disponiveis(), 200u);
  EXPECT_TRUE(b.tirar_lacunas().empty()) << "the gap waits until audio can follow it";
  b.esvaziar_audio();
  b.pacote(10, std::nullopt, 1000.0f);
  EXPECT_EQ(b.tirar_lacunas(), (std::vector<EventoDeLacuna>{{100, 156}}));
  auto a = b.audio.ler(b.audio.disponiveis());
  ASSERT_EQ(a.size(), 20u);
  EXPECT_EQ(a[0], 1000.0f) << "the next packet's first sample follows the gap";
}

TEST(Captura, LacunaDoRelogioEPerdaNoAnelSeJuntamNaMesmaPosicao) {
  Bancada b(1, 48000, 1000);
  b.pacote(480, b.ns(0));
  b.pacote(480, b.ns(480));
  // The device skipped 480 frames, and only 40 of this packet fit.
  b.pacote(480, b.ns(960 + 480));
  EXPECT_EQ(b.contadores->quadros_de_lacuna.load(), 480u);
  EXPECT_EQ(b.contadores->quadros_no_anel.load(), 1000u) << "the gap was pushed first, then 40 frames";
  b.esvaziar_audio();
  b.pacote(480, b.ns(1920));  // on time; the ring has room again
  // The clock gap was queued at once (there was room); the 440 lost frames sit at 1000.
  EXPECT_EQ(b.tirar_lacunas(), (std::vector<EventoDeLacuna>{{960, 480}, {1000, 440}}));
}

TEST(Captura, AnelDeLacunasCheioSeguraOAudio) {
  Bancada b(1, 48000, 10000, 1);
  b.pacote(480, b.ns(0));
  b.pacote(480, b.ns(960));  // a clock gap takes the gap ring's only slot
  b.pacote(480, b.ns(1920));  // another gap, and no slot for it
  EXPECT_EQ(b.contadores->quadros_no_anel.load(), 960u) << "no audio may pass a gap not yet queued";
  EXPECT_EQ(b.contadores->quadros_perdidos.load(), 480u);
  EXPECT_EQ(b.contadores->quadros_de_lacuna.load(), 960u);
  EXPECT_EQ(b.tirar_lacunas(), (std::vector<EventoDeLacuna>{{480, 480}}));
  b.pacote(480, std::nullopt);  // the pending gap, grown by the lost packet, goes in first
  EXPECT_EQ(b.tirar_lacunas(), (std::vector<EventoDeLacuna>{{960, 480 + 480}}));
  EXPECT_EQ(b.contadores->quadros_no_anel.load(), 1440u);
}

TEST(Captura, QuadroIncompletoNoFimEIgnorado) {
  Bancada b(2, 48000, 100);
  const float a[7] = {1, 2, 3, 4, 5, 6, 7};
  ao_capturar(b.captura, a, 7, false, 0);
  EXPECT_EQ(b.contadores->quadros_entregues.load(), 3u);
  EXPECT_EQ(b.audio.disponiveis(), 6u);
  ao_capturar(b.captura, a, 1, true, 123);
  EXPECT_EQ(b.contadores->chamadas.load(), 2u) << "a call with less than a frame still counts";
  EXPECT_EQ(b.contadores->quadros_entregues.load(), 3u);
}

TEST(Captura, PicosIgnoramNaNEInfinitoEObedecemAoZeramento) {
  Bancada b(3, 48000, 100);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float a[] = {nan, 0.25f, -0.75f, 0.5f, inf, 0.1f};
  ao_capturar(b.captura, a, 6, false, 0);
  EXPECT_EQ(b.pico(0), 0.5f);
  EXPECT_EQ(b.pico(1), 0.0f) << "an infinite peak leaves the cell as it was";
  EXPECT_EQ(b.pico(2), 0.75f);
  EXPECT_EQ(tirar_pico((*b.captura.picos)[2]), 0.75f);
  const float c[] = {0.2f, 0.3f, 0.1f};
  ao_capturar(b.captura, c, 3, false, 0);
  EXPECT_EQ(b.pico(2), 0.1f) << "after a reset the cell follows the new maximum";
  EXPECT_EQ(b.pico(0), 0.5f) << "a lower value never lowers a peak";
}

TEST(Captura, SinalSoComAmostraDiferenteDeZero) {
  Bancada zeros(2, 48000, 100);
  const float z[8] = {0.0f, -0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  ao_capturar(zeros.captura, z, 8, false, 0);
  EXPECT_FALSE(zeros.contadores->sinal.load());
  Bancada nan(2, 48000, 100);
  float n[8] = {};
  n[5] = std::numeric_limits<float>::quiet_NaN();
  ao_capturar(nan.captura, n, 8, false, 0);
  EXPECT_TRUE(nan.contadores->sinal.load());
}

TEST(Captura, TamanhoDoAnel) {
  EXPECT_EQ(quadros_do_anel_de_captura(10.0f, 48000), 480000u);
  EXPECT_EQ(quadros_do_anel_de_captura(0.0f, 48000), 2400u) << "at least 0.05 s";
  EXPECT_EQ(quadros_do_anel_de_captura(10.0f, 1), 64u) << "at least 64 frames";
  EXPECT_EQ(quadros_do_anel_de_captura(1e30f, 48000), std::numeric_limits<std::uint64_t>::max());
  auto m = montar_captura(3, 48000, 10.0f);
  EXPECT_EQ(m.anel_de_audio.capacidade(), 3u * 480000u);
  EXPECT_EQ(m.anel_de_lacunas.capacidade(), 4096u);
  EXPECT_EQ(m.picos->size(), 3u);
}

}  // namespace
}  // namespace qz::motor

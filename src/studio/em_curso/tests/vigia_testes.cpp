// The studio's busy flag, the watchdog's stall checks, the playback queries and the sleep and
// wake handling, with engines running on virtual devices driven step by step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "aparelhos_manuais.hpp"
#include "apoio.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"
#include "studio/em_curso/gravacao.hpp"
#include "studio/em_curso/motor_em_curso.hpp"
#include "studio/em_curso/vigia.hpp"

namespace qz::studio {
namespace {

using namespace std::chrono_literals;
using json::Json;
namespace fs = std::filesystem;

// Without tracks the engine still runs and keeps its position and call counter, which is all that
// these tests look at.
Json plano_vazio() {
  return Json{{"taxa", 48000},
              {"faixas", Json::array()},
              {"master", Json{{"volume_db", 0}, {"saida_l", 0}, {"saida_r", 1}, {"cadeia", Json::array()}, {"mudo", false}}},
              {"buses", Json::array()}};
}

// The callbacks are registered once for the suite and capture nothing, so what they record is kept
// in statics that outlive each fixture. SetUp empties both lists.
std::vector<bool>& avisos_de_ocupado() {
  static std::vector<bool> v;
  return v;
}
std::vector<EstadoAoAcordar>& avisos_de_acordar() {
  static std::vector<EstadoAoAcordar> v;
  return v;
}

class Vigia : public testing::Test {
 protected:
  // The tests run the watchdog's rounds themselves with instants they choose. A round from a
  // background thread, on the real clock, could stop an engine in between.
  static void SetUpTestSuite() {
    teste::sem_thread_do_vigia();
    definir_aviso_de_ocupado([](bool b) { avisos_de_ocupado().push_back(b); });
    definir_aviso_de_acordar([](const EstadoAoAcordar& e) { avisos_de_acordar().push_back(e); });
  }
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", fs::temp_directory_path().c_str(), 1);
    placa_.acrescentar_aparelho(teste::aparelho_manual("s", motor::Sentido::saida, 2, 244));
    placa_.acrescentar_aparelho(teste::aparelho_manual("s2", motor::Sentido::saida));
    placa_.acrescentar_aparelho(teste::aparelho_manual("e", motor::Sentido::captura));
    // Comes before the lists are cleared, because stopping a playback can itself send a busy
    // notice that the test would then count as its own.
    parar_reproducao_global();
    avisos_de_ocupado().clear();
    avisos_de_acordar().clear();
    *ultima_parada().travar_mesmo_envenenada() = {};
    // The watchdog remembers a counter and an instant between rounds; a new test must not be
    // measured against the old ones.
    reiniciar_vigia_da_reproducao();
  }
  void TearDown() override {
    reproducao_em_curso().curar_para_teste();
    monitor_em_curso().curar_para_teste();
    parar_reproducao_global();
    // Uses up a sleep that a failed test may have left without its wake, which would otherwise be
    // reported in the next test.
    ao_acordar();
  }
  // A failed ASSERT leaves only this helper and not the test, which then goes on with nothing
  // playing.
  void tocar(std::uint64_t posicao) {
    auto p = plano::ler_plano_para_tocar(plano_vazio());
    ASSERT_TRUE(p);
    auto r = comecar_a_tocar(placa_, {"s", 2, 48000, {}}, *p, fs::temp_directory_path(), posicao);
    ASSERT_TRUE(r) << r.error();
    atualizar_ocupado();
  }
  void monitorar() {
    auto p = plano::ler_plano_para_tocar(plano_vazio());
    ASSERT_TRUE(p);
    auto r = ligar_monitor(placa_, {"e", 2, 48000, {}}, {"s2", 2, 48000, {}}, *p);
    ASSERT_TRUE(r) << r.error();
    atualizar_ocupado();
  }
  bool tocando() { return static_cast<bool>(**reproducao_em_curso().travar()); }
  // Needs a running playback and a whole lock, as neither is checked. The lock is released when
  // the expression ends, while the returned pointer keeps the state alive even after the slot is
  // emptied.
  std::shared_ptr<motor::ReproducaoCompartilhada> compartilhada() { return (**reproducao_em_curso().travar())->compartilhada; }
  motor::PlacaVirtual placa_;
};

TEST_F(Vigia, OcupadoAvisaUmaVezPorMudanca) {
  atualizar_ocupado();
  EXPECT_TRUE(avisos_de_ocupado().empty()) << "nothing changed";
  tocar(0);
  atualizar_ocupado();
  EXPECT_EQ(avisos_de_ocupado(), std::vector<bool>{true});
  parar_reproducao_global();
  monitorar();
  parar_monitor_global();
  // One notice per change: playback on, playback off, monitor on, monitor off. The repeated update
  // above added none.
  EXPECT_EQ(avisos_de_ocupado(), (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(studio_ocupado());

  // A broken slot keeps the computer awake; the silence still empties it.
  reproducao_em_curso().envenenar_para_teste();
  atualizar_ocupado();
  EXPECT_TRUE(studio_ocupado());
  reproducao_em_curso().curar_para_teste();
  // Broken before the flag is worked out again, so the studio goes from one broken slot to the
  // other without a moment of rest. That is why the final list gains a single true and a single
  // false.
  monitor_em_curso().envenenar_para_teste();
  EXPECT_TRUE(monitor_ligado());
  atualizar_ocupado();
  EXPECT_TRUE(studio_ocupado());
  monitor_em_curso().curar_para_teste();
  atualizar_ocupado();
  EXPECT_EQ(avisos_de_ocupado(), (std::vector<bool>{true, false, true, false, true, false}));
}

TEST_F(Vigia, ConsultasDaReproducaoParaAGravacao) {
  EXPECT_FALSE(posicao_para_gravacao().tocando);
  EXPECT_EQ(latencia_para_gravacao(), 0u);
  EXPECT_FALSE(saida_da_reproducao());
  tocar(480000);
  const auto p = posicao_para_gravacao();
  EXPECT_TRUE(p.tocando);
  EXPECT_EQ(p.posicao, 480000u);
  const auto saida = saida_da_reproducao();
  ASSERT_TRUE(saida);
  EXPECT_EQ(saida->taxa, 48000u);
  EXPECT_GT(saida->latencia, 0u);
  EXPECT_EQ(latencia_para_gravacao(), saida->latencia);
  // For the recording a broken slot reads as nothing playing, the opposite of the busy flag, which
  // takes it for something running.
  reproducao_em_curso().envenenar_para_teste();
  EXPECT_FALSE(posicao_para_gravacao().tocando);
  EXPECT_EQ(latencia_para_gravacao(), 0u);
  EXPECT_FALSE(saida_da_reproducao());
}

// The counter that never moves is stopped once a whole second passed since the first check
// that saw it; one that moves every round never is; a rate change wins at once.
TEST_F(Vigia, ParadaDaReproducao) {
  // The instants are computed from t0 and handed to the checks, so seconds pass without any
  // sleeping.
  const auto t0 = std::chrono::steady_clock::now();
  tocar(1000);
  vigiar_reproducao(t0);
  // The earlier instant does not move the starting mark either: counted from t0 - 5 s, the check
  // at t0 + 999 ms would see 5.999 s and stop the playback.
  vigiar_reproducao(t0 - 5s);
  EXPECT_TRUE(tocando()) << "an earlier instant counts as no time";
  vigiar_reproducao(t0 + 999ms);
  EXPECT_TRUE(tocando());
  vigiar_reproducao(t0 + 1000ms);
  EXPECT_FALSE(tocando());
  {
    auto u = ultima_parada().travar();
    EXPECT_EQ((**u).causa, ParadaDaPlaca::placa_parou);
    // No buffer was ever asked for, so the position kept with the stop is the one the playback
    // started from.
    EXPECT_EQ((**u).posicao, 1000u);
  }
  EXPECT_FALSE(studio_ocupado());

  tocar(0);
  reiniciar_vigia_da_reproducao();
  auto saida = placa_.saida("s");
  ASSERT_TRUE(saida);
  for (int i = 0; i < 8; ++i) {
    const auto antes = compartilhada()->chamadas.load();
    ASSERT_TRUE(saida->executar_proximo());
    // The check must not run until the call has been counted; otherwise it could see the old
    // counter a second later and stop a playback that is moving.
    ASSERT_TRUE(motor::teste::esperar([&] { return compartilhada()->chamadas.load() > antes; }));
    vigiar_reproducao(t0 + i * 1s);
    ASSERT_TRUE(tocando()) << "round " << i;
  }
  // Raised by hand in place of the device. The flag decides the cause, so the stop is recorded as
  // taxa_mudou and not as the placa_parou of a still counter.
  compartilhada()->placa_parou.store(true);
  ASSERT_TRUE(saida->executar_proximo());
  vigiar_reproducao(t0 + 9s);
  EXPECT_FALSE(tocando());
  EXPECT_EQ((**ultima_parada().travar()).causa, ParadaDaPlaca::taxa_mudou);

  // A poisoned slot skips the round.
  tocar(0);
  vigiar_reproducao(t0);
  reproducao_em_curso().envenenar_para_teste();
  // Five seconds with a still counter would end the playback if this round counted.
  vigiar_reproducao(t0 + 5s);
  reproducao_em_curso().curar_para_teste();
  EXPECT_TRUE(tocando());
}

TEST_F(Vigia, SonoEDespertar) {
  // Nothing ran: no event.
  ao_ir_dormir();
  ao_acordar();
  EXPECT_TRUE(avisos_de_acordar().empty());

  tocar(0);
  monitorar();
  // What was running has to be noted before it is stopped, since both slots are already empty by
  // the time of the wake.
  ao_ir_dormir();
  EXPECT_FALSE(tocando());
  EXPECT_FALSE(monitor_ligado());
  EXPECT_FALSE(studio_ocupado());
  EXPECT_EQ((**ultima_parada().travar()).causa, ParadaDaPlaca::dormiu);
  ao_acordar();
  ao_acordar();
  ASSERT_EQ(avisos_de_acordar().size(), 1u) << "one event per sleep";
  // The event tells what ran before the sleep, not what runs now.
  EXPECT_EQ(json_do_acordar(avisos_de_acordar()[0]).dump(), R"({"tocava":true,"gravava":false,"monitor":true})");
}

// With no recording in the slot, the stop and the exit answer false, the latency is absent and a
// watchdog round simply returns, so callers need not check first.
TEST_F(Vigia, SemGravacao) {
  EXPECT_FALSE(gravando_agora());
  EXPECT_FALSE(parar_gravacao_com_causa(ParadaDaPlaca::placa_parou));
  EXPECT_FALSE(encerrar_gravacao_global());
  EXPECT_FALSE(latencia_da_gravacao());
  vigiar_gravacao(std::chrono::steady_clock::now());
  // No cause becomes a JSON null, and a cause becomes its name as text.
  EXPECT_EQ(json_da_parada(std::nullopt), Json(nullptr));
  EXPECT_EQ(json_da_parada(ParadaDaPlaca::taxa_mudou), Json("taxa_mudou"));
}

}  // namespace
}  // namespace qz::studio

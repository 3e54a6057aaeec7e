// The engine slots and the plan commands with engines running on virtual devices, and with
// their locks broken by a failed holder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "aparelhos_manuais.hpp"
#include "apoio.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"
#include "studio/em_curso/motor_em_curso.hpp"

namespace qz::studio {
namespace {

using json::Json;
namespace fs = std::filesystem;

// Builds a plan with one track, "v", that has no regions, so no audio file is needed. Two calls
// with different volumes give plans that differ only in that track's gain, enough to have
// something to swap in while an engine runs.
Json plano_json(double volume = 0) {
  return Json{{"taxa", 48000},
              {"faixas", Json::array({Json{{"id", "v"}, {"nome", "v"}, {"mudo", false}, {"solo", false},
                                           {"volume_db", volume}, {"pan", 0}, {"saida", Json{{"tipo", "master"}}},
                                           {"regioes", Json::array()}, {"sends", Json::array()}, {"monitor", 0}}})},
              {"master", Json{{"volume_db", 0}, {"saida_l", 0}, {"saida_r", 1}, {"cadeia", Json::array()}, {"mudo", false}}},
              {"buses", Json::array()}};
}

// One song of 48000 frames whose only part covers the first half, with no steps. The tests tell
// remembered lists apart by the id alone.
Json roteiro_json(const char* id) {
  return Json{{"musicas", Json::array({Json{{"id", id}, {"inicio", 0}, {"fim", 48000},
                                            {"partes", Json::array({Json::array({0, 24000})})},
                                            {"passos", Json::array()}}})}};
}

class MotorEmCurso : public testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", fs::temp_directory_path().c_str(), 1);
    placa_.acrescentar_aparelho(teste::aparelho_manual("s", motor::Sentido::saida));
    // "e2" is listed with the outputs of its interface, "s2".
    auto s2 = teste::aparelho_manual("s2", motor::Sentido::saida);
    s2.nome_da_interface = "Dois";
    auto e2 = teste::aparelho_manual("e2", motor::Sentido::captura);
    e2.nome_da_interface = "Dois";
    placa_.acrescentar_aparelho(std::move(s2));
    placa_.acrescentar_aparelho(teste::aparelho_manual("e", motor::Sentido::captura));
    placa_.acrescentar_aparelho(std::move(e2));
    // The remembered set list lives outside the fixture and survives from test to test, so each
    // one starts by clearing it.
    ASSERT_TRUE(studio_roteiro(std::nullopt));
  }
  // The locks are cured before anything is stopped or cleared: studio_roteiro skips a broken
  // set-list lock and fails on a broken playback lock, so clearing first could leave a list behind
  // for the next test.
  void TearDown() override {
    reproducao_em_curso().curar_para_teste();
    roteiro_guardado().curar_para_teste();
    monitor_em_curso().curar_para_teste();
    parar_reproducao_global();
    parar_monitor_global();
    studio_roteiro(std::nullopt);
  }
  // Copies the remembered list while the lock is held and lets go at the end of the expression.
  // The result of travar() is dereferenced unchecked, so call this only while the set-list lock is
  // whole.
  std::optional<Musicas> guardado() { return **roteiro_guardado().travar(); }
  motor::PlacaVirtual placa_;
};

TEST_F(MotorEmCurso, RoteiroLembradoTrocadoEApagado) {
  // Success answers null and not the list, which is why the slot itself is read afterwards.
  EXPECT_EQ(studio_roteiro(roteiro_json("a")).value(), nullptr);
  ASSERT_TRUE(guardado());
  EXPECT_EQ(guardado()->at(0).id, "a");
  // Unreadable: refused with the sentence, the remembered list unchanged.
  auto r = studio_roteiro(Json{{"musicas", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), plano::TEXTO_ROTEIRO_ILEGIVEL);
  EXPECT_EQ(guardado()->at(0).id, "a");
  // A JSON null clears the list just as std::nullopt does in SetUp.
  EXPECT_TRUE(studio_roteiro(Json(nullptr)));
  EXPECT_FALSE(guardado());
}

TEST_F(MotorEmCurso, TravasQuebradas) {
  reproducao_em_curso().envenenar_para_teste();
  // The command reports the broken playback lock, yet its first half has already happened: "b" is
  // stored. An error here does not mean that nothing changed.
  auto r = studio_roteiro(roteiro_json("b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), plano::TEXTO_STUDIO_TRAVOU);
  EXPECT_EQ(guardado()->at(0).id, "b") << "remembered before the playback lock was tried";
  // Two errors under the same broken lock show the order of the steps: a readable plan gets as far
  // as the lock and fails there, while a null plan is refused before the lock matters.
  EXPECT_EQ(studio_trocar_plano(plano_json()).error(), plano::TEXTO_STUDIO_TRAVOU);
  EXPECT_EQ(studio_trocar_plano(Json(nullptr)).error(), plano::TEXTO_PLANO_QUE_NAO_TOCA) << "read first";
  reproducao_em_curso().curar_para_teste();

  // A broken set-list lock is skipped: the answer is still null.
  roteiro_guardado().envenenar_para_teste();
  EXPECT_TRUE(studio_roteiro(roteiro_json("c")));
  roteiro_guardado().curar_para_teste();
  // "c" was answered with success but never stored, so the list from before the break is still
  // there.
  EXPECT_EQ(guardado()->at(0).id, "b");

  // This lock stays broken at the end of the test; TearDown cures it before stopping the monitor.
  monitor_em_curso().envenenar_para_teste();
  EXPECT_EQ(studio_monitor_plano(plano_json()).error(), plano::TEXTO_STUDIO_TRAVOU);
}

TEST_F(MotorEmCurso, PlanosChegamAosMotoresQueTocam) {
  // Nothing runs: taken and dropped.
  EXPECT_TRUE(studio_trocar_plano(plano_json()));
  EXPECT_TRUE(studio_monitor_plano(plano_json()));

  auto p = plano::ler_plano_para_tocar(plano_json());
  ASSERT_TRUE(p);
  const auto saida = montar_configuracao_de_saida(*placa_.listar_placas(), std::string("s"), 48000, 8);
  EXPECT_FALSE(saida.buffer) << "a buffer below 16 is not asked for";
  // Stored before the playback starts, so that the new player has a list to receive as its first
  // command.
  ASSERT_TRUE(studio_roteiro(roteiro_json("d")));
  ASSERT_TRUE(comecar_a_tocar(placa_, *p, fs::temp_directory_path(), std::string("s"), 0, 8));
  // The shared state is copied out in a short block so that the slot's lock is free again before
  // the waits. The commands below take the same lock and could not get through while it was held
  // here.
  std::shared_ptr<motor::ReproducaoCompartilhada> c;
  {
    auto slot = reproducao_em_curso().travar();
    ASSERT_TRUE(slot && **slot);
    c = (**slot)->compartilhada;
  }
  // The remembered set list went to the new player first.
  ASSERT_TRUE(motor::teste::esperar([&] { return c->comandos_aplicados.load() >= 1; }));
  EXPECT_TRUE(studio_trocar_plano(plano_json(-6)));
  EXPECT_TRUE(studio_roteiro(Json(nullptr)));
  // The three commands are the remembered list at the start, the plan at -6 dB and the cleared
  // list.
  ASSERT_TRUE(motor::teste::esperar([&] { return c->comandos_aplicados.load() >= 3; }));

  // "e2" is a capture device, yet it can be named as the output: it shares the interface name
  // "Dois" with "s2", so the list shows both as one entry under the id "e2".
  auto ligado = ligar_monitor(placa_, *p, std::string("e"), std::string("e2"), std::nullopt);
  ASSERT_TRUE(ligado) << ligado.error();
  EXPECT_TRUE(studio_monitor_plano(plano_json(-3)));
  parar_monitor_global();
  // The outer dereference opens the guard and the inner one reads the slot, so this checks that
  // the slot is empty after the stop.
  EXPECT_FALSE(**monitor_em_curso().travar());
  parar_reproducao_global();
  EXPECT_FALSE(**reproducao_em_curso().travar());
}

// "s" is an interface with outputs and no inputs: listed after the inputs with 0 of them, so a
// monitor asked of it is refused for that, and the monitor that ran is gone all the same.
TEST_F(MotorEmCurso, AparelhoSoDeSaidaNaListaENoMonitor) {
  // Four devices were added, in the order s, s2, e, e2, but three entries come back: inputs first
  // in the order they were added, then the interface that only has outputs.
  const auto lista = placa_.listar_placas().value();
  std::vector<std::string> ids;
  for (const auto& a : lista) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"e", "e2", "s"})) << "s2 is the outputs of e2's interface";
  EXPECT_EQ(lista.back().canais_entrada, 0u);
  EXPECT_EQ(lista.back().canais_saida, 2u);
  EXPECT_FALSE(lista.back().padrao_do_sistema);

  auto p = plano::ler_plano_para_tocar(plano_json());
  ASSERT_TRUE(p);
  // A monitor has to be running before the refused request. Without it the slot would be empty
  // anyway and the last check would prove nothing.
  ASSERT_TRUE(ligar_monitor(placa_, *p, std::string("e"), std::nullopt, std::nullopt));
  auto recusado = ligar_monitor(placa_, *p, std::string("s"), std::nullopt, std::nullopt);
  ASSERT_FALSE(recusado);
  EXPECT_EQ(recusado.error(), "Esse aparelho não tem entrada para monitorar.");
  EXPECT_FALSE(**monitor_em_curso().travar());
}

TEST(PedidosDaPlaca, BufferEEntradaEscolhida) {
  // Sizes from 16 to 4096 are accepted with both ends included. Anything outside is dropped and
  // not clamped: 15 and 4097 both give no request, the same as asking for nothing.
  for (auto [pedido, usado] : std::initializer_list<std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>>{
           {std::nullopt, std::nullopt}, {0, std::nullopt}, {8, std::nullopt}, {15, std::nullopt}, {16, 16},
           {4096, 4096}, {4097, std::nullopt}, {5000, std::nullopt}})
    EXPECT_EQ(buffer_pedido(pedido), usado) << pedido.value_or(0);

  const auto aparelho = [](std::string id, bool padrao) {
    motor::AparelhoDeAudio a;
    a.id = std::move(id);
    a.padrao_do_sistema = padrao;
    return a;
  };
  const std::vector<motor::AparelhoDeAudio> lista = {aparelho("a", false), aparelho("b", true), aparelho("c", false)};
  EXPECT_EQ(escolher_entrada(lista, std::nullopt)->id, "b") << "the system's default, though listed second";
  EXPECT_EQ(escolher_entrada(lista, std::string("c"))->id, "c");
  // An unknown id gives null and does not fall back to the default, so a caller can tell a device
  // that is gone from one that was not chosen.
  EXPECT_EQ(escolher_entrada(lista, std::string("x")), nullptr);
  // With no default marked, the first entry is taken. The id is read in the same expression
  // because the list is a temporary that ends with it.
  EXPECT_EQ(escolher_entrada({aparelho("a", false), aparelho("c", false)}, std::nullopt)->id, "a");
  EXPECT_EQ(escolher_entrada({}, std::nullopt), nullptr);
}

TEST(Latencia, MilissegundosComUmaDecimal) {
  // The value is frames * 1000 / rate, rounded to one decimal: 1000 frames at 48000 are 20.833 ms,
  // so 20.8, and 1 frame at 44100 is 0.023 ms, so 0.0. Zero frames or a zero rate give no value,
  // which is different from 0.0. The largest frame count checks that the multiplication does not
  // wrap around.
  const struct {
    std::uint64_t quadros;
    std::uint32_t taxa;
    std::optional<float> ms;
  } casos[] = {
      {480, 48000, 10.0f}, {1000, 48000, 20.8f}, {144, 48000, 3.0f}, {1, 44100, 0.0f},
      {1, 20000, 0.1f},  // exactly half a tenth: away from zero
      {0, 48000, std::nullopt}, {480, 0, std::nullopt},
      {~std::uint64_t{0}, 1, static_cast<float>(std::round(1.8446744073709552e19 * 10000.0) / 10.0)},
  };
  // The floats are compared exactly, so the rounding to a tenth has to be complete before the
  // result is narrowed to float.
  for (const auto& c : casos) EXPECT_EQ(milissegundos(c.quadros, c.taxa), c.ms) << c.quadros << " @ " << c.taxa;
}

}  // namespace
}  // namespace qz::studio

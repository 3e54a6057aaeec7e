// Mixed studio commands from several threads at once, for the ThreadSanitizer build
// (scripts/tsan-studio.sh): playback start and stop, steering, panels, the live monitor on and
// off, plan and set-list swaps and the latency reading, all on virtual sound cards that run in
// real time. Every answer must be a value or one of the texts the commands give; at the end
// everything stops and the slots are empty. QZ_ESTRESSE_SEGUNDOS sets the length (default 30).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "studio/em_curso/comandos_da_reproducao.hpp"
#include "qz-comum/relogio.hpp"
#include "studio/em_curso/comandos_do_plano.hpp"
#include "studio/em_curso/motor_em_curso.hpp"
#include "studio/em_curso/placa_do_studio.hpp"
#include "studio/em_curso/vigia.hpp"

namespace qz::studio {
namespace {

using json::Json;
namespace fs = std::filesystem;

constexpr std::uint32_t TAXA = 48000;
constexpr std::uint64_t QUADROS = TAXA;

void escrever_wav(const fs::path& caminho) {
  std::ofstream f(caminho, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + QUADROS * 2);
  f.write("WAVEfmt ", 8);
  u32(16), u16(1), u16(1), u32(TAXA), u32(TAXA * 2), u16(2), u16(16);
  f.write("data", 4);
  u32(QUADROS * 2);
  for (std::uint64_t i = 0; i < QUADROS; ++i)
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440.0 * i / TAXA))));
}

Json plano(double volume, bool monitor) {
  Json faixa = {{"id", "f1"}, {"nome", "Voz"}, {"mudo", false}, {"solo", false}, {"volume_db", volume}, {"pan", 0},
                {"saida", Json{{"tipo", "master"}}}, {"sends", Json::array()},
                {"monitor", monitor ? Json(0) : Json(nullptr)},
                {"regioes", Json::array({Json{{"id", "r1"}, {"arquivo", "Audio/voz.wav"}, {"inicio", 0},
                                              {"offset", 0}, {"duracao", QUADROS}, {"fade_in", 0},
                                              {"fade_out", 0}, {"ganho_db", 0}}})}};
  return {{"taxa", TAXA}, {"faixas", Json::array({faixa})}, {"buses", Json::array()},
          {"master", Json{{"volume_db", 0}, {"saida_l", 0}, {"saida_r", 1}, {"cadeia", Json::array()}, {"mudo", false}}}};
}

Json roteiro() {
  return Json{{"musicas", Json::array({Json{{"id", "m"}, {"inicio", 0}, {"fim", QUADROS},
                                            {"partes", Json::array({Json::array({0, QUADROS / 2})})},
                                            {"passos", Json::array()}}})}};
}

// The devices: two interfaces with inputs and outputs, so that a playback and the monitor can
// each hold an output of their own.
constexpr const char* PLACAS = R"({"aparelhos": [
  {"id": "placa", "sentido": "captura", "canais": 2, "interface": "Placa", "padrao": true, "pacote": 240},
  {"id": "placa-saida", "sentido": "saida", "canais": 2, "interface": "Placa", "padrao": true, "pacote": 240},
  {"id": "fones", "sentido": "captura", "canais": 1, "interface": "Fones", "pacote": 480},
  {"id": "fones-saida", "sentido": "saida", "canais": 2, "interface": "Fones", "pacote": 480}
]})";

bool texto_esperado(const std::string& t) {
  // Two starts racing for one output device, or a plan the monitor cannot take yet.
  return t.starts_with("Não deu para tocar: ") || t.starts_with("Não deu para ligar o monitor: ");
}

TEST(EstresseDoStudio, ComandosMisturadosDeVariasThreads) {
  const fs::path pasta = fs::temp_directory_path() / ("qz-estresse-" + std::to_string(::getpid()));
  fs::create_directories(pasta / "Audio");
  escrever_wav(pasta / "Audio" / "voz.wav");
  setenv("XDG_RUNTIME_DIR", pasta.c_str(), 1);
  setenv(VARIAVEL_DA_PLACA_VIRTUAL, PLACAS, 1);
  const char* s = std::getenv("QZ_ESTRESSE_SEGUNDOS");
  const auto duracao = std::chrono::seconds(s ? std::max(1, std::atoi(s)) : 30);
  const auto fim = std::chrono::steady_clock::now() + duracao;

  std::atomic<std::uint64_t> chamadas{0};
  std::atomic<std::uint64_t> inesperadas{0};
  std::atomic<std::uint64_t> tocadas{0}, monitores{0};
  std::mutex m_erros;
  std::vector<std::string> erros;
  const auto conferir = [&](const char* onde, const auto& r) {
    chamadas.fetch_add(1);
    if (r) return;
    if (texto_esperado(r.error())) return;
    inesperadas.fetch_add(1);
    std::lock_guard l(m_erros);
    if (erros.size() < 20) erros.push_back(std::string(onde) + ": " + r.error());
  };

  const auto trabalhador = [&](unsigned semente, auto corpo) {
    return std::thread([&, semente, corpo]() mutable {
      std::mt19937_64 g(semente);
      while (std::chrono::steady_clock::now() < fim) {
        corpo(g);
        std::this_thread::sleep_for(std::chrono::milliseconds(g() % 20));
      }
    });
  };
  const auto ate = [](std::mt19937_64& g, std::uint64_t n) { return g() % n; };

  std::vector<std::thread> threads;
  // Playback: start on either interface, stop now and then.
  threads.push_back(trabalhador(1, [&](std::mt19937_64& g) {
    const std::optional<std::string> aparelho = ate(g, 2) ? std::optional<std::string>("placa") : std::nullopt;
    const std::optional<std::uint32_t> buffer = ate(g, 2) ? std::optional<std::uint32_t>(256) : std::nullopt;
    auto r = tocar(pasta.string(), plano(0, false), aparelho, ate(g, QUADROS), buffer);
    if (r) tocadas.fetch_add(1);
    conferir("tocar", r);
    std::this_thread::sleep_for(std::chrono::milliseconds(ate(g, 200)));
    if (ate(g, 3) == 0) conferir("parar_de_tocar", parar_de_tocar());
  }));
  // Steering the playback that runs, if any.
  threads.push_back(trabalhador(2, [&](std::mt19937_64& g) {
    const std::uint64_t a = ate(g, QUADROS), b = a + 1 + ate(g, QUADROS);
    switch (ate(g, 8)) {
      case 0: conferir("pular", studio_pular(a)); break;
      case 1: conferir("repetir", studio_repetir(ate(g, 2) ? std::optional(std::pair(a, b)) : std::nullopt)); break;
      case 2: conferir("parar_em", studio_parar_em(ate(g, 2) ? std::optional(b) : std::nullopt)); break;
      case 3: conferir("agendar_pulo", studio_agendar_pulo(a, b)); break;
      case 4: conferir("cancelar_pulo", studio_cancelar_pulo()); break;
      case 5: conferir("agendar_cruzamento", studio_agendar_cruzamento(a, b, ate(g, 4800))); break;
      case 6:
        conferir("fade_da_banda", studio_fade_da_banda(
                                      ate(g, 2) ? std::optional(plano::FadeDaBanda{ate(g, 2) == 0, ate(g, 9600), a, b})
                                                : std::nullopt));
        break;
      default: conferir("painel_reproducao", studio_painel_reproducao()); break;
    }
  }));
  // The live monitor on the other interface, on and off.
  threads.push_back(trabalhador(3, [&](std::mt19937_64& g) {
    if (ate(g, 3)) {
      auto r = ligar_o_monitor(plano(-3, true), std::string("fones"), std::string("fones"),
                               ate(g, 2) ? std::optional<std::uint32_t>(128) : std::nullopt);
      if (r) monitores.fetch_add(1);
      conferir("ligar_o_monitor", r);
    } else {
      conferir("desligar_o_monitor", desligar_o_monitor());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ate(g, 150)));
  }));
  // Panels and the latency reading, as the page polls them.
  threads.push_back(trabalhador(4, [&](std::mt19937_64& g) {
    conferir("painel_reproducao", studio_painel_reproducao());
    conferir("painel_monitor", studio_painel_monitor(ate(g, 300)));
    const Json l = studio_latencia();
    chamadas.fetch_add(1);
    if (!l.is_object() || !l.contains("entrada_ms") || !l.contains("saida_ms")) inesperadas.fetch_add(1);
  }));
  // Plan and set-list swaps of whatever runs.
  threads.push_back(trabalhador(5, [&](std::mt19937_64& g) {
    switch (ate(g, 3)) {
      case 0: conferir("trocar_plano", studio_trocar_plano(plano(-static_cast<double>(ate(g, 12)), false))); break;
      case 1: conferir("monitor_plano", studio_monitor_plano(plano(-static_cast<double>(ate(g, 12)), true))); break;
      default: conferir("roteiro", studio_roteiro(ate(g, 2) ? std::optional(roteiro()) : std::optional(Json(nullptr)))); break;
    }
  }));
  // The watchdog's rounds, its automatic stop, and the silence of an exit or a page reload.
  threads.push_back(trabalhador(6, [&](std::mt19937_64& g) {
    switch (ate(g, 6)) {
      case 0: parar_reproducao_com_causa(ParadaDaPlaca::placa_parou); break;
      case 1: parar_reproducao_global(); break;
      case 2: parar_monitor_global(); break;
      default: rodada_do_vigia(relogio().agora()); break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + ate(g, 200)));
  }));
  for (auto& t : threads) t.join();

  for (const auto& e : erros) ADD_FAILURE() << e;
  EXPECT_EQ(inesperadas.load(), 0u);
  EXPECT_GT(chamadas.load(), 100u);
  // The engines really ran: most starts succeed.
  EXPECT_GT(tocadas.load(), 10u);
  EXPECT_GT(monitores.load(), 10u);
  std::cout << chamadas.load() << " calls, " << tocadas.load() << " playbacks, " << monitores.load()
            << " monitors started\n";

  ASSERT_TRUE(parar_de_tocar());
  ASSERT_TRUE(desligar_o_monitor());
  EXPECT_EQ(studio_painel_reproducao().value(), nullptr);
  EXPECT_EQ(studio_painel_monitor(4).value(), nullptr);
  EXPECT_EQ(studio_latencia(), (Json{{"entrada_ms", nullptr}, {"saida_ms", nullptr}}));
  studio_roteiro(Json(nullptr));
  std::error_code ec;
  fs::remove_all(pasta, ec);
}

}  // namespace
}  // namespace qz::studio

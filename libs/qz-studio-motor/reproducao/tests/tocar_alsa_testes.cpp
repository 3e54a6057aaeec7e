// The player through real libasound: ALSA's file plugin (on a configuration of the test's own,
// ALSA_CONFIG_PATH) writes what the player sends to a WAV, which must hold the same samples as
// the mixing engine's offline render of the project. The device is paced by a virtual clock
// that the test moves on only once the player has rendered ahead, so no buffer runs dry.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <thread>

#include "apoio.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-studio-motor/placa/alsa.hpp"
#include "qz-studio-motor/placa/sistema.hpp"
#include "qz-studio-motor/reproducao/tocar.hpp"

namespace qz::motor {
namespace {

using namespace std::chrono_literals;
using teste::PastaTemporaria;
namespace fs = std::filesystem;

constexpr std::uint32_t TAXA = 48000;
constexpr std::uint64_t QUADROS = 10 * TAXA;

std::vector<float> dados_f32_do_wav(const fs::path& c) {
  const auto b = teste::ler_bytes(c);
  std::size_t p = 12;
  while (p + 8 <= b.size()) {
    const std::uint32_t s = teste::u32(b, p + 4);
    if (std::memcmp(b.data() + p, "data", 4) == 0) {
      std::vector<float> r((b.size() - p - 8) / 4);
      std::memcpy(r.data(), b.data() + p + 8, r.size() * 4);
      return r;
    }
    p += 8 + s + (s & 1);
  }
  return {};
}

bool esperar(const std::function<bool()>& pronto) {
  const auto fim = std::chrono::steady_clock::now() + 30s;
  while (!pronto()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Four tracks of noise with their own levels and pans, one behind a 2 ms look-ahead gate (so
// the paths are latency-compensated), one through a bus.
plano::Plano projeto(const fs::path& pasta) {
  plano::Plano p = teste::plano_vazio(TAXA);
  const float pans[] = {-0.6f, 0.0f, 0.35f, 1.0f};
  const float volumes[] = {-3.0f, -6.0f, -1.5f, -9.0f};
  for (int k = 0; k < 4; ++k) {
    std::vector<float> a(QUADROS + TAXA);
    std::uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(k + 1);
    for (auto& v : a) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = static_cast<float>(static_cast<std::int64_t>(x >> 40) - (1 << 23)) / static_cast<float>(1 << 24);
    }
    const std::string nome = fmt::format("f{}.wav", k);
    teste::escrever_wav_f32(pasta / nome, a, TAXA);
    auto f = teste::faixa(fmt::format("f{}", k), {teste::regiao(nome, 0, a.size())});
    f.pan = pans[k];
    f.volume_db = volumes[k];
    p.faixas.push_back(f);
  }
  plano::ProcessamentoDaFaixa proc;
  proc.cadeia.push_back(teste::gate_com_antecipacao(2));
  p.faixas[1].processamento = proc;
  p.buses.push_back(teste::bus("b"));
  p.faixas[3].saida = teste::para_bus("b");
  return p;
}

TEST(TocarNoAlsa, DezSegundosNoArquivoIguaisAMisturaOffline) {
  PastaTemporaria pasta;
  {
    std::ofstream f(*pasta / "asoundrc");
    f << "pcm.null { type null }\n"
         "pcm.saida { type file slave.pcm \"null\" file \""
      << (*pasta / "saida.wav").string() << "\" format \"wav\" }\n";
  }
  ::setenv("ALSA_CONFIG_PATH", (*pasta / "asoundrc").c_str(), 1);
  RelogioVirtual relogio(false);
  instalar_relogio(&relogio);
  const plano::Plano p = projeto(*pasta);
  {
    PlacaDoSistema placa(criar_backend_alsa());
    auto r = iniciar_reproducao(placa, {std::string("saida"), 2, TAXA, 256}, p, *pasta, 0);
    ASSERT_TRUE(r) << r.error();
    auto& c = *(*r)->compartilhada;
    // Let the device through four periods at a time, each once the player is 50 ms ahead (the
    // stream's first write waits for the clock to pass the silence written before it started).
    while (c.tocados.load() < QUADROS + TAXA / 10) {
      ASSERT_TRUE(esperar([&] { return c.base_do_adiante.load() == c.tocados.load() && c.adiante.load() >= 2400; }))
          << "played " << c.tocados.load();
      const auto antes = c.chamadas.load();
      relogio.avancar(std::chrono::microseconds(4 * 256 * 1'000'000 / TAXA + 1));
      const auto prazo = std::chrono::steady_clock::now() + 20ms;
      while (c.chamadas.load() == antes && std::chrono::steady_clock::now() < prazo) std::this_thread::sleep_for(100us);
    }
    EXPECT_EQ(c.faltas.load(), 0u);
    (*r).reset();
  }
  instalar_relogio(nullptr);
  ::unsetenv("ALSA_CONFIG_PATH");

  auto e = preparar_mistura(*pasta);
  const auto referencia = teste::renderizar(p, *e, 0, QUADROS, 2, bloco_da_reproducao(TAXA));
  const auto gravado = dados_f32_do_wav(*pasta / "saida.wav");
  // The stream writes a buffer of silence before it starts; the first played frame follows.
  std::size_t inicio = 0;
  while (inicio < gravado.size() && gravado[inicio] == 0.0f && gravado[inicio + 1] == 0.0f) inicio += 2;
  ASSERT_GE(gravado.size(), inicio + 2 * QUADROS);
  // After the 15 ms fade-in the output is the offline mix, sample for sample.
  std::size_t diferentes = 0;
  for (std::size_t i = 2 * 720; i < 2 * QUADROS; ++i)
    if (gravado[inicio + i] != referencia[i] && ++diferentes < 5)
      ADD_FAILURE() << "sample " << i << ": " << gravado[inicio + i] << " vs " << referencia[i];
  EXPECT_EQ(diferentes, 0u);
  for (std::size_t i = 0; i < 2 * 720; ++i) ASSERT_LE(std::abs(gravado[inicio + i]), std::abs(referencia[i]) + 1e-6f);
}

}  // namespace
}  // namespace qz::motor

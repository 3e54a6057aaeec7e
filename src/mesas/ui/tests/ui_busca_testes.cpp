// The Ui search: the wait, the targets, the sweep candidates, the batches of workers (their
// limits, their joins when a start fails, a failing probe), and one probe against the
// simulated console on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "mesas/ui/tests/console_ui_processo.hpp"
#include "mesas/ui/ui_busca.hpp"
#include "qz-comum/relogio.hpp"

using namespace qz;
using namespace qz::mesas;
using namespace std::chrono_literals;

namespace {

// Gives the address in host byte order, so the tests can add a host number to it and take the last
// octet with `& 0xFF`.
std::uint32_t ip(const char* t) {
  in_addr a{};
  ::inet_pton(AF_INET, t, &a);
  return ntohl(a.s_addr);
}

// Splits the address with its most significant octet first. The host part is kept as given,
// because the sweep leaves this machine's own address out.
rede::RedeLocal rede(const char* endereco, std::uint8_t prefixo,
                           rede::TipoDeInterface tipo = rede::TipoDeInterface::Comum) {
  const std::uint32_t a = ip(endereco);
  return {tipo, {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
                 static_cast<std::uint8_t>(a)},
          prefixo};
}

TEST(BuscaUi, Espera) {
  // No wait given means 900 ms. A given one is held between 200 and 3000 ms, so 0 and 150 both
  // become 200 and 10000 becomes 3000; zero counts as given, not as absent.
  const std::pair<std::optional<std::uint64_t>, std::chrono::milliseconds> casos[] = {
      {std::nullopt, 900ms}, {0, 200ms}, {150, 200ms}, {10000, 3000ms}, {1234, 1234ms}};
  for (const auto& [ms, espera] : casos) EXPECT_EQ(espera_da_busca_ui(ms), espera);
}

TEST(BuscaUi, Alvos) {
  EXPECT_EQ(juntar_alvos_ui({}, {}), (std::vector<std::uint32_t>{ip("10.10.1.1")}));
  EXPECT_EQ(juntar_alvos_ui({" 192.168.1.20 ", "192.168.1.20", "abc", "127.0.0.1", "0.0.0.0", "10.10.1.1",
                             "255.255.255.255", "\t192.168.1.21\n"},
                            {}),
            (std::vector<std::uint32_t>{ip("192.168.1.20"), ip("10.10.1.1"), ip("192.168.1.21")}));
  // Public, multicast and malformed addresses are never probed; link-local ones are.
  EXPECT_EQ(juntar_alvos_ui({"8.8.8.8", "224.0.0.1", "192.168.1.256", "192.168.01.1", "169.254.3.4", "172.20.0.9"}, {}),
            (std::vector<std::uint32_t>{ip("169.254.3.4"), ip("172.20.0.9"), ip("10.10.1.1")}));
  // A swept host that is also listed keeps its listed place.
  EXPECT_EQ(juntar_alvos_ui({"192.168.1.7"}, {ip("192.168.1.9"), ip("192.168.1.7"), ip("127.0.0.5"), 0u}),
            (std::vector<std::uint32_t>{ip("192.168.1.7"), ip("10.10.1.1"), ip("192.168.1.9")}));
  // At most 256 targets, the access point among them.
  std::vector<std::string> muitos;
  for (int i = 0; i < 300; ++i) muitos.push_back("192.168." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  const auto alvos = juntar_alvos_ui(muitos, {ip("192.168.9.9")});
  ASSERT_EQ(alvos.size(), MAIS_ALVOS_UI);
  EXPECT_EQ(alvos.back(), ip("10.10.1.1"));
  EXPECT_EQ(alvos.front(), ip("192.168.0.1"));
  for (auto a : alvos) EXPECT_TRUE(alvo_permitido_ui(a));
}

TEST(BuscaUi, CandidatosDaVarredura) {
  // A /24 has 254 host addresses; without this machine's own .37 that leaves 253.
  const auto c24 = candidatos_da_varredura_ui({rede("192.168.1.37", 24)});
  ASSERT_EQ(c24.size(), 253u);
  EXPECT_EQ(c24.front(), ip("192.168.1.1"));
  EXPECT_EQ(c24.back(), ip("192.168.1.254"));
  EXPECT_EQ(std::count(c24.begin(), c24.end(), ip("192.168.1.37")), 0);
  EXPECT_TRUE(candidatos_da_varredura_ui({rede("10.0.0.5", 8)}).empty());
  EXPECT_TRUE(candidatos_da_varredura_ui({rede("172.14.3.9", 24)}).empty());
  EXPECT_TRUE(candidatos_da_varredura_ui({rede("192.168.5.5", 24, rede::TipoDeInterface::Virtual)}).empty());
  const auto c26 = candidatos_da_varredura_ui({rede("192.168.1.37", 26)});
  ASSERT_EQ(c26.size(), 61u);
  EXPECT_EQ(c26.front(), ip("192.168.1.1"));
  EXPECT_EQ(c26.back(), ip("192.168.1.62"));
  // A /31 holds only .36 and .37. The lower address is not offered as a candidate, so .37 finds
  // nobody while .36 still finds .37.
  EXPECT_EQ(candidatos_da_varredura_ui({rede("192.168.1.37", 31)}), std::vector<std::uint32_t>{});
  EXPECT_EQ(candidatos_da_varredura_ui({rede("192.168.1.36", 31)}), std::vector<std::uint32_t>{ip("192.168.1.37")});
  EXPECT_TRUE(candidatos_da_varredura_ui({rede("192.168.1.36", 32)}).empty());
  // Two adapters on one subnet sweep it twice; the whole is bounded.
  EXPECT_EQ(candidatos_da_varredura_ui({rede("192.168.1.2", 24), rede("192.168.1.3", 24)}).size(), 506u);
  std::vector<rede::RedeLocal> cinco;
  for (int i = 0; i < 5; ++i) cinco.push_back(rede(("192.168." + std::to_string(i) + ".1").c_str(), 24));
  EXPECT_EQ(candidatos_da_varredura_ui(cinco).size(), MAIS_CANDIDATOS_UI);
}

// Probes that record how many ran at once and in which batches.
struct Sondas {
  // Guards the three fields below, which the probes change from several worker threads at once.
  std::mutex m;
  int agora = 0;
  int maximo = 0;
  std::vector<std::uint32_t> feitas;
  // Starts from the real means and replaces only what touches the network, so the thread starter
  // stays the real one. The probe keeps a pointer to this object, which must outlive the search.
  MeiosDaBuscaUi meios() {
    MeiosDaBuscaUi x = meios_da_busca_ui();
    x.porta = 8080;
    x.redes = [] { return std::vector<rede::RedeLocal>{rede("192.168.7.1", 24)}; };
    x.aceitam_tcp = [](std::span<const std::uint32_t> ips, std::uint16_t porta, std::chrono::milliseconds prazo) {
      EXPECT_EQ(porta, 8080);
      EXPECT_EQ(prazo, 150ms);
      EXPECT_LE(ips.size(), LOTE_DA_VARREDURA_UI);
      std::vector<bool> r;
      // Only hosts ending in .5 or .200 seem to accept TCP. The answers stand in the order of
      // `ips`, one for each address.
      for (auto a : ips) r.push_back((a & 0xFF) == 5 || (a & 0xFF) == 200);
      return r;
    };
    x.sondar = [this](std::uint32_t a, std::uint16_t, std::chrono::milliseconds espera) -> std::optional<UiAchada> {
      {
        std::lock_guard l(m);
        maximo = std::max(maximo, ++agora);
      }
      // Sleeps without the lock, so that probes of one batch overlap and `maximo` sees how many
      // run together.
      std::this_thread::sleep_for(2ms);
      std::lock_guard l(m);
      --agora;
      feitas.push_back(a);
      // Only a host whose last octet is a multiple of ten answers as a console.
      if ((a & 0xFF) % 10 != 0) return std::nullopt;
      // The firmware field carries the wait the probe was given, which lets a test check that it
      // arrived unchanged.
      return UiAchada{std::to_string(a & 0xFF), "Ui16", "ui16", std::to_string(espera.count())};
    };
    return x;
  }
};

TEST(BuscaUi, LotesDeSondas) {
  Sondas s;
  std::vector<std::uint32_t> alvos;
  for (std::uint32_t i = 1; i <= 40; ++i) alvos.push_back(ip("192.168.2.0") + i);
  const auto r = sondar_uis(alvos, 900ms, s.meios());
  ASSERT_TRUE(r) << r.error();
  EXPECT_LE(s.maximo, 32);
  ASSERT_EQ(s.feitas.size(), 40u);
  // The second batch (33..40) starts only once the first has ended.
  for (std::size_t k = 0; k < 32; ++k) EXPECT_LE(s.feitas[k] & 0xFF, 32u) << k;
  std::set<std::string> achadas;
  for (const auto& u : *r) achadas.insert(u.ip);
  EXPECT_EQ(achadas, (std::set<std::string>{"10", "20", "30", "40"}));
  EXPECT_EQ(r->front().firmware, "900");
}

TEST(BuscaUi, BuscaComVarredura) {
  Sondas s;
  const auto r = buscar_uis({"192.168.7.30"}, true, 1234ms, s.meios());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::set<std::uint32_t>(s.feitas.begin(), s.feitas.end()),
            (std::set<std::uint32_t>{ip("192.168.7.30"), ip("10.10.1.1"), ip("192.168.7.5"), ip("192.168.7.200")}));
  ASSERT_EQ(r->size(), 2u);  // .30 and .200 answer; 10.10.1.1 and .5 do not
  Sondas sem;
  ASSERT_TRUE(buscar_uis({}, false, 900ms, sem.meios()));
  EXPECT_EQ(sem.feitas, std::vector<std::uint32_t>{ip("10.10.1.1")});
}

TEST(BuscaUi, FalhaAoIniciarJuntaAsOutrasLinhas) {
  Sondas s;
  auto meios = s.meios();
  std::atomic<int> iniciadas{0};
  std::atomic<int> terminadas{0};
  meios.iniciar = [&](std::function<void()> f) {
    // `fetch_add` returns the count before the call, so the fifth start throws while four workers
    // already exist.
    if (iniciadas.fetch_add(1) == 4) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread([f = std::move(f), &terminadas] {
      // Keeps the four workers busy when the start fails. A call that returned without joining
      // them would leave `terminadas` below 4.
      std::this_thread::sleep_for(20ms);
      f();
      terminadas.fetch_add(1);
    });
  };
  std::vector<std::uint32_t> alvos;
  for (std::uint32_t i = 1; i <= 10; ++i) alvos.push_back(ip("192.168.2.0") + i);
  const auto r = sondar_uis(alvos, 900ms, meios);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("a busca de mesas Ui falhou: ")) << r.error();
  EXPECT_EQ(terminadas.load(), 4);  // every started worker ended before the call returned
}

TEST(BuscaUi, SondaQueFalhaNaoDerrubaOPrograma) {
  auto meios = meios_da_busca_ui();
  meios.sondar = [](std::uint32_t a, std::uint16_t, std::chrono::milliseconds) -> std::optional<UiAchada> {
    // An exception that leaves a thread's function ends the whole program, so the worker has to
    // catch this one and hand it over as the call's error.
    if ((a & 0xFF) == 3) throw std::runtime_error("falhou");
    return std::nullopt;
  };
  const auto r = sondar_uis({ip("192.168.2.1"), ip("192.168.2.3")}, 900ms, meios);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("a busca de mesas Ui falhou: "));
}

using Console = teste::ConsoleUiProcesso;

TEST(BuscaUi, SondaDeUmConsole) {
  // The blanks around the firmware text must be gone from the result.
  Console ui24({"--modelo", "ui24", "--firmware", " 1.0.7890 "});
  ASSERT_NE(ui24.porta(), 0);
  EXPECT_EQ(sondar_ui(ip("127.0.0.1"), ui24.porta(), 900ms), (UiAchada{"127.0.0.1", "Ui24R", "ui24", "1.0.7890"}));
  Console sem_modelo({"--sem-modelo"});
  EXPECT_EQ(sondar_ui(ip("127.0.0.1"), sem_modelo.porta(), 200ms), std::nullopt);
}

TEST(BuscaUi, SondaSoComModeloEsperaMetadeDoTempo) {
  Console ui12({"--modelo", "ui12", "--sem-firmware"});
  ASSERT_NE(ui12.porta(), 0);
  RelogioVirtual relogio(false);
  instalar_relogio(&relogio);
  // The probe blocks, so it runs on another thread while this one moves the virtual clock.
  auto r = std::async(std::launch::async, [&] { return sondar_ui(ip("127.0.0.1"), ui12.porta(), 1000ms); });
  // The model came at once; meters keep coming, but the probe listens on until half the wait.
  for (int i = 0; i < 10; ++i) {
    // Ten steps of 40 ms reach 400 ms, still short of the 500 ms that are half the wait. The 30 ms
    // below are real time, in which the probe could wrongly finish.
    relogio.avancar(40ms);
    EXPECT_EQ(r.wait_for(30ms), std::future_status::timeout) << i;
  }
  // Small steps carry the clock past the half-way point, with real pauses for the probe to read;
  // the count bounds the loop if it does not end.
  for (int i = 0; i < 500 && r.wait_for(20ms) != std::future_status::ready; ++i) relogio.avancar(20ms);
  instalar_relogio(nullptr);
  ASSERT_EQ(r.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(r.get(), (UiAchada{"127.0.0.1", "Ui12", "ui12", ""}));
}

}  // namespace

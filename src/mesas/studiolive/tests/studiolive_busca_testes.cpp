// StudioLive search: announcements, the bounded table with its 10-second memory, the wait,
// the listener on a real socket (loopback only), and the name ordering.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mesas/busca.hpp"
#include "mesas/studiolive/studiolive_busca.hpp"
#include "mesas/studiolive/tests/studiolive_ajuda.hpp"
#include "qz-comum/relogio.hpp"

using namespace qz::mesas;
using namespace qz::mesas::teste_sl;
using namespace std::chrono_literals;
using qz::json::Json;

namespace {

// Builds an announcement datagram: four fixed bytes, the port in little-endian order (53000 is
// sent as 08 CF), two type letters, filler up to byte 32, then the texts, each closed by a zero
// byte. The filler is 0xEE rather than zero, so a reader that started on the texts too early would
// pick up junk.
Bytes anuncio(std::initializer_list<std::string_view> textos, std::uint16_t porta = 53000, std::string_view tipo = "DA") {
  Bytes d = {0x55, 0x43, 0x00, 0x01, static_cast<std::uint8_t>(porta), static_cast<std::uint8_t>(porta >> 8),
             static_cast<std::uint8_t>(tipo[0]), static_cast<std::uint8_t>(tipo[1])};
  d.resize(32, 0xEE);
  for (auto t : textos) {
    d.insert(d.end(), t.begin(), t.end());
    d.push_back(0);
  }
  return d;
}

TEST(BuscaStudioLive, Anuncios) {
  const std::uint32_t ip = 0xC0A8010A;
  // The texts are read as model, one that is ignored, serial and name. Model and name lose their
  // outer spaces, while the serial keeps its trailing one.
  auto a = ler_anuncio_studiolive(anuncio({" StudioLive 32S ", "x", "SN123 ", " Palco "}, 53001), ip);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (StudioLiveAchada{"192.168.1.10", "Palco", "StudioLive 32S", "SN123 ", 53001}));
  EXPECT_EQ(escrever_studiolive_achada(*a).dump(),
            R"({"ip":"192.168.1.10","nome":"Palco","modelo":"StudioLive 32S","serie":"SN123 ","porta":53001})");
  // With no fourth text the model serves as the name, and a missing serial becomes an empty
  // string.
  auto so = ler_anuncio_studiolive(anuncio({"StudioLive 16"}), ip);
  ASSERT_TRUE(so);
  EXPECT_EQ(so->nome, "StudioLive 16");
  EXPECT_EQ(so->serie, "");
  EXPECT_EQ(ler_anuncio_studiolive(anuncio({"StudioLive 16", "x", "S1"}), ip)->nome, "StudioLive 16");
  // Empty pieces do not count: two zero bytes in a row shift nothing.
  auto vazios = ler_anuncio_studiolive(anuncio({"StudioLive 24", "", "x", "", "S2", "Nome"}), ip);
  ASSERT_TRUE(vazios);
  EXPECT_EQ(vazios->serie, "S2");
  EXPECT_EQ(vazios->nome, "Nome");
  EXPECT_FALSE(ler_anuncio_studiolive(anuncio({"Studio Live 24"}), ip));
  EXPECT_FALSE(ler_anuncio_studiolive(anuncio({"  "}), ip));
  EXPECT_FALSE(ler_anuncio_studiolive(anuncio({"StudioLive 24"}, 1, "DB"), ip));
  Bytes curto = anuncio({});
  EXPECT_EQ(curto.size(), 32u);
  EXPECT_FALSE(ler_anuncio_studiolive(curto, ip));
}

// Puts a virtual clock in place of the program's clock for the length of one test. TearDown must
// take it out again, because the installed pointer refers to a member that dies with the fixture.
struct ComRelogio : ::testing::Test {
  qz::RelogioVirtual relogio{true};
  void SetUp() override { qz::instalar_relogio(&relogio); }
  void TearDown() override { qz::instalar_relogio(nullptr); }
};

TEST_F(ComRelogio, TabelaLembraDezSegundos) {
  TabelaDeStudioLives t;
  const auto t0 = relogio.agora();
  t.registrar(0x0A000009, {"10.0.0.9", "a", "StudioLive", "", 1}, t0);
  t.registrar(0x0A00000A, {"10.0.0.10", "b", "StudioLive", "", 1}, t0 + 1s);
  t.registrar(0x0A00000A, {"10.0.0.10", "b2", "StudioLive", "", 1}, t0 + 2s);  // same address: one entry
  // The first console is 9 s old here and still listed. At 10 s it is gone, while the second, last
  // heard at 2 s, stays until 12 s.
  auto l = t.listar(t0 + 9s);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].ip, "10.0.0.10");  // compared as text
  EXPECT_EQ(l[0].nome, "b2");
  EXPECT_EQ(t.listar(t0 + 10s).size(), 1u);  // heard 10 s ago: gone
  EXPECT_EQ(t.listar(t0 + 12s).size(), 0u);
}

TEST_F(ComRelogio, TabelaLimitada) {
  TabelaDeStudioLives t;
  const auto t0 = relogio.agora();
  for (std::uint32_t i = 0; i < STUDIOLIVES_MAXIMAS + 50; ++i)
    t.registrar(0x0A000000 + i, {fmt::format("10.0.{}.{}", i / 256, i % 256), "x", "StudioLive", "", 1},
                t0 + std::chrono::milliseconds(i));
  const auto l = t.listar(t0 + 1s);
  EXPECT_EQ(l.size(), STUDIOLIVES_MAXIMAS);
  // The ones heard longest ago made room.
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const auto& a) { return a.ip == "10.0.0.0"; }), 0);
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const auto& a) { return a.ip == "10.0.1.49"; }), 1);
  // A poisoned table reads as empty instead of raising an error.
  t.envenenar_para_teste();
  EXPECT_TRUE(t.listar(t0 + 1s).empty());
}

TEST_F(ComRelogio, EsperaAteHaverUma) {
  TabelaDeStudioLives t;
  const auto t0 = relogio.agora();
  // The wait runs on virtual time and must take its full 700 ms when nobody is known; the 100 ms
  // of slack leaves room for waiting in steps.
  EXPECT_TRUE(t.esperar(700ms).empty());
  EXPECT_GE(relogio.agora() - t0, 700ms);
  EXPECT_LT(relogio.agora() - t0, 800ms);
  t.registrar(1, {"0.0.0.1", "x", "StudioLive", "", 1}, relogio.agora());
  const auto t1 = relogio.agora();
  EXPECT_EQ(t.esperar(3000ms).size(), 1u);
  EXPECT_EQ(relogio.agora(), t1);  // known already: at once
}

TEST(BuscaStudioLive, Espera) {
  // No request means 700 ms; a given one is held between 200 and 3500 ms.
  EXPECT_EQ(espera_da_busca_studiolive(std::nullopt), 700ms);
  EXPECT_EQ(espera_da_busca_studiolive(0), 200ms);
  EXPECT_EQ(espera_da_busca_studiolive(150), 200ms);
  EXPECT_EQ(espera_da_busca_studiolive(1200), 1200ms);
  EXPECT_EQ(espera_da_busca_studiolive(5000), 3500ms);
}

TEST(BuscaStudioLive, EscutaNumaPortaDeLoopback) {
  // A free port: bind one, read its number, release it.
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  const std::uint16_t porta = ntohs(a.sin_port);
  ::close(s);

  static TabelaDeStudioLives tabela;  // the listener never ends: it outlives the test
  ASSERT_TRUE(iniciar_escuta_studiolive(porta, tabela));
  const int e = ::socket(AF_INET, SOCK_DGRAM, 0);
  a.sin_port = htons(porta);
  const Bytes longo = [] {
    // Padded to 513 bytes, one over the limit. Both datagrams come from the same address and would
    // share one table entry, so the name FOH shows which was taken.
    Bytes d = anuncio({"StudioLive 64S", "x", "S", "Longo"});
    d.resize(513, 'x');
    return d;
  }();
  ::sendto(e, longo.data(), longo.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);  // over 512 bytes: dropped
  const Bytes d = anuncio({"StudioLive 64S", "x", "S", "FOH"});
  ::sendto(e, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(e);
  const auto l = tabela.esperar(3000ms);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].nome, "FOH");
  EXPECT_EQ(l[0].ip, "127.0.0.1");
}

TEST(BuscaStudioLive, ComparaPorNome) {
  const Json a = {{"nome", "alfa"}}, A = {{"nome", "ALFA"}}, ab = {{"nome", "alfab"}}, sem = Json::object(),
             num = {{"nome", 3}}, e = {{"nome", "Éder"}}, z = {{"nome", "zeta"}};
  // False in both directions means equal, so letter case does not affect the order. A missing name
  // and one that is not text also rank as equal, ahead of real names.
  EXPECT_FALSE(comparar_por_nome(a, A));
  EXPECT_FALSE(comparar_por_nome(A, a));
  EXPECT_TRUE(comparar_por_nome(a, ab));
  EXPECT_FALSE(comparar_por_nome(ab, a));
  EXPECT_TRUE(comparar_por_nome(sem, a));
  EXPECT_TRUE(comparar_por_nome(num, a));
  EXPECT_FALSE(comparar_por_nome(num, sem));
  EXPECT_TRUE(comparar_por_nome(z, e));  // "éder" after "zeta" in byte order
  EXPECT_TRUE(comparar_por_nome(Json("x"), a));
}

}  // namespace

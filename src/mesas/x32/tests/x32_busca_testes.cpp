// Model recognition and the console search, against consoles on loopback addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "mesas/x32/x32_busca.hpp"
#include "mesas/x32/tests/x32_ajuda.hpp"

using namespace qz::mesas;
using namespace std::chrono_literals;

namespace {

TEST(ModelosX32, Familias) {
  // Blanks and letter case do not matter and a suffix is allowed, but a cut-off name or an empty
  // one is refused.
  const std::vector<std::pair<std::string, bool>> x32 = {
      {"X32", true}, {" m32c ", true}, {"x32rack", true}, {"M32-LIVE", true}, {"X3", false}, {"XR18", false}, {"", false}};
  for (const auto& [m, e] : x32) {
    EXPECT_EQ(e_familia_x32(m), e) << m;
  }
  // Besides the bare name, the only suffix taken is three pairs of hex digits: two pairs, four
  // pairs or a G give null.
  const std::vector<std::pair<std::string, const char*>> xair = {
      {"xr12", "XR12"},          {" XR18 ", "XR18"},   {"XR18-1A-2B-3C", "XR18"}, {"xr18-1a-2b-3c", "XR18"},
      {"XR18-1A-2B", nullptr},   {"XR18-1A-2B-3G", nullptr}, {"XR18-1A-2B-3C-4D", nullptr}, {"MR18", "MR18"},
      {"MR12", "MR12"},          {"XR16", "XR16"},     {"XR17", nullptr},         {"", nullptr}, {"X32", nullptr}};
  for (const auto& [m, nome] : xair) {
    const auto* l = modelo_xair(m);
    // Both sides become optionals of string_view so that text is compared, not pointers, and a
    // null row is not read.
    EXPECT_EQ(l ? std::optional<std::string_view>(l->nome) : std::nullopt,
              nome ? std::optional<std::string_view>(nome) : std::nullopt)
        << m;
  }
  EXPECT_EQ(modelo_xair("XR12")->canais, 12u);
  EXPECT_EQ(modelo_xair("XR16")->terceiro, 8u);

  const auto* xr18 = modelo_xair("XR18");
  // A null row stands for the X32 family. With an X-Air row, another X-Air model is still
  // accepted, and the row returned is that of the model that answered.
  EXPECT_TRUE(conferir_modelo_xinfo(nullptr, "M32C").confere);
  EXPECT_FALSE(conferir_modelo_xinfo(nullptr, "XR18").confere);
  EXPECT_EQ(conferir_modelo_xinfo(xr18, "MR18").linha, modelo_xair("MR18"));
  EXPECT_FALSE(conferir_modelo_xinfo(xr18, "X32").confere);
}

TEST(BuscaX32, AlvosEEspera) {
  EXPECT_EQ(alvos_da_busca_x32({}, {}, 10023), (std::vector<AlvoDaBusca>{{0xFFFFFFFF, 10023}}));
  const std::vector<InterfaceIpv4> ifs = {{2, 0xC0A80114, 24}, {2, 0x0A000001, 31}, {2, 0x0A000102, 0}, {2, 0xC0A80115, 24}};
  const auto b = broadcasts_das_interfaces(ifs);
  EXPECT_EQ(b, (std::vector<std::uint32_t>{0xC0A801FF, 0xFFFFFFFF, 0xC0A801FF}));
  const std::vector<std::string> digitados = {" 192.168.1.255 ", "console.local", "10.0.0.5:10023", "::1",
                                              "10.0.0.5", "1.2.3", "010.0.0.1"};
  EXPECT_EQ(alvos_da_busca_x32(b, digitados, 10024),
            (std::vector<AlvoDaBusca>{{0xC0A801FF, 10024}, {0xFFFFFFFF, 10024}, {0x0A000005, 10024}}));

  // No request means 700 ms; a given one is held between 200 and 3000 ms.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::chrono::milliseconds>> esperas = {
      {std::nullopt, 700ms}, {0, 200ms}, {150, 200ms}, {1000, 1000ms}, {5000, 3000ms}};
  for (const auto& [pedido, esperado] : esperas) {
    EXPECT_EQ(espera_da_busca_x32(pedido), esperado);
  }
}

TEST(BuscaX32, RespostaXinfo) {
  using S = std::string;
  const MensagemOsc boa{"/xinfo", {ArgOsc{S("1.1.1.1")}, ArgOsc{S(" Palco ")}, ArgOsc{S(" X32 ")}, ArgOsc{S("4.06 ")}, ArgOsc{1}}};
  auto x = ler_xinfo(boa);
  ASSERT_TRUE(x);
  EXPECT_EQ(console_achado_de_xinfo(0x7F000002, *x), (ConsoleOscAchado{"127.0.0.2", "Palco", "X32", "4.06"}));
  EXPECT_EQ(console_achado_em_json(console_achado_de_xinfo(0x7F000002, *x)).dump(),
            R"({"ip":"127.0.0.2","nome":"Palco","modelo":"X32","firmware":"4.06"})");
  EXPECT_FALSE(ler_xinfo({"/xinfo", {ArgOsc{S("a")}, ArgOsc{S("b")}, ArgOsc{S("c")}}}));
  EXPECT_FALSE(ler_xinfo({"/xinfo", {ArgOsc{S("a")}, ArgOsc{S("b")}, ArgOsc{S("c")}, ArgOsc{4}}}));
  EXPECT_FALSE(ler_xinfo({"/xinfo/", {ArgOsc{S("a")}, ArgOsc{S("b")}, ArgOsc{S("c")}, ArgOsc{S("d")}}}));
}

// A console on one loopback address that answers "/xinfo" with the given replies, in order.
class Respondedor {
 public:
  Respondedor(std::uint32_t ip, std::vector<std::string> modelos) : modelos_(std::move(modelos)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    // Port 0 in the zeroed address lets the system pick a free port, which getsockname reads back
    // before the thread starts.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
    fio_ = std::thread([this] {
      while (!parar_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit is what lets the loop see parar_ when no packet comes.
        if (::poll(&p, 1, 20) <= 0) continue;
        std::uint8_t buf[1500];
        sockaddr_in de{};
        socklen_t m = sizeof de;
        const auto r = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&de), &m);
        // A failed read gives -1, held to 0 here so that the span length does not wrap to a huge
        // size.
        const auto msgs = decodificar_osc(std::span(buf, static_cast<std::size_t>(std::max<ssize_t>(r, 0))));
        if (msgs.empty() || msgs[0].endereco != "/xinfo") continue;
        ++pedidos_;
        for (const auto& modelo : modelos_) {
          const auto d = codificar_osc("/xinfo", std::vector<ArgOsc>{ArgOsc{std::string("0.0.0.0")}, ArgOsc{std::string(" sim ")},
                                                                  ArgOsc{modelo}, ArgOsc{std::string("1.0")}});
          ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&de), m);
        }
      }
    });
  }
  ~Respondedor() {
    // The thread must have ended before the socket is closed, since it still polls fd_.
    parar_ = true;
    fio_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::uint16_t porta() const { return porta_; }
  int pedidos() const { return pedidos_; }

 private:
  std::vector<std::string> modelos_;
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t porta_ = 0;
  std::atomic<bool> parar_{false};
  std::atomic<int> pedidos_{0};
  std::thread fio_;
};

TEST(BuscaX32, AchaConsolesNoLoopbackOrdenadosPorEndereco) {
  Respondedor x32(0x7F000009, {"X32", "XR18"});  // the first accepted reply of an address wins
  Respondedor xair(0x7F00000A, {"XR18-1A-2B-3C"});
  Respondedor outro(0x7F00000B, {"XR18-1A-2B", "SQ5"});
  ASSERT_TRUE(x32.ok() && xair.ok() && outro.ok());
  // No responder is started for the last target, and outro answers with two names that match no
  // known model, so neither shows up in the result.
  const std::vector<AlvoDaBusca> alvos = {
      {0x7F000009, x32.porta()}, {0x7F00000A, xair.porta()}, {0x7F00000B, outro.porta()}, {0x7F00000C, 9}};
  const auto inicio = std::chrono::steady_clock::now();
  auto r = buscar_x32(alvos, 300ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, 300ms);  // it listens the whole time
  EXPECT_EQ(*r, (std::vector<ConsoleOscAchado>{{"127.0.0.10", "sim", "XR18-1A-2B-3C", "1.0"},
                                               {"127.0.0.9", "sim", "X32", "1.0"}}));
  // One request per target for the whole wait; repeats would be counted here.
  EXPECT_EQ(x32.pedidos(), 1);
}

}  // namespace

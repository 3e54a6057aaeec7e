// Opening and closing real sessions over UDP on loopback, with a console socket in the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "mesas/x32/x32.hpp"
#include "mesas/x32/tests/x32_ajuda.hpp"

using namespace qz::mesas;
using namespace std::chrono_literals;
using qz::json::Json;

namespace {

// A UDP socket on 127.0.0.1 standing in for the console.
class Console {
 public:
  Console() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
  }
  ~Console() { ::close(fd_); }
  std::uint16_t porta() const { return porta_; }

  // The next message, waiting up to `prazo`; remembers who sent it.
  std::optional<MensagemOsc> receber(std::chrono::milliseconds prazo = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(prazo.count())) <= 0) return std::nullopt;
    std::uint8_t buf[65536];
    socklen_t n = sizeof cliente_;
    const auto r = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&cliente_), &n);
    if (r < 0) return std::nullopt;
    auto m = decodificar_osc(std::span(buf, static_cast<std::size_t>(r)));
    if (m.empty()) return MensagemOsc{};
    return m.front();
  }
  // The next message to that address (with arguments only, when asked: a write, not a query).
  std::optional<MensagemOsc> esperar(const std::string& endereco, std::chrono::milliseconds prazo = 5s,
                                     bool com_argumentos = false) {
    const auto fim = std::chrono::steady_clock::now() + prazo;
    while (std::chrono::steady_clock::now() < fim) {
      auto m = receber(std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now()));
      if (m && m->endereco == endereco && (!com_argumentos || !m->args.empty())) return m;
    }
    return std::nullopt;
  }
  void responder(const std::string& endereco, const std::vector<ArgOsc>& args) {
    const auto d = codificar_osc(endereco, args);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&cliente_), sizeof cliente_);
  }
  std::uint16_t porta_do_cliente() const { return ntohs(cliente_.sin_port); }

 private:
  int fd_ = -1;
  std::uint16_t porta_ = 0;
  sockaddr_in cliente_{};
};

struct Eventos {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> lista;
  std::set<std::string> estados;  // every link state reported so far
  qz::plataforma::Canal canal() {
    return qz::plataforma::Canal(1, "main", [this](std::uint32_t, const Json& j) {
      std::lock_guard l(m);
      lista.push_back(j);
      if (j["type"] == "Status") estados.insert(j["data"].get<std::string>());
      cv.notify_all();
      return true;
    });
  }
  bool esperar_status(const std::string& estado, std::chrono::milliseconds prazo = 5s) {
    std::unique_lock l(m);
    return cv.wait_for(l, prazo, [&] { return estados.contains(estado); });
  }
  std::vector<Json> copia() {
    std::lock_guard l(m);
    return lista;
  }
};

CadenciaX32 rapida() {
  auto c = cadencia_x32();
  c.repeticao = 50ms;
  c.tentativas = 2;
  return c;
}

TEST(SessaoX32Real, AbreNumaPortaEfemeraEFechaComUnsubscribe) {
  Console console;
  Eventos ev;
  auto aberta = abrir_x32("127.0.0.1", console.porta(), std::nullopt, cadencia_x32(), ev.canal());
  ASSERT_TRUE(aberta) << aberta.error();
  ASSERT_TRUE(console.esperar("/xinfo"));
  EXPECT_NE(console.porta_do_cliente(), 0);
  EXPECT_NE(console.porta_do_cliente(), console.porta());
  const auto primeiros = ev.copia();
  ASSERT_GE(primeiros.size(), 3u);
  EXPECT_EQ(primeiros[0]["type"], "Identidade");
  EXPECT_EQ(primeiros[0]["data"]["modelo"], "X32");
  EXPECT_EQ(primeiros[1]["data"]["estado"], "pendente");
  // Not live yet: writes answer no connection.
  EXPECT_EQ((*aberta)->escrever("entrada/1/strip/fader", ValorDaMesa{0.0}), CodigoDeEscrita::sessao_encerrada);

  (*aberta)->fechar();
  // When the close returns, the unsubscribe has left and desconectada was pushed.
  EXPECT_EQ(ev.copia().back(), (Json{{"type", "Status"}, {"data", "desconectada"}}));
  EXPECT_TRUE(console.esperar("/unsubscribe", 1s));
  EXPECT_EQ((*aberta)->escrever("entrada/1/strip/fader", ValorDaMesa{0.0}), CodigoDeEscrita::sessao_encerrada);
}

TEST(SessaoX32Real, EscritaChegaAoConsoleDepoisDeSincronizar) {
  Console console;
  Eventos ev;
  auto aberta = abrir_x32("127.0.0.1", console.porta(), std::string("M32"), cadencia_x32(), ev.canal());
  ASSERT_TRUE(aberta) << aberta.error();
  ASSERT_TRUE(console.esperar("/xinfo"));
  console.responder("/xinfo", {ArgOsc{std::string("127.0.0.1")}, ArgOsc{std::string("palco")},
                               ArgOsc{std::string("M32")}, ArgOsc{std::string("4.06")}});
  // Answer the first read, query by query, until the session is live.
  const auto prazo = std::chrono::steady_clock::now() + 60s;
  while (!ev.esperar_status("ao-vivo", 0ms) && std::chrono::steady_clock::now() < prazo) {
    auto m = console.receber(50ms);
    if (m && m->args.empty() && m->endereco != "/xinfo" && m->endereco != "/xremote" && m->endereco != "/status")
      console.responder(m->endereco, {ArgOsc{std::int32_t{0}}});
  }
  ASSERT_TRUE(ev.esperar_status("ao-vivo", 0ms));
  EXPECT_EQ((*aberta)->escrever("master/1/strip/fader", ValorDaMesa{0.0}), CodigoDeEscrita::enfileirada);
  auto m = console.esperar("/main/st/mix/fader", 5s, true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->args, (std::vector<ArgOsc>{ArgOsc{static_cast<float>(767.0 / 1023)}}));
  EXPECT_EQ((*aberta)->escrever("entrada/33/strip/fader", ValorDaMesa{0.0}), CodigoDeEscrita::nao_enderecavel);
  (*aberta)->fechar();
}

// Link messages whose numbers wrap around in 32 bits, from the console's address, before and
// after the identification: ignored, and the session goes on.
TEST(SessaoX32Real, LigacoesComNumerosForaDosLimites) {
  Console console;
  Eventos ev;
  auto aberta = abrir_x32("127.0.0.1", console.porta(), std::nullopt, cadencia_x32(), ev.canal());
  ASSERT_TRUE(aberta) << aberta.error();
  ASSERT_TRUE(console.esperar("/xinfo"));
  const std::vector<std::string> hostis = {
      "/config/chlink/4294967295-0", "/config/buslink/4294967295-0", "/config/mtxlink/4294967295-0",
      "/config/chlink/33-34",        "/config/buslink/17-18",        "/config/mtxlink/7-8",
      "/config/chlink/4294967295-4294967296"};
  for (const auto& e : hostis) console.responder(e, {ArgOsc{std::int32_t{1}}});
  console.responder("/xinfo", {ArgOsc{std::string("127.0.0.1")}, ArgOsc{std::string("palco")},
                               ArgOsc{std::string("X32")}, ArgOsc{std::string("4.06")}});
  ASSERT_TRUE(ev.esperar_status("sincronizando"));
  for (const auto& e : hostis) console.responder(e, {ArgOsc{std::int32_t{1}}});
  // Still serving: the synchronisation's queries keep coming, and none of the numbers above
  // became a link of the page.
  ASSERT_TRUE(console.esperar("/ch/01/config/name"));
  (*aberta)->fechar();
  EXPECT_TRUE(console.esperar("/unsubscribe", 1s));
  for (const auto& e : ev.copia())
    EXPECT_EQ(qz::json::escrever(e).find("4294967295"), std::string::npos) << qz::json::escrever(e);
}

TEST(SessaoX32Real, MesaPerdidaEncerraSozinha) {
  Console console;
  Eventos ev;
  auto aberta = abrir_x32("127.0.0.1", console.porta(), std::nullopt, rapida(), ev.canal());
  ASSERT_TRUE(aberta);
  ASSERT_TRUE(ev.esperar_status("perdida"));
  // The handle stays: writes find the loop gone, and closing returns at once sending nothing.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*aberta)->escrever("rta.desligar", ValorDaMesa{}), CodigoDeEscrita::sessao_encerrada);
  while (console.receber(100ms)) {
  }
  (*aberta)->fechar();
  EXPECT_FALSE(console.receber(100ms));
  for (const auto& e : ev.copia()) EXPECT_NE(e, (Json{{"type", "Status"}, {"data", "desconectada"}}));
}

// The program's descriptors by kind ("anon_inode:[eventfd]", "socket", "pipe", a file's path).
std::map<std::string, int> descritores_por_tipo() {
  std::map<std::string, int> n;
  std::error_code erro;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", erro)) {
    std::string alvo = std::filesystem::read_symlink(e.path(), erro).string();
    if (erro) continue;  // the iterator's own descriptor, gone by now
    if (const auto p = alvo.find(":["); p != std::string::npos && !alvo.starts_with("anon_inode:")) alvo.resize(p);
    ++n[alvo];
  }
  return n;
}

// A console lost again and again, its sessions left in the registry as the page leaves them
// (reopened, never closed): each ended loop gives back every descriptor it had.
TEST(SessaoX32Real, SessoesPerdidasNaoGuardamDescritores) {
  Console console;
  const auto antes = descritores_por_tipo();
  std::vector<std::unique_ptr<Eventos>> eventos;
  std::vector<ControleAberto> abertas;
  for (int ciclo = 0; ciclo < 4; ++ciclo) {
    eventos.push_back(std::make_unique<Eventos>());
    abertas.push_back(abrir_x32("127.0.0.1", console.porta(), std::nullopt, rapida(), eventos.back()->canal()));
    ASSERT_TRUE(abertas.back()) << abertas.back().error();
    ASSERT_TRUE(eventos.back()->esperar_status("perdida", 30s));
  }
  // The loops end just after they report the loss. A session of an earlier test may still be
  // ending: no kind is to be above what it was.
  const auto acima = [&] {
    std::map<std::string, int> a;
    for (const auto& [tipo, n] : descritores_por_tipo())
      if (auto it = antes.find(tipo); it == antes.end() || n > it->second) a[tipo] = n;
    return a;
  };
  const auto prazo = std::chrono::steady_clock::now() + 30s;
  while (!acima().empty() && std::chrono::steady_clock::now() < prazo) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(acima(), (std::map<std::string, int>{}));
  for (auto& a : abertas) {
    EXPECT_EQ((*a)->escrever("entrada/1/strip/fader", ValorDaMesa{0.0}), CodigoDeEscrita::sessao_encerrada);
    (*a)->fechar();
  }
}

TEST(SessaoX32Real, HandleLargadoParaOLaco) {
  Console console;
  Eventos ev;
  {
    auto aberta = abrir_x32("127.0.0.1", console.porta(), std::nullopt, cadencia_x32(), ev.canal());
    ASSERT_TRUE(aberta);
    ASSERT_TRUE(console.esperar("/xinfo"));
  }
  EXPECT_TRUE(console.esperar("/unsubscribe"));
  EXPECT_TRUE(ev.esperar_status("desconectada"));
}

TEST(SessaoX32Real, ErrosDeAbertura) {
  Eventos ev;
  auto so_v6 = abrir_x32("::1", 10023, std::nullopt, cadencia_x32(), ev.canal());
  ASSERT_FALSE(so_v6);
  EXPECT_EQ(so_v6.error(), "endereço da mesa sem IPv4");
  EXPECT_TRUE(ev.copia().empty());
}

TEST(SessaoX32Real, PreampsLocaisPeloModelo) {
  const std::vector<std::pair<std::string, std::uint32_t>> casos = {
      {"x32rack ", 16}, {"X32C", 16}, {"X32P", 16}, {"M32R", 16}, {"M32C", 0}, {"X32CORE", 0},
      {"XR18", 32},     {"X32", 32},  {"", 32}};
  for (const auto& [modelo, n] : casos) {
    EXPECT_EQ(contar_preamps_locais(modelo), n) << modelo;
  }
}

}  // namespace

// Real Ui sessions over WebSocket on loopback against the simulated console
// (tests/peers/console_ui.py): opening and its errors, live state both ways, the console's
// close, the incoming size cap, and a console that stops reading.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "mesas/ui/tests/console_ui_processo.hpp"
#include "mesas/ui/ui.hpp"
#include "qz-comum/relogio.hpp"

using namespace qz;
using namespace qz::mesas;
using namespace std::chrono_literals;
using json::Json;

namespace {

using ConsoleUi = teste::ConsoleUiProcesso;

struct Eventos {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> lista;
  plataforma::Canal canal() {
    return plataforma::Canal(1, "main", [this](std::uint32_t, const Json& j) {
      std::lock_guard l(m);
      lista.push_back(j);
      cv.notify_all();
      return true;
    });
  }
  bool esperar(const std::function<bool(const Json&)>& f, std::chrono::milliseconds prazo = 20s) {
    std::unique_lock l(m);
    return cv.wait_for(l, prazo, [&] { return std::any_of(lista.begin(), lista.end(), f); });
  }
  bool esperar_status(const std::string& e, std::chrono::milliseconds prazo = 20s) {
    return esperar([&](const Json& j) { return j == Json{{"type", "Status"}, {"data", e}}; }, prazo);
  }
  std::vector<Json> copia() {
    std::lock_guard l(m);
    return lista;
  }
  // The events but meters, cut short, for failure messages.
  std::string resumo() {
    std::string r;
    for (const auto& j : copia())
      if (j["type"] != "Medidores") r += j.dump().substr(0, 200) + "\n";
    return r;
  }
};

// A TCP listener on loopback that accepts and then says nothing, or closes at once.
class Ouvinte {
 public:
  Ouvinte() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
  }
  ~Ouvinte() { ::close(fd_); }
  std::uint16_t porta() const { return porta_; }

 private:
  int fd_ = -1;
  std::uint16_t porta_ = 0;
};

TEST(SessaoUiReal, AbreSincronizaEscreveOuveEFecha) {
  ConsoleUi console({"--modelo", "ui16"});
  ASSERT_NE(console.porta(), 0);
  Eventos ev;
  auto aberta = abrir_ui("127.0.0.1", console.porta(), cadencia_ui(), ev.canal());
  ASSERT_TRUE(aberta) << aberta.error();
  ASSERT_TRUE(ev.esperar_status("ao-vivo"));
  ASSERT_TRUE(console.esperar("recebida ALIVE"));
  auto& c = **aberta;
  EXPECT_EQ(c.escrever("entrada/3/strip/mute", ValorDaMesa{true}), CodigoDeEscrita::enfileirada);
  EXPECT_TRUE(console.esperar("recebida SETD^i.2.mute^1"));
  EXPECT_EQ(c.escrever("entrada/13/strip/mute", ValorDaMesa{true}), CodigoDeEscrita::nao_enderecavel);
  ASSERT_TRUE(console.comando("definir i.4.mix 0.5"));
  // The pass that reads it may also carry the write's own change.
  const auto mudou = [](const Json& j) {
    if (j["type"] != "Mudancas") return false;
    const auto& d = j["data"];
    return std::find(d.begin(), d.end(), Json::array({"entrada/5/strip/fader", -11.6})) != d.end();
  };
  EXPECT_TRUE(ev.esperar(mudou)) << ev.resumo();
  EXPECT_TRUE(ev.esperar([](const Json& j) { return j["type"] == "Medidores"; }));
  c.fechar();
  EXPECT_EQ(ev.copia().back(), (Json{{"type", "Status"}, {"data", "desconectada"}}));
  EXPECT_TRUE(console.esperar("fechada"));
  EXPECT_EQ(c.escrever("entrada/3/strip/mute", ValorDaMesa{false}), CodigoDeEscrita::sessao_encerrada);
}

TEST(SessaoUiReal, ErrosDeAbertura) {
  Eventos ev;
  auto v6 = abrir_ui("::1", 80, cadencia_ui(), ev.canal());
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error(), "endereço da mesa sem IPv4");
  auto invalido = abrir_ui("nao existe.invalid", 80, cadencia_ui(), ev.canal());
  ASSERT_FALSE(invalido);
  EXPECT_TRUE(invalido.error().starts_with("endereço da mesa inválido: ")) << invalido.error();
  std::uint16_t fechada = 0;
  {
    Ouvinte o;
    fechada = o.porta();
  }
  auto recusada = abrir_ui("127.0.0.1", fechada, cadencia_ui(), ev.canal());
  ASSERT_FALSE(recusada);
  EXPECT_TRUE(recusada.error().starts_with("não conectou na mesa: ")) << recusada.error();
  // A host that takes the connection but never answers the upgrade: refused within the limit.
  Ouvinte mudo;
  auto c = cadencia_ui();
  c.prazo_de_conexao = 300ms;
  auto sem_ws = abrir_ui("127.0.0.1", mudo.porta(), c, ev.canal());
  ASSERT_FALSE(sem_ws);
  EXPECT_TRUE(sem_ws.error().starts_with("a mesa recusou o WebSocket: ")) << sem_ws.error();
  EXPECT_TRUE(ev.copia().empty());
}

TEST(SessaoUiReal, MesaQueFechaEMensagemGrandeDemais) {
  {
    ConsoleUi console;
    Eventos ev;
    auto aberta = abrir_ui("127.0.0.1", console.porta(), cadencia_ui(), ev.canal());
    ASSERT_TRUE(aberta) << aberta.error();
    ASSERT_TRUE(ev.esperar_status("ao-vivo"));
    ASSERT_TRUE(console.comando("fechar"));
    ASSERT_TRUE(ev.esperar_status("perdida"));
    EXPECT_EQ((*aberta)->escrever("entrada/1/strip/mute", ValorDaMesa{true}), CodigoDeEscrita::sessao_encerrada);
    (*aberta)->fechar();
    for (const auto& e : ev.copia()) EXPECT_NE(e["data"], "desconectada");
  }
  {
    ConsoleUi console;
    Eventos ev;
    auto aberta = abrir_ui("127.0.0.1", console.porta(), cadencia_ui(), ev.canal());
    ASSERT_TRUE(aberta) << aberta.error();
    ASSERT_TRUE(ev.esperar_status("ao-vivo"));
    // Below the cap the message is taken (its overlong value is not kept) and the link goes on.
    ASSERT_TRUE(console.comando("grande 3000000"));
    ASSERT_TRUE(console.comando("definir i.4.mix 0.5"));
    EXPECT_TRUE(ev.esperar([](const Json& j) {
      return j["type"] == "Mudancas" && j["data"] == Json::array({Json::array({"entrada/5/strip/fader", -11.6})});
    })) << ev.resumo();
    ASSERT_TRUE(console.comando("grande 5000000"));  // above it: the link ends
    ASSERT_TRUE(ev.esperar_status("perdida"));
    (*aberta)->fechar();
  }
}

// A console that stops reading must not hold the session, nor `mesa_fechar`, for longer than
// the send limit. The limit runs on virtual time; frames go out in real time.
TEST(SessaoUiReal, FecharNaoEsperaUmaMesaQueParouDeLer) {
  ConsoleUi console;
  RelogioVirtual relogio(false);
  instalar_relogio(&relogio);
  Eventos ev;
  auto aberta = abrir_ui("127.0.0.1", console.porta(), cadencia_ui(), ev.canal());
  ASSERT_TRUE(aberta) << aberta.error();
  const auto ate = [&](const std::function<bool()>& pronto, Relogio::Duracao passo) {
    for (int i = 0; i < 1500 && !pronto(); ++i) {
      relogio.avancar(passo);
      std::this_thread::sleep_for(20ms);
    }
    return pronto();
  };
  ASSERT_TRUE(ate([&] { return ev.esperar_status("ao-vivo", 0ms); }, 50ms));
  ASSERT_TRUE(console.comando("surdo"));
  // Long names fill the console's buffers; the session blocks in a send.
  const std::string nome(1 << 20, 'n');
  for (int i = 0; i < 24; ++i)
    ASSERT_EQ((*aberta)->escrever("entrada/1/strip/nome", ValorDaMesa{nome + std::to_string(i)}),
              CodigoDeEscrita::enfileirada);
  auto fechou = std::async(std::launch::async, [&] { (*aberta)->fechar(); });
  EXPECT_TRUE(ate([&] { return fechou.wait_for(0ms) == std::future_status::ready; }, 100ms));
  instalar_relogio(nullptr);
  fechou.wait();
  EXPECT_TRUE(ev.esperar_status("perdida", 0ms));
}

TEST(SessaoUiReal, TransporteComLimiteDeEnvio) {
  ConsoleUi console;
  RelogioVirtual relogio(false);
  instalar_relogio(&relogio);
  auto t = conectar_ui("127.0.0.1", console.porta(), 4s);
  ASSERT_TRUE(t) << t.error();
  ASSERT_TRUE(console.esperar("aberta"));
  ASSERT_TRUE(console.comando("surdo"));
  const std::string grande = "3:::SETS^x^" + std::string(1 << 20, 'z');
  auto enviou = std::async(std::launch::async, [&] {
    for (int i = 0; i < 64; ++i)
      if (!(*t)->enviar(grande)) return i;
    return -1;
  });
  for (int i = 0; i < 1500 && enviou.wait_for(20ms) != std::future_status::ready; ++i) relogio.avancar(100ms);
  instalar_relogio(nullptr);
  ASSERT_EQ(enviou.wait_for(0ms), std::future_status::ready);
  EXPECT_GT(enviou.get(), 0);  // some frames went, then one hit the limit
  EXPECT_FALSE((*t)->enviar("3:::ALIVE"));  // unusable afterwards
  EXPECT_EQ((*t)->ler().tipo, TransporteUi::Leitura::Tipo::erro);
  (*t)->fechar();
}

TEST(SessaoUiReal, UrlDaMesa) {
  EXPECT_EQ(url_da_mesa_ui("192.168.1.5", 80), "ws://192.168.1.5");
  EXPECT_EQ(url_da_mesa_ui("mesa.local", 8080), "ws://mesa.local:8080");
}

}  // namespace

// The link over TCP and WebSocket against the simulated console (tests/peers/console_nucleo_ws.py)
// on 127.0.0.1: the start-up and its ends, frames both ways, the reader's ends, the close; and
// against a console of the test's own that closes with a code and cuts TCP at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nucleo/porteiro.hpp"
#include "apoio/par_em_processo.hpp"
#include "nucleo/quadro.hpp"
#include "nucleo/soquete.hpp"
#include "nucleo/websocket.hpp"
#include "rede/websocket.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/hex.hpp"

using namespace qz;
using namespace qz::nucleo;
using namespace std::chrono_literals;
using T = MotivoDoFechamento::Tipo;

namespace {

// The simulated console as a child process: its port, its report lines, its commands.
class ConsoleWs {
 public:
  explicit ConsoleWs(std::vector<std::string> args) : par_("console_nucleo_ws.py", args) {
    if (auto l = linha(); l && l->rfind("porta ", 0) == 0) porta_ = static_cast<std::uint16_t>(std::stoi(l->substr(6)));
  }

  std::uint16_t porta() const { return porta_; }

  // The next report line, waited for in real time.
  std::optional<std::string> linha(std::chrono::milliseconds limite = 10s) { return par_.linha(limite); }

  // Skips report lines until one equals `texto`.
  bool esperar(const std::string& texto) {
    while (auto l = linha())
      if (*l == texto) return true;
    return false;
  }

  // A command, and its acknowledgement.
  bool comando(const std::string& c) { return par_.escrever(c) && esperar("feito " + c.substr(0, c.find(' '))); }

 private:
  qz::apoio::ParEmProcesso par_;
  std::uint16_t porta_ = 0;
};

ConfiguracaoDaSessao configuracao(std::uint16_t porta, Duracao rd = 1500ms, Duracao limite = 2s) {
  ConfiguracaoDaSessao c;
  c.ip = rede::ipv4(127, 0, 0, 1);
  c.porta_tcp = porta;
  c.prazos[7] = rd;
  c.prazos[10] = limite;
  return c;
}

// An open attempt with the session's end of its queue.
struct Tentativa {
  std::shared_ptr<FilaDoTransporte> fila = std::make_shared<FilaDoTransporte>(std::make_shared<Sinal>());
  TransporteAberto aberto;

  explicit Tentativa(const ConfiguracaoDaSessao& c) : aberto(abrir_websocket(c, RemetenteDoTransporte(fila))) {}
  Transporte* transporte() {
    auto* t = std::get_if<std::unique_ptr<Transporte>>(&aberto);
    return t ? t->get() : nullptr;
  }
  std::optional<MotivoDoFechamento> motivo() const {
    if (auto* m = std::get_if<MotivoDoFechamento>(&aberto)) return *m;
    return std::nullopt;
  }
  // The next item the reader handed on, within a real-time limit.
  std::variant<Bytes, MotivoDoFechamento, TempoEsgotado> receber(Duracao limite = 10s) {
    return receber_com_prazo(*fila, limite, transporte()->motivo_guardado());
  }
  Bytes quadro() {
    auto r = receber();
    if (auto* m = std::get_if<MotivoDoFechamento>(&r)) ADD_FAILURE() << "end " << texto_de_depuracao(*m);
    if (std::holds_alternative<TempoEsgotado>(r)) ADD_FAILURE() << "no frame";
    auto* b = std::get_if<Bytes>(&r);
    return b ? *b : Bytes{};
  }
  std::size_t em_fila() {
    std::lock_guard l(fila->sinal().m);
    std::size_t n = 0;
    while (fila->tirar()) ++n;
    return n;
  }
};

Bytes quadro(std::uint8_t tipo, Bytes carga) { return *montar_quadro(tipo, carga); }
Bytes par(std::uint16_t id, std::uint16_t valor) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(valor >> 8),
          static_cast<std::uint8_t>(valor)};
}

class WebSocket : public ::testing::Test {
 protected:
  void TearDown() override { instalar_relogio(nullptr); }
};

}  // namespace

TEST(UrlDoWebSocket, EnderecoComPortaEColchetesNoIpv6) {
  EXPECT_EQ(url_do_websocket({rede::ipv4(192, 168, 1, 20), 8088, 0, 0}), "ws://192.168.1.20:8088/");
  EXPECT_EQ(url_do_websocket({*rede::ler_ip("fe80::1"), 8088, 0, 0}), "ws://[fe80::1]:8088/");
}

TEST_F(WebSocket, PrimeiraMensagemQuadrosNosDoisSentidosEFechamentoComClose) {
  ConsoleWs mesa({"--primeira", "3", "--texto"});
  ASSERT_NE(mesa.porta(), 0);
  Tentativa t(configuracao(mesa.porta()));
  ASSERT_NE(t.transporte(), nullptr) << texto_de_depuracao(*t.motivo());
  EXPECT_EQ(t.transporte()->tipo(), TipoDeLigacao::websocket);
  EXPECT_EQ(mesa.linha(), "pedido 127.0.0.1:" + std::to_string(mesa.porta()) + " /");
  ASSERT_TRUE(mesa.esperar("aberta"));

  // The first message's three frames come first, in order; the text before it never does.
  EXPECT_EQ(t.quadro(), quadro(0, {1, 2}));
  EXPECT_EQ(t.quadro(), quadro(3, par(1, 0)));
  EXPECT_EQ(t.quadro(), quadro(6, par(2, 0)));

  // Two frames in one message reach the console as one; its two answers come back as one
  // message and are split again.
  Bytes duas = *quadro_de_ids(std::vector<std::uint16_t>{5});
  const Bytes escrita = quadro(3, par(7, 300));
  duas.insert(duas.end(), escrita.begin(), escrita.end());
  EXPECT_EQ(t.transporte()->enviar(duas), std::nullopt);
  ASSERT_TRUE(mesa.esperar("recebida 2"));
  EXPECT_EQ(t.quadro(), quadro(6, par(5, 0)));
  EXPECT_EQ(t.quadro(), quadro(3, par(7, 300)));

  // The console's own text is skipped; its change notice arrives.
  ASSERT_TRUE(mesa.comando("texto"));
  ASSERT_TRUE(mesa.comando("notificar 9 44"));
  EXPECT_EQ(t.quadro(), quadro(3, par(9, 44)));
  // Bytes with no valid frame give nothing; a message of a good and a broken frame gives the good.
  const Bytes bom = quadro(3, par(4, 4));
  ASSERT_TRUE(mesa.comando("enviar 0102030405"));
  ASSERT_TRUE(mesa.comando("enviar " + para_hex(bom) + "8007"));
  EXPECT_EQ(t.quadro(), bom);
  EXPECT_EQ(t.em_fila(), 0u);

  // The close records the reason and sends a close message without a code.
  t.transporte()->fechar(MotivoDoFechamento::de(T::PorNos));
  EXPECT_TRUE(mesa.esperar("fechada 1005"));
  EXPECT_EQ(ler_motivo(t.transporte()->motivo_guardado()), MotivoDoFechamento::de(T::PorNos));
  // After the close a send fails with the recorded reason and nothing further arrives.
  EXPECT_EQ(t.transporte()->enviar(bom), MotivoDoFechamento::de(T::PorNos));
  t.transporte()->fechar(MotivoDoFechamento::de(T::Mudo));
  EXPECT_EQ(ler_motivo(t.transporte()->motivo_guardado()), MotivoDoFechamento::de(T::PorNos));
}

TEST_F(WebSocket, FechamentoNaoEsperaMaisQue300msPorUmaConsoleQueNaoLe) {
  ConsoleWs mesa({"--modo", "surda"});
  ASSERT_NE(mesa.porta(), 0);
  Tentativa t(configuracao(mesa.porta()));
  ASSERT_NE(t.transporte(), nullptr) << texto_de_depuracao(*t.motivo());
  EXPECT_EQ(t.quadro(), quadro(0, {1, 2}));
  RelogioVirtual virtual_(false);
  instalar_relogio(&virtual_);
  auto fechado = std::async(std::launch::async, [&] { t.transporte()->fechar(MotivoDoFechamento::de(T::PorNos)); });
  ASSERT_TRUE(virtual_.esperar_adormecidos(1));
  virtual_.avancar(300ms);
  EXPECT_EQ(fechado.wait_for(10s), std::future_status::ready);
  instalar_relogio(nullptr);
  EXPECT_EQ(ler_motivo(t.transporte()->motivo_guardado()), MotivoDoFechamento::de(T::PorNos));
}

// A console that stops reading: the socket's buffers fill, a send hangs and gives up after
// PRAZO_DO_ENVIO with "envio parado"; the link is over for the session, and the close after it
// still ends within its own 300 ms.
TEST_F(WebSocket, EnvioParadoNumaConsoleQueNaoLe) {
  ConsoleWs mesa({"--modo", "surda"});
  ASSERT_NE(mesa.porta(), 0);
  Tentativa t(configuracao(mesa.porta()));
  ASSERT_NE(t.transporte(), nullptr) << texto_de_depuracao(*t.motivo());
  EXPECT_EQ(t.quadro(), quadro(0, {1, 2}));
  RelogioVirtual virtual_(false);
  instalar_relogio(&virtual_);
  struct Desinstalar {
    ~Desinstalar() { instalar_relogio(nullptr); }
  } desinstalar;
  std::atomic<std::size_t> enviados{0};
  std::optional<MotivoDoFechamento> motivo;
  auto envio = std::async(std::launch::async, [&] {
    const Bytes grande(256 * 1024, 0x80);
    while (!(motivo = t.transporte()->enviar(grande))) ++enviados;
  });
  // Should a check below fail with the send still hanging, the console drops the connection
  // so that the sender can be joined.
  struct Soltar {
    ConsoleWs& mesa;
    std::future<void>& envio;
    ~Soltar() {
      if (envio.wait_for(0ms) != std::future_status::ready) mesa.comando("fechar tcp");
    }
  } soltar{mesa, envio};
  // The sends go through until the buffers are full: then one waits on the clock and makes no
  // progress.
  const auto desiste = std::chrono::steady_clock::now() + 60s;
  for (std::size_t visto = SIZE_MAX; std::chrono::steady_clock::now() < desiste;) {
    ASSERT_TRUE(virtual_.esperar_adormecidos(1));
    if (enviados == visto) break;
    visto = enviados;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_GT(enviados.load(), 0u);
  virtual_.avancar(PRAZO_DO_ENVIO - 1ms);
  EXPECT_EQ(envio.wait_for(100ms), std::future_status::timeout);  // still within its time
  virtual_.avancar(1ms);
  ASSERT_EQ(envio.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(motivo);
  EXPECT_EQ(*motivo, MotivoDoFechamento::erro("envio parado")) << texto_de_depuracao(*motivo);
  EXPECT_EQ(ler_motivo(t.transporte()->motivo_guardado()), MotivoDoFechamento::erro("envio parado"));
  // Later sends answer at once, without touching the stream again.
  EXPECT_EQ(t.transporte()->enviar(quadro_de_um_id()), MotivoDoFechamento::erro("envio parado"));
  auto fechado = std::async(std::launch::async, [&] { t.transporte()->fechar(MotivoDoFechamento::de(T::PorNos)); });
  EXPECT_TRUE(virtual_.esperar_adormecidos(1));
  virtual_.avancar(300ms);
  EXPECT_EQ(fechado.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ler_motivo(t.transporte()->motivo_guardado()), MotivoDoFechamento::erro("envio parado"));
}

TEST_F(WebSocket, ConsoleEmIpv6) {
  ConsoleWs mesa({"--ip", "::1"});
  ASSERT_NE(mesa.porta(), 0);
  auto c = configuracao(mesa.porta());
  c.ip = *rede::ler_ip("::1");
  Tentativa t(c);
  ASSERT_NE(t.transporte(), nullptr) << texto_de_depuracao(*t.motivo());
  EXPECT_EQ(mesa.linha(), "pedido [::1]:" + std::to_string(mesa.porta()) + " /");
  EXPECT_EQ(t.quadro(), quadro(0, {1, 2}));
}

TEST_F(WebSocket, ConsoleCaladaAbreDepoisDaEsperaSemPrimeiraMensagem) {
  ConsoleWs mesa({"--modo", "calada"});
  ASSERT_NE(mesa.porta(), 0);
  const auto antes = std::chrono::steady_clock::now();
  Tentativa t(configuracao(mesa.porta(), 300ms));
  ASSERT_NE(t.transporte(), nullptr) << texto_de_depuracao(*t.motivo());
  EXPECT_GE(std::chrono::steady_clock::now() - antes, 300ms);
  EXPECT_EQ(t.em_fila(), 0u);
  // The console still answers.
  EXPECT_EQ(t.transporte()->enviar(quadro_de_um_id()), std::nullopt);
  EXPECT_EQ(t.quadro(), quadro(6, par(2, 0)));
}

// How the console ends the start-up, and the reason it gives. A virtual clock keeps every
// close at the start instant (a quick refusal); a real delay of 700 ms is always past 500 ms.
TEST_F(WebSocket, FinsDoInicio) {
  struct Caso {
    std::string modo;
    bool virtual_;
    MotivoDoFechamento esperado;
  };
  const std::vector<Caso> casos{
      {"recusa-1008", true, MotivoDoFechamento::de(T::Handshake1008)},
      {"cheia-1013", true, MotivoDoFechamento::de(T::Cheia1013)},
      {"sem-codigo", true, MotivoDoFechamento::de(T::RecusaPorPendentes)},
      {"fecha-ja", true, MotivoDoFechamento::de(T::RecusaPorPendentes)},
      {"sem-codigo 700", false, MotivoDoFechamento::de(T::CloseSemCodigo)},
      {"fecha-ja 700", false, MotivoDoFechamento::de(T::LeituraAcabou)},
      {"cheia-1013 700", false, MotivoDoFechamento::de(T::Cheia1013)},
  };
  ConsoleWs mesa({});
  ASSERT_NE(mesa.porta(), 0);
  for (const auto& caso : casos) {
    ASSERT_TRUE(mesa.comando("modo " + caso.modo));
    RelogioVirtual virtual_(false);
    if (caso.virtual_) instalar_relogio(&virtual_);
    Tentativa t(configuracao(mesa.porta(), 5s));
    instalar_relogio(nullptr);
    ASSERT_TRUE(t.motivo()) << caso.modo;
    EXPECT_EQ(*t.motivo(), caso.esperado) << caso.modo << ": " << texto_de_depuracao(*t.motivo());
    EXPECT_TRUE(mesa.esperar("aberta")) << caso.modo;
  }
}

TEST_F(WebSocket, NadaNaPortaEErroDeConexaoSemRecusaRapida) {
  // A bound socket that does not listen holds the port: a connect to it is refused.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  Tentativa t(configuracao(ntohs(a.sin_port)));
  ::close(s);
  ASSERT_TRUE(t.motivo());
  EXPECT_EQ(*t.motivo(), MotivoDoFechamento::erro(texto_do_errno_com_codigo(ECONNREFUSED))) << texto_de_depuracao(*t.motivo());
}

// A plain TCP peer in place of the console: it reads the upgrade request, lets the test move
// the clock, then gives its answer (or none).
class ParHttp {
 public:
  ParHttp() {
    s_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s_, 4) != 0) return;
    socklen_t n = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
    fio_ = std::thread([this] {
      const int c = ::accept(s_, nullptr, nullptr);
      char b[2048];
      if (c >= 0) [[maybe_unused]] auto lido = ::read(c, b, sizeof b);
      pedido_.set_value();
      const std::string r = resposta_.get_future().get();
      if (c < 0) return;
      if (!r.empty()) [[maybe_unused]] auto escrito = ::write(c, r.data(), r.size());
      fim_.get_future().wait();
      ::close(c);
    });
  }
  ~ParHttp() {
    if (!respondido_) responder("");
    if (!terminado_) terminar();
    if (fio_.joinable()) {
      ::shutdown(s_, SHUT_RDWR);
      fio_.join();
    }
    ::close(s_);
  }
  std::uint16_t porta() const { return porta_; }
  void esperar_pedido() { pedido_.get_future().wait(); }
  void responder(std::string r) {
    respondido_ = true;
    resposta_.set_value(std::move(r));
  }
  void terminar() {
    terminado_ = true;
    fim_.set_value();
  }

 private:
  int s_ = -1;
  std::uint16_t porta_ = 0;
  std::promise<void> pedido_;
  std::promise<std::string> resposta_;
  std::promise<void> fim_;
  bool respondido_ = false;
  bool terminado_ = false;
  std::thread fio_;
};

TEST_F(WebSocket, UpgradeRecusadoOuSemRespostaNoRelogioVirtual) {
  const std::string proibido = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  struct Caso {
    Duracao avanco;
    std::string resposta;
    MotivoDoFechamento esperado;
  };
  const std::vector<Caso> casos{
      {0ms, proibido, MotivoDoFechamento::de(T::RecusaPorPendentes)},
      {600ms, proibido, MotivoDoFechamento::erro("The WebSocket handshake was declined by the remote peer")},
      {2001ms, "", MotivoDoFechamento::erro("tempo do upgrade")},
  };
  for (const auto& caso : casos) {
    ParHttp par;
    ASSERT_NE(par.porta(), 0);
    RelogioVirtual virtual_(false);
    instalar_relogio(&virtual_);
    std::optional<MotivoDoFechamento> m;
    std::thread abrir([&] { m = Tentativa(configuracao(par.porta())).motivo(); });
    // The request was sent, so the upgrade's deadline is already set from the start instant.
    par.esperar_pedido();
    virtual_.avancar(caso.avanco);
    par.responder(caso.resposta);
    abrir.join();
    par.terminar();
    instalar_relogio(nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, caso.esperado) << texto_de_depuracao(*m);
  }
}

TEST_F(WebSocket, FinsDoLeitorDepoisDeAberto) {
  ConsoleWs mesa({});
  ASSERT_NE(mesa.porta(), 0);
  const std::vector<std::pair<std::string, MotivoDoFechamento>> casos{
      {"1013", MotivoDoFechamento::de(T::Cheia1013)},
      {"1008", MotivoDoFechamento::de(T::Handshake1008)},
      {"4001", MotivoDoFechamento::close_com(4001)},
      {"1000", MotivoDoFechamento::close_com(1000)},
      {"sem-codigo", MotivoDoFechamento::de(T::CloseSemCodigo)},
      {"tcp", MotivoDoFechamento::de(T::LeituraAcabou)},
  };
  for (const auto& [como, esperado] : casos) {
    Tentativa t(configuracao(mesa.porta()));
    ASSERT_NE(t.transporte(), nullptr) << como;
    ASSERT_TRUE(mesa.esperar("aberta"));
    EXPECT_EQ(t.quadro(), quadro(0, {1, 2})) << como;
    ASSERT_TRUE(mesa.comando("fechar " + como));
    auto r = t.receber();
    ASSERT_TRUE(std::holds_alternative<MotivoDoFechamento>(r)) << como;
    EXPECT_EQ(std::get<MotivoDoFechamento>(r), esperado) << como << ": "
                                                          << texto_de_depuracao(std::get<MotivoDoFechamento>(r));
    // A send on the ended link fails; the close after it keeps the first reason.
    EXPECT_TRUE(t.transporte()->enviar(quadro_de_um_id()).has_value()) << como;
    t.transporte()->fechar(MotivoDoFechamento::de(T::PorNos));
    EXPECT_EQ(ler_motivo(t.transporte()->motivo_guardado()), esperado) << como;
  }
}

// 0.0.0.0 is not a loopback address to the gate, yet the system connects it to this machine:
// the gate's rules run for real against the console on 127.0.0.1.
TEST_F(WebSocket, PortaoAdmiteDuasAberturasPorEnderecoMasNaoUmaTerceira) {
  ConsoleWs mesa({"--modo", "calada"});
  ASSERT_NE(mesa.porta(), 0);
  auto c = configuracao(mesa.porta(), 60s, 2s);
  c.ip = rede::ipv4(0, 0, 0, 0);

  // Two start-ups wait for a first message that does not come, holding their turns.
  std::vector<std::unique_ptr<Tentativa>> abertas(2);
  std::thread a([&] { abertas[0] = std::make_unique<Tentativa>(c); });
  std::thread b([&] { abertas[1] = std::make_unique<Tentativa>(c); });
  // Should a check below fail, the dropped connections end both start-ups before the join.
  struct Juntar {
    ConsoleWs& mesa;
    std::thread& a;
    std::thread& b;
    ~Juntar() {
      if (a.joinable() || b.joinable()) mesa.comando("fechar tcp");
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } juntar{mesa, a, b};
  ASSERT_TRUE(mesa.esperar("aberta"));
  ASSERT_TRUE(mesa.esperar("aberta"));
  // The third gets no turn within its wait.
  Tentativa terceira(c);
  ASSERT_TRUE(terceira.motivo());
  EXPECT_EQ(*terceira.motivo(), MotivoDoFechamento::de(T::SemVez));
  // The first message lets the two open; a start-up after them has its turn again.
  const Bytes ola = quadro(0, {7});
  ASSERT_TRUE(mesa.comando("enviar " + para_hex(ola)));
  a.join();
  b.join();
  for (auto& t : abertas) {
    ASSERT_NE(t->transporte(), nullptr);
    EXPECT_EQ(t->quadro(), ola);
  }
  auto d = c;
  d.prazos[7] = 1ms;
  Tentativa quarta(d);
  EXPECT_NE(quarta.transporte(), nullptr);

  // Held turns of the UDP kind at the same address do not stand in the way; two WebSocket
  // turns do.
  rede::EnderecoDeSocket tcp{c.ip, c.porta_tcp, 0, 0};
  auto udp = esperar_vez(tcp, true, 0ms);
  ASSERT_TRUE(udp);
  d.prazos[10] = 2s;
  EXPECT_NE(Tentativa(d).transporte(), nullptr);
  // (Four grants within 3 s: each further one comes 500 ms after the one before.)
  auto v1 = esperar_vez(tcp, false, 3s);
  auto v2 = esperar_vez(tcp, false, 3s);
  ASSERT_TRUE(v1 && v2);
  d.prazos[10] = 100ms;
  EXPECT_EQ(Tentativa(d).motivo(), MotivoDoFechamento::de(T::SemVez));
}

// A whole session over the WebSocket: live, a write confirmed by the console, and the close
// message when the session ends.
TEST_F(WebSocket, SessaoAoVivoEscreveEFecha) {
  ConsoleWs mesa({});
  ASSERT_NE(mesa.porta(), 0);
  auto cfg = configuracao(mesa.porta());
  cfg.ids_iniciais = {1, 2, 3};
  cfg.opcoes[0] = 0;  // the WebSocket first
  auto s = nova_sessao(cfg);
  using E = EstadoDaSessao::Estagio;
  ASSERT_TRUE(esperar_estado(s, [](const EstadoDaSessao& e) { return e.estagio == E::AoVivo || e.estagio == E::Encerrada; },
                             20s));
  ASSERT_EQ(ler_estado(s).estagio, E::AoVivo);
  EXPECT_EQ(s.transporte->ler()[1], 1);
  EXPECT_TRUE(tem_valor(s, 3));
  escrever_na_sessao(s, EscritaNativa{7, 123, 0, 0, 0});
  const auto fim = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < fim) {
    auto g = s.espelho->travar();
    if (g && (*g)->da_mesa.contains(7) && (*g)->da_mesa.at(7) == 123 && !(*g)->pendentes.contains(7)) break;
    g.reset();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(valor_na_tela(s, 7), 123);
  fechar_sessao(s);
  ASSERT_TRUE(esperar_estado(s, [](const EstadoDaSessao& e) { return e.estagio == E::Encerrada; }, 10s));
  EXPECT_TRUE(mesa.esperar("fechada 1005"));
}

// ---- a console that closes and cuts TCP at once ----

namespace {

// A console written for these tests from the WebSocket rules alone (the opening handshake, the
// frame layout, the close frame's code in its first two payload bytes): it answers the upgrade
// of one connection and then closes with a code without waiting for the answer, cutting TCP
// with a FIN or, with SO_LINGER 0, with a reset.
class MesaQueCorta {
 public:
  enum class Corte { fin, rst };
  enum class Quando { na_resposta, logo_depois, depois_do_sinal };
  struct Plano {
    std::uint16_t codigo = 1013;
    Corte corte = Corte::rst;
    Quando quando = Quando::logo_depois;
    Bytes primeira;  // a first binary message, sent after the upgrade's answer
    Bytes antes;     // a binary message sent together with the close
  };

  explicit MesaQueCorta(Plano p) : plano_(std::move(p)) {
    s_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s_, 4) != 0) return;
    socklen_t n = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
    fio_ = std::thread([this] { atender(); });
  }
  ~MesaQueCorta() {
    sinalizar();
    ::shutdown(s_, SHUT_RDWR);
    if (fio_.joinable()) fio_.join();
    ::close(s_);
  }
  std::uint16_t porta() const { return porta_; }
  // With `depois_do_sinal`: now the close.
  void sinalizar() {
    std::lock_guard l(m_);
    if (!sinal_) {
      sinal_ = true;
      sinal_prometido_.set_value();
    }
  }
  bool cortou() { return cortou_.get_future().wait_for(10s) == std::future_status::ready; }

  static std::string aceite(std::string_view chave) {
    const std::string texto = std::string(chave) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(texto.data(), texto.size(), d, &n, EVP_sha1(), nullptr);
    return cripto::para_base64(cripto::Vista(d, n), cripto::Base64::padrao);
  }
  static Bytes binaria(const Bytes& carga) {
    Bytes b{0x82, static_cast<std::uint8_t>(carga.size())};
    b.insert(b.end(), carga.begin(), carga.end());
    return b;
  }

 private:
  void atender() {
    const int c = ::accept4(s_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string pedido;
    char b[1024];
    while (pedido.find("\r\n\r\n") == std::string::npos && pedido.size() < 8192) {
      const auto n = ::read(c, b, sizeof b);
      if (n <= 0) break;
      pedido.append(b, static_cast<std::size_t>(n));
    }
    std::string chave;
    for (std::size_t i = 0; i < pedido.size();) {
      const auto fim = pedido.find("\r\n", i);
      const std::string linha = pedido.substr(i, fim == std::string::npos ? std::string::npos : fim - i);
      std::string nome = linha.substr(0, linha.find(':'));
      for (auto& ch : nome) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (nome == "sec-websocket-key" && linha.size() > nome.size() + 1) {
        chave = linha.substr(nome.size() + 1);
        chave.erase(0, chave.find_first_not_of(' '));
        chave.erase(chave.find_last_not_of(" \t") + 1);
      }
      if (fim == std::string::npos) break;
      i = fim + 2;
    }
    const std::string r = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + aceite(chave) + "\r\n\r\n";
    Bytes saida(r.begin(), r.end());
    const Bytes close{0x88, 0x02, static_cast<std::uint8_t>(plano_.codigo >> 8), static_cast<std::uint8_t>(plano_.codigo)};
    if (!plano_.primeira.empty()) {
      const auto m = binaria(plano_.primeira);
      saida.insert(saida.end(), m.begin(), m.end());
    }
    if (plano_.quando != Quando::na_resposta) {
      escrever(c, saida);
      saida.clear();
      if (plano_.quando == Quando::depois_do_sinal) sinal_prometido_.get_future().wait();
    }
    if (!plano_.antes.empty()) {
      const auto m = binaria(plano_.antes);
      saida.insert(saida.end(), m.begin(), m.end());
    }
    saida.insert(saida.end(), close.begin(), close.end());
    escrever(c, saida);
    if (plano_.corte == Corte::rst) {
      const linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(c);
    cortou_.set_value();
  }
  static void escrever(int c, const Bytes& b) {
    for (std::size_t feito = 0; feito < b.size();) {
      const auto n = ::send(c, b.data() + feito, b.size() - feito, MSG_NOSIGNAL);
      if (n <= 0) return;
      feito += static_cast<std::size_t>(n);
    }
  }

  Plano plano_;
  int s_ = -1;
  std::uint16_t porta_ = 0;
  std::mutex m_;
  bool sinal_ = false;
  std::promise<void> sinal_prometido_;
  std::promise<void> cortou_;
  std::thread fio_;
};

using Corte = MesaQueCorta::Corte;
using Quando = MesaQueCorta::Quando;
constexpr int TENTATIVAS = 16;

MotivoDoFechamento do_codigo(std::uint16_t c) {
  return MotivoDoFechamento::de(c == 1008 ? T::Handshake1008 : T::Cheia1013);
}

}  // namespace

// The close frame as it passes below the WebSocket library: the code of the first
// well-formed one, 1005 for one without a code, whatever frames came before it and wherever
// the bytes are cut.
TEST(ContadorDeQuadros, CloseVistoDePassagem) {
  const auto q = [](std::uint8_t primeiro, std::string carga, bool mascara = false) {
    std::string f{static_cast<char>(primeiro), static_cast<char>((mascara ? 0x80 : 0) | carga.size())};
    if (mascara) {
      const std::string m = "\x11\x22\x33\x44";
      f += m;
      for (std::size_t i = 0; i < carga.size(); ++i) carga[i] = static_cast<char>(carga[i] ^ m[i % 4]);
    }
    return f + carga;
  };
  const std::string resposta = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  const std::string c1013 = std::string("\x03\xf5", 2), c1008 = std::string("\x03\xf0", 2);
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> casos = {
      {resposta + q(0x82, "abc") + q(0x88, c1013), 1013},
      {resposta + q(0x88, c1008 + "motivo"), 1008},
      {resposta + q(0x82, std::string(125, 'x')) + q(0x88, c1013, true), 1013},
      {resposta + q(0x88, ""), 1005},
      {resposta + q(0x88, "\x03"), std::nullopt},                // one byte: no code at all
      {resposta + q(0x08, c1013), std::nullopt},                  // not final
      {resposta + q(0x82, c1013) + q(0x89, c1013), std::nullopt},  // a binary message, a ping
      {resposta + q(0x88, c1008) + q(0x88, c1013), 1008},         // the first one stays
      {q(0x88, c1013), std::nullopt},                             // still in the handshake's answer
  };
  for (const auto& [bytes, esperado] : casos)
    for (std::size_t corte = 0; corte <= bytes.size(); ++corte) {
      rede::ContadorDeQuadros k;
      const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
      EXPECT_TRUE(k.passar(b, corte));
      EXPECT_TRUE(k.passar(b + corte, bytes.size() - corte));
      EXPECT_EQ(k.close(), esperado) << para_hex(Bytes(bytes.begin(), bytes.end())) << " cut at " << corte;
    }
}

// The close frame came before the teardown failed: its code is the reason, every time, during
// the wait for the first message (in the upgrade's answer itself, or just after it).
TEST_F(WebSocket, CloseComCodigoECorteNoInicio) {
  for (const std::uint16_t codigo : {1008, 1013})
    for (const auto corte : {Corte::fin, Corte::rst})
      for (const auto quando : {Quando::na_resposta, Quando::logo_depois})
        for (int i = 0; i < TENTATIVAS; ++i) {
          MesaQueCorta mesa({codigo, corte, quando, {}, {}});
          ASSERT_NE(mesa.porta(), 0);
          Tentativa t(configuracao(mesa.porta(), 2s));
          const auto caso = ::testing::Message() << codigo << (corte == Corte::rst ? " rst" : " fin")
                                                 << (quando == Quando::na_resposta ? " na resposta" : " logo depois")
                                                 << " #" << i;
          ASSERT_TRUE(t.motivo()) << caso;
          EXPECT_EQ(*t.motivo(), do_codigo(codigo)) << caso << ": " << texto_de_depuracao(*t.motivo());
        }
}

// Mid-session: the frames the console sent before its close reach the session first, and then
// the close's reason, at once; a send racing with the cut gives that reason too, never the
// teardown's socket error.
TEST_F(WebSocket, CloseComCodigoECorteDepoisDeAberto) {
  const Bytes ola = quadro(0, {1, 2});
  const Bytes ultima = quadro(3, par(9, 44));
  for (const std::uint16_t codigo : {1008, 1013})
    for (const auto corte : {Corte::fin, Corte::rst})
      for (const bool enviando : {false, true})
        for (int i = 0; i < TENTATIVAS; ++i) {
          const auto caso = ::testing::Message() << codigo << (corte == Corte::rst ? " rst" : " fin")
                                                 << (enviando ? " enviando" : "") << " #" << i;
          MesaQueCorta mesa({codigo, corte, Quando::depois_do_sinal, ola, enviando ? Bytes{} : ultima});
          ASSERT_NE(mesa.porta(), 0);
          Tentativa t(configuracao(mesa.porta(), 2s));
          ASSERT_NE(t.transporte(), nullptr) << caso << ": " << texto_de_depuracao(*t.motivo());
          EXPECT_EQ(t.quadro(), ola) << caso;
          std::optional<MotivoDoFechamento> do_envio;
          std::thread envios;
          if (enviando)
            envios = std::thread([&] {
              const auto desiste = std::chrono::steady_clock::now() + 10s;
              while (!do_envio && std::chrono::steady_clock::now() < desiste) {
                do_envio = t.transporte()->enviar(quadro_de_um_id());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
            });
          mesa.sinalizar();
          ASSERT_TRUE(mesa.cortou()) << caso;
          if (!enviando) {
            EXPECT_EQ(t.quadro(), ultima) << caso;
          }
          auto r = t.receber();
          ASSERT_TRUE(std::holds_alternative<MotivoDoFechamento>(r)) << caso;
          EXPECT_EQ(std::get<MotivoDoFechamento>(r), do_codigo(codigo))
              << caso << ": " << texto_de_depuracao(std::get<MotivoDoFechamento>(r));
          if (enviando) {
            envios.join();
            ASSERT_TRUE(do_envio) << caso;
            EXPECT_EQ(*do_envio, do_codigo(codigo)) << caso << ": " << texto_de_depuracao(*do_envio);
          }
          t.transporte()->fechar(MotivoDoFechamento::de(T::PorNos));
        }
}

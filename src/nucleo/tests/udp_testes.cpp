// The link over real UDP sockets on 127.0.0.1, against the simulated console of
// tests/peers/console_nucleo.py (its own codec, and X25519/HKDF/HMAC from the cryptography
// package), with the start-up's waits on a virtual clock that only the test moves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "rede/canal_direto.hpp"
#include "mesas/memorias.hpp"
#include "mesas/desafio.hpp"
#include "mesas/quem.hpp"
#include "nucleo/porteiro.hpp"
#include "nucleo/udp.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/ipv4.hpp"
#include "rede/redes_locais.hpp"
#include "rede/socket_compartilhado.hpp"

extern char** environ;

namespace qz::nucleo {
namespace {

using namespace std::chrono_literals;
using T = MotivoDoFechamento::Tipo;

// The console in a child process, one command line in, one answer line out.
class ConsoleUdp {
 public:
  explicit ConsoleUdp(const char* ip = "127.0.0.1") {
    const char* raiz = std::getenv("QZ_RAIZ");
    const std::string script = std::string(raiz ? raiz : ".") + "/tests/peers/console_nucleo.py";
    int para[2], de[2];
    if (::pipe2(para, O_CLOEXEC) != 0 || ::pipe2(de, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_adddup2(&acoes, para[0], 0);
    posix_spawn_file_actions_adddup2(&acoes, de[1], 1);
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "udp", ip, nullptr};
    if (posix_spawn(&pid_, argv[0], &acoes, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&acoes);
    ::close(para[0]);
    ::close(de[1]);
    para_ = ::fdopen(para[1], "w");
    de_ = ::fdopen(de[0], "r");
    const std::string primeira = ler_linha();
    if (primeira.rfind("porta ", 0) != 0) std::abort();
    porta = static_cast<std::uint16_t>(std::stoi(primeira.substr(6)));
  }
  ConsoleUdp(const ConsoleUdp&) = delete;
  ~ConsoleUdp() {
    std::fclose(para_);
    std::fclose(de_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }

  std::string pedir(const std::string& linha) {
    std::fputs((linha + "\n").c_str(), para_);
    std::fflush(para_);
    return ler_linha();
  }
  void ok(const std::string& linha) { ASSERT_EQ(pedir(linha), "ok") << linha; }
  // The first n datagrams it received (waiting for them), as hex.
  std::vector<std::string> recebidos(std::size_t n) {
    std::istringstream in(pedir("recebidos " + std::to_string(n)));
    std::vector<std::string> v;
    for (std::string h; in >> h;)
      if (h != "-") v.push_back(h);
    return v;
  }
  void enviar(const std::string& de, Vista datagrama) { ok("enviar " + de + " " + para_hex(datagrama)); }

  std::uint16_t porta = 0;

 private:
  std::string ler_linha() {
    std::string s;
    for (int c; (c = std::fgetc(de_)) != EOF && c != '\n';) s.push_back(static_cast<char>(c));
    return s;
  }
  pid_t pid_ = -1;
  FILE* para_ = nullptr;
  FILE* de_ = nullptr;
};

Bytes quadro(std::uint8_t tipo, Vista carga) { return *montar_quadro(tipo, carga); }
Bytes leitura(std::uint16_t id, std::uint16_t valor) {
  const Par p{id, valor};
  return quadro(6, pares_em_bytes(std::span(&p, 1)));
}
Bytes pares(std::uint16_t id, std::uint16_t valor) {
  const Par p{id, valor};
  return quadro(3, pares_em_bytes(std::span(&p, 1)));
}
Bytes junto(std::initializer_list<Bytes> partes) {
  Bytes b;
  for (const auto& p : partes) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The session's end of one transport.
struct Entrada {
  std::shared_ptr<Sinal> sinal = std::make_shared<Sinal>();
  std::shared_ptr<FilaDoTransporte> fila = std::make_shared<FilaDoTransporte>(sinal);
  RemetenteDoTransporte remetente{fila};

  // The next message (real time, up to `limite`), or nothing.
  std::optional<MensagemDoTransporte> proxima(std::chrono::milliseconds limite = 10s) {
    std::unique_lock l(sinal->m);
    sinal->cv.wait_for(l, limite, [&] { return fila->tem_item(); });
    return fila->tirar();
  }
  Bytes quadro() {
    auto m = proxima();
    if (!m || !std::holds_alternative<Bytes>(*m)) {
      ADD_FAILURE() << "expected a frame";
      return {};
    }
    return std::get<Bytes>(*m);
  }
};

ConfiguracaoDaSessao configuracao(std::uint16_t porta, bool canal = false, std::uint8_t opcao = 1) {
  ConfiguracaoDaSessao c;
  c.ip = rede::ipv4(127, 0, 0, 1);
  c.porta_udp = porta;
  c.com_canal_direto = canal;
  c.opcao_do_transporte = opcao;
  return c;
}

std::string motivo(const TransporteAberto& t) {
  if (auto* m = std::get_if<MotivoDoFechamento>(&t)) return texto_de_depuracao(*m);
  return "aberto";
}

std::uint16_t porta_local(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

class Udp : public ::testing::Test {
 protected:
  void SetUp() override { instalar_relogio(&relogio_); }
  void TearDown() override { instalar_relogio(nullptr); }

  std::future<TransporteAberto> abrir(const ConfiguracaoDaSessao& c, Entrada& e) {
    return std::async(std::launch::async, [c, r = e.remetente] { return abrir_udp(c, r); });
  }
  static std::unique_ptr<Transporte> aberto(TransporteAberto t) {
    if (auto* m = std::get_if<MotivoDoFechamento>(&t)) {
      ADD_FAILURE() << "open failed: " << texto_de_depuracao(*m);
      return nullptr;
    }
    return std::get<std::unique_ptr<Transporte>>(std::move(t));
  }
  // Moves virtual time by `passo` each time the opener waits on the clock, until it finishes.
  template <class F>
  TransporteAberto avancar_ate_terminar(F& f, Duracao passo) {
    while (f.wait_for(0s) != std::future_status::ready) {
      if (relogio_.esperar_adormecidos(1, 20ms)) relogio_.avancar(passo);
    }
    return f.get();
  }

  RelogioVirtual relogio_{false};
};

TEST_F(Udp, SondaRespondidaEntregaSoOPrimeiroQuadroEDepoisTudo) {
  ConsoleUdp mesa;
  const Bytes resposta = leitura(2, 5), resto = pares(9, 9);
  mesa.ok("sonda " + para_hex(junto({resposta, resto})));
  Entrada e;
  auto t = aberto(abrir(configuracao(mesa.porta), e).get());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tipo(), TipoDeLigacao::udp);
  EXPECT_FALSE(t->vaga_concedida());
  EXPECT_FALSE(t->resposta_enviada());
  EXPECT_EQ(relogio_.decorrido(), 0ns);
  EXPECT_EQ(mesa.recebidos(1), std::vector<std::string>{para_hex(quadro_de_um_id())});
  EXPECT_EQ(e.quadro(), resposta);

  // Every frame of a datagram, in order; the rest of the answering datagram never came. A
  // direct-channel offer is an ordinary frame on a link without an entry.
  const Bytes oferta = quadro(rede::TIPO_DA_OFERTA, Bytes(35, 0x11)), depois = pares(1, 2);
  mesa.enviar("mesa", junto({oferta, depois, {0x80, 0x01}}));
  EXPECT_EQ(e.quadro(), oferta);
  EXPECT_EQ(e.quadro(), depois);

  // Sends go out as they are, without a tag.
  const Bytes escrita = pares(7, 300);
  EXPECT_FALSE(t->enviar(escrita));
  EXPECT_EQ(mesa.recebidos(2).at(1), para_hex(escrita));
  EXPECT_EQ(e.quadro(), escrita);  // the console's echo

  // Closing keeps the first reason and stops the reader.
  t->fechar(MotivoDoFechamento::de(T::PorNos));
  t->fechar(MotivoDoFechamento::de(T::Mudo));
  EXPECT_EQ(ler_motivo(t->motivo_guardado()), MotivoDoFechamento::de(T::PorNos));
  mesa.enviar("mesa", pares(3, 3));
  EXPECT_FALSE(e.proxima(200ms));
}

TEST_F(Udp, MesaQueNuncaRespondeDaMudoDepoisDeTresSondas) {
  ConsoleUdp mesa;
  mesa.ok("modo mudo");
  Entrada e;
  auto f = abrir(configuracao(mesa.porta), e);
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(mesa.recebidos(i).size(), i);
    ASSERT_TRUE(relogio_.esperar_adormecidos(1));
    EXPECT_EQ(relogio_.decorrido(), (i - 1) * 400ms);
    relogio_.avancar(400ms);
  }
  EXPECT_EQ(motivo(f.get()), "Mudo");
  EXPECT_EQ(relogio_.decorrido(), 1200ms);
  const auto r = mesa.recebidos(3);
  ASSERT_EQ(r.size(), 3u);
  for (const auto& d : r) EXPECT_EQ(d, para_hex(quadro_de_um_id()));
}

TEST_F(Udp, SegundaSondaRespondidaAbre) {
  ConsoleUdp mesa;
  mesa.ok("modo mudo");
  Entrada e;
  auto f = abrir(configuracao(mesa.porta), e);
  ASSERT_EQ(mesa.recebidos(1).size(), 1u);
  ASSERT_TRUE(relogio_.esperar_adormecidos(1));
  relogio_.avancar(400ms);
  ASSERT_EQ(mesa.recebidos(2).size(), 2u);
  mesa.enviar("mesa", leitura(2, 1));
  auto t = aberto(f.get());
  ASSERT_TRUE(t);
  EXPECT_EQ(e.quadro(), leitura(2, 1));
  EXPECT_EQ(relogio_.decorrido(), 400ms);
}

TEST_F(Udp, DatagramasDeOutroEnderecoOuPortaNaoContam) {
  ConsoleUdp mesa;
  mesa.ok("modo mudo");
  Entrada e;
  auto f = abrir(configuracao(mesa.porta), e);
  ASSERT_EQ(mesa.recebidos(1).size(), 1u);
  mesa.enviar("outra", leitura(2, 111));
  mesa.enviar("outro_ip", leitura(2, 112));
  mesa.enviar("mesa", leitura(2, 222));
  auto t = aberto(f.get());
  ASSERT_TRUE(t);
  EXPECT_EQ(e.quadro(), leitura(2, 222));

  mesa.enviar("outra", pares(1, 1));
  mesa.enviar("outro_ip", pares(1, 2));
  mesa.enviar("mesa", pares(1, 3));
  EXPECT_EQ(e.quadro(), pares(1, 3));
}

TEST_F(Udp, MesaCheia) {
  {
    ConsoleUdp mesa;
    mesa.ok("modo cheia");
    Entrada e;
    EXPECT_EQ(motivo(abrir(configuracao(mesa.porta), e).get()), "Cheia1013");
  }
  {  // also with the direct channel asked for
    ConsoleUdp mesa;
    mesa.ok("modo cheia");
    Entrada e;
    EXPECT_EQ(motivo(abrir(configuracao(mesa.porta, true), e).get()), "Cheia1013");
  }
}

TEST_F(Udp, CanalDiretoAcordaAChaveComAMesaEAssinaCadaEnvio) {
  ConsoleUdp mesa;
  mesa.ok("modo canal");
  Entrada e;
  auto t = aberto(abrir(configuracao(mesa.porta, true), e).get());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->vaga_concedida());
  EXPECT_TRUE(t->resposta_enviada());
  EXPECT_TRUE(rede::usou_canal_direto({rede::ipv4(127, 0, 0, 1), mesa.porta, 0, 0}));
  // The entry: a type-162 frame carrying the offer's bytes 3 and 4 and a fresh public key.
  const auto r = mesa.recebidos(2);
  ASSERT_EQ(r.size(), 2u);
  const Bytes entrada = *hex_em_bytes(r[1]);
  ASSERT_EQ(entrada.size(), 39u);
  EXPECT_EQ(entrada[2], rede::TIPO_DA_ENTRADA);
  EXPECT_EQ(entrada[3], 0x00);
  EXPECT_EQ(entrada[4], 0x07);
  // Neither the offer nor the acceptance reaches the session.
  EXPECT_FALSE(e.proxima(100ms));

  // The console derived its key with the cryptography package; it takes a frame only when its
  // tag checks under that key and its counter moved on.
  for (std::uint16_t v : {10, 11, 12}) {
    EXPECT_FALSE(t->enviar(pares(20, v)));
    EXPECT_EQ(e.quadro(), pares(20, v));  // echoed, so the console took it
  }
  EXPECT_EQ(mesa.pedir("escritas"), "20=10 20=11 20=12");
  const std::string canal = mesa.pedir("canal");
  EXPECT_NE(canal.find("contadores 1,2,3 ruins 0"), std::string::npos) << canal;

  // A fresh offer means the console forgot the slot: the reader ends, and what followed it in
  // that datagram is not handed on.
  mesa.enviar("mesa", junto({pares(5, 5), quadro(rede::TIPO_DA_OFERTA, Bytes(35, 0)), pares(6, 6)}));
  EXPECT_EQ(e.quadro(), pares(5, 5));
  auto fim = e.proxima();
  ASSERT_TRUE(fim && std::holds_alternative<MotivoDoFechamento>(*fim));
  EXPECT_EQ(std::get<MotivoDoFechamento>(*fim), MotivoDoFechamento::de(T::VagaUdpPerdida));
  EXPECT_FALSE(e.proxima(100ms));
  // Closing after the reader's end still records the reason.
  t->fechar(MotivoDoFechamento::de(T::PorNos));
  EXPECT_EQ(ler_motivo(t->motivo_guardado()), MotivoDoFechamento::de(T::PorNos));
}

TEST_F(Udp, EntradaNoCanalDiretoRecusada) {
  const auto aceite = [](std::size_t carga) {
    Bytes c(carga, 0x42);
    return para_hex(quadro(TIPO_163, c));
  };
  Bytes zero(34, 0);
  const std::string aceite_zero = para_hex(quadro(TIPO_163, zero));
  struct Caso {
    const char* nome;
    std::string comando;
    const char* motivo;
  };
  const Caso casos[] = {
      {"a plain answer", "sonda " + para_hex(pares(2, 0)), "SemEntradaDeMusico"},
      {"a short offer", "sonda " + para_hex(quadro(rede::TIPO_DA_OFERTA, Bytes(32, 1))), "SemEntradaDeMusico"},
      {"acceptance of 38 bytes", "aceite " + aceite(33), "SemEntradaDeMusico"},
      {"acceptance of 40 bytes", "aceite " + aceite(35), "SemEntradaDeMusico"},
      {"a key of low order", "aceite " + aceite_zero, "SemEntradaDeMusico"},
      {"full during the entry", "aceite " + para_hex(leitura(2, 0)) + " " + para_hex(quadro(TIPO_164, {})),
       "Cheia1013"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    ConsoleUdp mesa;
    mesa.ok("modo canal");
    mesa.ok(caso.comando);
    Entrada e;
    EXPECT_EQ(motivo(abrir(configuracao(mesa.porta, true), e).get()), caso.motivo);
    EXPECT_EQ(relogio_.decorrido(), 0ns);
  }
  // An offer answered by nothing: the entry gives up 2.5 s after it was sent.
  ConsoleUdp mesa;
  mesa.ok("modo canal");
  mesa.ok("aceite");
  Entrada e;
  auto f = abrir(configuracao(mesa.porta, true), e);
  ASSERT_EQ(mesa.recebidos(2).size(), 2u);
  const Duracao antes = relogio_.decorrido();
  ASSERT_TRUE(relogio_.esperar_adormecidos(1));
  relogio_.avancar(2499ms);
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  relogio_.avancar(1ms);
  EXPECT_EQ(motivo(f.get()), "SemEntradaDeMusico");
  EXPECT_EQ(relogio_.decorrido() - antes, 2500ms);
}

TEST_F(Udp, SocketDaDescobertaEmprestadoEDevolvido) {
  rede::fechar_socket_compartilhado();
  ConsoleUdp mesa;
  Entrada e;
  auto t = aberto(abrir(configuracao(mesa.porta, false, 0), e).get());
  ASSERT_TRUE(t);
  auto copia = rede::obter_socket_compartilhado();
  ASSERT_TRUE(copia);
  const std::uint16_t compartilhada = porta_local(*copia);
  ::close(*copia);
  EXPECT_FALSE(rede::tomar_trava_de_sondagem(0ms));  // lent
  // The console saw the probe come from the shared socket's port.
  EXPECT_EQ(mesa.pedir("cliente"), std::to_string(compartilhada));

  // A second link waits up to 300 ms for it, then binds its own.
  ConsoleUdp outra;
  Entrada e2;
  auto f = abrir(configuracao(outra.porta, false, 0), e2);
  ASSERT_TRUE(relogio_.esperar_adormecidos(1));  // between two tries of the busy mark
  relogio_.avancar(300ms);
  auto t2 = aberto(f.get());
  ASSERT_TRUE(t2);
  EXPECT_EQ(relogio_.decorrido(), 300ms);
  EXPECT_NE(outra.pedir("cliente"), std::to_string(compartilhada));

  // Closing the first gives it back as discovery uses it: blocking, 25 ms receive time-out.
  t.reset();
  ASSERT_TRUE(rede::tomar_trava_de_sondagem(0ms));
  rede::soltar_trava_de_sondagem();
  copia = rede::obter_socket_compartilhado();
  ASSERT_TRUE(copia);
  EXPECT_EQ(porta_local(*copia), compartilhada);
  EXPECT_EQ(::fcntl(*copia, F_GETFL) & O_NONBLOCK, 0);
  // The system rounds the time-out to its tick: compare with a socket given 25 ms here.
  const auto tempo_de = [](int fd) {
    timeval t{};
    socklen_t n = sizeof t;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, &n);
    return std::chrono::microseconds(t.tv_sec * 1000000 + t.tv_usec);
  };
  const int referencia = ::socket(AF_INET, SOCK_DGRAM, 0);
  const timeval vinte_e_cinco{0, 25000};
  ::setsockopt(referencia, SOL_SOCKET, SO_RCVTIMEO, &vinte_e_cinco, sizeof vinte_e_cinco);
  EXPECT_EQ(tempo_de(*copia), tempo_de(referencia));
  ::close(referencia);
  ::close(*copia);
}

TEST_F(Udp, MesaEmIpv6) {
  ConsoleUdp mesa("::1");
  auto c = configuracao(mesa.porta, false, 0);
  c.ip = *rede::ler_ip("::1");
  Entrada e;
  auto t = aberto(abrir(c, e).get());
  ASSERT_TRUE(t);
  EXPECT_EQ(e.quadro(), leitura(2, 0));
  // The IPv4 discovery socket cannot reach it: the link has a socket of its own.
  ASSERT_TRUE(rede::tomar_trava_de_sondagem(0ms));
  rede::soltar_trava_de_sondagem();
  mesa.enviar("outra", pares(4, 1));
  mesa.enviar("mesa", pares(4, 2));
  EXPECT_EQ(e.quadro(), pares(4, 2));
  EXPECT_FALSE(t->enviar(pares(8, 8)));
  EXPECT_EQ(e.quadro(), pares(8, 8));
}

// ---- the gate ----

// Addresses no other test (nor an earlier repetition) of this binary uses: the table lives for
// the whole process. The gate never sends anything.
std::atomic<std::uint16_t> rodada{0};

class Porta : public ::testing::Test {
 protected:
  void SetUp() override {
    ++rodada;
    instalar_relogio(&relogio_);
  }
  void TearDown() override { instalar_relogio(nullptr); }
  // Moves time past a waiter's wake-up and holds the table until the waiter is up, so that the
  // next look at the sleepers cannot count it twice.
  void avancar(Duracao d) {
    auto tabela = reservas_por_endereco().travar();
    relogio_.avancar(d);
    while (relogio_.adormecidos() > 0) std::this_thread::yield();
  }
  RelogioVirtual relogio_{false};
};

rede::EnderecoDeSocket endereco(std::uint8_t n, std::uint16_t porta) {
  return {rede::ipv4(192, 0, 2, n), static_cast<std::uint16_t>(porta + rodada * 10), 0, 0};
}

TEST_F(Porta, UdpEsperaAVezPerguntandoDeQuinzeEmQuinzeMs) {
  const auto e = endereco(1, 8086);
  auto primeira = esperar_vez(e, true, 2s);
  ASSERT_TRUE(primeira && !primeira->vazia());
  auto f = std::async(std::launch::async, [&] { return esperar_vez(e, true, 2s); });
  ASSERT_TRUE(relogio_.esperar_adormecidos(1));
  avancar(20ms);  // asks again at 20 ms, then sleeps until 35
  ASSERT_TRUE(relogio_.esperar_adormecidos(1));
  soltar_reserva(*primeira);
  relogio_.avancar(14ms);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  avancar(1ms);
  auto segunda = f.get();
  ASSERT_TRUE(segunda && !segunda->vazia());
  EXPECT_EQ(relogio_.decorrido(), 35ms);
}

TEST_F(Porta, UdpSemVezDentroDoPrazo) {
  const auto e = endereco(2, 8086);
  auto primeira = esperar_vez(e, true, 2s);
  ASSERT_TRUE(primeira);
  EXPECT_FALSE(esperar_vez(e, true, 0s));  // one try, no time
  EXPECT_EQ(relogio_.decorrido(), 0ns);
  auto f = std::async(std::launch::async, [&] { return esperar_vez(e, true, 40ms); });
  for (Duracao passo : {Duracao(15ms), Duracao(15ms), Duracao(10ms)}) {  // 15, 30, then the deadline
    ASSERT_TRUE(relogio_.esperar_adormecidos(1));
    avancar(passo);
  }
  EXPECT_FALSE(f.get());
  EXPECT_EQ(relogio_.decorrido(), 40ms);
}

TEST_F(Porta, WebSocketDeixaPassarDoisEUdpNaoEsperaPorEle) {
  const auto ws = endereco(3, 8088);
  auto a = esperar_vez(ws, false, 0s), b = esperar_vez(ws, false, 0s);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(esperar_vez(ws, false, 0s));
  // The UDP start-up of the same console, and the other flag on the same socket address,
  // count apart.
  EXPECT_TRUE(esperar_vez(endereco(3, 8086), true, 0s));
  EXPECT_TRUE(esperar_vez(ws, true, 0s));
  a.reset();  // dropping a token releases it
  EXPECT_TRUE(esperar_vez(ws, false, 0s));
  // Loopback consoles are never gated.
  const rede::EnderecoDeSocket lo{rede::ipv4(127, 0, 0, 1), 8086, 0, 0};
  std::vector<std::optional<ReservaDeEndereco>> v;
  for (int i = 0; i < 6; ++i) {
    v.push_back(esperar_vez(lo, true, 0s));
    ASSERT_TRUE(v.back() && v.back()->vazia());
  }
  EXPECT_EQ(relogio_.decorrido(), 0ns);
}

TEST(PortaSobDisputa, NuncaMaisDonosQueOLimite) {
  RelogioVirtual rel(true);  // the rate limit's waits pass at once
  instalar_relogio(&rel);
  ++rodada;
  for (bool exclusivo : {true, false}) {
    const auto e = endereco(exclusivo ? 10 : 11, exclusivo ? 8086 : 8088);
    std::atomic<int> donos{0}, maximo{0}, vezes{0};
    std::vector<std::thread> fios;
    for (int i = 0; i < 6; ++i)
      fios.emplace_back([&] {
        for (int k = 0; k < 5; ++k) {
          auto v = esperar_vez(e, exclusivo, std::chrono::hours(1));
          if (!v) continue;
          const int agora = ++donos;
          for (int m = maximo; agora > m && !maximo.compare_exchange_weak(m, agora);) {
          }
          std::this_thread::sleep_for(200us);
          --donos;
          ++vezes;
        }
      });
    for (auto& f : fios) f.join();
    EXPECT_EQ(vezes, 30);
    EXPECT_LE(maximo, exclusivo ? 1 : 2);
  }
  instalar_relogio(nullptr);
}

// ---- what the link's opening reads of discovery ----

TEST(Desafio, DoCacheDeIdentidadeEDaMemoriaDeMac) {
  RelogioVirtual rel(true);
  instalar_relogio(&rel);
  const auto guardar = [](const std::string& ip, std::optional<std::string> versao, std::optional<std::string> mac) {
    mesas::IdentidadeGuardada g;
    g.versao_do_firmware = std::move(versao);
    g.mac = std::move(mac);
    mesas::guardar_identidade(ip, g, std::nullopt);
  };
  const auto mac_visto = [&](const std::string& ip, std::string mac, std::chrono::milliseconds idade) {
    auto g = mesas::memoria_de_mac().travar();
    (**g)[*qz::ler_ipv4(ip)] = {std::move(mac), rel.milissegundos_unix() - idade.count()};
  };
  EXPECT_EQ(mesas::sondar_para_abrir("10.201.0.1"), 1500u);  // never seen
  guardar("10.201.0.2", "V3.0.1", std::nullopt);
  guardar("10.201.0.3", std::nullopt, std::nullopt);
  guardar("10.201.0.4", " \t", std::nullopt);
  guardar("10.201.0.5", "VELMO16E 01.05-KORVA-RD-7", std::nullopt);
  EXPECT_EQ(mesas::sondar_para_abrir("10.201.0.2"), 300u);
  EXPECT_EQ(mesas::sondar_para_abrir("10.201.0.3"), 1500u);
  EXPECT_EQ(mesas::sondar_para_abrir("10.201.0.4"), 1500u);
  EXPECT_EQ(mesas::sondar_para_abrir("10.201.0.5"), 1500u);

  // Another console answering at the address now (by discovery's fresh MAC) is not vouched for.
  struct Caso {
    const char* ip;
    const char* visto;
    std::chrono::milliseconds idade;
    std::uint64_t ms;
  };
  const Caso casos[] = {
      {"10.201.1.1", "aa-bb-cc-dd-ee-01", 1000ms, 300},   // the same MAC written apart
      {"10.201.1.2", "AA:BB:CC:DD:EE:02", 1000ms, 1500},  // another MAC
      {"10.201.1.3", "AA:BB:CC:DD:EE:02", 120001ms, 300},  // seen too long ago
      {"10.201.1.4", "AA:BB:CC:DD:EE:02", 120000ms, 1500},
      {"172.14.1.5", "AA:BB:CC:DD:EE:02", 15001ms, 300},  // the console's own network ages sooner
      {"172.14.1.6", "AA:BB:CC:DD:EE:02", 15000ms, 1500},
      {"10.201.1.7", "not a mac", 1000ms, 300},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.ip);
    guardar(c.ip, "V3.0.1", "AA:BB:CC:DD:EE:01");
    mac_visto(c.ip, c.visto, c.idade);
    EXPECT_EQ(mesas::sondar_para_abrir(c.ip), c.ms);
  }
  EXPECT_EQ(mesas::mac_normalizado("aa:bb:cc:dd:ee:0f"), "AABBCCDDEE0F");
  EXPECT_FALSE(mesas::mac_normalizado("00:00:00:00:00:00"));
  EXPECT_FALSE(mesas::mac_normalizado("ff-ff-ff-ff-ff-ff"));
  EXPECT_FALSE(mesas::mac_normalizado("aa:bb:cc:dd:ee"));
  EXPECT_FALSE(mesas::macs_divergem(std::nullopt, "AA:BB:CC:DD:EE:01"));

  // A cached identity lives 90 s without a channel count.
  rel.avancar(91s);
  EXPECT_EQ(mesas::sondar_para_abrir("10.201.0.2"), 1500u);
  instalar_relogio(nullptr);
}

TEST(RedesLocais, IpLocalRumoAConsole) {
  using rede::RedeLocal;
  using rede::TipoDeInterface;
  const auto rede = [](TipoDeInterface t, std::array<std::uint8_t, 4> e, std::uint8_t p) { return RedeLocal{t, e, p}; };
  rede::RedesLocais r;
  r.ha_ipv4 = true;
  r.redes = {rede(TipoDeInterface::Virtual, {10, 8, 0, 2}, 8), rede(TipoDeInterface::Comum, {10, 8, 1, 5}, 24),
             rede(TipoDeInterface::Comum, {10, 8, 1, 6}, 16), rede(TipoDeInterface::Hotspot, {192, 168, 137, 1}, 24),
             rede(TipoDeInterface::Celular, {100, 64, 0, 9}, 10)};
  using Ip = std::array<std::uint8_t, 4>;
  const std::pair<Ip, std::optional<Ip>> casos[] = {
      {{10, 8, 1, 77}, Ip{10, 8, 1, 5}},         // the VPN overlaps: the ordinary network decides
      {{10, 8, 2, 1}, Ip{10, 8, 1, 6}},          // the next ordinary one that holds it
      {{10, 9, 0, 1}, std::nullopt},             // only the VPN holds it
      {{192, 168, 137, 20}, Ip{192, 168, 137, 1}},  // a network this computer shares
      {{100, 64, 0, 1}, std::nullopt},           // cellular
      {{172, 14, 0, 1}, std::nullopt},
  };
  for (const auto& [alvo, esperado] : casos) EXPECT_EQ(rede::ip_local_rumo_a(r, alvo), esperado);
  r.redes.push_back(rede(TipoDeInterface::Comum, {172, 14, 0, 2}, 0));  // prefix 0 holds everything
  EXPECT_EQ(rede::ip_local_rumo_a(r, Ip{172, 14, 0, 1}), (Ip{172, 14, 0, 2}));
  EXPECT_EQ(rede::ip_local_rumo_a(rede::RedesLocais{}, Ip{10, 8, 1, 1}), std::nullopt);
}

}  // namespace
}  // namespace qz::nucleo

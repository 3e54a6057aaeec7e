// The discovery engine, the probes and the search against simulated consoles on addresses of
// a network namespace of the test's own (real sockets, real ports, real time: the waits here
// are the engine's own windows of a few hundred milliseconds).
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "descoberta/memorias.hpp"
#include "descoberta/comando.hpp"
#include "descoberta/pagina.hpp"
#include "descoberta/sonda_de_identidade.hpp"
#include "descoberta/sondagem.hpp"
#include "descoberta/sondas_de_rede.hpp"
#include "descoberta/websocket.hpp"
#include "mesas/memorias.hpp"
#include "mesas/quem.hpp"
#include "nucleo/porteiro.hpp"
#include "rede_de_teste.hpp"
#include "rede/socket_compartilhado.hpp"

namespace qz::descoberta {
namespace {

using namespace std::chrono_literals;
using teste::Consoles;

std::uint32_t ip(const char* t) { return *ler_ipv4(t); }

const char* UID = "0123456789ABCDEF01234567";  // its identity code is RK5J-7RRP

// What discovery remembers of an address outlives a search, and the cases share addresses: each
// starts with nothing remembered of the namespace's consoles.
class Rede : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto g = mesas::memoria_de_mac().travar()) (**g).clear();
    if (auto g = mesas::memoria_de_ola().travar()) (**g).clear();
    for (int k = 1; k < 255; ++k) mesas::invalidate_mixer_identity_cache("10.77.0." + std::to_string(k));
    esquecer_cache_direto_para_teste();
  }
};

std::uint16_t porta_local(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

TEST_F(Rede, BroadcastDiretosETextos) {
  QZ_PRECISA_DA_REDE();
  Consoles c(R"({"consoles":[
    {"tipo":"udp","ip":"10.77.0.21","ola":{"nome":"Palco","codigo":58},"texto":{"DEVNAME":"FOH","FW_VER":"QZ16E .26.09.03.003","FW_BUILD":"b1"}},
    {"tipo":"udp","ip":"10.77.0.22","broadcast":false,"ola":{"nome":"Mon"},"texto":{"DEVNAME":"Mon","FW_VER":"V2"}},
    {"tipo":"udp","ip":"10.77.0.23","ola":{"nome":"Rd"},"uid":"0123456789ABCDEF01234567","texto":{"DEVNAME":"Rd","FW_VER":"QZ32-KORVA-RD-1"}},
    {"tipo":"udp","ip":"10.77.0.24","so_longo":true,"ola":{"nome":"Longo"},"texto":{"DEVNAME":"Longo"}}]})");
  AlvosDaDescoberta alvos;
  alvos.broadcasts = {0xFFFFFFFFu};
  alvos.diretos = {{ip("10.77.0.22"), "udp_direto"}};
  auto s = sondar_broadcast(alvos, {});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->respostas.size(), 4u);
  EXPECT_EQ(s->respostas[ip("10.77.0.21")], (RespostaColhida{"Palco", "udp_broadcast", true, 58}));
  EXPECT_EQ(s->respostas[ip("10.77.0.22")].via, "udp_direto");  // its label, not the collection's tag
  ASSERT_EQ(s->textos.size(), 4u);
  EXPECT_EQ(s->textos[ip("10.77.0.21")].build_do_firmware, "b1");
  EXPECT_EQ(s->textos[ip("10.77.0.24")].nome_do_aparelho, "Longo");  // answered the second round's long request
  // After a second round that asked someone, the console with the marker and no uid was asked
  // again with the long request.
  EXPECT_EQ(s->textos[ip("10.77.0.23")].uid_do_chip, UID);
  EXPECT_EQ(s->textos[ip("10.77.0.23")].codigo_de_identidade, "RK5J-7RRP");
  EXPECT_EQ(s->textos[ip("10.77.0.23")].nome_do_aparelho, "Rd");
  EXPECT_EQ(c.contar("udp 10.77.0.21 57", 1), 1u);  // the follow-up asked once: it answered
  s.reset();

  // A direct probe right after discovery answers what discovery heard, without asking.
  auto t = sondar_endereco_direto(ip("10.77.0.21"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nome_do_aparelho, "FOH");
  EXPECT_EQ(c.contar("udp 10.77.0.21 57"), 1u);
  // A fresh one asks the console itself.
  t = sondar_endereco_direto(ip("10.77.0.21"), true);
  ASSERT_TRUE(t);
  EXPECT_EQ(c.contar("udp 10.77.0.21 57", 2), 2u);

  // Known consoles whose hello changed lose their identity and are asked again.
  mesas::guardar_identidade("10.77.0.22", mesas::TextoDoAparelho{.nome_do_aparelho = "Mon", .versao_do_firmware = "V2"},
                            std::nullopt);
  lembrar_ola(ip("10.77.0.22"), RespostaColhida{"Outro", "udp_direto", false, 0});
  auto p = sondar_broadcast(alvos, {ip("10.77.0.21"), ip("10.77.0.22")});
  ASSERT_TRUE(p);
  EXPECT_FALSE(mesas::identidade_por_ip("10.77.0.22"));
}

// A console may answer from a port other than the one it was asked on. When every console
// answered the first round, the follow-up ends there: no second round, no marker request.
TEST_F(Rede, RespostaDeOutraPortaEFimDoSeguimento) {
  QZ_PRECISA_DA_REDE();
  Consoles c(R"({"consoles":[
    {"tipo":"udp","ip":"10.77.0.25","responde_de":9086,"ola":{"nome":"Outra","codigo":58},"texto":{"DEVNAME":"Outra","FW_VER":"V3"}},
    {"tipo":"udp","ip":"10.77.0.26","ola":{"nome":"Rd"},"uid":"0123456789ABCDEF01234567","texto":{"DEVNAME":"Rd","FW_VER":"QZ32-KORVA-RD-1"}}]})");
  AlvosDaDescoberta alvos;
  alvos.broadcasts = {0xFFFFFFFFu};
  auto s = sondar_broadcast(alvos, {});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->respostas.size(), 2u);
  EXPECT_EQ(s->respostas[ip("10.77.0.25")], (RespostaColhida{"Outra", "udp_broadcast", true, 58}));
  ASSERT_EQ(s->textos.size(), 2u);
  EXPECT_EQ(s->textos[ip("10.77.0.25")].versao_do_firmware, "V3");
  EXPECT_EQ(s->textos[ip("10.77.0.26")].nome_do_aparelho, "Rd");
  EXPECT_FALSE(s->textos[ip("10.77.0.26")].uid_do_chip);
  s.reset();
  EXPECT_EQ(c.contar("udp 10.77.0.26 57", 1), 1u);  // the short request of the first round only

  // The direct probe of one address hears the other port too.
  auto t = sondar_endereco_direto(ip("10.77.0.25"), true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nome_do_aparelho, "Outra");
}

TEST_F(Rede, SocketCompartilhadoTrocadoQuandoNadaResponde) {
  QZ_PRECISA_DA_REDE();
  auto a = rede::obter_socket_compartilhado();
  ASSERT_TRUE(a);
  const auto antes = porta_local(*a);
  ::close(*a);
  AlvosDaDescoberta alvos;
  alvos.diretos = {{ip("10.77.0.29"), "udp_direto"}};  // nobody there
  auto s = sondar_broadcast(alvos, {});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->compartilhado);
  EXPECT_GT(s->enviados, 0u);
  s.reset();
  auto b = rede::obter_socket_compartilhado();
  ASSERT_TRUE(b);
  EXPECT_NE(porta_local(*b), antes);
  ::close(*b);
}

TEST_F(Rede, VarreduraTcpEUdp) {
  QZ_PRECISA_DA_REDE();
  Consoles c(R"({"consoles":[
    {"tipo":"udp","ip":"10.77.0.21","broadcast":false,"ola":{"nome":"VELMO24"}},
    {"tipo":"tcp","ip":"10.77.0.24"}]})");
  auto r = sondar_varredura({ip("10.77.0.21"), ip("10.77.0.24"), ip("10.77.0.25"), ip("10.77.0.26")}, {});
  EXPECT_EQ(r.tcp, std::vector<std::uint32_t>{ip("10.77.0.24")});
  ASSERT_EQ(r.sondagem.respostas.size(), 1u);
  EXPECT_EQ(r.sondagem.respostas[ip("10.77.0.21")].via, "udp_varredura");
}

TEST_F(Rede, PortaTcpEPorteiro) {
  QZ_PRECISA_DA_REDE();
  Consoles c(R"({"consoles":[{"tipo":"tcp","ip":"10.77.0.24"}]})");
  EXPECT_TRUE(porta_tcp_aberta("10.77.0.24", 8088, 300));
  EXPECT_FALSE(porta_tcp_aberta("10.77.0.25", 8088, 300));
  EXPECT_FALSE(porta_tcp_aberta("console.local", 8088, 300));
  EXPECT_FALSE(porta_tcp_aberta("::1", 8088, 300));  // IPv6 without brackets is refused
  // Two holders fill the gate for an address: the probe gives up without connecting.
  auto e = *ler_endereco_de_socket("10.77.0.24", 8088);
  auto r1 = nucleo::conectar_com_prazo(e, 0, 1s);
  auto r2 = nucleo::conectar_com_prazo(e, 0, 1s);
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(porta_tcp_aberta("10.77.0.24", 8088, 200));
  nucleo::soltar_reserva(*r1);
  EXPECT_TRUE(porta_tcp_aberta("10.77.0.24", 8088, 600));
}

TEST_F(Rede, SondaPeloWebSocket) {
  QZ_PRECISA_DA_REDE();
  Consoles c(R"({"consoles":[
    {"tipo":"ws","ip":"10.77.0.26","texto":{"DEVNAME":"Monitor","FW_VER":"V1"},"valores":{"1066":1}},
    {"tipo":"ws","ip":"10.77.0.27","texto":{"DEVNAME":"Rd"},"uid":"0123456789ABCDEF01234567","sinal":true,"valores":{"4634":1,"4649":2,"1066":1}},
    {"tipo":"ws","ip":"10.77.0.28","valores":{"74":3}}]})");
  auto a = sondar_pelo_websocket("10.77.0.26", 700);
  EXPECT_EQ(a.nome_do_aparelho, "Monitor");
  EXPECT_EQ(a.versao_do_firmware, "V1");
  EXPECT_EQ(a.canais, 26);
  auto b = sondar_pelo_websocket("10.77.0.27", 700);
  EXPECT_EQ(b.canais, 34);
  EXPECT_EQ(b.uid_do_chip, UID);  // asked with the long request after the cue
  auto d = sondar_pelo_websocket("10.77.0.28", 300);  // reads only: runs to its deadline
  EXPECT_EQ(d.canais, 18);
  EXPECT_FALSE(d.nome_do_aparelho);
  auto e = sondar_pelo_websocket("10.77.0.29", 300);
  EXPECT_EQ(e, mesas::TextoDoAparelho{});
  EXPECT_EQ(sondar_pelo_websocket("console.local", 300), mesas::TextoDoAparelho{});
}

// A console that keeps sending its cue: each one renews the probe's budget (here 700 ms, shorter
// than the 3 s the seven cues take), so the probe is still there when the answers come.
TEST_F(Rede, SondaPeloWebSocketRenovadaACadaSinal) {
  QZ_PRECISA_DA_REDE();
  Consoles c(R"({"consoles":[
    {"tipo":"ws","ip":"10.77.0.27","texto":{"DEVNAME":"Rd"},"uid":"0123456789ABCDEF01234567","sinais":7,"intervalo":0.45,"valores":{"1066":1}}]})");
  auto a = sondar_pelo_websocket("10.77.0.27", 700);
  EXPECT_EQ(a.nome_do_aparelho, "Rd");
  EXPECT_EQ(a.uid_do_chip, UID);
  EXPECT_EQ(a.canais, 26);
}

TEST_F(Rede, SondaDaPagina) {
  QZ_PRECISA_DA_REDE();
  Consoles c(R"({"consoles":[
    {"tipo":"tcp","ip":"10.77.0.23"},
    {"tipo":"pagina","ip":"10.77.0.23","porta":80,"html":"<table><tr><td>1</td><td><b>Palco</b> VELMO 24</td><td>10.77.0.23</td></tr></table>"},
    {"tipo":"pagina","ip":"10.77.0.24","porta":8080,"status":404,"html":"VELMO 32"},
    {"tipo":"pagina","ip":"10.77.0.24","porta":80,"html":"<title>velmo 16e</title>"},
    {"tipo":"tcp","ip":"10.77.0.25"}]})");
  auto http = ClienteDaPagina::criar(300);
  ASSERT_TRUE(http);

  // A good identity whose address entry went stale survives a probe that learns nothing.
  mesas::guardar_identidade("10.77.0.23", mesas::TextoDoAparelho{.nome_do_aparelho = "Velha", .uid_do_chip = UID},
                            std::nullopt);
  { (*mesas::cache_de_identidade().travar())->por_ip["10.77.0.23"].guardada_em_ms = 0; }
  auto m = sondar_titulo_da_mesa("10.77.0.23", 300, http.get(), true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "finder:10.77.0.23");
  EXPECT_EQ(m->name, "Palco VELMO 24");
  EXPECT_EQ(m->source, "finder");
  EXPECT_EQ(m->status, "online");
  EXPECT_EQ(m->channels, 24);
  EXPECT_TRUE(mesas::identidade_pela_chave_do_ip("10.77.0.23", std::nullopt));
  EXPECT_EQ((*mesas::cache_de_identidade().travar())->por_ip["10.77.0.23"].nome_do_aparelho, "Velha");

  // Port 8080 answers 404: the page on port 80 names the console; it refuses TCP on the link
  // port, so it is known but not online.
  m = sondar_titulo_da_mesa("10.77.0.24", 300, http.get(), true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "probe:10.77.0.24");
  EXPECT_EQ(m->name, "VELMO 16E");
  EXPECT_EQ(m->status, "unknown");
  EXPECT_EQ(c.contar("http 10.77.0.24 /", 2), 2u);
  EXPECT_FALSE(sondar_titulo_da_mesa("10.77.0.24", 300, http.get(), false));  // not known: no page asked
  EXPECT_EQ(c.contar("http 10.77.0.24 /"), 2u);

  // It answers on TCP, serves no page and names nothing.
  m = sondar_titulo_da_mesa("10.77.0.25", 300, http.get(), false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Mixer Velmo");
  EXPECT_FALSE(m->model);
}

TEST_F(Rede, DescobertaCompleta) {
  QZ_PRECISA_DA_REDE();
  Consoles c(R"({"consoles":[
    {"tipo":"udp","ip":"10.77.0.21","ola":{"nome":"Palco","codigo":58},
     "texto":{"DEVNAME":"FOH","FW_VER":"QZ16E .26.09.03.003","UNIT_ID":"0123456789ABCDEF01234567"}},
    {"tipo":"udp","ip":"10.77.0.27","ola":{"nome":"Sem modelo"}},
    {"tipo":"pagina","ip":"10.77.0.27","porta":80,"html":"<title>VELMO 20</title>"},
    {"tipo":"ws","ip":"10.77.0.22","texto":{"DEVNAME":"Monitor"},"valores":{"1500":1}}]})");
  rede::RedesLocais redes{{{rede::TipoDeInterface::Comum, {10, 77, 0, 10}, 24}}, true};
  PedidoDeDescoberta p;
  p.modo = "rapida";
  p.listados = {"10.77.0.22"};
  auto r = descobrir_mesas(p, redes, nullptr);
  ASSERT_EQ(r.mesas.size(), 3u);
  EXPECT_EQ(r.mesas[0].ip, "10.77.0.21");
  EXPECT_EQ(r.mesas[0].name, "FOH");
  EXPECT_EQ(r.mesas[0].model, "VELMO16E");
  EXPECT_EQ(r.mesas[0].discovered_via, "udp_broadcast");
  EXPECT_EQ(r.mesas[1].ip, "10.77.0.22");
  EXPECT_EQ(r.mesas[1].name, "Monitor");
  EXPECT_EQ(r.mesas[1].channels, 24);
  EXPECT_EQ(r.mesas[1].discovered_via, "tcp_conhecido");
  // Answered the hello without a record, refuses the link port, named by its page: known, and
  // reported as not reached rather than online.
  EXPECT_EQ(r.mesas[2].ip, "10.77.0.27");
  EXPECT_EQ(r.mesas[2].name, "VELMO 20");
  EXPECT_EQ(r.mesas[2].status, "unknown");
  EXPECT_EQ(r.mesas[2].discovered_via, "tcp_conhecido");
  EXPECT_EQ(r.sombra, (std::vector<std::string>{"10.77.0.21", "10.77.0.27"}));

  // The identity probe right after: from the cache, and the channel count stays stored when a
  // fresh probe cannot tell one.
  auto i = descoberta::sondar_identidade(nullptr, "10.77.0.21", std::nullopt, false, std::nullopt);
  EXPECT_TRUE(i.from_cache);
  EXPECT_EQ(i.channels, 16);
  i = descoberta::sondar_identidade(nullptr, "10.77.0.21", std::nullopt, true, std::nullopt);
  EXPECT_FALSE(i.from_cache);
  EXPECT_EQ(i.device_name, "FOH");
  EXPECT_EQ(i.channels, std::nullopt);
  EXPECT_EQ(mesas::identidade_por_ip("10.77.0.21")->canais, 16);
}

}  // namespace
}  // namespace qz::descoberta

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "rede/pedido_http.hpp"
#include "tests/servidor_de_teste.hpp"

using namespace qz;
using namespace qz::rede;

namespace {

constexpr const char* SERVIDOR = "qz.test";
constexpr const char* CHAVE = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(UrlPermitida, SoOServidorEmHttpsSemPortaNemUsuario) {
  struct Caso {
    const char* url;
    bool permitida;
  } casos[] = {
      {"https://qz.test/a", true},
      {"https://www.qz.test/a?b=1", true},
      {"https://QZ.Test/a", true},
      {"https://qz.test:443/a", true},
      {"https://qz.test:/a", true},
      {"HTTPS://qz.test/", true},
      {"http://qz.test/a", false},
      {"https://qz.test:8443/a", false},
      {"https://qz.test:0443/a", false},
      {"https://api.qz.test/a", false},
      {"https://www.www.qz.test/a", false},
      {"https://xqz.test/a", false},
      {"https://qz.test.outro/a", false},
      {"https://outro.test/a", false},
      {"https://user@qz.test/a", false},
      {"https://user:senha@qz.test/a", false},
      {"https://:senha@qz.test/a", false},
      {"https://@qz.test/a", true},
      {"https://127.0.0.1/a", false},
      {"https://[::1]/a", false},
      {"https://qz%2etest/a", false},
      {"https:///a", false},
      {"/relativo", false},
      {"nao e url", false},
  };
  for (const auto& c : casos) EXPECT_EQ(url_permitida(c.url, SERVIDOR), c.permitida) << c.url;
}

TEST(UrlPermitida, PoliticaContaOsVisitados) {
  std::vector<std::string> visitados{"https://qz.test/0"};
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(politica_de_redirecionamento(visitados, "https://qz.test/x", SERVIDOR), std::nullopt) << i;
    visitados.push_back("https://qz.test/" + std::to_string(i));
  }
  EXPECT_EQ(politica_de_redirecionamento(visitados, "https://qz.test/x", SERVIDOR), "too many redirects");
  EXPECT_EQ(politica_de_redirecionamento({"https://qz.test/"}, "https://outro.test/", SERVIDOR),
            "redirecionamento para fora do servidor do QZ Control");
}

TEST(Configuracao, DoAmbienteSemMostrarValores) {
  ::setenv("QZ_CHAVE_DO_APP", "segredo-curto", 1);
  auto c = configuracao_do_ambiente();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().find("segredo"), std::string::npos);
  ::setenv("QZ_CHAVE_DO_APP", CHAVE, 1);
  ::setenv("QZ_SERVIDOR", "Exemplo.Test", 1);
  ::setenv("QZ_CA_EXTRA", "/x/ca.pem", 1);
  c = configuracao_do_ambiente();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->servidor, "exemplo.test");
  EXPECT_EQ(c->chave_do_app, CHAVE);
  EXPECT_EQ(c->ca_extra, std::filesystem::path("/x/ca.pem"));
  ::setenv("QZ_SERVIDOR", "a/b", 1);
  EXPECT_FALSE(configuracao_do_ambiente());
  for (const char* v : {"QZ_CHAVE_DO_APP", "QZ_SERVIDOR", "QZ_CA_EXTRA"}) ::unsetenv(v);
  c = configuracao_do_ambiente();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->servidor, SERVIDOR_PADRAO);
  EXPECT_EQ(c->chave_do_app, CHAVE_DO_APP_PADRAO);
  EXPECT_FALSE(c->ca_extra);
}

std::string locais() {
  std::string l;
  l += "location = /r/0 { return 200 \"fim\"; }\n";
  for (int i = 1; i <= 12; ++i)
    l += "location = /r/" + std::to_string(i) + " { return 302 /r/" + std::to_string(i - 1) + "; }\n";
  l += R"(
    location = /www { return 302 https://www.qz.test/volta; }
    location = /volta { return 302 https://qz.test/fim; }
    location = /fim { return 200 "fim $host"; }
    location = /porta443 { return 302 https://qz.test:443/fim; }
    location = /http { return 302 http://qz.test/fim; }
    location = /porta8443 { return 302 https://qz.test:8443/fim; }
    location = /fora { return 302 https://outro.test/fim; }
    location = /maior { return 302 https://xqz.test/fim; }
    location = /usuario { return 302 https://alguem@qz.test/fim; }
    location = /senha { return 302 https://alguem:senha@qz.test/fim; }
    location = /ip { return 302 https://127.0.0.1/fim; }
    location = /biscoito { add_header Set-Cookie "sessao=abc123; Path=/; Secure; HttpOnly"; return 200 "ok"; }
    location = /biscoito-e-vai { add_header Set-Cookie "etapa=2; Path=/; Secure"; return 302 /ver; }
    location = /ver { return 200 "cookie=$http_cookie"; }
    location = /nada { return 404 "nao ha"; }
    location = /grande { alias )";
  return l;
}

class Http : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto pasta = std::filesystem::temp_directory_path() / ("qz-http-" + std::to_string(::getpid()));
    const std::string grande_bin = (pasta / "grande.bin").string();
    servidor_ = new teste::ServidorHttpsDeTeste(
        pasta, {"qz.test", "www.qz.test", "outro.test", "xqz.test"},
        locais() + grande_bin + "; }\n" + "location = /grande-gz { alias " + grande_bin +
            "; gzip on; gzip_types *; gzip_min_length 0; }\n");
    std::string grande;
    for (int i = 0; i < 300000; ++i) grande += static_cast<char>('a' + i % 26);
    std::ofstream(pasta / "grande.bin", std::ios::binary) << grande;
    definir_configuracao(configuracao());
  }
  static void TearDownTestSuite() {
    delete servidor_;
    servidor_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(servidor_->pronto()) << "nginx or openssl did not start; see " << servidor_->pasta();
    servidor_->limpar_registro();
  }
  static Configuracao configuracao() {
    Configuracao c;
    c.servidor = SERVIDOR;
    c.chave_do_app = CHAVE;
    c.ca_extra = servidor_->ca();
    // Port 443 of every name is the test server.
    c.conectar_em = {":443:127.0.0.1:" + std::to_string(servidor_->porta())};
    return c;
  }
  static Resultado<Resposta> obter(const std::string& caminho) {
    auto c = montar_pedido_http();
    if (!c) return falha(c.error());
    return (*c)->obter(std::string("https://qz.test") + caminho);
  }
  static inline teste::ServidorHttpsDeTeste* servidor_ = nullptr;
};

// The test server keeps everything it writes, openssl's log too, in its own folder: nothing lands
// in the folder the tests run from (a source tree, when run by hand).
TEST_F(Http, OServidorDeTesteEscreveSoNaSuaPasta) {
  EXPECT_TRUE(std::filesystem::exists(servidor_->pasta() / "openssl.log"));
}

TEST_F(Http, DezRedirecionamentosPassamOnzeNao) {
  auto r = obter("/r/10");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->corpo, "fim");
  EXPECT_EQ(r->url_final, "https://qz.test/r/0");
  auto log = servidor_->registro_com(11);
  ASSERT_EQ(log.size(), 11u);
  // Every hop carried the key.
  for (const auto& l : log) EXPECT_NE(l.find(std::string("key=") + CHAVE), std::string::npos) << l;

  auto onze = obter("/r/11");
  ASSERT_FALSE(onze);
  EXPECT_EQ(onze.error(), "too many redirects");
}

TEST_F(Http, RedirecionamentosDentroEForaDoServidor) {
  struct Caso {
    const char* caminho;
    const char* corpo;  // nullptr: refused off the server
    std::size_t pedidos = 1;  // requests the server sees
  } casos[] = {
      {"/www", "fim qz.test", 3}, {"/porta443", "fim qz.test", 2}, {"/http", nullptr},    {"/porta8443", nullptr},
      {"/fora", nullptr},         {"/maior", nullptr},             {"/usuario", nullptr}, {"/senha", nullptr},
      {"/ip", nullptr},
  };
  for (const auto& c : casos) {
    servidor_->limpar_registro();
    auto r = obter(c.caminho);
    if (c.corpo) {
      ASSERT_TRUE(r) << c.caminho << ": " << r.error();
      EXPECT_EQ(r->corpo, c.corpo) << c.caminho;
      EXPECT_EQ(servidor_->registro_com(c.pedidos).size(), c.pedidos) << c.caminho;
    } else {
      ASSERT_FALSE(r) << c.caminho;
      EXPECT_EQ(r.error(), "redirecionamento para fora do servidor do QZ Control") << c.caminho;
      EXPECT_EQ(servidor_->registro_com(1).size(), 1u) << c.caminho;  // the refused target was never asked
    }
  }
  // To the "www." host and back again, each hop with the key.
  servidor_->limpar_registro();
  ASSERT_TRUE(obter("/www"));
  auto log = servidor_->registro_com(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[1].starts_with("www.qz.test /volta key=")) << log[1];
  EXPECT_TRUE(log[2].starts_with("qz.test /fim key=")) << log[2];
}

TEST_F(Http, UmClienteParaTodosComBiscoitosEmMemoria) {
  auto a = montar_pedido_http();
  auto b = montar_pedido_http();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  ASSERT_TRUE((*a)->obter("https://qz.test/biscoito"));
  auto r = (*b)->obter("https://qz.test/ver");
  ASSERT_TRUE(r);
  EXPECT_NE(r->corpo.find("sessao=abc123"), std::string::npos) << r->corpo;
  // A cookie set by a redirect step is sent on the next step.
  r = (*b)->obter("https://qz.test/biscoito-e-vai");
  ASSERT_TRUE(r);
  EXPECT_NE(r->corpo.find("etapa=2"), std::string::npos) << r->corpo;
  // Another client of its own does not see them.
  auto outro = ClienteHttp::criar(configuracao());
  ASSERT_TRUE(outro);
  r = (*outro)->obter("https://qz.test/ver");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->corpo, "cookie=");
}

TEST_F(Http, CorpoEmPedacosStatusECancelamento) {
  auto c = *montar_pedido_http();
  std::size_t recebido = 0;
  long status = 0;
  std::optional<std::uint64_t> tamanho;
  OpcoesDoPedido op;
  op.ao_comecar = [&](long s, std::optional<std::uint64_t> t) {
    status = s;
    tamanho = t;
  };
  op.ao_receber = [&](std::string_view p) {
    recebido += p.size();
    return true;
  };
  auto r = c->obter("https://qz.test/grande", op);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(tamanho, 300000u);
  EXPECT_EQ(recebido, 300000u);
  EXPECT_TRUE(r->corpo.empty());

  op.ao_receber = [](std::string_view) { return false; };
  r = c->obter("https://qz.test/grande", op);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "request cancelled");

  r = c->obter("https://qz.test/nada");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  // A bound on the final body, kept or handed over: a longer announced length stops the request
  // before its body, a body without a length (gzipped, chunked) at the piece that crosses it.
  for (const char* caminho : {"/grande", "/grande-gz"}) {
    OpcoesDoPedido limitado;
    limitado.maior_corpo = 1000;
    r = c->obter(std::string("https://qz.test") + caminho, limitado);
    ASSERT_FALSE(r) << caminho;
    EXPECT_EQ(r.error(), TEXTO_RESPOSTA_GRANDE_DEMAIS) << caminho;
    std::size_t entregue = 0;
    limitado.ao_receber = [&](std::string_view p) {
      entregue += p.size();
      return true;
    };
    r = c->obter(std::string("https://qz.test") + caminho, limitado);
    ASSERT_FALSE(r) << caminho;
    EXPECT_EQ(r.error(), TEXTO_RESPOSTA_GRANDE_DEMAIS) << caminho;
    EXPECT_LE(entregue, 1000u) << caminho;
    limitado.maior_corpo = 300000;
    limitado.ao_receber = nullptr;
    r = c->obter(std::string("https://qz.test") + caminho, limitado);
    ASSERT_TRUE(r) << caminho << ": " << r.error();
    EXPECT_EQ(r->corpo.size(), 300000u) << caminho;
  }
}

// The checks stay in force: without the test authority, or for a name its certificate does
// not cover, or over plain http, nothing is fetched.
TEST_F(Http, CertificadosEProtocolosContinuamVerificados) {
  auto sem_ca = configuracao();
  sem_ca.ca_extra.reset();
  auto c = ClienteHttp::criar(sem_ca);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->obter("https://qz.test/fim"));
  auto com_ca = *montar_pedido_http();
  auto r = com_ca->obter("https://semcertificado.test/fim");
  ASSERT_FALSE(r);
  EXPECT_FALSE(com_ca->obter("http://qz.test/fim"));
  EXPECT_TRUE(servidor_->registro().empty());

  auto ruim = configuracao();
  ruim.ca_extra = servidor_->pasta() / "nao-existe.pem";
  auto e = ClienteHttp::criar(ruim);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with("client build error: ")) << e.error();
}

// A server that accepts the connection and never answers: the request's own limit ends it.
TEST_F(Http, LimiteDoPedido) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  auto cfg = configuracao();
  cfg.conectar_em = {":443:127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
  auto c = ClienteHttp::criar(cfg);
  ASSERT_TRUE(c);
  OpcoesDoPedido op;
  op.limite = std::chrono::milliseconds(300);
  auto r = (*c)->obter("https://qz.test/fim", op);
  ::close(s);
  ASSERT_FALSE(r);
  std::string t = r.error();
  std::transform(t.begin(), t.end(), t.begin(), ::tolower);
  EXPECT_TRUE(t.find("timed out") != std::string::npos || t.find("timeout") != std::string::npos) << r.error();
}

}  // namespace

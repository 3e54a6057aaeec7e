#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "casca/cofre_seguro.hpp"
#include "plataforma/protecao.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/relogio.hpp"
#include "tests/janela_de_teste.hpp"
#include "tests/apoio_de_teste.hpp"
#include "tests/chamador_de_teste.hpp"

using namespace qz;
using namespace qz::casca;
namespace fs = std::filesystem;
using json::Json;

namespace {

using teste::escrever;
using teste::ler;

// A seed known to the test, in the plain form, and an independent implementation that reads
// and writes stores under it.
constexpr const char* SEMENTE = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

teste::SaidaDoComando node(const std::string& modo, const fs::path& arquivo, const std::string& entrada = {}) {
  const char* raiz = std::getenv("QZ_RAIZ");
  if (!raiz) return {-1, "QZ_RAIZ is not set"};
  const fs::path pasta = fs::path(raiz) / "tests" / "cripto";
  if (!fs::exists(pasta / "node_modules" / "@noble" / "ciphers"))
    return {-1, "run npm ci in " + pasta.string() + " (scripts/instalar-dependencias.sh --testes does)"};
  const fs::path entrada_arq = arquivo.string() + ".entrada";
  escrever(entrada_arq, entrada);
  auto s = teste::executar("cd '" + pasta.string() + "' && /usr/bin/node cofre.mjs " + modo + " " + SEMENTE + " '" +
                           arquivo.string() + "' < '" + entrada_arq.string() + "'");
  fs::remove(entrada_arq);
  return s;
}

class Cofre : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plataforma::iniciar(2); }
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qz-cofre-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    guardar("XDG_DATA_HOME", base_.string());
    pasta_ = base_ / "com.dunmere.velmo16controller";
    plataforma::instalar_protecao(&protecao_);
    relogio_.definir_parede(Relogio::Parede(std::chrono::milliseconds(1700000000123)));
    instalar_relogio(&relogio_);
  }
  void TearDown() override {
    arquivos::injetar_falhas({});
    plataforma::instalar_protecao(nullptr);
    plataforma::definir_prazos_para_teste(plataforma::PRAZO_DO_BARRAMENTO, plataforma::PRAZO_DO_SERVICO_DE_SEGREDOS);
    instalar_relogio(nullptr);
    trava_do_cofre().curar_para_teste();
    ambiente_.restaurar();
    fs::remove_all(base_);
  }
  void guardar(const std::string& nome, std::optional<std::string> valor) { ambiente_.definir(nome, std::move(valor)); }
  fs::path cofre() const { return pasta_ / "secure_store.bin"; }
  fs::path semente() const { return pasta_ / "ss_seed"; }
  std::vector<std::string> postos_de_lado() const {
    std::vector<std::string> r;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pasta_, ec))
      if (e.path().filename().string().starts_with("secure_store.bin.corrompido-")) r.push_back(e.path().filename());
    return r;
  }
  Resultado<Json> carregar() { return secure_store_load_all({}); }
  void gravar(const std::string& k, const std::string& v) { ASSERT_TRUE(secure_store_set({}, k, v)); }

  fs::path base_, pasta_;
  plataforma::ProtecaoVirtual protecao_;
  RelogioVirtual relogio_{true};
  teste::JanelaDeTeste casca_;
  teste::AmbienteDeTeste ambiente_;
};

TEST_F(Cofre, SemArquivosCarregaVazioENaoCriaNada) {
  auto r = carregar();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::object());
  EXPECT_FALSE(fs::exists(pasta_));
}

TEST_F(Cofre, PrimeiraGravacaoCriaSementeECofre) {
  gravar("token", "v\"1é");
  EXPECT_TRUE(ler(semente()).starts_with("QZV1"));
  const std::string json = R"({"token":"v\"1é"})";
  EXPECT_EQ(fs::file_size(cofre()), json.size() + 40);
  EXPECT_EQ(*carregar(), *json::analisar(json));
  gravar("", "");
  gravar("outra", "x");
  EXPECT_EQ(*carregar(), *json::analisar(R"({"":"","outra":"x","token":"v\"1é"})"));
  ASSERT_TRUE(secure_store_remove({}, "token"));
  EXPECT_EQ(*carregar(), *json::analisar(R"({"":"","outra":"x"})"));
}

TEST_F(Cofre, RemoverReescreveComNonceNovo) {
  ASSERT_TRUE(secure_store_remove({}, "nada"));
  EXPECT_EQ(fs::file_size(cofre()), 2u + 40);  // {}
  const std::string antes = ler(cofre());
  ASSERT_TRUE(secure_store_remove({}, "nada"));
  EXPECT_NE(ler(cofre()), antes);
  EXPECT_EQ(ler(cofre()).size(), antes.size());
}

TEST_F(Cofre, CofresCurtosETruncados) {
  gravar("a", "b");  // the seed exists
  struct Caso {
    std::size_t tamanho;
    bool posto_de_lado;
  } casos[] = {{0, false}, {1, false}, {23, false}, {24, true}, {39, true}, {40, true}};
  for (const auto& c : casos) {
    for (const auto& d : postos_de_lado()) fs::remove(pasta_ / d);
    escrever(cofre(), std::string(c.tamanho, '\x07'));
    testing::internal::CaptureStderr();
    auto r = carregar();
    std::string erros = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << c.tamanho;
    EXPECT_EQ(*r, Json::object());
    EXPECT_EQ(fs::exists(cofre()), !c.posto_de_lado) << c.tamanho;
    EXPECT_EQ(postos_de_lado().size(), c.posto_de_lado ? 1u : 0u) << c.tamanho;
    EXPECT_EQ(erros.empty(), !c.posto_de_lado) << erros;
  }
}

TEST_F(Cofre, ByteTrocadoPoeOCofreDeLadoComALinhaNoStderr) {
  gravar("senha", "segredo");
  std::string bytes = ler(cofre());
  for (std::size_t i : {std::size_t{0}, std::size_t{30}, bytes.size() - 1}) {
    std::string estragado = bytes;
    estragado[i] ^= 0x40;
    escrever(cofre(), estragado);
    relogio_.definir_parede(Relogio::Parede(std::chrono::milliseconds(1700000000123 + i)));
    testing::internal::CaptureStderr();
    auto r = carregar();
    std::string erros = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json::object());
    const fs::path destino = pasta_ / ("secure_store.bin.corrompido-" + std::to_string(1700000000123 + i));
    EXPECT_EQ(ler(destino), estragado);
    EXPECT_FALSE(fs::exists(cofre()));
    EXPECT_EQ(erros, "[secure_store] arquivo ilegível movido para " + destino.string() + "\n");
  }
  // A later save starts afresh and leaves the unreadable files as they are.
  gravar("nova", "1");
  EXPECT_EQ(*carregar(), *json::analisar(R"({"nova":"1"})"));
  EXPECT_EQ(postos_de_lado().size(), 3u);
}

// Our store opens with an independent implementation, and the other way round.
TEST_F(Cofre, ImplementacaoIndependenteAbreESela) {
  escrever(semente(), std::string(SEMENTE) + "\n");
  gravar("chave", "valor \"com\" \\ ✓");
  EXPECT_TRUE(ler(semente()).starts_with("QZV1"));  // the plain seed was wrapped at once
  auto aberto = node("abrir", cofre());
  ASSERT_EQ(aberto.codigo, 0) << aberto.texto;
  EXPECT_EQ(aberto.texto, R"({"chave":"valor \"com\" \\ ✓"})");

  auto selado = node("selar", cofre(), R"({"de fora":"olá","x":""})");
  ASSERT_EQ(selado.codigo, 0) << selado.texto;
  EXPECT_EQ(*carregar(), *json::analisar(R"({"de fora":"olá","x":""})"));
  // White space after the object is allowed; a number as a value makes the store unreadable.
  ASSERT_EQ(node("selar", cofre(), "{\"a\":\"b\"} \n").codigo, 0);
  EXPECT_EQ(*carregar(), *json::analisar(R"({"a":"b"})"));
  for (const char* texto : {R"({"a":1})", R"(["a"])", R"({"a":"b"} x)", "{\"a\":\"\xff\"}"}) {
    ASSERT_EQ(node("selar", cofre(), texto).codigo, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(*carregar(), Json::object()) << texto;
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(cofre())) << texto;
  }
}

TEST_F(Cofre, SementesSimplesAceitasERecusadas) {
  struct Caso {
    std::string texto;
    bool aceita;
  } casos[] = {
      {std::string(SEMENTE), true},
      {std::string("  ") + SEMENTE + "\r\n", true},
      {std::string(SEMENTE) + "=", false},
      {"+" + std::string(SEMENTE).substr(1), false},
      {"/" + std::string(SEMENTE).substr(1), false},
      {std::string(SEMENTE).substr(0, 42) + "9", false},  // unused low bits set
      {std::string(SEMENTE).substr(0, 42), false},
      {"", false},
  };
  for (const auto& c : casos) {
    fs::remove_all(pasta_);
    protecao_.identidades_que_embrulharam.clear();
    escrever(semente(), c.texto);
    ASSERT_EQ(node("selar", cofre(), R"({"k":"v"})").codigo, 0);
    testing::internal::CaptureStderr();
    auto r = carregar();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << c.texto;
    EXPECT_EQ(*r, c.aceita ? *json::analisar(R"({"k":"v"})") : Json::object()) << c.texto;
    EXPECT_TRUE(ler(semente()).starts_with("QZV1")) << c.texto;
    EXPECT_EQ(fs::exists(cofre()), c.aceita) << c.texto;
  }
}

// Once this user has wrapped a seed, a plain one put in its place is not taken over: a new
// random seed replaces it, so the store cannot be steered onto a seed someone else knows.
TEST_F(Cofre, SementeSimplesNaoSubstituiUmaEmbrulhada) {
  gravar("k", "v");
  escrever(semente(), SEMENTE);
  ASSERT_EQ(node("selar", cofre(), R"({"plantado":"1"})").codigo, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(*carregar(), Json::object());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ler(semente()).starts_with("QZV1"));
  gravar("depois", "2");
  EXPECT_NE(node("abrir", cofre()).codigo, 0);
}

TEST_F(Cofre, SementeApagadaOuDeOutroUsuario) {
  gravar("k", "v");
  fs::remove(semente());
  testing::internal::CaptureStderr();
  EXPECT_EQ(*carregar(), Json::object());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(semente()));
  EXPECT_EQ(postos_de_lado().size(), 1u);

  gravar("k", "v");
  protecao_.identidade = "outro@maquina";
  const std::string antiga = ler(semente());
  testing::internal::CaptureStderr();
  EXPECT_EQ(*carregar(), Json::object());
  testing::internal::GetCapturedStderr();
  EXPECT_NE(ler(semente()), antiga);
  // Both unreadable stores are kept, although they were moved in the same millisecond.
  auto postos = postos_de_lado();
  std::sort(postos.begin(), postos.end());
  EXPECT_EQ(postos, (std::vector<std::string>{"secure_store.bin.corrompido-1700000000123",
                                              "secure_store.bin.corrompido-1700000000123-2"}));
}

// A protection service that is briefly missing is an error: the seed and the store stay.
TEST_F(Cofre, ProtecaoIndisponivelGuardaSementeECofre) {
  gravar("k", "v");
  const std::string semente_antes = ler(semente()), cofre_antes = ler(cofre());
  protecao_.disponivel = false;
  for (auto r : {carregar(), secure_store_set({}, "x", "y"), secure_store_remove({}, "k")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "data protection error: unavailable");
  }
  EXPECT_EQ(ler(semente()), semente_antes);
  EXPECT_EQ(ler(cofre()), cofre_antes);
  EXPECT_TRUE(postos_de_lado().empty());
  protecao_.disponivel = true;
  EXPECT_EQ(*carregar(), *json::analisar(R"({"k":"v"})"));

  // No seed yet and no protection: nothing is written.
  fs::remove_all(pasta_);
  protecao_.disponivel = false;
  EXPECT_FALSE(secure_store_set({}, "x", "y"));
  EXPECT_FALSE(fs::exists(semente()));
  EXPECT_FALSE(fs::exists(cofre()));
}

// Files that are there but cannot be read are never taken for missing ones.
TEST_F(Cofre, ArquivosIlegiveisNaoSaoTomadosPorAusentes) {
  gravar("k", "v");
  const std::string semente_antes = ler(semente()), cofre_antes = ler(cofre());
  for (const fs::path& alvo : {cofre(), semente()}) {
    arquivos::injetar_falhas([alvo](arquivos::Operacao op, const fs::path& p) -> std::optional<std::error_code> {
      if (op == arquivos::Operacao::ler && p == alvo) return std::make_error_code(std::errc::permission_denied);
      return std::nullopt;
    });
    for (auto r : {carregar(), secure_store_set({}, "x", "y")}) {
      ASSERT_FALSE(r) << alvo;
      EXPECT_TRUE(r.error().starts_with("read error: ")) << r.error();
    }
  }
  arquivos::injetar_falhas({});
  EXPECT_EQ(ler(semente()), semente_antes);
  EXPECT_EQ(ler(cofre()), cofre_antes);
}

TEST_F(Cofre, LimparDeixaASementeEFalhasDeEscrita) {
  ASSERT_TRUE(secure_store_clear({}));
  gravar("k", "v");
  const std::string semente_antes = ler(semente());
  ASSERT_TRUE(secure_store_clear({}));
  EXPECT_FALSE(fs::exists(cofre()));
  EXPECT_EQ(ler(semente()), semente_antes);
  gravar("k2", "v2");
  EXPECT_EQ(ler(semente()), semente_antes);
  EXPECT_EQ(*carregar(), *json::analisar(R"({"k2":"v2"})"));

  arquivos::injetar_falhas([](arquivos::Operacao op, const fs::path&) -> std::optional<std::error_code> {
    if (op == arquivos::Operacao::sincronizar) return std::make_error_code(std::errc::io_error);
    return std::nullopt;
  });
  auto r = secure_store_set({}, "k3", "v3");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("sync error: ")) << r.error();
  arquivos::injetar_falhas({});
  EXPECT_EQ(*carregar(), *json::analisar(R"({"k2":"v2"})"));
}

TEST_F(Cofre, ComandosPeloDespachante) {
  teste::Chamador chamador;
  // Calls issued together for different keys all end up in the file.
  std::vector<std::thread> ts;
  std::vector<teste::Resposta> rs(8);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      rs[i] = chamador.chamar("secure_store_set",
                              Json{{"key", "k" + std::to_string(i)}, {"value", std::to_string(i)}});
    });
  for (auto& t : ts) t.join();
  for (const auto& r : rs) EXPECT_TRUE(r.ok) << r.valor;
  auto todos = chamador.chamar("secure_store_load_all", "{}");
  ASSERT_TRUE(todos.ok);
  EXPECT_EQ(todos.valor.size(), 8u);
  EXPECT_EQ(todos.valor["k7"], "7");

  auto r = chamador.chamar("secure_store_set", R"({"key":"a","value":5})");
  EXPECT_EQ(r.valor, "invalid args `value` for command `secure_store_set`: invalid type: integer `5`, expected a string");
  trava_do_cofre().envenenar_para_teste();
  for (const char* c : {"secure_store_set", "secure_store_remove", "secure_store_load_all", "secure_store_clear"})
    EXPECT_EQ(chamador.chamar(c, R"({"key":"a","value":"b"})").valor, "lock poisoned") << c;
  trava_do_cofre().curar_para_teste();

  guardar("XDG_DATA_HOME", std::nullopt);
  guardar("HOME", std::nullopt);
  for (const char* c : {"secure_store_set", "secure_store_load_all", "secure_store_clear"})
    EXPECT_EQ(chamador.chamar(c, R"({"key":"a","value":"b"})").valor, "storage dir error: unknown path") << c;
}

// What a set accepts reads back exactly. A change that would make the file pass its bound is
// refused with a sentence, and changes nothing: not the store, and on a new home not even a seed;
// every other command goes on working.
TEST_F(Cofre, ValorAlemDoLimiteERecusadoSemMudarNada) {
  const std::size_t moldura = std::string(R"({"k":""})").size() + 40;  // the JSON around it, nonce and tag
  auto r = secure_store_set({}, "k", std::string(MAIOR_COFRE - moldura + 1, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TEXTO_COFRE_GRANDE_DEMAIS);
  EXPECT_FALSE(fs::exists(semente()));
  EXPECT_FALSE(fs::exists(cofre()));

  const std::string no_limite(MAIOR_COFRE - moldura, 'v');
  ASSERT_TRUE(secure_store_set({}, "k", no_limite));
  EXPECT_EQ(fs::file_size(cofre()), MAIOR_COFRE);
  auto todos = carregar();
  ASSERT_TRUE(todos) << todos.error();
  EXPECT_TRUE((*todos)["k"] == no_limite);

  const std::string antes = ler(cofre());
  struct Caso {
    const char* o_que;
    std::string chave, valor;
  };
  const Caso casos[] = {
      {"one more key of one byte", "b", "x"},
      {"escapes that grow it", "k", std::string((MAIOR_COFRE - moldura) / 2 + 1, '"')},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.o_que);
    auto recusa = secure_store_set({}, c.chave, c.valor);
    ASSERT_FALSE(recusa);
    EXPECT_EQ(recusa.error(), TEXTO_COFRE_GRANDE_DEMAIS);
    EXPECT_TRUE(ler(cofre()) == antes);
  }
  ASSERT_TRUE(secure_store_remove({}, "k"));
  EXPECT_EQ(*carregar(), Json::object());
}

// Another program on the same home holding the store's lock (flock is per open file, so a
// second open here stands for it): every command waits out its limit and says so, and no file
// changes. Without a store file a load has nothing to guard and answers at once.
TEST_F(Cofre, TravaDeOutroProgramaEsgotaOPrazoSemMudarNada) {
  gravar("k", "v");
  const std::string semente_antes = ler(semente()), cofre_antes = ler(cofre());
  const int outro = ::open((pasta_ / ARQUIVO_DA_TRAVA).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(outro, 0);
  ASSERT_EQ(::flock(outro, LOCK_EX | LOCK_NB), 0);
  for (auto* comando : {+[] { return secure_store_set({}, "k2", "v2"); }, +[] { return secure_store_remove({}, "k"); },
                        +[] { return secure_store_load_all({}); }, +[] { return secure_store_clear({}); }}) {
    const auto antes = relogio_.decorrido();
    auto r = comando();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TEXTO_COFRE_OCUPADO);
    EXPECT_GE(relogio_.decorrido() - antes, std::chrono::seconds(10));
  }
  EXPECT_EQ(ler(semente()), semente_antes);
  EXPECT_EQ(ler(cofre()), cofre_antes);
  fs::remove(cofre());
  EXPECT_EQ(*carregar(), Json::object());
  ::close(outro);
  escrever(cofre(), cofre_antes);
  EXPECT_EQ(*carregar(), *json::analisar(R"({"k":"v"})"));
}

// A session bus that takes every connection and never says a word.
class BarramentoMudo {
 public:
  explicit BarramentoMudo(const fs::path& caminho) : caminho_(caminho) {
    fs::create_directories(caminho.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, caminho.c_str(), sizeof a.sun_path - 1);
    ::unlink(caminho.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) ADD_FAILURE() << "bind";
    aceitar_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard l(m_);
        aceitas_.push_back(c);
      }
    });
  }
  ~BarramentoMudo() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    aceitar_.join();
    for (int c : aceitas_) ::close(c);
    ::unlink(caminho_.c_str());
  }
  std::string endereco() const { return "unix:path=" + caminho_.string(); }
  std::size_t aceitas() {
    std::lock_guard l(m_);
    return aceitas_.size();
  }

 private:
  fs::path caminho_;
  int fd_ = -1;
  std::thread aceitar_;
  std::mutex m_;
  std::vector<int> aceitas_;
};

std::future<std::pair<bool, Json>> pedir(const std::string& nome, Json args) {
  auto p = std::make_shared<std::promise<std::pair<bool, Json>>>();
  auto f = p->get_future();
  plataforma::Chamada c;
  c.nome = nome;
  c.argumentos = std::move(args);
  c.resposta = plataforma::Respondedor([p](bool ok, Json v) { p->set_value({ok, std::move(v)}); });
  EXPECT_TRUE(comandos::despachar_comando(std::move(c))) << nome;
  return f;
}

// A session bus that accepts and never answers: every call of the store ends within the limit
// with an error, nothing is written or replaced, and the runtime's other commands go on meanwhile.
TEST_F(Cofre, BarramentoMudoNaoPrendeNemPerdeNada) {
  BarramentoMudo mudo(base_ / "barramento-mudo");
  guardar("DBUS_SESSION_BUS_ADDRESS", mudo.endereco());
  guardar("DISPLAY", std::nullopt);
  plataforma::instalar_protecao(nullptr);
  plataforma::definir_prazos_para_teste(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  const std::string erro = "data protection error: the session bus did not answer in time";

  auto rodando = plataforma::ProtecaoDoSistema::servico_de_segredos_rodando();
  ASSERT_FALSE(rodando);
  EXPECT_EQ(rodando.error(), erro);

  // No seed yet: none is made.
  auto r = secure_store_set({}, "k", "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), erro);
  EXPECT_FALSE(fs::exists(semente()));
  EXPECT_FALSE(fs::exists(cofre()));

  // A seed wrapped through the Secret Service, and a store under it: both stay as they are. More
  // calls than the runtime has workers, and another command is answered before them.
  const std::string semente_s = "QZP1S" + std::string(72, '\x11'), cofre_s(64, '\x22');
  escrever(semente(), semente_s);
  escrever(cofre(), cofre_s);
  std::vector<std::future<std::pair<bool, Json>>> cofres;
  for (int i = 0; i < 3; ++i) cofres.push_back(pedir("secure_store_load_all", Json::object()));
  cofres.push_back(pedir("secure_store_set", Json{{"key", "a"}, {"value", "b"}}));
  auto outro = pedir("get_device_type", Json::object());
  ASSERT_EQ(outro.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the runtime's workers are held";
  EXPECT_EQ(outro.get(), std::pair(true, Json(nullptr)));
  for (auto& f : cofres) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), std::pair(false, Json(erro)));
  }
  EXPECT_EQ(ler(semente()), semente_s);
  EXPECT_EQ(ler(cofre()), cofre_s);
  EXPECT_TRUE(postos_de_lado().empty());
  EXPECT_GE(mudo.aceitas(), 1u);
}

// The system's protection without a Secret Service: a key file only the user may read.
TEST_F(Cofre, ProtecaoDoSistemaPorArquivoDeChave) {
  guardar("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (base_ / "nenhum-barramento").string());
  guardar("DISPLAY", std::nullopt);
  plataforma::instalar_protecao(nullptr);
  auto rodando = plataforma::ProtecaoDoSistema::servico_de_segredos_rodando();
  ASSERT_TRUE(rodando) << rodando.error();
  ASSERT_FALSE(*rodando);
  gravar("k", "v");
  EXPECT_TRUE(ler(semente()).starts_with("QZP1K"));
  struct stat st;
  ASSERT_EQ(::stat((pasta_ / ".chave-de-protecao").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(semente().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*carregar(), *json::analisar(R"({"k":"v"})"));

  // A key file that others could read is refused, and nothing is replaced.
  const std::string semente_antes = ler(semente());
  ::chmod((pasta_ / ".chave-de-protecao").c_str(), 0644);
  auto r = carregar();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not a private file"), std::string::npos) << r.error();
  EXPECT_EQ(ler(semente()), semente_antes);
  ::chmod((pasta_ / ".chave-de-protecao").c_str(), 0600);

  // The seed of another installation (its own key file) does not unwrap here.
  plataforma::ProtecaoDoSistema outra(base_ / "outra");
  auto embrulhada = outra.embrulhar(cripto::Bytes(32, 7));
  ASSERT_TRUE(embrulhada);
  auto aberta = outra.desembrulhar(*embrulhada);
  ASSERT_TRUE(aberta && *aberta);
  EXPECT_EQ(**aberta, cripto::Bytes(32, 7));
  plataforma::ProtecaoDoSistema daqui(pasta_);
  auto alheia = daqui.desembrulhar(*embrulhada);
  ASSERT_TRUE(alheia);
  EXPECT_FALSE(*alheia);
}

}  // namespace

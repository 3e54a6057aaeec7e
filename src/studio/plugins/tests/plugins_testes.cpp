// The plug-in host client against tests/peers/host_falso_de_plugins.py (started through
// QZ_PLUGINS_BIN as the program would start the host) and against the real qz-plugins.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <thread>

#include "qz-comum/hex.hpp"
#include "qz-studio-motor/mistura/processo.hpp"
#include "studio/plugins/plugins.hpp"
#include "tests/janela_de_teste.hpp"

using namespace qz;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr const char* TEXTO_SUSPEITO = "Este plugin travou o módulo de plugins nesta sessão; confirme para tentar de novo.";

bool ate_que(const std::function<bool()>& c, std::chrono::milliseconds prazo = 20s) {
  const auto fim = std::chrono::steady_clock::now() + prazo;
  while (std::chrono::steady_clock::now() < fim) {
    if (c()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return c();
}

// Children of this process that have ended but were never collected.
int zumbis() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string linha;
    if (!f || !std::getline(f, linha)) continue;
    const auto q = linha.rfind(')');
    if (q == std::string::npos) continue;
    char estado = 0;
    long pai = 0;
    if (std::sscanf(linha.c_str() + q + 1, " %c %ld", &estado, &pai) == 2 && estado == 'Z' && pai == ::getpid()) ++n;
  }
  return n;
}

// What one case changes for the process and the next would see: the environment the host is
// started with, the limits, the project's rate, the cached catalogue, the host itself.
constexpr const char* AMBIENTE_DO_HOST[] = {"QZ_PLUGINS_BIN",         "QZ_HOST_FALSO_REGISTRO", "QZ_HOST_FALSO_MODO",
                                            "QZ_HOST_FALSO_CATALOGO", "QZ_PLUGINS_PASTAS",      "HOME"};

class Plugins : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* nome : AMBIENTE_DO_HOST) {
      const char* v = std::getenv(nome);
      ambiente_.emplace_back(nome, v ? std::optional<std::string>(v) : std::nullopt);
    }
    studio::prazos_do_host() = {};
    studio::anotar_taxa_do_projeto(48000);
    studio::esquecer_catalogo_para_teste();
    pasta_ = fs::temp_directory_path() / ("qz-plugins-cliente-" + std::to_string(::getpid()));
    fs::create_directories(pasta_);
    registro_ = pasta_ / "registro.jsonl";
    const std::string raiz = std::getenv("QZ_RAIZ") ? std::getenv("QZ_RAIZ") : ".";
    ::setenv("QZ_PLUGINS_BIN", (raiz + "/tests/peers/host_falso_de_plugins.py").c_str(), 1);
    ::setenv("QZ_HOST_FALSO_REGISTRO", registro_.c_str(), 1);
    ::setenv("QZ_HOST_FALSO_MODO", "normal", 1);
    auto& p = studio::prazos_do_host();
    p.pedido = 15s;
    p.criar = 30s;
    p.audio = 2s;
  }
  void TearDown() override {
    studio::envenenar_slot_do_host_para_teste(false);
    studio::esvaziar_slot_do_host_para_teste();
    studio::envenenar_catalogo_para_teste(false);
    studio::esquecer_catalogo_para_teste();
    for (const auto& [nome, v] : ambiente_)
      if (v) ::setenv(nome.c_str(), v->c_str(), 1);
      else ::unsetenv(nome.c_str());
    std::error_code ec;
    fs::remove_all(pasta_, ec);
  }

  // The lines the fake host logged, of one kind.
  std::vector<Json> registro(std::string_view tipo) {
    std::vector<Json> v;
    std::ifstream f(registro_);
    for (std::string l; std::getline(f, l);) {
      auto j = json::analisar(l);
      if (j && (*j)["tipo"] == tipo) v.push_back(*j);
    }
    return v;
  }
  std::vector<Json> pedidos() {
    std::vector<Json> v;
    for (auto& r : registro("pedido")) v.push_back(*json::analisar(r["linha"].get<std::string>()));
    return v;
  }
  std::vector<Json> eventos_vst() {
    std::vector<Json> v;
    for (auto& s : casca_.saidas())
      if (s.nome == "studio-vst") v.push_back(s.valor);
    return v;
  }
  std::vector<Json> eventos(std::string_view nome) {
    std::vector<Json> v;
    for (auto& e : eventos_vst())
      if (e["evento"] == nome) v.push_back(e);
    return v;
  }
  int caidas() {
    int n = 0;
    for (auto& e : eventos_vst()) n += e == Json{{"evento", "caiu"}};
    return n;
  }
  Resultado<Json> criar(const std::string& inst) { return studio::criar_plugin({}, inst, "/b/Falso.vst3", std::nullopt, std::nullopt); }

  teste::JanelaDeTeste casca_;
  fs::path pasta_, registro_;
  std::vector<std::pair<std::string, std::optional<std::string>>> ambiente_;
};

TEST_F(Plugins, PedidosNumeradosComChavesEmOrdemELatencia) {
  auto r = studio::criar_plugin({}, "a", "/b/Falso.vst3", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::escrever(*r), R"({"latencia":64,"n":1,"nome":"Falso","ok":true,"saidas":2})");
  ASSERT_TRUE(studio::criar_plugin({}, "b", "/b/X.vst3", 3u, std::string("c3RhdGU=")));
  ASSERT_TRUE(studio::abrir_plugin("a", "Voz", std::nullopt));
  ASSERT_TRUE(studio::barra_do_plugin("a", true));
  auto estado = studio::estado_do_plugin("a");
  ASSERT_TRUE(estado);
  EXPECT_EQ(*estado, Json(""));  // the reply had no "estado"
  EXPECT_EQ(studio::latencia_no_host("a"), 64u);
  ASSERT_TRUE(studio::remover_plugin("a"));
  EXPECT_EQ(studio::latencia_no_host("a"), 0u);
  ASSERT_TRUE(criar("sem-latencia"));
  EXPECT_EQ(studio::latencia_no_host("sem-latencia"), 0u);

  std::vector<std::string> linhas;
  for (auto& r : registro("pedido")) linhas.push_back(r["linha"]);
  ASSERT_EQ(linhas.size(), 7u);
  EXPECT_EQ(linhas[0], R"({"bundle":"/b/Falso.vst3","classe":null,"cmd":"criar","estado":null,"inst":"a","n":1})");
  EXPECT_EQ(linhas[1], R"({"bundle":"/b/X.vst3","classe":3,"cmd":"criar","estado":"c3RhdGU=","inst":"b","n":2})");
  EXPECT_EQ(linhas[2], R"({"barra":null,"cmd":"abrir","inst":"a","n":3,"titulo":"Voz"})");
  EXPECT_EQ(linhas[3], R"({"cmd":"barra","inst":"a","ligado":true,"n":4})");
  EXPECT_EQ(linhas[5], R"({"cmd":"remover","inst":"a","n":6})");

  // One host for all of it, started at the project's rate, the token only in its environment,
  // and no descriptor of ours inherited.
  auto inicios = registro("inicio");
  ASSERT_EQ(inicios.size(), 1u);
  EXPECT_EQ(inicios[0]["argv"], Json({"servir", "tcp", "48000"}));
  const std::string token = inicios[0]["token"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (auto& fd : inicios[0]["fds"]) EXPECT_LE(fd.get<int>(), 3) << "inherited descriptor " << fd;
}

TEST_F(Plugins, ErrosDoHostERespostasForaDeOrdem) {
  ASSERT_TRUE(criar("a"));
  auto e = criar("erro");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "plugin quebrado");
  e = criar("sem-erro");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "O plugin não abriu.");

  // a waits for b; the host answers b first: each reply reaches its own caller.
  Resultado<Json> ra = falha("nada");
  std::thread t([&] { ra = criar("inverter-a"); });
  ASSERT_TRUE(ate_que([&] { return pedidos().size() == 4; }));
  auto rb = studio::estado_do_plugin("inverter-b");
  t.join();
  ASSERT_TRUE(rb);
  ASSERT_TRUE(ra) << ra.error();
  EXPECT_EQ((*ra)["n"], 4);
  EXPECT_EQ((*ra)["nome"], "Falso");

  // A request past its limit ends the host, which is stuck for us: its late reply never comes,
  // and a fresh host takes the instances it had, each made again as it was made.
  ASSERT_TRUE(studio::remover_plugin("inverter-a"));
  studio::prazos_do_host().pedido = 300ms;
  auto lento = studio::estado_do_plugin("lento");
  ASSERT_FALSE(lento);
  EXPECT_EQ(lento.error(), "O plugin demorou demais para responder.");
  studio::prazos_do_host().pedido = 15s;
  ASSERT_TRUE(ate_que([&] { return eventos("restaurado").size() == 1; }));
  EXPECT_EQ(caidas(), 1);
  EXPECT_EQ(json::escrever(eventos("restaurado")[0]), R"({"evento":"restaurado","inst":"a","latencia":64})");
  ASSERT_EQ(registro("inicio").size(), 2u);
  EXPECT_EQ(pedidos().back(), Json::parse(R"({"bundle":"/b/Falso.vst3","classe":null,"cmd":"criar","estado":null,"inst":"a","n":1})"));
  EXPECT_TRUE(studio::estado_do_plugin("a"));
}

bool processo_existe(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

TEST_F(Plugins, HostQueNaoLeNaoPrendeOPedido) {
  ::setenv("QZ_HOST_FALSO_MODO", "surdo", 1);
  studio::prazos_do_host().criar = 500ms;
  studio::prazos_do_host().pedido = 500ms;
  // A line larger than the pipe: the write itself gives up at the limit.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = studio::criar_plugin({}, "a", "/b/Falso.vst3", std::nullopt, std::string(1 << 20, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "O plugin demorou demais para responder.");
  // Bounded by the write's limit, not by the host: a loaded machine adds seconds, a hang minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  // The stuck host went with its group at the limit: what follows fails at once, and the
  // next "criar" starts a fresh host.
  const int pid = registro("inicio").at(0)["pid"].get<int>();
  EXPECT_TRUE(ate_que([&] { return !processo_existe(pid); }));
  EXPECT_EQ(studio::estado_do_plugin("a").error(), "O módulo de plugins fechou.");
  EXPECT_EQ(criar("b").error(), "O plugin demorou demais para responder.");
  EXPECT_EQ(registro("inicio").size(), 2u);
}

TEST_F(Plugins, SoltarOHostEsperaPeloLeitor) {
  // The reader has said its last word before the host's last holder lets go of it.
  const auto r = criar("a");
  ASSERT_TRUE(r) << r.error();
  studio::esvaziar_slot_do_host_para_teste();
  EXPECT_EQ(caidas(), 1);
  EXPECT_EQ(zumbis(), 0);
  EXPECT_FALSE(processo_existe(registro("inicio").at(0)["pid"].get<int>()));
}

TEST_F(Plugins, EventosRepassadosComTodasAsChaves) {
  ASSERT_TRUE(criar("eventos"));
  auto ev = eventos_vst();
  ASSERT_EQ(ev.size(), 2u) << json::escrever(Json(ev));  // the second "pronto" and the numbered line are not events
  EXPECT_EQ(json::escrever(ev[0]), R"({"evento":"ligar","inst":"x","ligado":true})");
  EXPECT_EQ(json::escrever(ev[1]), R"({"evento":"latencia","inst":"eventos","latencia":512})");
  // The reply's 64 came after the event and wins; a later event changes it again.
  EXPECT_EQ(studio::latencia_no_host("eventos"), 64u);
}

TEST_F(Plugins, HostQueSaiAntesDoProntoENovoHost) {
  ::setenv("QZ_HOST_FALSO_MODO", "sai-antes", 1);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = criar("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "O módulo de plugins não respondeu.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);  // not the 10 s wait
  ASSERT_TRUE(ate_que([&] { return caidas() == 1; }));

  // Nothing started: barra and remover succeed silently, abrir and estado say so.
  EXPECT_TRUE(studio::barra_do_plugin("a", false));
  EXPECT_TRUE(studio::remover_plugin("a"));
  EXPECT_EQ(studio::estado_do_plugin("a").error(), "O plugin não está carregado.");

  ::setenv("QZ_HOST_FALSO_MODO", "normal", 1);
  auto r2 = criar("a");
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ((*r2)["n"], 1);
  EXPECT_EQ(caidas(), 1);
  EXPECT_TRUE(ate_que([] { return zumbis() == 0; }));
}

TEST_F(Plugins, HostQueMorreNoMeioDoPedido) {
  ASSERT_TRUE(criar("a"));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = studio::estado_do_plugin("morrer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "O módulo de plugins fechou.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_TRUE(ate_que([&] { return caidas() == 1 && !eventos("restaurado").empty(); }));
  EXPECT_TRUE(ate_que([] { return zumbis() == 0; }));
  // A fresh host made "a" again as its first request; the lost host is gone for good.
  EXPECT_EQ(registro("inicio").size(), 2u);
  EXPECT_EQ(pedidos().back()["n"], 1);
  EXPECT_EQ(pedidos().back()["inst"], "a");
  EXPECT_EQ(studio::latencia_no_host("a"), 64u);
  EXPECT_TRUE(studio::estado_do_plugin("a"));
  EXPECT_TRUE(studio::remover_plugin("a"));
  EXPECT_EQ(studio::latencia_no_host("a"), 0u);
  auto novo = criar("b");
  ASSERT_TRUE(novo) << novo.error();
  EXPECT_EQ(registro("inicio").size(), 2u);

  // A host that dies again and again is not followed for ever: after a few fresh hosts in a
  // short while it stays down, and the next "criar" starts one as before.
  for (int k = 0; k < 3; ++k) {
    const auto antes = eventos("restaurado").size();
    EXPECT_EQ(studio::estado_do_plugin("morrer").error(), "O módulo de plugins fechou.");
    if (k < 2) {
      EXPECT_TRUE(ate_que([&] { return eventos("restaurado").size() > antes; }));
    }
  }
  EXPECT_TRUE(ate_que([&] { return caidas() == 4 && eventos("nao_restaurado").size() == 1; }));
  EXPECT_EQ(json::escrever(eventos("nao_restaurado")[0]),
            R"({"erro":"O módulo de plugins caiu várias vezes seguidas; insira o plugin de novo.","evento":"nao_restaurado","inst":"b"})");
  EXPECT_EQ(registro("inicio").size(), 4u);
  EXPECT_EQ(studio::estado_do_plugin("b").error(), "O módulo de plugins fechou.");
}

TEST_F(Plugins, HostATaxaDoProjeto) {
  studio::anotar_taxa_do_projeto(44100);
  ASSERT_TRUE(criar("a"));
  EXPECT_EQ(registro("inicio").at(0)["argv"], Json({"servir", "tcp", "44100"}));
}

TEST_F(Plugins, OutraTaxaReiniciaOHostERefazAsInstancias) {
  studio::anotar_taxa_do_projeto(48000);
  ASSERT_TRUE(studio::criar_plugin({}, "a", "/b/X.vst3", 3u, std::string("c3RhdGU=")));
  ASSERT_TRUE(criar("b"));
  ASSERT_TRUE(studio::remover_plugin("b"));
  const auto antes = pedidos().size();
  studio::anotar_taxa_do_projeto(44100);
  auto inicios = registro("inicio");
  ASSERT_EQ(inicios.size(), 2u);
  EXPECT_EQ(inicios[1]["argv"], Json({"servir", "tcp", "44100"}));
  // The old host was asked for a's state (it has none to give, so the one it was made with
  // is used); the new host made a again, and b, removed, stays gone.
  std::vector<std::string> depois;
  for (auto& r : registro("pedido")) depois.push_back(r["linha"]);
  ASSERT_EQ(depois.size(), antes + 2);
  EXPECT_EQ(depois[antes], R"({"cmd":"estado","inst":"a","n":4})");
  EXPECT_EQ(depois[antes + 1], R"({"bundle":"/b/X.vst3","classe":3,"cmd":"criar","estado":"c3RhdGU=","inst":"a","n":1})");
  EXPECT_EQ(studio::latencia_no_host("a"), 64u);
  EXPECT_EQ(caidas(), 0);  // a planned restart, not a crash
  auto ev = eventos_vst();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(json::escrever(ev.back()), R"({"evento":"latencia","inst":"a","latencia":64})");
  EXPECT_FALSE(processo_existe(inicios[0]["pid"].get<int>()));
  // The same rate again changes nothing.
  studio::anotar_taxa_do_projeto(44100);
  EXPECT_EQ(registro("inicio").size(), 2u);
  studio::anotar_taxa_do_projeto(48000);
}

TEST_F(Plugins, AudioEmBlocosDe4096) {
  ASSERT_TRUE(criar("ganho"));
  auto cliente = motor::cliente_de_plugins_atual();
  ASSERT_TRUE(cliente);
  std::vector<float> l(10000), r(10000);
  for (std::size_t i = 0; i < l.size(); ++i) l[i] = r[i] = static_cast<float>(i % 100) / 100.0f;
  EXPECT_TRUE(cliente->processar("ganho", l, r));
  EXPECT_FLOAT_EQ(l[9999], 2 * 0.99f);
  EXPECT_FLOAT_EQ(r[4097], 2 * 0.97f);
  std::vector<int> blocos;
  for (auto& b : registro("bloco")) blocos.push_back(b["n"]);
  EXPECT_EQ(blocos, (std::vector<int>{4096, 4096, 1808}));

  // Nothing to send: true, no traffic.
  EXPECT_TRUE(cliente->processar("ganho", {}, {}));
  EXPECT_EQ(registro("bloco").size(), 3u);

  // An unknown id comes back unchanged with status 0, and the connection stays usable.
  std::vector<float> u(128, 0.25f), v(128, 0.5f);
  EXPECT_FALSE(cliente->processar("desconhecido", u, v));
  EXPECT_EQ(u[0], 0.25f);
  EXPECT_TRUE(cliente->processar("ganho", u, v));
  EXPECT_EQ(u[0], 0.5f);
  EXPECT_EQ(cliente->latencia("ganho"), 64u);
  EXPECT_EQ(studio::instancias_ausentes({"ganho", "outro"}), (std::vector<std::string>{"outro"}));
}

TEST_F(Plugins, AudioParadoPassaDiretoETrocaOHost) {
  studio::prazos_do_host().audio = 300ms;
  ASSERT_TRUE(criar("ganho"));
  auto cliente = motor::cliente_de_plugins_atual();
  const auto antes = studio::blocos_sem_resposta_do_host();
  std::vector<float> l(256, 0.25f), r(256, 0.25f);
  EXPECT_FALSE(cliente->processar("parado", l, r));
  EXPECT_EQ(l[0], 0.25f);  // passed through unprocessed
  EXPECT_EQ(studio::blocos_sem_resposta_do_host(), antes + 1);
  // The host whose audio stalled is ended and replaced as a crashed one is: the page hears it,
  // and the instance comes back on a new host without anyone asking.
  ASSERT_TRUE(ate_que([&] { return caidas() == 1 && eventos("restaurado").size() == 1; }));
  EXPECT_EQ(json::escrever(eventos("restaurado")[0]), R"({"evento":"restaurado","inst":"ganho","latencia":64})");
  EXPECT_EQ(registro("inicio").size(), 2u);
  EXPECT_TRUE(cliente->processar("ganho", l, r));
  EXPECT_EQ(l[0], 0.5f);
  EXPECT_EQ(cliente->latencia("ganho"), 64u);
}

TEST_F(Plugins, AudioNaoEsperaUmInicioEmCurso) {
  ::setenv("QZ_HOST_FALSO_MODO", "mudo", 1);
  std::thread inicio([&] { EXPECT_EQ(criar("a").error(), "O módulo de plugins não respondeu."); });
  ASSERT_TRUE(ate_que([&] { return registro("inicio").size() == 1; }));
  std::this_thread::sleep_for(100ms);
  const auto antes = studio::blocos_sem_resposta_do_host();
  std::vector<float> l(128, 0.25f), r(128, 0.25f);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(studio::processar_no_host("a", l, r));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(studio::blocos_sem_resposta_do_host(), antes + 1);
  // The host that never got ready goes away: the start ends at once.
  ::kill(registro("inicio").at(0)["pid"].get<int>(), SIGKILL);
  inicio.join();
}

TEST_F(Plugins, TravasQuebradas) {
  studio::envenenar_slot_do_host_para_teste(true);
  EXPECT_EQ(criar("a").error(), "travou");
  EXPECT_EQ(studio::estado_do_plugin("a").error(), "travou");
  EXPECT_TRUE(studio::barra_do_plugin("a", true));
  EXPECT_TRUE(studio::remover_plugin("a"));
  std::vector<float> l(4), r(4);
  EXPECT_FALSE(studio::processar_no_host("a", l, r));
  EXPECT_EQ(studio::latencia_no_host("a"), 0u);
  studio::envenenar_slot_do_host_para_teste(false);
  studio::envenenar_catalogo_para_teste(true);
  EXPECT_EQ(studio::catalogo_do_studio(std::nullopt).error(), "travou");
  studio::envenenar_catalogo_para_teste(false);
}

TEST_F(Plugins, ProgramaDoHost) {
  ::setenv("QZ_PLUGINS_BIN", pasta_.c_str(), 1);  // a folder: passed over
  EXPECT_EQ(studio::achar_host_de_plugins().error(), "O DO Revera não achou o módulo de plugins. Reinstale o QZ Control.");
  ::setenv("QZ_PLUGINS_BIN", (pasta_ / "nada").c_str(), 1);
  EXPECT_EQ(criar("a").error(), "O DO Revera não achou o módulo de plugins. Reinstale o QZ Control.");
}

TEST(CatalogoDePlugins, LeituraEOrdem) {
  const char* texto =
      R"({"bundle":"/x/B.vst3","classes":[{"classe":0,"nome":"b","entradas":2,"saidas":2,"latencia":0},)"
      R"({"classe":1,"nome":"A","entradas":0},{"classe":2,"nome":"a","entradas":1,"latencia":5}]})"
      "\nnot json\n"
      R"({"bundle":7,"classes":[{"nome":"Zeta","entradas":1},{"nome":"alfa","entradas":1},)"
      R"({"nome":"b","entradas":1,"classe":9},{"nome":"neg","entradas":-1},{"nome":"frac","entradas":1.5},"x"]})"
      "\r\n";
  auto lista = studio::ler_catalogo_de_plugins(texto);
  std::vector<std::string> linhas;
  for (auto& c : lista) linhas.push_back(json::escrever(c));
  EXPECT_EQ(linhas, (std::vector<std::string>{
                        R"({"bundle":"/x/B.vst3","classe":2,"latencia":5,"nome":"a"})",
                        R"({"bundle":"","classe":null,"latencia":null,"nome":"alfa"})",
                        R"({"bundle":"/x/B.vst3","classe":0,"latencia":0,"nome":"b"})",
                        R"({"bundle":"","classe":9,"latencia":null,"nome":"b"})",
                        R"({"bundle":"","classe":null,"latencia":null,"nome":"Zeta"})",
                    }));
  EXPECT_TRUE(studio::ler_catalogo_de_plugins("").empty());
}

TEST_F(Plugins, CatalogoGuardadoRenovadoEMantidoDepoisDeUmaFalha) {
  const auto arquivo = pasta_ / "catalogo.txt";
  auto gravar = [&](const std::string& s) { std::ofstream(arquivo) << s; };
  ::setenv("QZ_HOST_FALSO_CATALOGO", arquivo.c_str(), 1);
  gravar(R"({"bundle":"/p/Um.vst3","classes":[{"classe":0,"nome":"Um","entradas":2}]})" "\n");
  auto primeiro = studio::catalogo_do_studio(std::nullopt);
  ASSERT_TRUE(primeiro) << primeiro.error();
  ASSERT_EQ(primeiro->size(), 1u);
  gravar(R"({"bundle":"/p/Dois.vst3","classes":[{"classe":0,"nome":"Dois","entradas":2}]})" "\n");
  EXPECT_EQ(*studio::catalogo_do_studio(false), *primeiro);  // from the cache, no run
  EXPECT_EQ(registro("catalogo").size(), 1u);
  auto novo = studio::catalogo_do_studio(true);
  ASSERT_TRUE(novo);
  EXPECT_EQ((*novo)[0]["nome"], "Dois");
  EXPECT_EQ(registro("catalogo").size(), 2u);

  // A listing that hangs is killed at the deadline; the cached list stays.
  ::setenv("QZ_HOST_FALSO_MODO", "travar", 1);
  studio::prazos_do_host().catalogo = 1s;
  auto travado = studio::catalogo_do_studio(true);
  ASSERT_FALSE(travado);
  EXPECT_EQ(travado.error(), "O módulo de plugins demorou demais para listar os plugins.");
  EXPECT_EQ(zumbis(), 0);
  EXPECT_EQ((*studio::catalogo_do_studio(std::nullopt))[0]["nome"], "Dois");

  // One that hangs after some bundles answered: those are the listing, and the run's whole
  // group goes at the deadline, what it started included.
  ::setenv("QZ_HOST_FALSO_MODO", "travar-depois", 1);
  studio::prazos_do_host().catalogo = 8s;  // room for the fake to start and print on a loaded machine
  gravar(R"({"bundle":"/p/Tres.vst3","classes":[{"classe":0,"nome":"Tres","entradas":2}]})" "\n");
  auto parcial = studio::catalogo_do_studio(true);
  ASSERT_TRUE(parcial) << parcial.error();
  ASSERT_EQ(parcial->size(), 1u);
  EXPECT_EQ((*parcial)[0]["nome"], "Tres");
  EXPECT_EQ(*studio::catalogo_do_studio(std::nullopt), *parcial);
  const int neto = registro("neto").at(0)["pid"].get<int>();
  EXPECT_TRUE(ate_que([&] { return !processo_existe(neto); }));
  studio::prazos_do_host().catalogo = 600s;
}

class PluginsDeVerdade : public Plugins {
 protected:
  void SetUp() override {
    Plugins::SetUp();
    ::setenv("QZ_PLUGINS_BIN", QZ_PLUGINS_REAL, 1);
    ::setenv("QZ_PLUGINS_PASTAS", QZ_VST3_DE_TESTE, 1);
    ::setenv("HOME", pasta_.c_str(), 1);
  }
  static std::string bundle(const char* nome) { return fmt::format("{}/{}.vst3", QZ_VST3_DE_TESTE, nome); }
};

std::string estado_de_latencia(std::int32_t l) {
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &l, 4);
  return "c:" + para_hex(bytes) + ";e:";
}

TEST_F(PluginsDeVerdade, LatenciaSoPelasMudancasDeSaida) {
  // Restored with latency 1000: the reply, the registry the mix compensates with, and the
  // audio agree.
  auto r = studio::criar_plugin({}, "l", bundle("Latencia"), 0u, estado_de_latencia(1000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["latencia"], 1000);
  EXPECT_EQ(studio::latencia_no_host("l"), 1000u);
  std::vector<float> l(2048, 0.0f), d(2048, 0.0f);
  l[0] = 1.0f;
  ASSERT_TRUE(studio::processar_no_host("l", l, d));
  EXPECT_EQ(std::find(l.begin(), l.end(), 1.0f) - l.begin(), 1000);
}

TEST_F(PluginsDeVerdade, OutraTaxaRefazAInstanciaComSeuEstado) {
  studio::anotar_taxa_do_projeto(48000);
  ASSERT_TRUE(studio::criar_plugin({}, "l", bundle("Latencia"), 0u, estado_de_latencia(1000)));
  const int antes = studio::host_atual()->pid;
  studio::anotar_taxa_do_projeto(44100);
  ASSERT_NE(studio::host_atual()->pid, antes);
  EXPECT_EQ(studio::host_atual()->taxa, 44100u);
  EXPECT_EQ(studio::latencia_no_host("l"), 1000u);
  std::vector<float> l(2048, 0.0f), d(2048, 0.0f);
  l[0] = 1.0f;
  ASSERT_TRUE(studio::processar_no_host("l", l, d));
  EXPECT_EQ(std::find(l.begin(), l.end(), 1.0f) - l.begin(), 1000);
  studio::anotar_taxa_do_projeto(48000);
}

TEST_F(PluginsDeVerdade, FabricaQueTravaEncerraOHost) {
  studio::prazos_do_host().criar = 1s;
  auto r = studio::criar_plugin({}, "t", bundle("Trava"), std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "O plugin demorou demais para responder.");
  const int pid = studio::host_atual()->pid;
  EXPECT_TRUE(ate_que([&] { return !processo_existe(pid); }));
  // No later request waits out a limit on the stuck host; the next "criar" gets a fresh one.
  EXPECT_EQ(studio::estado_do_plugin("t").error(), "O módulo de plugins fechou.");
  studio::prazos_do_host().criar = 30s;
  auto g = studio::criar_plugin({}, "g", bundle("Ganho"), 0u, std::nullopt);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ((*g)["n"], 1);
  EXPECT_NE(studio::host_atual()->pid, pid);
}

TEST_F(PluginsDeVerdade, FabricaQueQuebraFechaOModulo) {
  ASSERT_TRUE(studio::criar_plugin({}, "g", bundle("Ganho"), 0u, std::nullopt));
  auto r = studio::criar_plugin({}, "q", bundle("Quebra"), std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "O módulo de plugins fechou.");
  ASSERT_TRUE(ate_que([&] { return caidas() == 1 && eventos("restaurado").size() == 1; }));
  // A fresh host took what the lost one had; the one that took it down is missing, and says so.
  EXPECT_EQ(json::escrever(eventos("restaurado")[0]), R"({"evento":"restaurado","inst":"g","latencia":0})");
  EXPECT_EQ(studio::instancias_ausentes({"g", "q", "g"}), (std::vector<std::string>{"q"}));
  // It is not tried again in this run unless the user insists.
  EXPECT_EQ(studio::criar_plugin({}, "q", bundle("Quebra"), std::nullopt, std::nullopt).error(), TEXTO_SUSPEITO);
  EXPECT_EQ(caidas(), 1);
  EXPECT_EQ(studio::criar_plugin({}, "q", bundle("Quebra"), std::nullopt, std::nullopt, true).error(),
            "O módulo de plugins fechou.");
}

// Debian's zam-plugins, beside our own bundles: a framework nobody here wrote.
constexpr const char* ZAM = "/usr/lib/vst3";
std::string zam(const char* nome) { return std::string(ZAM) + "/" + nome + ".vst3"; }
std::optional<std::string> sem_zam(std::initializer_list<const char*> nomes) {
  for (const char* n : nomes)
    if (!fs::is_regular_file(zam(n) + "/Contents/x86_64-linux/" + n + ".so"))
      return std::string("zam-plugins is not installed (no ") + n + " in " + ZAM + "); the test set-up installs it";
  return std::nullopt;
}

// A saved state in the framework's own form: the program, then each parameter's name and value.
std::string estado_do_framework(std::initializer_list<std::pair<const char*, const char*>> parametros) {
  std::string b("__dpf_program__\0" "0\0" "__dpf_parameters_begin__\0", 43);
  for (auto [nome, valor] : parametros) {
    b += nome;
    b.push_back('\0');
    b += valor;
    b.push_back('\0');
  }
  b += std::string("__dpf_parameters_end__\0\xfe\0", 25);
  return "c:" + para_hex(b) + ";e:";
}
// ZamDelay: 100 ms, half wet, a long feedback tail.
const std::string ECO = estado_do_framework({{"inv", "0"}, {"time", "100"}, {"sync", "0"}, {"lpf", "6000"},
                                             {"div", "3"}, {"gain", "0"}, {"drywet", "0.5"}, {"feedb", "0.6"}});

std::vector<float> seno(std::size_t n, std::size_t desde) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.25f * static_cast<float>(std::sin(2 * M_PI * 220 * double(desde + i) / 48000));
  return v;
}
std::vector<float> ruido(std::size_t n, std::uint32_t& x) {
  std::vector<float> v(n);
  for (auto& a : v) {
    x = x * 1103515245u + 12345u;
    a = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / float(1 << 24);
  }
  return v;
}

TEST_F(PluginsDeVerdade, CadaRenderizacaoTemOPluginSo) {
  if (auto falta = sem_zam({"ZamDelay"})) GTEST_SKIP() << *falta;
  // Playback sends 256-frame blocks to the instance; an export renders 4096-frame blocks at the
  // same time, one after the other, as the two threads do.
  struct Saida {
    std::vector<float> tocada, exportada;
  };
  auto rodar = [&](studio::PluginsDaRenderizacao* exportacao, bool tocar) {
    Saida s;
    std::uint32_t x = 7;
    for (std::size_t k = 0; k < 48; ++k) {
      if (tocar) {
        auto l = seno(256, k * 256), r = l;
        EXPECT_TRUE(studio::processar_no_host("eco", l, r));
        s.tocada.insert(s.tocada.end(), l.begin(), l.end());
      }
      if (exportacao && k % 4 == 0) {
        auto l = ruido(4096, x), r = l;
        EXPECT_TRUE(exportacao->processar("eco", l, r));
        s.exportada.insert(s.exportada.end(), l.begin(), l.end());
      }
    }
    return s;
  };
  auto abrir = [] {
    std::vector<std::string> ausentes;
    auto r = studio::PluginsDaRenderizacao::abrir({"eco"}, ausentes);
    EXPECT_TRUE(r && ausentes.empty());
    return r;
  };
  auto refazer_original = [&] { ASSERT_TRUE(studio::criar_plugin({}, "eco", zam("ZamDelay"), std::nullopt, ECO)); };

  refazer_original();
  const auto so_tocada = rodar(nullptr, true).tocada;
  const auto so_exportada = rodar(abrir().get(), false).exportada;
  refazer_original();
  auto exportacao = abrir();
  ASSERT_TRUE(exportacao);
  const Saida juntas = rodar(exportacao.get(), true);
  EXPECT_TRUE(juntas.tocada == so_tocada) << "the export's blocks reached the playing instance";
  EXPECT_TRUE(juntas.exportada == so_exportada) << "the playing song reached the export";
  // The delay still holds the tail of what it rendered; the next file starts without it.
  auto resto = rodar(exportacao.get(), false).exportada;
  EXPECT_FALSE(resto == so_exportada);
  exportacao->recomecar();
  EXPECT_TRUE(rodar(exportacao.get(), false).exportada == so_exportada) << "a file carried the one before";
  // Its copies never reach the page, and go with it.
  exportacao.reset();
  for (auto& e : eventos_vst()) EXPECT_TRUE(!e.contains("inst") || e["inst"] == "eco") << json::escrever(e);
}

TEST_F(PluginsDeVerdade, UmPluginQueTravaNaoLevaOsOutros) {
  if (auto falta = sem_zam({"ZamDelay", "ZamAutoSat"})) GTEST_SKIP() << *falta;
  ASSERT_TRUE(studio::criar_plugin({}, "eco", zam("ZamDelay"), std::nullopt, ECO));
  ASSERT_TRUE(studio::criar_plugin({}, "sat", zam("ZamAutoSat"), std::nullopt, std::nullopt));
  const int pid = studio::host_atual()->pid;
  // Our factory that never returns (the desktop's limit, shortened here, is 30 s).
  studio::prazos_do_host().criar = 2s;
  auto t = studio::criar_plugin({}, "t", bundle("Trava"), std::nullopt, std::nullopt);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "O plugin demorou demais para responder.");
  studio::prazos_do_host().criar = 30s;
  ASSERT_TRUE(ate_que([&] { return eventos("restaurado").size() == 2; }, 60s)) << json::escrever(Json(eventos_vst()));
  EXPECT_NE(studio::host_atual()->pid, pid);
  EXPECT_EQ(caidas(), 1);
  EXPECT_TRUE(studio::instancias_ausentes({"eco", "sat"}).empty());
  // The delay came back with its state: it sounds as one made now from that state does.
  ASSERT_TRUE(studio::criar_plugin({}, "ref", zam("ZamDelay"), std::nullopt, ECO));
  std::vector<float> a(9600, 0.0f), b(9600, 0.0f);
  a[0] = b[0] = 1.0f;
  auto a2 = a, b2 = b;
  ASSERT_TRUE(studio::processar_no_host("eco", a, a2));
  ASSERT_TRUE(studio::processar_no_host("ref", b, b2));
  EXPECT_TRUE(a == b);
  EXPECT_GT(std::abs(a[4800]) + std::abs(a[4801]), 0.01f) << "not the 100 ms echo of its state";
  // The bundle that hung is not tried again without the user: refused at once, nothing killed.
  const int novo = studio::host_atual()->pid;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(studio::criar_plugin({}, "t", bundle("Trava"), std::nullopt, std::nullopt).error(), TEXTO_SUSPEITO);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(studio::host_atual()->pid, novo);
  EXPECT_TRUE(studio::estado_do_plugin("sat"));
}

TEST_F(Plugins, ComOQzPluginsDeVerdade) {
  ::setenv("QZ_PLUGINS_BIN", QZ_PLUGINS_REAL, 1);
  ::setenv("QZ_PLUGINS_PASTAS", QZ_VST3_DE_TESTE, 1);
  ::setenv("HOME", pasta_.c_str(), 1);
  auto r = studio::criar_plugin({}, "ganho", std::string(QZ_VST3_DE_TESTE) + "/Ganho.vst3", 0u, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["n"], 1);
  std::vector<float> l(10000, 0.25f), rr(10000, 0.25f);
  EXPECT_TRUE(studio::processar_no_host("ganho", l, rr));
  std::vector<float> u(64, 0.5f), v(64, 0.5f);
  EXPECT_FALSE(studio::processar_no_host("ninguem", u, v));
  EXPECT_EQ(u[0], 0.5f);
  auto estado = studio::estado_do_plugin("ganho");
  ASSERT_TRUE(estado) << estado.error();
  EXPECT_TRUE(estado->is_string());
  EXPECT_TRUE(studio::remover_plugin("ganho"));
  EXPECT_EQ(studio::estado_do_plugin("ganho").error().empty(), false);

  auto catalogo = studio::catalogo_do_studio(true);
  ASSERT_TRUE(catalogo) << catalogo.error();
  bool achou = false;
  for (auto& c : *catalogo) achou = achou || c["nome"] == "Ganho";
  EXPECT_TRUE(achou) << json::escrever(*catalogo);

  // Letting go of the host closes its input: the real host ends and is collected.
  const int pid = studio::host_atual()->pid;
  studio::esvaziar_slot_do_host_para_teste();
  EXPECT_TRUE(ate_que([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  EXPECT_EQ(caidas(), 1);
}

}  // namespace

// The real window: GTK and WebKitGTK on a display of the test's own (Xvfb), the embedded page,
// and the program's hooks and commands as start-up assembles them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "inicio.hpp"
#include "mesas/evento.hpp"
#include "janela/janela_gtk.hpp"
#include "plataforma/texto_no_canal.hpp"
#include "plataforma/runtime.hpp"
#include "studio/sessao/saida.hpp"
#include "qz-comum/pastas.hpp"

using namespace qz;
using json::Json;
namespace fs = std::filesystem;

// Caches and type registrations of the GUI libraries live until the process ends; leaks of the
// program's own code are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libfontconfig.so\nleak:libpango\n"
         "leak:libharfbuzz.so\nleak:libcairo.so\nleak:libX11.so\nleak:libEGL\nleak:libGLX\nleak:libgbm.so\n"
         "leak:libepoxy.so\nleak:libatk\nleak:libdbus\nleak:libsoup-3.0.so\n";
}

namespace {

// Xvfb on a free display number for this process; it ends when the process does.
bool iniciar_tela_propria(const char* tamanho) {
  int p[2];
  if (::pipe(p) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(p[0]);
    std::string fd = std::to_string(p[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", tamanho, "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[1]);
  std::string numero;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') numero += c;
  ::close(p[0]);
  if (numero.empty()) return false;
  setenv("DISPLAY", (":" + numero).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  return true;
}

plataforma::Monitor monitor(std::int32_t x, std::uint32_t l, std::uint32_t a, std::uint32_t aa) {
  plataforma::Monitor m;
  m.nome = "m";
  m.x = m.area_x = x;
  m.largura = m.area_largura = l;
  m.altura = a;
  m.area_altura = aa;
  return m;
}

// One program per process: its window lives for all the tests.
struct Programa {
  fs::path raiz;
  janela::JanelaGtk* casca = nullptr;

  Programa() {
    raiz = fs::temp_directory_path() / ("qz-janela-gtk-" + std::to_string(::getpid()));
    fs::remove_all(raiz);
    setenv("XDG_DATA_HOME", (raiz / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (raiz / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (raiz / "cache").c_str(), 1);
    setenv("LOCALAPPDATA", (raiz / "local").c_str(), 1);
    // Two monitors side by side fit on this display.
    if (!iniciar_tela_propria("4480x1440x24") || !janela::ha_tela()) return;
    plataforma::iniciar(2);
    // One command of the test's own whose synchronous body throws.
    auto ganchos = montar_ganchos({});
    ganchos.comando = [comando = ganchos.comando](plataforma::Chamada&& c) {
      if (c.nome == "teste_que_lanca") throw std::runtime_error("falha do teste");
      if (c.nome == "teste_em_bytes") {
        c.resposta.resolver_bytes({0x00, 0xff, 0x80, 0x3f, 0x0a, 0x22});
        return true;
      }
      return comando(std::move(c));
    };
    casca = new janela::JanelaGtk(std::move(ganchos));
    // GTK lists the monitors of RandR only, and Xvfb has one output: the layout is told to the
    // framework, the windows are real.
    casca->definir_monitores_de_teste(std::vector{monitor(0, 1920, 1080, 1040), monitor(1920, 2560, 1440, 1440)},
                                      plataforma::Ponto{960, 500});
    auto r = casca->iniciar();
    if (!r) {
      ADD_FAILURE() << r.error();
      casca = nullptr;
      return;
    }
    auto pronto = casca->iterar_ate(
        [&] {
          auto v = casca->avaliar("main", "return document.readyState === 'complete' && !!window.__qz");
          return v && *v == "true";
        },
        std::chrono::seconds(60));
    pronto = pronto && casca->iterar_ate(
                           [&] {
                             auto l = linhas_do_registro();
                             return std::find(l.begin(), l.end(), "5 tela carregada") != l.end();
                           },
                           std::chrono::seconds(10));
    if (!pronto) ADD_FAILURE() << "the page did not load";
  }
  std::vector<std::string> linhas_do_registro() {
    std::ifstream f(raiz / "local" / "com.dunmere.velmo16controller" / "abertura.log");
    std::vector<std::string> v;
    for (std::string l; std::getline(f, l);) v.push_back(l.substr(l.find(' ', l.find("pid=")) + 1));
    return v;
  }
  Json avaliar(const std::string& corpo, const char* janela = "main") {
    auto r = casca->avaliar(janela, corpo);
    if (!r) {
      ADD_FAILURE() << r.error() << " in: " << corpo;
      return Json("script failed");
    }
    return *json::analisar(*r);
  }
};

Programa& programa() {
  static Programa* p = new Programa;  // lives until the process ends, as the program's does
  return *p;
}

class JanelaGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!programa().casca && !janela::ha_tela()) GTEST_SKIP() << "no display (is Xvfb installed?)";
    ASSERT_NE(programa().casca, nullptr);
  }
  Programa& p() { return programa(); }
};

// Whether a thread of this process has the name.
bool thread_viva(std::string_view nome) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(t.path() / "comm");
    std::string n;
    if (std::getline(f, n) && n == nome) return true;
  }
  return false;
}

// An exit case: it starts with no exit asked for, held or allowed and no exit signal seen, counts
// the program's ends (in place of ending it), and at its end lets an exit thread it left waiting
// for the page run its course, so that the cases after it start from nothing.
struct SaidaDeTeste {
  explicit SaidaDeTeste(Programa& p, std::function<void(int)> tambem = {}) : p(p) {
    studio::esquecer_saida_para_teste();
    p.casca->esquecer_sinais_para_teste();
    p.casca->definir_fim_para_teste([this, tambem = std::move(tambem)](int c) {
      if (tambem) tambem(c);
      codigo = c;
      fins++;
    });
  }
  ~SaidaDeTeste() {
    studio::permitir_saida();
    p.casca->iterar_ate([] { return !thread_viva("studio-saida"); }, std::chrono::seconds(30));
    p.casca->iterar_ate([] { return false; }, std::chrono::milliseconds(50));  // the end it scheduled
    p.casca->definir_fim_para_teste(nullptr);
    studio::esquecer_saida_para_teste();
    p.casca->esquecer_sinais_para_teste();
  }
  Programa& p;
  std::atomic<int> fins{0}, codigo{-1};
};

// Waits (in the page) until the expression is true, up to 10 s.
std::string esperar_na_pagina(const std::string& condicao) {
  return "{ const fim = Date.now() + 10000; while (!(" + condicao +
         ") && Date.now() < fim) await new Promise(r => setTimeout(r, 20)); }";
}

}  // namespace

// What the web view stores lies in the application data, what it may lose in the user's cache
// folder, both made private; nothing is cached beside the data.
TEST_F(JanelaGtk, OsDadosDaPaginaFicamNasPastasDoXdg) {
  const fs::path dados = p().raiz / "data" / std::string(pastas::IDENTIFICADOR) / "webview";
  const fs::path cache = p().raiz / "cache" / std::string(pastas::IDENTIFICADOR) / "webview";
  for (const fs::path& pasta : {dados, cache, cache.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(pasta.c_str(), &st), 0) << pasta;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << pasta;
  }
  EXPECT_FALSE(fs::exists(dados.parent_path() / "webview-cache"));
}

TEST_F(JanelaGtk, APaginaChamaOsComandos) {
  auto resultado = [](const std::string& cmd, const std::string& args) {
    return "try { return { ok: await __qz.invoke(" + cmd + ", " + args + ") }; } catch (e) { return { erro: e }; }";
  };
  struct Caso {
    const char* cmd;
    const char* args;
    const char* esperado;
  } casos[] = {
      {"'nucleo_registrar_medicao'", "{ texto: 'qualquer' }", R"({"ok":null})"},
      {"'nao_existe'", "{}", R"({"erro":"Command nao_existe not found"})"},
      {"'Studio_disponivel'", "{}", R"({"erro":"Command Studio_disponivel not found"})"},
      {"'nucleo_registrar_medicao'", "{}",
       R"({"erro":"invalid args `texto` for command `nucleo_registrar_medicao`: command nucleo_registrar_medicao missing required key texto"})"},
      {"'studio_disponivel'", "{}",
       R"({"ok":true})"},
      {"'second_screen_show'", "undefined", R"({"ok":null})"},
      {"'plugin:window|set_size'", "{}", R"({"erro":"window.set_size not allowed on window main"})"},
      {"'plugin:window|title'", "{}", R"({"ok":"QZ Control"})"},
      {"'plugin:app|name'", "{}", R"({"ok":"QZ Control"})"},
      {"'plugin:fs|read_text_file'", "{ path: 'conta/x.val', options: { baseDir: 'appLocalData' } }",
       R"({"erro":"forbidden path: conta/x.val is outside the page's file-access scope"})"},
      {"'plugin:fs|exists'", "{ path: 'scenes/a/b/c.json', options: { baseDir: 'appLocalData' } }", R"({"ok":false})"},
  };
  for (const auto& c : casos) {
    auto v = p().avaliar(resultado(c.cmd, c.args));
    EXPECT_EQ(json::escrever(v), c.esperado) << c.cmd << " " << c.args;
  }
  // The window was fitted to the first monitor's work area; with no window manager on the test
  // display the restored bounds are what the display shows.
  auto e = p().casca->estado_da_janela("main");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->x, 152);
  EXPECT_EQ(e->y, 50);
  EXPECT_EQ(e->largura, 1600u);
  EXPECT_EQ(e->altura, 900u);
  EXPECT_TRUE(e->visivel);
  auto linhas = p().linhas_do_registro();
  // ("1 inicio" is the entry point's; this test starts from the hooks.)
  ASSERT_GE(linhas.size(), 4u);
  EXPECT_EQ(std::vector(linhas.begin(), linhas.begin() + 4),
            (std::vector<std::string>{"2 plugins prontos", "3 setup", "4 janela criada", "5 tela carregada"}));
}

// A raw byte reply reaches the page's promise as an ArrayBuffer holding exactly those bytes.
TEST_F(JanelaGtk, RespostaEmBytesChegaComoArrayBuffer) {
  auto r = p().avaliar(R"(
    const b = await __qz.invoke("teste_em_bytes");
    return [b instanceof ArrayBuffer, Array.from(new Uint8Array(b))];)");
  EXPECT_EQ(json::escrever(r), "[true,[0,255,128,63,10,34]]");
}

TEST_F(JanelaGtk, ChamadaSemAChaveNaoEhAtendida) {
  auto pasta = *pastas::pasta_roaming_do_app() / "caixa-preta";
  auto contar = [&] {
    std::error_code ec;
    return std::distance(fs::directory_iterator(pasta, ec), fs::directory_iterator());
  };
  ASSERT_EQ(contar(), 0);
  auto r = p().avaliar(R"(
    const canal = window.webkit.messageHandlers.qz;
    const corpo = JSON.stringify({ text: "sem chave" });
    canal.postMessage(JSON.stringify({ id: 1, cmd: "save_black_box", a: corpo }));
    canal.postMessage(JSON.stringify({ k: "0".repeat(32), id: 2, cmd: "save_black_box", a: corpo }));
    canal.postMessage(JSON.stringify({ k: 7, id: 3, cmd: "save_black_box", a: corpo }));
    // Calls are taken in order: once this one is answered, the three above were dropped.
    return await __qz.invoke("nucleo_registrar_medicao", { texto: "depois" });
  )");
  EXPECT_EQ(r, Json(nullptr));
  EXPECT_EQ(contar(), 0);
  auto caminho = p().avaliar("return await __qz.invoke('save_black_box', { text: 'com chave' });");
  ASSERT_TRUE(caminho.is_string()) << caminho;
  EXPECT_EQ(contar(), 1);
}

TEST_F(JanelaGtk, CanaisEmOrdemEEventosSoParaQuemOuve) {
  auto id = p().avaliar(R"(
    window.__recebidas = [];
    window.__eventos = [];
    const c = new __qz.Channel(m => __recebidas.push(m));
    await __qz.listen("teste-a", e => __eventos.push([e.event, e.payload]));
    return c.id;
  )");
  ASSERT_TRUE(id.is_number());
  const int n = 300;
  std::thread envio([&] {
    for (int i = 0; i < n; ++i) p().casca->enviar_no_canal("main", id.get<std::uint32_t>(), Json{{"i", i}});
    plataforma::emitir("teste-b", 9);
    plataforma::emitir("teste-a", 1);
    plataforma::emitir_para("detalhe-9", "teste-a", 3);
    plataforma::emitir_para("main", "teste-a", Json{{"x", {1, "dois"}}});
  });
  auto r = p().avaliar(esperar_na_pagina("__recebidas.length >= " + std::to_string(n) + " && __eventos.length >= 2") +
                       "return [__recebidas.map(m => m.i), __eventos];");
  envio.join();
  ASSERT_TRUE(r.is_array() && r.size() == 2) << r;
  Json esperado = Json::array();
  for (int i = 0; i < n; ++i) esperado.push_back(i);
  EXPECT_EQ(r[0], esperado);
  EXPECT_EQ(json::escrever(r[1]), R"([["teste-a",1],["teste-a",{"x":[1,"dois"]}]])");
  EXPECT_FALSE(p().casca->enviar_no_canal("detalhe-9", 1, 1));
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of what the heap holds live.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

std::size_t rss_de(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/status");
  for (std::string l; std::getline(f, l);)
    if (l.starts_with("VmRSS:")) return std::stoull(l.substr(6)) * 1024;
  return 0;
}

// The memory this process holds, in bytes. Under the address sanitizer, whose freed blocks stay
// resident a long while, what its heap holds live.
std::size_t memoria_propria() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return rss_de(std::to_string(::getpid()));
#endif
}

// The resident memory of the web view's processes this one started, in bytes.
std::size_t memoria_das_paginas() {
  const std::string eu = std::to_string(::getpid());
  std::size_t total = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f("/proc/" + pid + "/stat");
    std::string linha;
    std::getline(f, linha);
    const auto fecha = linha.rfind(')');
    if (fecha == std::string::npos) continue;
    std::istringstream resto(linha.substr(fecha + 2));
    std::string estado, pai;
    resto >> estado >> pai;
    if (pai == eu) total += rss_de(pid);
  }
  return total;
}

}  // namespace

// While the page is busy (a script of its own runs for seconds), a channel keeps being handed a
// console's messages: they wait in the page's bounded outbox, the newest value of each path kept,
// the oldest of what cannot give way dropped and the page told so, never in the web view's queue;
// once free, the page gets what is left, in order.
TEST_F(JanelaGtk, PaginaOcupadaNaoAcumulaOQueOCanalRecebe) {
  // The page keeps what it read less the large texts.
  auto id = p().avaliar(R"(
    window.__recebidas = [];
    return new __qz.Channel(m => __recebidas.push("x" in m ? {i: m.i} : m)).id;
  )");
  ASSERT_TRUE(id.is_number());
  const auto canal = id.get<std::uint32_t>();
  // 64 MiB of 1 MiB messages that cannot give way, and 64 changes of each of 8 faders, made before.
  const int n = 64;
  std::vector<Json> grandes;
  std::vector<mesas::EventoMesa> faders;
  {
    const std::string x(1 << 20, 'x');
    for (int i = 0; i < n; ++i) {
      const std::string t = "{\"i\":" + std::to_string(i) + ",\"x\":\"" + x + "\"}";
      grandes.push_back(plataforma::mensagem_em_texto_json({t.begin(), t.end()}));
      mesas::EventoMesa::Mudancas m;
      for (int f = 1; f <= 8; ++f) m.lista.push_back({"entrada/" + std::to_string(f) + "/strip/fader", double(i)});
      faders.push_back({m});
    }
  }
  // The page is busy for 12 s, from a moment after this call has been answered, and notes when.
  ASSERT_EQ(p().avaliar("setTimeout(() => { window.__ocupada = Date.now(); const fim = __ocupada + 12000; "
                        "while (Date.now() < fim) {} window.__livre = Date.now(); }, 300); return null;"),
            Json(nullptr));
  p().casca->iterar_ate([] { return false; }, std::chrono::milliseconds(800));
  const auto agora = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::size_t propria = memoria_propria(), das_paginas = memoria_das_paginas();
  const auto comeco = agora();
  std::atomic<bool> feito{false};
  std::thread envio([&] {
    plataforma::Janela& casca = *p().casca;  // as the consoles reach it
    for (int i = 0; i < n; ++i) {
      casca.enviar_no_canal("main", canal, grandes[i]);
      casca.enviar_no_canal("main", canal, mesas::mensagem_do_evento_mesa(faders[i]));
    }
    feito = true;
  });
  ASSERT_TRUE(p().casca->iterar_ate([&] { return feito.load(); }, std::chrono::seconds(60)));
  envio.join();
  p().casca->iterar_ate([] { return false; }, std::chrono::milliseconds(300));
  const auto mais = [](std::size_t agora, std::size_t antes) { return agora - std::min(agora, antes); };
  const std::size_t mais_propria = mais(memoria_propria(), propria);
  const std::size_t mais_das_paginas = mais(memoria_das_paginas(), das_paginas);
  const auto medido = agora();

  auto r = p().avaliar(esperar_na_pagina("__recebidas.some(m => m.i === " + std::to_string(n - 1) + ")") + R"(
    const i = __recebidas.filter(m => "i" in m).map(m => m.i);
    const faders = {};
    for (const m of __recebidas) if (m.type === "Mudancas") for (const [c, v] of m.data) faders[c] = v;
    const avisos = __recebidas.filter(m => m.type === "Descartadas");
    return [i.length, i.every((v, k) => k === 0 || v > i[k - 1]), faders, avisos.length, __ocupada, __livre];
  )");
  ASSERT_TRUE(r.is_array() && r.size() == 6) << r;
  EXPECT_TRUE(r[1].get<bool>()) << "out of order";
  for (int f = 1; f <= 8; ++f) EXPECT_EQ(r[2]["entrada/" + std::to_string(f) + "/strip/fader"], Json(double(n - 1)));
  // Only what was measured while the page was still busy tells anything (a loaded machine may
  // not hand everything over in time).
  if (r[4].get<std::int64_t>() >= comeco || medido >= r[5].get<std::int64_t>()) {
    std::cerr << "the page was not busy the whole time everything was handed over: nothing measured\n";
    return;
  }
  EXPECT_LT(mais_propria + mais_das_paginas, std::size_t{32} << 20)
      << "the busy page's messages piled up: " << (mais_propria >> 20) << " MiB here, " << (mais_das_paginas >> 20)
      << " MiB in the pages";
  EXPECT_LT(r[0].get<int>(), n);
  EXPECT_GE(r[3].get<int>(), 1);
}

TEST_F(JanelaGtk, SegundaTelaNoOutroMonitor) {
  auto alvo = *pastas::pasta_roaming_do_app() / "second-screen-target";
  auto detalhes = [&] {
    std::vector<std::string> v;
    for (auto& l : p().casca->janelas())
      if (l.starts_with("detalhe-")) v.push_back(l);
    return v;
  };
  auto r = p().avaliar(R"(
    window.__fechou = 0;
    await __qz.listen("second-screen-closed", () => { __fechou++; });
    if (!(await __qz.invoke("second_screen_available"))) return "sem segunda tela";
    if (window.open("about:blank#QZ-detalhe")) return "abriu com outra grafia";
    window.__detalhe = window.open("about:blank#qz-detalhe");
    if (!window.__detalhe) return "nao abriu";
    __detalhe.document.body.innerHTML = "<p id='x'>no outro monitor</p>";
    return __detalhe.document.getElementById("x").textContent;
  )");
  EXPECT_EQ(r, Json("no outro monitor"));
  auto abertas = detalhes();
  ASSERT_EQ(abertas.size(), 1u);
  auto e = p().casca->estado_da_janela(abertas[0]);
  ASSERT_TRUE(e);
  // 2560 x 1440 at x 1920: restored to 1600 x 900, centred.
  EXPECT_EQ(e->x, 1920 + 472);
  EXPECT_EQ(e->y, 250);
  EXPECT_EQ(e->largura, 1600u);
  EXPECT_EQ(e->altura, 900u);
  EXPECT_TRUE(e->visivel);

  // Closing through the command remembers the monitor.
  EXPECT_EQ(p().avaliar("return await __qz.invoke('second_screen_close');"), Json(nullptr));
  EXPECT_TRUE(detalhes().empty());
  std::ifstream f(alvo);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "1920,0,2560,1440");

  // The page closes the next one itself: held back, told at once, gone 1.5 s later, told again.
  r = p().avaliar(R"(
    const w = window.open("about:blank%23qz-detalhe");
    if (!w) return "nao abriu";
    __fechou = 0;
    w.close();
    )" + esperar_na_pagina("__fechou >= 1") + R"(
    const logo = __fechou;
    )" + esperar_na_pagina("__fechou >= 2") + R"(
    return [logo, __fechou];
  )");
  EXPECT_EQ(json::escrever(r), "[1,2]");
  EXPECT_TRUE(p().casca->iterar_ate([&] { return detalhes().empty(); }, std::chrono::seconds(5)));

  // On the display's own single monitor there is no second screen.
  p().casca->definir_monitores_de_teste(std::nullopt, {});
  r = p().avaliar("return [await __qz.invoke('second_screen_available'), window.open('about:blank#qz-detalhe')];");
  EXPECT_EQ(json::escrever(r), "[false,null]");
  EXPECT_TRUE(detalhes().empty());
}

TEST_F(JanelaGtk, RecargaDaPagina) {
  auto linhas = p().linhas_do_registro();
  auto cargas = std::count(linhas.begin(), linhas.end(), std::string("5 tela carregada"));
  p().avaliar("window.__antiga = true; setTimeout(() => location.reload(), 10); return null;");
  ASSERT_TRUE(p().casca->iterar_ate(
      [&] {
        auto v = p().casca->avaliar("main", "return document.readyState === 'complete' && !window.__antiga && !!window.__qz");
        return v && *v == "true";
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(p().casca->iterar_ate(
      [&] {
        auto l = p().linhas_do_registro();
        return std::count(l.begin(), l.end(), std::string("5 tela carregada")) == cargas + 1;
      },
      std::chrono::seconds(10)));
  linhas = p().linhas_do_registro();
  EXPECT_EQ(std::count(linhas.begin(), linhas.end(), std::string("3 setup")), 1);
  // The new page calls like the first one.
  EXPECT_EQ(p().avaliar("return await __qz.invoke('nucleo_registrar_medicao', { texto: 'x' });"), Json(nullptr));
}

// Every call is answered once, also when the strict reader refuses its text or its body throws.
TEST_F(JanelaGtk, ChamadasIlegiveisOuQueLancamSaoRespondidas) {
  auto r = p().avaliar(R"(
    const resposta = (cmd, args) => Promise.race([
      __qz.invoke(cmd, args).then(v => ({ ok: v }), e => ({ erro: e })),
      new Promise(r => setTimeout(() => r("sem resposta"), 5000)),
    ]);
    let fundo = [];
    for (let i = 0; i < 200; i++) fundo = [fundo];
    return [
      await resposta("nucleo_registrar_medicao", { texto: "corte no meio \uD83C" }),
      await resposta("nucleo_registrar_medicao", { texto: fundo }),
      await resposta("nucleo_registrar_\uDC00", {}),
      await resposta("teste_que_lanca", {}),
      await resposta("nucleo_registrar_medicao", { texto: "depois" }),
    ];
  )");
  ASSERT_TRUE(r.is_array() && r.size() == 5) << r;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r[i].is_object() && r[i].contains("erro")) << r[i];
  EXPECT_TRUE(r[0]["erro"].get<std::string>().starts_with(
      "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column "))
      << r[0];
  EXPECT_TRUE(r[1]["erro"].get<std::string>().starts_with("recursion limit exceeded at line 1")) << r[1];
  EXPECT_TRUE(r[2]["erro"].get<std::string>().starts_with("invalid string: surrogate U+DC00..U+DFFF")) << r[2];
  EXPECT_EQ(json::escrever(r[3]), R"({"erro":"a resposta do comando se perdeu"})");
  EXPECT_EQ(json::escrever(r[4]), R"({"ok":null})");
}

// SIGTERM (a logout, `kill`) is the exit request on the main loop: with nothing holding the exit the
// program ends with code 0, as when its last window closes.
TEST_F(JanelaGtk, SinalDeSaidaEhOPedidoDeSaida) {
  SaidaDeTeste saida(p());
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(p().casca->iterar_ate([&] { return saida.fins.load() > 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(saida.codigo.load(), 0);
  EXPECT_EQ(saida.fins.load(), 1);
}

// The answer to `studio_pode_sair` reaches the page before the program ends.
TEST_F(JanelaGtk, RespostaDeSairChegaAntesDoFim) {
  using namespace std::chrono;
  std::atomic<long long> fim_ms{0};
  SaidaDeTeste saida(
      p(), [&](int) { fim_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); });
  auto r = p().avaliar(R"(
    window.__chegou = null;
    await __qz.invoke("studio_segurar_saida", { segurar: true });
    window.__parar_de_ouvir = await __qz.listen("studio-pedido-de-saida", () => {
      __qz.invoke("studio_pode_sair").then(v => { window.__chegou = [Date.now(), v]; });
    });
    return null;
  )");
  ASSERT_EQ(r, Json(nullptr));
  studio::sair_pelo_menu();
  ASSERT_TRUE(p().casca->iterar_ate([&] { return saida.codigo.load() >= 0; }, seconds(10)));
  auto chegou = p().avaliar(esperar_na_pagina("window.__chegou") + "return window.__chegou;");
  // The page lets later exits be: the next case's must wait for it.
  p().avaliar("window.__parar_de_ouvir(); return null;");
  ASSERT_TRUE(chegou.is_array()) << chegou;
  EXPECT_EQ(saida.codigo.load(), 0);
  EXPECT_EQ(chegou[1], Json(nullptr));
  EXPECT_LE(chegou[0].get<long long>(), fim_ms.load()) << "the program ended before the page had its answer";
}

// While the studio holds the exit (it asks the page, which does not answer), one more exit signal
// ends the program at once, code 0, well before the hold's 6 s.
TEST_F(JanelaGtk, SinalDuranteASaidaSeguradaTerminaJa) {
  SaidaDeTeste saida(p());
  studio::definir_segurar_saida(true);
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(p().casca->iterar_ate([] { return studio::saida_pendente(); }, std::chrono::seconds(10)));
  p().casca->iterar_ate([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(saida.fins.load(), 0) << "the held exit did not wait for the page";
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_TRUE(p().casca->iterar_ate([&] { return saida.fins.load() > 0; }, std::chrono::seconds(4)));
  EXPECT_EQ(saida.codigo.load(), 0);
}

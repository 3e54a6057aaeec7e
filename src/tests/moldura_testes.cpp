// The framework's side of page calls: permissions, routing, the file-access scope, the URL
// opener and the page messages' key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "inicio.hpp"
#include "plataforma/janela_virtual.hpp"
#include "plataforma/plugins_do_app.hpp"
#include "plataforma/ipc_da_pagina.hpp"
#include "plataforma/runtime.hpp"
#include "plataforma/sistema.hpp"
#include "tests/janela_virtual_de_teste.hpp"

using namespace qz;
using json::Json;
namespace fs = std::filesystem;

namespace {

// The defaults read as a rejection with a null value.
struct Resposta {
  bool ok = false;
  Json valor;
};

// Routes a call as a backend would and waits for its answer.
Resposta chamar(const plataforma::Ganchos& g, std::string nome, Json args, std::string janela = "main") {
  // Held by shared_ptr and captured by the responder, so an answer that arrives after the wait has
  // given up still writes to live memory rather than to a finished stack frame.
  struct Estado {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Resposta> r;
  };
  auto e = std::make_shared<Estado>();
  plataforma::Chamada c;
  c.nome = std::move(nome);
  c.argumentos = std::move(args);
  c.janela = std::move(janela);
  // The answer may come on another thread or inside rotear_chamada itself, so it is stored under
  // the lock before the notification.
  c.resposta = plataforma::Respondedor([e](bool ok, Json v) {
    std::lock_guard l(e->m);
    e->r = Resposta{ok, std::move(v)};
    e->cv.notify_all();
  });
  plataforma::rotear_chamada(g, std::move(c));
  std::unique_lock l(e->m);
  // The predicate looks at the stored answer first, so one given before this line returns at once
  // instead of waiting for a notification already sent. The wait ends after 20 seconds at the
  // latest.
  e->cv.wait_for(l, std::chrono::seconds(20), [&] { return e->r.has_value(); });
  // A timeout comes back as a rejection with the text "no answer", which shows up in the failure
  // output of tests that print or compare the value.
  return e->r.value_or(Resposta{false, Json("no answer")});
}

// Gives each test its own data folder, a window shell, a set of hooks and a recording system.
// Members are built before SetUp and destroyed after TearDown, so the shell stays registered
// through both.
class Moldura : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before the first SetUp, because routed calls may be answered by
  // the runtime.
  static void SetUpTestSuite() { plataforma::iniciar(2); }
  void SetUp() override {
    // The process id and the test's name keep parallel runs and neighbouring tests apart. Anything
    // left by an earlier run under the same name is deleted before the tree is built.
    raiz_ = fs::temp_directory_path() / ("qz-moldura-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(raiz_);
    // The XDG variables move the data and config folders into the temporary tree, and the final 1
    // replaces values inherited from the environment. They are set before plugins_do_app runs and
    // before a test creates its window.
    setenv("XDG_DATA_HOME", (raiz_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (raiz_ / "config").c_str(), 1);
    // The last component equals the identifier that plugin:app|identifier reports, so this is the
    // folder that "appLocalData" resolves to in the file tests.
    local_ = raiz_ / "data" / "com.dunmere.velmo16controller";
    fs::create_directories(local_ / "scenes" / "a" / "b");
    fs::create_directories(local_ / "conta");
    std::ofstream(local_ / "scenes" / "a" / "b" / "cena.json") << "{\"nome\":\"ação\"}";
    // This file lies outside the folders open to the page. It really exists, so a refusal to read
    // it cannot be put down to a missing file.
    std::ofstream(local_ / "conta" / "segredo.val") << "x";
    ganchos_.plugins = plugins_do_app({});
    // Knows a single command, eco, which answers with its own arguments. Returning false leaves
    // the call unanswered here, and the router then rejects it with "Command ... not found".
    ganchos_.comando = [](plataforma::Chamada&& c) {
      if (c.nome != "eco") return false;
      c.resposta.resolver(*c.argumentos);
      return true;
    };
    // The system is registered by address, so TearDown has to unregister it before the member is
    // destroyed.
    plataforma::instalar_sistema(&sistema_);
  }
  void TearDown() override {
    plataforma::instalar_sistema(nullptr);
    fs::remove_all(raiz_);
  }
  fs::path raiz_, local_;
  teste::JanelaVirtualDeTeste casca_;
  plataforma::Ganchos ganchos_;
  plataforma::SistemaGravado sistema_;
};

}  // namespace

TEST_F(Moldura, RoteamentoEPermissoes) {
  // The window rows below act on "main", so it has to exist before the first of them is routed.
  ASSERT_TRUE(criar_janela_principal(casca_));
  // The rows run in order against one window and build on each other: maximize makes is_maximized
  // true, unmaximize followed by toggle_maximize makes it true again, and destroy leaves
  // get_all_windows with an empty list. A row that changes the window must go where later rows
  // still hold, and destroy must stay near the end.
  struct Caso {
    const char* nome;
    const char* args;
    const char* janela;
    bool ok;
    const char* valor;  // JSON
  } casos[] = {
      {"eco", R"({"a":[1,{"b":null}]})", "main", true, R"({"a":[1,{"b":null}]})"},
      {"eco", R"({"x":1})", "detalhe-1", true, R"({"x":1})"},  // the program's commands: every window
      {"nao_existe", "{}", "main", false, R"("Command nao_existe not found")"},
      {"plugin:nada|x", "{}", "main", false, R"("plugin nada not found")"},
      {"plugin:window|set_size", "{}", "main", false, R"("window.set_size not allowed on window main")"},
      {"plugin:window|maximize", "{}", "detalhe-1", false, R"("window.maximize not allowed on window detalhe-1")"},
      {"plugin:fs|read_text_file", "{}", "detalhe-1", false,
       R"("fs.read_text_file not allowed on window detalhe-1")"},
      {"plugin:window|maximize", "{}", "main", true, "null"},
      {"plugin:window|is_maximized", "{}", "main", true, "true"},
      {"plugin:window|unmaximize", "{}", "main", true, "null"},
      {"plugin:window|toggle_maximize", "{}", "main", true, "null"},
      {"plugin:window|is_maximized", "{}", "main", true, "true"},
      {"plugin:window|set_fullscreen", R"({"value":true})", "main", true, "null"},
      {"plugin:window|is_fullscreen", "{}", "main", true, "true"},
      {"plugin:window|title", "{}", "main", true, R"("QZ Control")"},
      {"plugin:window|inner_size", "{}", "main", true, R"({"width":1600,"height":900})"},
      {"plugin:window|outer_position", "{}", "main", true, R"({"x":152,"y":50})"},
      {"plugin:window|get_all_windows", "{}", "main", true, R"(["main"])"},
      {"plugin:window|maximize", R"({"label":"outra"})", "main", false, R"("no such window")"},
      {"plugin:app|version", "{}", "main", true, R"("2.5.0")"},
      {"plugin:app|identifier", "{}", "main", true, R"("com.dunmere.velmo16controller")"},
      {"plugin:path|join", R"({"paths":["/a","b","../c"]})", "main", true, R"("/a/c")"},
      {"plugin:path|basename", R"({"path":"/x/cena.json","ext":".json"})", "main", true, R"("cena")"},
      {"plugin:path|is_absolute", R"({"path":"rel"})", "main", true, "false"},
      {"plugin:menu|new", "{}", "main", false, R"("menu|new is not available on this system")"},
      {"plugin:updater|install", "{}", "main", false,
       R"("A instalação automática de atualizações não está disponível neste sistema.")"},
      {"plugin:process|nada", "{}", "main", false, R"("process.nada not allowed on window main")"},
      {"plugin:window|destroy", R"({"label":"main"})", "main", true, "null"},
      {"plugin:window|get_all_windows", "{}", "main", true, "[]"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.nome) + " " + c.args + " " + c.janela);
    // The parse result is dereferenced without a check, so the args of each row must be valid
    // JSON.
    auto r = chamar(ganchos_, c.nome, *json::analisar(c.args), c.janela);
    EXPECT_EQ(r.ok, c.ok);
    // Compared as written text, so member order and spacing count: the size must come out as
    // {"width":1600,"height":900}, width first.
    EXPECT_EQ(json::escrever(r.valor), c.valor);
  }
}

TEST_F(Moldura, EscopoDeArquivos) {
  plataforma::EscopoDeArquivos e;
  // Four sibling folders are the roots. Their parent local_ and the neighbour conta are not, and
  // both must be refused.
  for (const char* n : {"scenes", "custom-views", "presets", "community"}) e.raizes.push_back(local_ / n);
  fs::create_directories(raiz_ / "fora");
  // Two links inside a root: saida points out of it and atalho points back into it. The verdict
  // therefore has to follow where a link leads, not merely that it is a link.
  fs::create_symlink(raiz_ / "fora", local_ / "scenes" / "saida");
  fs::create_symlink(local_ / "scenes" / "a", local_ / "scenes" / "atalho");
  // Its name begins with that of a root, so a plain text prefix test would wrongly let
  // scenes-mal/x through. The comparison has to go by whole path components.
  fs::create_directories(local_ / "scenes-mal");
  struct Caso {
    // A std::string rather than a C string because the last row holds a NUL in the middle: its 8
    // characters would otherwise be cut to "/tmp/x". Rows with ".." are refused even when they
    // land back inside, as scenes/a/../a/b/cena.json does.
    std::string caminho;
    bool dentro;
  } casos[] = {
      {(local_ / "scenes" / "a" / "b" / "cena.json").string(), true},
      {(local_ / "scenes").string(), true},
      {(local_ / "scenes/").string(), true},
      {(local_ / "presets" / "nova" / "x.json").string(), true},  // not there yet
      {(local_ / "scenes" / "./a/b/cena.json").string(), true},
      {(local_ / "scenes" / "atalho" / "b" / "cena.json").string(), true},  // a link that stays inside
      {(local_ / "conta" / "segredo.val").string(), false},
      {(local_ / "scenes" / ".." / "conta" / "segredo.val").string(), false},
      {(local_ / "scenes" / "a" / ".." / "a" / "b" / "cena.json").string(), false},
      {(local_ / "scenes" / "saida" / "x").string(), false},  // a link that leads out
      {(local_ / "scenes" / "saida").string(), false},
      {(local_ / "scenes-mal" / "x").string(), false},
      {local_.string(), false},
      {"scenes/a/b/cena.json", false},  // relative, with no base
      {"", false},
      {std::string("/tmp/x\0y", 8), false},
  };
  for (const auto& c : casos) {
    auto r = plataforma::resolver_no_escopo(e, c.caminho);
    // The result converts to true when the path is allowed and then holds the resolved path;
    // otherwise it holds the error text, which the failure message prints.
    EXPECT_EQ(bool(r), c.dentro) << c.caminho << " " << (r ? r->string() : r.error());
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("forbidden path: ")) << r.error();
    }
  }
  // Relative to a base folder.
  EXPECT_TRUE(plataforma::resolver_no_escopo(e, "scenes/a/b/cena.json", local_));
  // A base only anchors a relative path and does not widen the scope: this becomes
  // local_/conta/segredo.val, which is under none of the four roots.
  EXPECT_FALSE(plataforma::resolver_no_escopo(e, "conta/segredo.val", local_));
}

TEST_F(Moldura, AcessoAArquivosPelaPagina) {
  ASSERT_TRUE(criar_janela_principal(casca_));
  auto cena = (local_ / "scenes" / "a" / "b" / "cena.json").string();
  auto r = chamar(ganchos_, "plugin:fs|read_text_file", Json{{"path", cena}});
  ASSERT_TRUE(r.ok) << r.valor;
  // The file comes back as one JSON string, not as a parsed object, with its non-ASCII letters
  // intact.
  EXPECT_EQ(r.valor, Json("{\"nome\":\"ação\"}"));

  r = chamar(ganchos_, "plugin:fs|read_text_file", Json{{"path", (local_ / "conta" / "segredo.val").string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.valor.get<std::string>().starts_with("forbidden path: ")) << r.valor;

  // From here to the removal each step needs the one before it. SetUp does not create presets, so
  // the recursive mkdir has to make both presets and p before the file can be written.
  auto nova = (local_ / "presets" / "p" / "um.json").string();
  EXPECT_TRUE(chamar(ganchos_, "plugin:fs|mkdir",
                     Json{{"path", (local_ / "presets" / "p").string()}, {"options", {{"recursive", true}}}})
                  .ok);
  EXPECT_TRUE(chamar(ganchos_, "plugin:fs|write_text_file", Json{{"path", nova}, {"data", "1"}}).ok);
  EXPECT_TRUE(chamar(ganchos_, "plugin:fs|write_text_file",
                     Json{{"path", nova}, {"data", "2"}, {"options", {{"append", true}}}})
                  .ok);
  // "1" was written and "2" appended, giving "12"; had append been ignored, the file would hold
  // just "2".
  EXPECT_EQ(chamar(ganchos_, "plugin:fs|read_text_file", Json{{"path", nova}}).valor, Json("12"));
  EXPECT_EQ(chamar(ganchos_, "plugin:fs|exists", Json{{"path", nova}}).valor, Json(true));
  r = chamar(ganchos_, "plugin:fs|read_dir", Json{{"path", (local_ / "presets" / "p").string()}});
  EXPECT_EQ(json::escrever(r.valor), R"([{"name":"um.json","isDirectory":false,"isFile":true,"isSymlink":false}])");
  EXPECT_TRUE(chamar(ganchos_, "plugin:fs|remove", Json{{"path", nova}}).ok);
  // A missing file is an ordinary answer of false for exists, not a rejection.
  EXPECT_EQ(chamar(ganchos_, "plugin:fs|exists", Json{{"path", nova}}).valor, Json(false));
  // Relative to the local data folder.
  r = chamar(ganchos_, "plugin:fs|exists",
             Json{{"path", "scenes/a/b/cena.json"}, {"options", {{"baseDir", "appLocalData"}}}});
  // The base folder takes the place of local_, so the same file is found without its absolute
  // path.
  EXPECT_EQ(r.valor, Json(true));
  // A file reached through a link swapped in at the last component is not read through it.
  fs::create_symlink(local_ / "conta" / "segredo.val", local_ / "scenes" / "ligacao.val");
  // The link's own name lies in scenes, while its target lies in conta. Just the refusal is
  // checked, not its wording.
  EXPECT_FALSE(chamar(ganchos_, "plugin:fs|read_text_file",
                      Json{{"path", (local_ / "scenes" / "ligacao.val").string()}})
                   .ok);
}

TEST_F(Moldura, AbridorSoHttpHttpsEMailto) {
  ASSERT_TRUE(criar_janela_principal(casca_));
  // The rows cover an upper-case scheme, which is accepted, and four kinds of refusal: other
  // schemes, a leading dash, a line break inside the address and no scheme at all.
  struct Caso {
    const char* url;
    bool abre;
  } casos[] = {
      {"https://exemplo.org/a?b=c", true}, {"HTTP://exemplo.org", true}, {"mailto:a@b.c", true},
      {"tel:+5511999999999", false},       {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"-x https://a", false},             {"https://a\nb", false},       {"exemplo.org", false},
  };
  for (const auto& c : casos) {
    // Each address is tested twice, by the predicate alone and through the routed call, so the two
    // cannot drift apart.
    EXPECT_EQ(plataforma::endereco_abrivel(c.url), c.abre) << c.url;
    // Cleared for each row so that the comparison below sees the calls of this row alone.
    sistema_.chamadas.clear();
    auto r = chamar(ganchos_, "plugin:opener|open_url", Json{{"url", c.url}});
    EXPECT_EQ(r.ok, c.abre) << c.url << " " << r.valor;
    EXPECT_EQ(sistema_.chamadas,
              c.abre ? std::vector<std::string>{std::string("abrir_no_desktop ") + c.url} : std::vector<std::string>{});
  }
}

// The window's answer deliveries: JSON values as they are, raw bytes as base64 under "b" (never
// as JSON's own rendering of binary), rejections always as values.
TEST(IpcDaPagina, RespostaEmBytesViaBase64) {
  // Holds a zero byte and bytes that are not valid UTF-8. The first three, 00 ff 80, encode to
  // "AP+A" and the last two, 3f 0a, to "Pwo=", which together give the expected "AP+APwo=".
  const std::vector<std::uint8_t> bytes{0x00, 0xff, 0x80, 0x3f, 0x0a};
  struct Caso {
    bool ok;
    Json valor;
    // The exact text, member order included. Empty binary still travels as "b":"" and does not
    // fall back to "v", so the page receives bytes of length zero.
    std::string esperado;
  } casos[] = {
      {true, Json::binary(bytes), R"({"t":"r","id":3,"ok":true,"b":"AP+APwo="})"},
      {true, Json::binary({}), R"({"t":"r","id":3,"ok":true,"b":""})"},
      {true, Json{{"x", 1}}, R"({"t":"r","id":3,"ok":true,"v":{"x":1}})"},
      {false, Json("falhou"), R"({"t":"r","id":3,"ok":false,"v":"falhou"})"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(plataforma::entrega_da_resposta(Json(3), c.ok, c.valor), c.esperado) << c.esperado;
  // The page script turns "b" into an ArrayBuffer before the promise sees it.
  const auto s = plataforma::script("k");
  // Looks for this expression letter for letter, so even a change of spacing or variable name in
  // the page script has to be repeated here.
  EXPECT_NE(s.find("\"b\" in m ? bytesDe(m.b) : m.v"), std::string::npos);
}

// A call past the limit is never parsed; its id and command are found in its text, whole or in
// pieces of any size, and members inside values or past their own bound are not taken.
TEST(IpcDaPagina, ChamadaLongaDemaisPelosMembros) {
  const auto chave = plataforma::nova_chave();
  // The filler alone is as long as the limit, so the key, the id and the command around it push
  // the text past it.
  const std::string longa = "{\"k\":\"" + chave + "\",\"id\":3,\"cmd\":\"studio_salvar\",\"a\":\"" +
                            std::string(plataforma::MAXIMO_DA_CHAMADA, 'x') + "\"}";
  auto m = plataforma::ler_mensagem(longa, chave);
  // An over-long call is still returned as a message, marked unreadable, so that it can be
  // answered under its id.
  ASSERT_TRUE(m && m->ilegivel);
  EXPECT_EQ(*m->ilegivel, plataforma::texto_da_chamada_longa_demais());
  EXPECT_EQ(m->id, Json(3));
  EXPECT_EQ(m->comando, "studio_salvar");

  struct Caso {
    std::string texto;
    // The raw JSON text of each member, quotes included; nullopt means it was not taken. Ids
    // nested in args or quoted inside a string are ignored, and 5000 digits pass the bound without
    // the later "id":2 stepping in. A number cut off by the end of the text still counts, giving
    // "12", while a top-level array has no members to offer.
    std::optional<std::string> id, cmd;
  } casos[] = {
      {R"({"id": 7, "cmd": "x", "args": {"a": [1, "}", {"b": "\""}]}})", "7", R"("x")"},
      {R"({"cmd":"y","args":{"id":5,"t":"\\\"id\":1"},"id":{"n":[1,"]"]}})", R"({"n":[1,"]"]})", R"("y")"},
      {R"({"i\"d":1, "id" : "seis" , "cmd":"w"})", R"("seis")", R"("w")"},
      {R"( {"id":)" + std::string(5000, '1') + R"(,"cmd":"v","id":2})", std::nullopt, R"("v")"},
      {R"({"cmd":"u","id":12)", "12", R"("u")"},
      {R"([{"id":1,"cmd":"x"}])", std::nullopt, std::nullopt},
  };
  for (const auto& c : casos) {
    // Pieces of one character split every key and escape, pieces of three shift the cuts, and the
    // last step feeds the text whole. All three must give the same members.
    for (std::size_t passo : {std::size_t{1}, std::size_t{3}, c.texto.size()}) {
      // The reader carries its state from one piece to the next, so each pass needs a new one.
      plataforma::MembrosEmPedacos membros({"id", "cmd"});
      for (std::size_t i = 0; i < c.texto.size(); i += passo) membros.ler(std::string_view(c.texto).substr(i, passo));
      EXPECT_EQ(membros.membro("id"), c.id) << c.texto << " in pieces of " << passo;
      EXPECT_EQ(membros.membro("cmd"), c.cmd) << c.texto << " in pieces of " << passo;
    }
  }
}

TEST(IpcDaPagina, SoChamadasComAChaveDaExecucao) {
  auto chave = plataforma::nova_chave();
  EXPECT_EQ(chave.size(), 32u);
  // A second call must give a different key.
  EXPECT_NE(chave, plataforma::nova_chave());
  EXPECT_NE(plataforma::script(chave).find("\"" + chave + "\""), std::string::npos);

  // Builds a message with the given key first and the other members spliced in as raw text, which
  // lets the rows below be malformed on purpose.
  auto com = [&](const std::string& k, const std::string& resto) { return "{\"k\":\"" + k + "\"," + resto + "}"; };
  // The arguments travel as a string that itself contains JSON, so they are parsed a second time:
  // "{\"texto\":[1,2]}" becomes an object.
  auto m = plataforma::ler_mensagem(com(chave, R"("id":4,"cmd":"x","a":"{\"texto\":[1,2]}")"), chave);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, Json(4));
  EXPECT_EQ(m->comando, "x");
  EXPECT_EQ(json::escrever(*m->argumentos), R"({"texto":[1,2]})");
  auto b = plataforma::ler_mensagem(com(chave, R"("id":5,"cmd":"x","bytes":true)"), chave);
  ASSERT_TRUE(b);
  // With "bytes":true and no "a", the message is valid but carries no JSON arguments, so callers
  // must check before dereferencing them.
  EXPECT_FALSE(b->argumentos);

  // The wrong keys are absent, empty, one character short, one character long and a number. The
  // other rows have the right key but lack a command, give "a" as an object instead of a string,
  // or are not JSON.
  for (const std::string& t : {std::string(R"({"id":1,"cmd":"x","a":"{}"})"), com("", R"("id":1,"cmd":"x")"),
                               com(chave.substr(1), R"("id":1,"cmd":"x")"), com(chave + "0", R"("id":1,"cmd":"x")"),
                               com(chave, R"("id":1,"a":"{}")"), com(chave, R"("id":1,"cmd":"x","a":{})"),
                               std::string("nada"),
                               "{\"k\":" + std::to_string(7) + ",\"cmd\":\"x\"}"})
    EXPECT_FALSE(plataforma::ler_mensagem(t, chave)) << t;

  // Texts the strict reader refuses are still calls: answered under their id with its refusal.
  struct Ilegivel {
    // The refusal can arise at either level. In the row with id 7 the outer text is valid and the
    // lone surrogate appears once "a" is parsed; in the last row "z" breaks the outer text itself,
    // yet id and command are still recovered.
    std::string texto;
    Json id;
    std::string comando, erro;
  } ilegiveis[] = {
      {com(chave, R"("id":6,"cmd":"x","a":"{")"), Json(6), "x", "unexpected end of input"},
      {com(chave, R"("id":7,"cmd":"x","a":"[\"\\ud83d\"]")"), Json(7), "x", "invalid string: surrogate"},
      {com(chave, R"("id":8,"cmd":"x","a":"[1e400]")"), Json(8), "x",
       "number out of range at line 1 column "},
      {com(chave, R"("cmd":"x\ud800","a":"{}","id":9)"), Json(9), "", "invalid string: surrogate"},
      {com(chave, R"("id":{"a":[1,"]"]},"cmd":"y","a":"{}","z":"\udc00")"), *json::analisar(R"({"a":[1,"]"]})"), "y",
       "invalid string: surrogate"},
  };
  for (const auto& c : ilegiveis) {
    auto m = plataforma::ler_mensagem(c.texto, chave);
    // Stops the test here on failure, since the lines below dereference both the message and its
    // error.
    ASSERT_TRUE(m && m->ilegivel) << c.texto;
    EXPECT_EQ(m->id, c.id) << c.texto;
    EXPECT_EQ(m->comando, c.comando) << c.texto;
    EXPECT_TRUE(m->ilegivel->starts_with(c.erro)) << *m->ilegivel;
  }
  // Without the key, or without a command, it is no call of the page's.
  for (const std::string& t : {std::string(R"({"k":"x","id":1,"cmd":"x","a":"\ud800"})"),
                               com(chave, R"("id":1,"a":"\ud800")"), std::string(R"({"id":1,"cmd":"\ud800"})")})
    EXPECT_FALSE(plataforma::ler_mensagem(t, chave)) << t;
}

TEST(TelaDoAmbiente, WaylandDeixaOGdkEscolherSoX11ForcaX11) {
  using plataforma::TelaDoAmbiente;
  // Null stands for an unset variable and "" for one set to nothing; both count as absent. A
  // Wayland display decides the choice even when DISPLAY is set too, and the text then lists both,
  // Wayland first.
  struct Caso {
    const char* display;
    const char* wayland;
    TelaDoAmbiente tela;
    std::string texto;
  };
  for (const auto& c : std::vector<Caso>{
           {nullptr, nullptr, TelaDoAmbiente::nenhuma, ""},
           {"", "", TelaDoAmbiente::nenhuma, ""},
           {":0", nullptr, TelaDoAmbiente::x11, "DISPLAY=:0"},
           {":0", "", TelaDoAmbiente::x11, "DISPLAY=:0"},
           {nullptr, "wayland-0", TelaDoAmbiente::escolha_do_gdk, "WAYLAND_DISPLAY=wayland-0"},
           {"", "wayland-0", TelaDoAmbiente::escolha_do_gdk, "WAYLAND_DISPLAY=wayland-0"},
           {":1", "wayland-1", TelaDoAmbiente::escolha_do_gdk, "WAYLAND_DISPLAY=wayland-1, DISPLAY=:1"},
       }) {
    // A std::string cannot be built from a null pointer, so unset variables are given a printable
    // name for the failure message.
    const std::string nome = std::string(c.display ? c.display : "(unset)") + " / " + (c.wayland ? c.wayland : "(unset)");
    EXPECT_EQ(plataforma::tela_do_ambiente(c.display, c.wayland), c.tela) << nome;
    EXPECT_EQ(plataforma::telas_do_ambiente(c.display, c.wayland), c.texto) << nome;
  }
}

// Window placement and second-screen windows on virtual monitor lists.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "plataforma/colocacao.hpp"
#include "qz-comum/relogio.hpp"
#include "casca/segunda_tela.hpp"
#include "tests/janela_virtual_de_teste.hpp"

using namespace qz;
namespace fs = std::filesystem;

namespace {

// Builds a monitor whose work area starts at the monitor's own corner and differs only in size, so
// a bar at the bottom is modelled but never one at the left or top. Sizes are physical pixels; the
// logical size is the physical one divided by escala, so 2880 at 1.5 is 1920 logical.
plataforma::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t l, std::uint32_t a, std::uint32_t al,
                       std::uint32_t aa, double escala = 1.0) {
  plataforma::Monitor m;
  m.nome = 'm';
  m.x = x;
  m.y = y;
  m.largura = l;
  m.altura = a;
  m.area_x = x;
  m.area_y = y;
  m.area_largura = al;
  m.area_altura = aa;
  m.escala = escala;
  return m;
}

using Janela = teste::JanelaVirtualDeTeste;

// Gives each test its own config and data folders, so the remembered second screen is read and
// written under a temporary root and not in the user's real settings. A fixture built on it that
// overrides SetUp has to call this one before using the application.
class ComPastas : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run in parallel processes out of
    // each other's folders.
    raiz_ = fs::temp_directory_path() / ("qz-colocacao-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early can leave a folder behind under a reused process id, and an old
    // target file would change which monitor gets chosen.
    fs::remove_all(raiz_);
    // setenv copies the text, so the temporary path may die at the end of the statement.
    setenv("XDG_CONFIG_HOME", (raiz_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (raiz_ / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(raiz_); }
  fs::path alvo() const { return raiz_ / "config" / "com.dunmere.velmo16controller" / "second-screen-target"; }
  // Returns the raw bytes, with no trimming. Nothing means the file could not be opened, which the
  // tests take as "no monitor was remembered"; an existing empty file would give an empty string
  // instead.
  std::optional<std::string> lembrado() const {
    std::ifstream f(alvo());
    if (!f) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void lembrar(const std::string& s) {
    // An ofstream does not create missing folders, so without this the write would fail silently.
    fs::create_directories(alvo().parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // next read sees the whole text.
    std::ofstream(alvo()) << s;
  }
  fs::path raiz_;
};

}  // namespace

// Pins the conversion from double to whole pixels. Halves go away from zero (-2.5 gives -3, where
// truncation would give -2), out-of-range values stick at the type's limit, negatives become 0
// when unsigned, and NaN becomes 0.
TEST(Colocacao, ArredondaComMeiosParaLongeDoZeroESatura) {
  struct Caso {
    double v;
    std::int32_t i;
    std::uint32_t u;
  } casos[] = {
      {2.5, 3, 3},
      {-2.5, -3, 0},
      {1229.4, 1229, 1229},
      {std::nan(""), 0, 0},
      {1e12, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint32_t>::max()},
      {-1e12, std::numeric_limits<std::int32_t>::min(), 0},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max(),
       std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(plataforma::arredondar_i32(c.v), c.i) << c.v;
    EXPECT_EQ(plataforma::arredondar_u32(c.v), c.u) << c.v;
  }
}

TEST(Colocacao, JanelaPrincipalNoMonitorDoCursor) {
  // min_l and min_a are logical, while x, y, l and a are physical. The expected values fit this
  // sum: logical size is 90% of the work area, at most 1600 x 900 and at least the minimum,
  // centred after taking off a 16 x 40 logical frame. For the 1366 x 728 area, 1229.4 x 655.2
  // rounds to 1229 x 655, and x is (1366 - 16 - 1229.4) / 2 = 60.3, so 60.
  struct Caso {
    const char* nome;
    std::vector<plataforma::Monitor> monitores;
    plataforma::Ponto cursor;
    double min_l, min_a;
    std::int32_t x, y;
    std::uint32_t l, a;
  } casos[] = {
      {"1920x1080", {monitor(0, 0, 1920, 1080, 1920, 1040)}, {10, 10}, 1024, 600, 152, 50, 1600, 900},
      {"escala 1.5", {monitor(0, 0, 2880, 1620, 2880, 1560, 1.5)}, {10, 10}, 1024, 600, 228, 75, 2400, 1350},
      {"portatil e segundo monitor",
       {monitor(0, 0, 1366, 768, 1366, 728), monitor(1366, 0, 1920, 1080, 1920, 1040)},
       {100, 100}, 1024, 600, 60, 16, 1229, 655},
      {"cursor no segundo monitor",
       {monitor(0, 0, 1366, 768, 1366, 728), monitor(1366, 0, 1920, 1080, 1920, 1040)},
       {1500, 100}, 1024, 600, 1366 + 152, 50, 1600, 900},
      {"sala de 600x350", {monitor(0, 0, 616, 390, 616, 390)}, {1, 1}, 600, 350, 0, 0, 600, 350},
      // Another, smaller monitor lowers the minimum size.
      {"monitor menor ao lado",
       {monitor(0, 0, 1920, 1080, 1920, 1040), monitor(1920, 0, 800, 600, 800, 600)},
       {10, 10}, 784, 560, 152, 50, 1600, 900},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Janela app;
    // The monitor list and the cursor must be in place before the window is created, because
    // placement is worked out during creation.
    app.definir_monitores(c.monitores, c.cursor);
    ASSERT_TRUE(criar_janela_principal(app));
    auto e = app.estado_da_janela("main");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->x, c.x);
    EXPECT_EQ(e->y, c.y);
    EXPECT_EQ(e->largura, c.l);
    EXPECT_EQ(e->altura, c.a);
    // The state keeps the restored rectangle beside the maximized flag, so the position and size
    // above are those the window returns to when it is unmaximized.
    EXPECT_TRUE(e->maximizada);
    EXPECT_TRUE(e->visivel);
    auto p = app.pedido_da_janela("main");
    ASSERT_TRUE(p && p->minimo);
    // The minimum is compared in logical units, so it stays 1024 x 600 in the 1.5 case although
    // the window is 2400 x 1350 physical. With an 800 x 600 neighbour it drops to 784 x 560, which
    // is that monitor less the 16 x 40 frame.
    EXPECT_NEAR(p->minimo->first, c.min_l, 1e-9);
    EXPECT_NEAR(p->minimo->second, c.min_a, 1e-9);
    EXPECT_EQ(p->titulo, "QZ Control");
    EXPECT_EQ(p->url, "index.html");
    ASSERT_TRUE(p->fundo);
    EXPECT_EQ(p->fundo->r, 2);
    EXPECT_EQ(p->fundo->g, 6);
    EXPECT_EQ(p->fundo->b, 23);
  }
}

TEST(Colocacao, SemAjusteQuandoAAreaEhPequenaOuNaoHaMonitor) {
  // Covers the ways to end up without a computed placement: a work area too narrow or too low, no
  // monitor list, and a cursor outside the only monitor while the lookup of the primary one fails
  // too.
  struct Caso {
    const char* nome;
    std::optional<std::vector<plataforma::Monitor>> monitores;
    std::optional<plataforma::Ponto> cursor;
    std::set<std::string> falhas;
  } casos[] = {
      {"sala estreita", std::vector{monitor(0, 0, 330, 768, 330, 768)}, plataforma::Ponto{5, 5}, {}},
      {"sala baixa", std::vector{monitor(0, 0, 1024, 270, 1024, 270)}, plataforma::Ponto{5, 5}, {}},
      {"nenhum monitor", std::nullopt, std::nullopt, {}},
      {"cursor fora e sem primario", std::vector{monitor(0, 0, 1920, 1080, 1920, 1040)}, plataforma::Ponto{5000, 5},
       {"primario"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Janela app;
    app.definir_monitores(c.monitores, c.cursor);
    app.definir_falhas(c.falhas);
    ASSERT_TRUE(criar_janela_principal(app));
    auto p = app.pedido_da_janela("main");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->maximizada);
    EXPECT_TRUE(p->visivel);
    // The request still carries the 1600 width and 1024 minimum even on a 330 pixel wide screen,
    // which shows that no fitted size replaced them.
    EXPECT_EQ(p->largura, 1600);
    EXPECT_EQ(p->minimo->first, 1024);
    auto e = app.estado_da_janela("main");
    // Only the two small-screen cases get here. The others have no list, or a failing lookup and
    // so no monitor to be held inside; the test for an empty list also guards front() below.
    if (c.monitores && !c.monitores->empty() && c.falhas.empty()) {
      // Kept inside the work area.
      const auto& m = c.monitores->front();
      EXPECT_LE(e->largura, m.area_largura);
      EXPECT_LE(e->altura, m.area_altura);
      EXPECT_GE(e->x, m.area_x);
    }
  }
}

TEST(Colocacao, FalhasDaJanelaPrincipal) {
  {
    Janela app;
    auto r = criar_janela_principal(app, {});
    // An empty list of window entries is an error with its own text, unlike a list that merely
    // lacks "main", which falls back to its first entry.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "qz-control.conf.json sem janela");
  }
  {
    // Without a "main" entry the first one is used.
    configuracao::EntradaDeJanela outra;
    outra.label = "outra";
    Janela app;
    ASSERT_TRUE(criar_janela_principal(app, std::span(&outra, 1)));
    EXPECT_EQ(app.janelas(), std::vector<std::string>{"outra"});
  }
  {
    // Moving and maximizing may fail; showing may not.
    Janela app;
    app.definir_falhas({"mover", "maximizar", "redimensionar"});
    EXPECT_TRUE(criar_janela_principal(app));
    Janela outra;
    outra.definir_falhas({"mostrar"});
    auto r = criar_janela_principal(outra);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the framework refused mostrar");
    Janela sem;
    sem.definir_falhas({"criar"});
    EXPECT_FALSE(criar_janela_principal(sem));
  }
}

TEST(SegundaTela, ColocacaoNoMonitorEscolhido) {
  // w0 and h0 are the logical size the window is built at, w and h the logical size it is then
  // given, and the rest is physical. On the 2560 x 1392 area at 1.5, 1392 / 1.5 * 0.9 = 835.2
  // logical, and 835.2 * 1.5 = 1252.8 rounds to 1253. On 800 x 500 the minimum of 784 x 460 wins
  // over 90%, which would be 720 x 450.
  struct Caso {
    plataforma::Monitor m;
    double w0, h0, w, h;
    std::int32_t x, y;
    std::uint32_t l, a;
  } casos[] = {
      {monitor(1920, 0, 1920, 1080, 1920, 1040), 1024, 600, 1600, 900, 2072, 50, 1600, 900},
      {monitor(0, 0, 2560, 1440, 2560, 1392, 1.5), 1024, 600, 1536, 835.2, 116, 40, 2304, 1253},
      {monitor(0, 0, 800, 500, 800, 500), 784, 460, 784, 460, 0, 0, 784, 460},
  };
  for (const auto& c : casos) {
    auto j = plataforma::colocar_janela_de_detalhe(c.m);
    EXPECT_NEAR(j.largura_inicial, c.w0, 1e-9);
    EXPECT_NEAR(j.altura_inicial, c.h0, 1e-9);
    EXPECT_NEAR(j.largura, c.w, 1e-9);
    EXPECT_NEAR(j.altura, c.h, 1e-9);
    EXPECT_EQ(j.x, c.x);
    EXPECT_EQ(j.y, c.y);
    EXPECT_EQ(j.largura_fisica, c.l);
    EXPECT_EQ(j.altura_fisica, c.a);
  }
}

TEST(SegundaTela, EscolhaDoMonitor) {
  using P = casca::TelasDoSistema::Principal;
  // Fills resumos and monitores in the same order, because one index, such as indice_da_principal,
  // has to mean the same screen in both. The summary holds the physical size but the logical work
  // area, hence the division by the scale.
  auto telas = [](std::vector<plataforma::Monitor> ms, P p, std::size_t i) {
    casca::TelasDoSistema t;
    for (auto& m : ms) {
      t.resumos.push_back({m.x, m.y, m.largura, m.altura, m.area_largura / m.escala, m.area_altura / m.escala});
      t.monitores.push_back(m);
    }
    t.principal = p;
    t.indice_da_principal = i;
    return t;
  };
  auto principal = monitor(0, 0, 1920, 1080, 1920, 1040);
  auto fhd = monitor(1920, 0, 1920, 1080, 1920, 1080);
  // At 2560 x 1440 this is the largest screen in the table, so x = 3840 in a result means the
  // choice went by area.
  auto qhd = monitor(3840, 0, 2560, 1440, 2560, 1440);
  auto pequeno = monitor(-1024, 0, 1024, 768, 1024, 768, 2.0);  // 512 x 384 logical
  // Same size as fhd but at x = 0, so the x of the result tells which of two equal screens won.
  auto fhd2 = monitor(0, 1080, 1920, 1080, 1920, 1080);
  // A remembered screen beats a larger one, but it is passed over when it is the main window's own
  // screen or is too small, and the choice by area takes over. If the main screen was not found,
  // the answer is an error even though another screen is listed.
  struct Caso {
    const char* nome;
    casca::TelasDoSistema t;
    std::optional<casca::IdentidadeDaTela> preferida;
    std::optional<std::int32_t> x;  // chosen monitor's x, or nothing with the error
    const char* erro;
  } casos[] = {
      {"maior area", telas({principal, fhd, qhd}, P::achada, 0), std::nullopt, 3840, ""},
      {"areas iguais: a primeira", telas({principal, fhd, fhd2}, P::achada, 0), std::nullopt, 1920, ""},
      {"lembrado", telas({principal, fhd, qhd}, P::achada, 0), casca::IdentidadeDaTela{1920, 0, 1920, 1080},
       1920, ""},
      {"lembrado eh o da principal", telas({principal, fhd, qhd}, P::achada, 0),
       casca::IdentidadeDaTela{0, 0, 1920, 1080}, 3840, ""},
      {"lembrado pequeno demais", telas({principal, pequeno, fhd}, P::achada, 0),
       casca::IdentidadeDaTela{-1024, 0, 1024, 768}, 1920, ""},
      {"so o pequeno", telas({principal, pequeno}, P::achada, 0), std::nullopt, std::nullopt, "sem segunda tela"},
      {"um monitor", telas({principal}, P::achada, 0), std::nullopt, std::nullopt, "sem segunda tela"},
      {"principal nao achada", telas({principal, fhd}, P::nao_achada, 0), std::nullopt, std::nullopt,
       "sem segunda tela"},
      {"lista indisponivel", casca::TelasDoSistema{}, std::nullopt, std::nullopt, "sem acesso às telas"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto r = casca::escolher_tela(c.t, c.preferida);
    // The cases without an x expect a refusal, and only those compare the error text.
    if (c.x) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->x, *c.x);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.erro);
    }
  }
}

TEST(SegundaTela, LeituraDoMonitorLembrado) {
  using I = casca::IdentidadeDaTela;
  // The format is exactly four comma-separated whole numbers. A sign is accepted, but spaces, an
  // empty field, a missing or fifth field, an exponent, a lone sign and a number too big for its
  // type make the whole text count as nothing remembered.
  struct Caso {
    const char* texto;
    std::optional<I> esperado;
  } casos[] = {
      {"1920,0,1920,1080", I{1920, 0, 1920, 1080}},
      {"-1920,+0,1920,1080", I{-1920, 0, 1920, 1080}},
      {"10,20,1920,1080\n", std::nullopt},  // the file reader trims; the text reader does not
      {"10, 20, 1920, 1080", std::nullopt},
      {"10,20,1920", std::nullopt},
      {"10,20,1920,1080,5", std::nullopt},
      {"10,20,,1080", std::nullopt},
      {"1e3,0,1,1", std::nullopt},
      {"+,0,1,1", std::nullopt},
      {"99999999999999999999,0,1,1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(casca::ler_identidade(c.texto), c.esperado) << c.texto;
  EXPECT_EQ(casca::escrever_identidade(I{1920, 0, 1920, 1080}), "1920,0,1920,1080");
}

// Runs the detail window against a virtual application with three screens: the main one at 0, a
// second of equal size at 1920 and the largest at 3840. Tests swap the monitor list or the set of
// failing calls on app_ to change the outcome of the next request.
class SegundaTelaNaJanela : public ComPastas {
 protected:
  void SetUp() override {
    // Runs first so that the folders already point at the temporary root when the application is
    // used.
    ComPastas::SetUp();
    app_.definir_monitores(std::vector{monitor(0, 0, 1920, 1080, 1920, 1040), monitor(1920, 0, 1920, 1080, 1920, 1080),
                                       monitor(3840, 0, 2560, 1440, 2560, 1440)},
                           plataforma::Ponto{100, 100});
    ASSERT_TRUE(criar_janela_principal(app_));
  }
  // Plays the part of a page in the main window asking for a new window. Returns the label of the
  // window that was opened, or nothing when the request was denied or failed.
  std::optional<std::string> abrir(const char* url) {
    plataforma::PedidoDeNovaJanela p;
    p.url = url;
    p.abridora = "main";
    return app_.pedir_nova_janela(p);
  }
  // Lists the labels of the open detail windows, hidden ones included, which lets tests see a
  // window that was created but never shown.
  std::vector<std::string> detalhes() {
    std::vector<std::string> v;
    for (auto& l : app_.janelas())
      if (casca::eh_janela_de_detalhe(l)) v.push_back(l);
    return v;
  }
  Janela app_;
};

TEST_F(SegundaTelaNaJanela, AbreNoMaiorMonitorELembraAoFechar) {
  // Nothing is remembered yet, so the largest screen is taken. Its offsets are (2560 - 16 - 1600)
  // / 2 = 472 and (1440 - 40 - 900) / 2 = 250.
  auto primeira = abrir("about:blank#qz-detalhe");
  ASSERT_TRUE(primeira);
  ASSERT_TRUE(primeira->starts_with("detalhe-"));
  auto e = app_.estado_da_janela(*primeira);
  ASSERT_TRUE(e);
  // 2560 x 1440 at 3840: restored to 1600 x 900, centred, then maximized and shown.
  EXPECT_EQ(e->x, 3840 + 472);
  EXPECT_EQ(e->y, 250);
  EXPECT_EQ(e->largura, 1600u);
  EXPECT_EQ(e->altura, 900u);
  EXPECT_TRUE(e->maximizada);
  EXPECT_TRUE(e->visivel);
  auto p = app_.pedido_da_janela(*primeira);
  // The fragment only marks the request; the window itself is loaded with the plain blank address.
  EXPECT_EQ(p->url, "about:blank");
  EXPECT_TRUE(p->tema_escuro);
  EXPECT_EQ(p->resposta_a, "main");
  EXPECT_EQ(p->largura, 1024);  // built at the initial size, then resized
  // Opening a window writes nothing; the screen is recorded when the application closes the
  // window.
  EXPECT_EQ(lembrado(), std::nullopt);

  // Other addresses are denied and leave the open window alone.
  for (const char* url : {"about:blank#QZ-detalhe", "about:blank#qz-detalhe ", "about:blank", "https://exemplo.org/",
                          "about:blank#qz-detalhe2", ""})
    EXPECT_FALSE(abrir(url)) << url;
  EXPECT_EQ(detalhes(), std::vector{*primeira});

  // The percent-encoded form opens the next one and replaces the first, whose monitor is kept.
  auto segunda = abrir("about:blank%23qz-detalhe");
  ASSERT_TRUE(segunda);
  // The first 8 characters are the "detalhe-" prefix. Comparing with the first label's number
  // keeps the test independent of where the count starts.
  EXPECT_EQ(std::stoul(segunda->substr(8)), std::stoul(primeira->substr(8)) + 1);
  EXPECT_EQ(detalhes(), std::vector{*segunda});
  EXPECT_EQ(lembrado(), "3840,0,2560,1440");

  // The remembered monitor wins over the larger one.
  EXPECT_EQ(casca::second_screen_close(contrato::App{&app_}), json::Json(nullptr));
  EXPECT_TRUE(detalhes().empty());
  // The close just before left the 3840 screen in the file, so it is overwritten here. The
  // trailing newline checks that reading the file trims it.
  lembrar("1920,0,1920,1080\n");
  auto terceira = abrir("about:blank#qz-detalhe");
  ASSERT_TRUE(terceira);
  EXPECT_EQ(app_.estado_da_janela(*terceira)->x, 1920 + 152);

  // Closing the main window takes the detail window with it and remembers its monitor.
  std::filesystem::remove(alvo());
  // False means the close is not held back, so the main window may go at once. The file was
  // removed just before, so the text found afterwards can only come from this close.
  EXPECT_FALSE(ao_evento_de_janela("main", plataforma::EventoDeJanela::pedido_de_fechar));
  EXPECT_TRUE(detalhes().empty());
  EXPECT_EQ(lembrado(), "1920,0,1920,1080");
}

TEST_F(SegundaTelaNaJanela, FechoPeloUsuarioEsperaEAvisaDuasVezes) {
  RelogioVirtual relogio(false);
  // Installed before the window opens so that the delayed close sleeps on virtual time, which
  // moves only when the test advances it.
  instalar_relogio(&relogio);
  auto d = abrir("about:blank#qz-detalhe");
  ASSERT_TRUE(d);
  EXPECT_TRUE(ao_evento_de_janela(*d, plataforma::EventoDeJanela::pedido_de_fechar));  // held back
  EXPECT_EQ(app_.eventos(), std::vector<std::string>{"main:second-screen-closed"});
  // The close waits on another thread. Advancing before that thread is asleep would make the 1499
  // ms step meaningless.
  ASSERT_TRUE(relogio.esperar_adormecidos(1));
  relogio.avancar(std::chrono::milliseconds(1499));
  // At 1499 ms the window must still be there; one more millisecond completes the 1500 ms delay.
  EXPECT_EQ(detalhes(), std::vector{*d});
  relogio.avancar(std::chrono::milliseconds(1));
  // The window goes first, the second notice after it.
  for (int i = 0; i < 500 && (!detalhes().empty() || app_.eventos().size() < 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above polls in real time, up to 500 * 10 ms = 5 s, because the woken thread needs a
  // moment to close the window and send the second notice. If it runs out, these checks report the
  // failure.
  EXPECT_TRUE(detalhes().empty());
  EXPECT_EQ(app_.eventos(), (std::vector<std::string>{"main:second-screen-closed", "main:second-screen-closed"}));
  EXPECT_EQ(lembrado(), std::nullopt);  // a window the user closes is not remembered
  // The clock is a local variable, so it is uninstalled before it goes out of scope.
  instalar_relogio(nullptr);
}

TEST_F(SegundaTelaNaJanela, DisponibilidadeEFechar) {
  contrato::App a{&app_};
  EXPECT_EQ(*casca::second_screen_available(a), json::Json(true));
  EXPECT_EQ(casca::second_screen_close(a), json::Json(nullptr));
  EXPECT_EQ(lembrado(), std::nullopt);  // nothing to close, nothing written

  // One monitor: no window and no second screen.
  app_.definir_monitores(std::vector{monitor(0, 0, 1920, 1080, 1920, 1040)}, plataforma::Ponto{1, 1});
  // The command succeeds and answers false: having just one screen is an ordinary answer, not an
  // error.
  EXPECT_EQ(*casca::second_screen_available(a), json::Json(false));
  EXPECT_FALSE(abrir("about:blank#qz-detalhe"));

  // The main window's monitor is no longer listed: the first one counts as the main one's.
  app_.definir_monitores(std::vector{monitor(5000, 0, 800, 600, 800, 600), monitor(6000, 0, 1920, 1080, 1920, 1080)},
                         plataforma::Ponto{1, 1});
  EXPECT_EQ(*casca::second_screen_available(a), json::Json(true));
  // The two answers differ on the same list. Availability treats the first screen as the main one,
  // while opening is refused when the main window's screen cannot be found.
  EXPECT_FALSE(abrir("about:blank#qz-detalhe"));
  EXPECT_TRUE(detalhes().empty());

  // No monitor list: rejected with an empty text.
  app_.definir_monitores(std::nullopt, std::nullopt);
  auto r = casca::second_screen_available(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "");
}

TEST_F(SegundaTelaNaJanela, ShowQueFalhaDeixaAJanelaEscondidaAteOProximoFecho) {
  // Only showing fails, so the window is created and placed but stays hidden, and the request
  // reports that nothing was opened.
  app_.definir_falhas({"mostrar"});
  EXPECT_FALSE(abrir("about:blank#qz-detalhe"));
  auto escondidas = detalhes();
  ASSERT_EQ(escondidas.size(), 1u);
  EXPECT_FALSE(app_.estado_da_janela(escondidas[0])->visivel);
  // Now creation is what fails. The hidden window disappears all the same, so the old window is
  // closed before the new one is built, and a failed request can leave no detail window at all.
  app_.definir_falhas({"criar"});
  EXPECT_FALSE(abrir("about:blank#qz-detalhe"));
  EXPECT_TRUE(detalhes().empty());  // the next request closed it first
}

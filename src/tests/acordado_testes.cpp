/*
 * Feeds keep-awake requests to EstadoAcordado and checks which flags end up in force, how many
 * requests that took and which reason is held. The same table of steps runs against an inhibitor
 * that records in memory and against a mock logind on a private D-Bus. For the latter, the fixture
 * starts the bus, then the two mocks, and the tests read the outcome back from the mocks over a
 * connection of their own. The last test goes through the command and the queue instead, so it
 * waits for the count of handled messages before looking at the recorder.
 */
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "casca/acordado.hpp"
#include "plataforma/runtime.hpp"
#include "tests/janela_de_teste.hpp"
#include "tests/chamador_de_teste.hpp"

using namespace qz;
using namespace qz::casca;
namespace fs = std::filesystem;

namespace {

// TELA contains every bit of SISTEMA, so keeping the display on also keeps the system awake, and
// OR-ing the two gives TELA. ES_CONTINUOUS alone asks for nothing to be inhibited.
constexpr std::uint32_t SISTEMA = plataforma::ES_CONTINUOUS | plataforma::ES_SYSTEM_REQUIRED;
constexpr std::uint32_t TELA = SISTEMA | plataforma::ES_DISPLAY_REQUIRED;

// Zero stands for a message without a sequence number: the table's "no seq" step comes after seq 7
// and is still obeyed, so zero is not compared with the last number seen.
PedidoAcordado ao_vivo(bool l, std::uint64_t seq = 0) { return {Fonte::sessao_ao_vivo, l, seq}; }
PedidoAcordado studio(bool l) { return {Fonte::studio, l, 0}; }

// One message and the state expected right after it. The steps are cumulative: each starts from
// the state the previous one left, so inserting or moving one changes the expected values of those
// that follow.
struct Passo {
  const char* o_que;
  PedidoAcordado pedido;
  std::uint32_t em_vigor;   // flags in force afterwards
  std::size_t pedidos;      // requests made so far
  const char* motivo;       // reason of the request held, or nullptr
};

// The level table, the order of replacements and the sequence numbers of the live session.
const Passo PASSOS[] = {
    {"first message, both off", studio(false), 0, 0, nullptr},
    {"live session on", ao_vivo(true), TELA, 1, MOTIVO_AO_VIVO},
    {"studio on under a live session", studio(true), TELA, 1, MOTIVO_AO_VIVO},
    {"live session off, studio on", ao_vivo(false), SISTEMA, 2, MOTIVO_DO_STUDIO},
    {"live session on over the studio", ao_vivo(true), TELA, 3, MOTIVO_AO_VIVO},
    {"seq 7 off", ao_vivo(false, 7), SISTEMA, 4, MOTIVO_DO_STUDIO},
    {"seq 5 arrives late", ao_vivo(true, 5), SISTEMA, 4, MOTIVO_DO_STUDIO},
    {"seq 7 again", ao_vivo(true, 7), TELA, 5, MOTIVO_AO_VIVO},
    {"no seq", ao_vivo(false), SISTEMA, 6, MOTIVO_DO_STUDIO},
    {"seq 6 after 7 is still late", ao_vivo(true, 6), SISTEMA, 6, MOTIVO_DO_STUDIO},
    {"the same state again", studio(true), SISTEMA, 6, MOTIVO_DO_STUDIO},
    {"studio off", studio(false), 0, 6, nullptr},
    {"studio on", studio(true), SISTEMA, 7, MOTIVO_DO_STUDIO},
    {"live on, then everything off", ao_vivo(true), TELA, 8, MOTIVO_AO_VIVO},
    {"studio off under the live session", studio(false), TELA, 8, MOTIVO_AO_VIVO},
    {"live off", ao_vivo(false), 0, 8, nullptr},
};

// The sequence steps in numbers: after seq 7 turns the live session off, seq 5 is lower and is
// dropped, so the flags stay SISTEMA and the count stays 4. A second seq 7 is equal, not lower,
// and is accepted: the flags become TELA and the count 5. The "no seq" step does not reset the
// memory, since seq 6 is still late after it.
TEST(Acordado, TabelaDeNiveisComOInibidorGravado) {
  plataforma::InibidorGravado g;
  EstadoAcordado e(g);
  for (const auto& p : PASSOS) {
    e.tratar(p.pedido);
    EXPECT_EQ(g.em_vigor(), p.em_vigor) << p.o_que;
    EXPECT_EQ(g.pedidos_feitos(), p.pedidos) << p.o_que;
    auto v = g.vigentes();
    // Stops the test on a mismatch, because the checks below index the first element.
    ASSERT_EQ(v.size(), p.motivo ? 1u : 0u) << p.o_que;
    if (p.motivo) {
      EXPECT_EQ(v[0].motivo, p.motivo) << p.o_que;
      EXPECT_EQ(v[0].nome_do_app, "QZ Control");
      EXPECT_EQ(v[0].id_do_app, "com.dunmere.velmo16controller");
    }
  }
  // Each of the eight requests is let go once, whether a request of another level replaced it or
  // the level fell to zero.
  EXPECT_EQ(g.liberacoes(), 8u);
}

// The level is remembered as applied even when its request failed. Repeating the same state
// therefore asks for nothing, and a new attempt comes only after the level has changed.
TEST(Acordado, PedidoQueFalhaSoETentadoDeNovoAposMudarONivel) {
  plataforma::InibidorGravado g;
  EstadoAcordado e(g);
  g.falhar_proximos(true);
  e.tratar(studio(true));
  EXPECT_EQ(g.pedidos_feitos(), 1u);
  EXPECT_EQ(g.em_vigor(), 0u);
  // Level 1 is the studio's, recorded although no flags are in force.
  EXPECT_EQ(e.nivel_aplicado(), 1);
  g.falhar_proximos(false);
  // Requests would succeed from here on, but neither message changes the level: the studio is
  // already on and the live session already off. The count stays at 1.
  e.tratar(studio(true));
  e.tratar(ao_vivo(false, 3));
  EXPECT_EQ(g.pedidos_feitos(), 1u);
  // Falling to level 0 forgets the failed attempt, which is what lets the next "on" make request
  // number 2.
  e.tratar(studio(false));
  EXPECT_EQ(g.pedidos_feitos(), 1u);
  EXPECT_EQ(g.liberacoes(), 0u);  // none was held
  e.tratar(studio(true));
  EXPECT_EQ(g.pedidos_feitos(), 2u);
  EXPECT_EQ(g.em_vigor(), SISTEMA);
}

// ---- against a logind on a private bus ----

class Processo {
 public:
  // Takes argv by value because execv needs writable pointers into strings that stay alive until
  // the call. The program must be given by its path, as execv does not search PATH. If the exec
  // fails, the child leaves with _exit, which skips the exit handlers and buffered output it
  // inherited from the test program.
  Processo(std::vector<std::string> argv, const fs::path& registro) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Opened for appending; when it cannot be opened, the child simply keeps the test's own
      // output.
      int fd = ::open(registro.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
  }
  // Waits after the signal, so the child is gone and reaped before the caller goes on to remove
  // its files. The test on pid_ matters after a failed fork: kill with -1 would signal every
  // process the user may signal.
  ~Processo() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// The bus, the mocks and the connection are static and shared by all tests of the suite, so each
// test has to release what it took before the next one starts.
class AcordadoLogind : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pasta_ = fs::temp_directory_path() / ("qz-logind-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, including a stale socket
    // that would end the wait below too early.
    fs::remove_all(pasta_);
    fs::create_directories(pasta_);
    endereco_ = "unix:path=" + (pasta_ / "barramento").string();
    barramento_ = new Processo({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--address=" + endereco_},
                               pasta_ / "dbus.log");
    // The mocks can connect only once the bus has made its socket; this waits at most 200 times 25
    // ms, which is 5 seconds.
    for (int i = 0; i < 200 && !fs::exists(pasta_ / "barramento"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // One bus serves as the system's (logind) and the session's (the desktop's screen saver).
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", endereco_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", endereco_.c_str(), 1);
    // Both addresses must be in the environment before this fork, since the child gets a copy of
    // it as it stands then.
    logind_ = new Processo({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
                           pasta_ / "logind.log");
    // The root folder from which the screen saver's template is found; the current folder serves
    // when the variable is not set.
    const char* raiz = std::getenv("QZ_RAIZ");
    protetor_ = new Processo({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                              std::string(raiz ? raiz : ".") + "/tests/peers/protetor_de_tela.py"},
                             pasta_ / "protetor.log");
    GError* e = nullptr;
    // A connection apart from GLib's shared ones, used for the test's own questions to the mocks.
    // The message bus flag makes it register with the bus, without which it could not call other
    // names.
    conexao_ = g_dbus_connection_new_for_address_sync(
        endereco_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    // A failure is not reported here: the connection stays null, the wait below ends at once and
    // SetUp fails each test with a message.
    if (e) g_error_free(e);
    for (int i = 0; conexao_ && i < 400 && !(tem_dono() && tem_dono(PROTETOR)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The clients go before the bus they are connected to, and the folder goes last because it holds
  // the socket and the logs.
  static void TearDownTestSuite() {
    if (conexao_) g_object_unref(conexao_);
    delete protetor_;
    delete logind_;
    delete barramento_;
    fs::remove_all(pasta_);
  }
  // A failed ASSERT here keeps the test's body from running, so no test goes on without its mocks.
  void SetUp() override {
    ASSERT_TRUE(conexao_ && tem_dono()) << "the mock logind did not come up";
    ASSERT_TRUE(tem_dono(PROTETOR)) << "the mock screen saver did not come up; see " << pasta_ / "protetor.log";
  }
  static constexpr const char* PROTETOR = "org.freedesktop.ScreenSaver";

  // Gives null on an error, a timeout of 5 seconds or a reply of another type than the one named.
  // The caller owns the result and must unref it; args, when freshly made, is consumed by the
  // call.
  static GVariant* chamar(const char* interface, const char* metodo, GVariant* args, const char* tipo) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conexao_, "org.freedesktop.login1", "/org/freedesktop/login1", interface,
                                              metodo, args, G_VARIANT_TYPE(tipo), G_DBUS_CALL_FLAGS_NONE, 5000,
                                              nullptr, &e);
    if (e) g_error_free(e);
    return r;
  }
  // A failed question counts as "no owner", so the start-up wait just tries again.
  static bool tem_dono(const char* nome = "org.freedesktop.login1") {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conexao_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", nome), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (e) g_error_free(e);
    if (!r) return false;
    // g_variant_get writes a gboolean, which is the size of an int; a bool here would be too small
    // for it.
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    g_variant_unref(r);
    return b;
  }
  // The flags our inhibitors in force stand for, with their reasons.
  static std::pair<std::uint32_t, std::vector<std::string>> em_vigor() {
    GVariant* r = chamar("org.freedesktop.login1.Manager", "ListInhibitors", nullptr, "(a(ssssuu))");
    std::uint32_t b = 0;
    std::vector<std::string> motivos;
    if (!r) return {b, motivos};
    GVariantIter* it = nullptr;
    g_variant_get(r, "(a(ssssuu))", &it);
    const gchar *o_que, *quem, *porque, *modo;
    guint32 uid, pid;
    while (g_variant_iter_next(it, "(&s&s&s&suu)", &o_que, &quem, &porque, &modo, &uid, &pid)) {
      // Locks of other programs are skipped, so they cannot disturb the flags or the count.
      if (std::string_view(quem) != "QZ Control") continue;
      EXPECT_STREQ(modo, "block");
      std::string_view w(o_que);
      if (w.find("sleep") != std::string_view::npos) b |= SISTEMA;
      // "idle" maps to TELA, which brings the system bits along: a lock on "sleep:idle" gives TELA
      // and one on "sleep" gives SISTEMA.
      if (w.find("idle") != std::string_view::npos) b |= TELA;
      // Copies the text, because the "&" formats only lend pointers into the reply, which is
      // released below.
      motivos.emplace_back(porque);
    }
    g_variant_iter_free(it);
    g_variant_unref(r);
    return {b, motivos};
  }
  // The screen saver's inhibits in force, as (application, reason).
  static std::vector<std::pair<std::string, std::string>> na_tela() {
    std::vector<std::pair<std::string, std::string>> v;
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conexao_, PROTETOR, "/org/freedesktop/ScreenSaver", PROTETOR, "Inibicoes",
                                              nullptr, G_VARIANT_TYPE("(a(ss))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                              &e);
    // Reported as a failure because the empty list returned afterwards would otherwise pass for
    // "nothing inhibited".
    if (e) {
      ADD_FAILURE() << e->message;
      g_error_free(e);
    }
    if (!r) return v;
    GVariantIter* it = nullptr;
    g_variant_get(r, "(a(ss))", &it);
    const gchar *app, *motivo;
    while (g_variant_iter_next(it, "(&s&s)", &app, &motivo)) v.emplace_back(app, motivo);
    g_variant_iter_free(it);
    g_variant_unref(r);
    return v;
  }
  // The mock's log keeps the calls of earlier tests too, so callers compare two readings instead
  // of using the number itself.
  static std::size_t chamadas_de_inhibit() {
    GVariant* r = chamar("org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "Inhibit"), "(a(tav))");
    if (!r) return 0;
    GVariant* lista = g_variant_get_child_value(r, 0);
    std::size_t n = g_variant_n_children(lista);
    g_variant_unref(lista);
    g_variant_unref(r);
    return n;
  }
  // The mock drops a released lock when it sees the descriptor close, a moment later (on a busy
  // machine, seconds): waits for the flags in force and, when given, for that many locks listed.
  static std::pair<std::uint32_t, std::vector<std::string>> esperar_vigor(
      std::uint32_t esperado, std::optional<std::size_t> travas = std::nullopt) {
    auto v = em_vigor();
    // On a timeout the last reading is returned as it is, and the caller's own comparison reports
    // the difference.
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The flags alone are not enough. Going from SISTEMA to TELA, the old and the new lock may be
    // listed together for a while and already OR to TELA; only the count of 1 shows that the old
    // one has gone.
    while ((v.first != esperado || (travas && v.second.size() != *travas)) && std::chrono::steady_clock::now() < prazo) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      v = em_vigor();
    }
    return v;
  }

  static inline fs::path pasta_;
  static inline std::string endereco_;
  static inline Processo* barramento_ = nullptr;
  static inline Processo* logind_ = nullptr;
  static inline Processo* protetor_ = nullptr;
  static inline GDBusConnection* conexao_ = nullptr;
};

TEST_F(AcordadoLogind, TabelaDeNiveisNoLogind) {
  plataforma::InibidorLogind logind;
  EstadoAcordado e(logind);
  // Taken before the first step, so the differences below count only this test's requests.
  const std::size_t antes = chamadas_de_inhibit();
  for (const auto& p : PASSOS) {
    e.tratar(p.pedido);
    auto [bandeiras, motivos] = esperar_vigor(p.em_vigor, p.motivo ? 1u : 0u);
    EXPECT_EQ(bandeiras, p.em_vigor) << p.o_que;
    EXPECT_EQ(chamadas_de_inhibit() - antes, p.pedidos) << p.o_que;
    ASSERT_EQ(motivos.size(), p.motivo ? 1u : 0u) << p.o_que;
    if (p.motivo) {
      EXPECT_EQ(motivos[0], p.motivo) << p.o_que;
    }
  }
}

// Calls the logind inhibitor without EstadoAcordado in between: the flags become a logind list,
// the handle from pedir is what liberar takes back, and a request with nothing to inhibit is
// refused.
TEST_F(AcordadoLogind, PedidoDiretoEOQueSeInibe) {
  EXPECT_EQ(plataforma::InibidorLogind::o_que_inibir(TELA), "sleep:idle");
  EXPECT_EQ(plataforma::InibidorLogind::o_que_inibir(SISTEMA), "sleep");
  plataforma::InibidorLogind logind;
  auto pedido = logind.pedir({SISTEMA, "x", "QZ Control", "id"});
  ASSERT_TRUE(pedido);
  EXPECT_EQ(esperar_vigor(SISTEMA).first, SISTEMA);
  logind.liberar(*pedido);
  EXPECT_EQ(esperar_vigor(0).first, 0u);
  EXPECT_FALSE(logind.pedir({plataforma::ES_CONTINUOUS, "x", "QZ Control", "id"}));
}

// The program's inhibitor keeps the display on through the desktop's screen saver too (screen
// blankers mostly ignore logind's "idle"), and lets both go together; without a screen saver,
// logind alone holds.
TEST_F(AcordadoLogind, TelaAcordadaTambemPeloProtetorDeTela) {
  // Null selects the program's own inhibitor in place of an installed one.
  plataforma::instalar_inibidor(nullptr);
  EstadoAcordado e(plataforma::inibidor_atual());
  using Lista = std::vector<std::pair<std::string, std::string>>;
  e.tratar(ao_vivo(true));
  EXPECT_EQ(esperar_vigor(TELA).first, TELA);
  EXPECT_EQ(na_tela(), (Lista{{"QZ Control", MOTIVO_AO_VIVO}}));
  e.tratar(studio(true));
  // The level stays at TELA, so the studio adds no second entry on the screen saver.
  EXPECT_EQ(na_tela().size(), 1u);
  // Falling to SISTEMA must end the screen saver's inhibit while a sleep lock stays in force.
  e.tratar(ao_vivo(false));
  EXPECT_EQ(esperar_vigor(SISTEMA).first, SISTEMA);
  EXPECT_EQ(na_tela(), Lista{});
  e.tratar(ao_vivo(true));
  EXPECT_EQ(na_tela(), (Lista{{"QZ Control", MOTIVO_AO_VIVO}}));
  e.tratar(studio(false));
  e.tratar(ao_vivo(false));
  EXPECT_EQ(esperar_vigor(0).first, 0u);
  EXPECT_EQ(na_tela(), Lista{});

  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (pasta_ / "sem-sessao").string()).c_str(), 1);
  // The session address now names a socket that does not exist, so the screen saver is out of
  // reach and the display flag has to come from logind alone.
  e.tratar(ao_vivo(true));
  EXPECT_EQ(esperar_vigor(TELA).first, TELA);
  e.tratar(ao_vivo(false));
  EXPECT_EQ(esperar_vigor(0).first, 0u);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", endereco_.c_str(), 1);
  // Asks over the suite's own connection, which the change of address does not affect.
  EXPECT_EQ(na_tela(), Lista{});
}

// The command and the studio's signal reach the thread through the queue.
TEST(AcordadoFila, ComandoEStudioPelaFila) {
  plataforma::iniciar(2);
  teste::JanelaDeTeste casca;
  teste::Chamador chamador;
  static plataforma::InibidorGravado g;  // the thread keeps it for the life of the process
  plataforma::instalar_inibidor(&g);
  // Messages expected to have been handled so far. Every message posted adds one, including a late
  // one that changes nothing.
  std::uint64_t n = 0;
  auto ok = [&](const char* args) {
    auto r = chamador.chamar("set_keep_screen_on", args);
    EXPECT_TRUE(r.ok) << args << r.valor;
    EXPECT_TRUE(r.valor.is_null());
    // Returns only from the lambda when it fails; the test itself goes on.
    ASSERT_TRUE(esperar_tratados(++n));
  };
  ok(R"({"enabled":true,"seq":7})");
  EXPECT_EQ(g.em_vigor(), TELA);
  // Seq 5 comes after 7, so it is handled and counted but leaves TELA in force.
  ok(R"({"enabled":false,"seq":5})");
  EXPECT_EQ(g.em_vigor(), TELA);
  // A null seq acts like a missing one and is obeyed, and the unknown key is ignored.
  ok(R"({"enabled":false,"seq":null,"appHandle":"x"})");
  EXPECT_EQ(g.em_vigor(), 0u);
  pedir_tela_acordada(true);
  ASSERT_TRUE(esperar_tratados(++n));
  EXPECT_EQ(g.em_vigor(), SISTEMA);

  struct Ruim {
    const char* args;
    const char* erro;
  } ruins[] = {
      {R"({})", "invalid args `enabled` for command `set_keep_screen_on`: command set_keep_screen_on missing required "
                "key enabled"},
      {R"({"enabled":"sim"})", "invalid args `enabled` for command `set_keep_screen_on`: invalid type: string \"sim\", "
                               "expected a boolean"},
      {R"({"enabled":true,"seq":-1})", "invalid args `seq` for command `set_keep_screen_on`: invalid value: integer "
                                       "`-1`, expected u64"},
      {R"({"enabled":true,"seq":1.5})", "invalid args `seq` for command `set_keep_screen_on`: invalid type: floating "
                                        "point `1.5`, expected u64"},
  };
  for (const auto& r : ruins) {
    auto resp = chamador.chamar("set_keep_screen_on", r.args);
    EXPECT_FALSE(resp.ok);
    EXPECT_EQ(resp.valor, r.erro);
  }
  // Nothing was posted: the next message is the next one handled.
  pedir_tela_acordada(false);
  ASSERT_TRUE(esperar_tratados(++n));
  EXPECT_EQ(g.em_vigor(), 0u);
  // One request for TELA from seq 7 and one for SISTEMA from the studio; the refused commands
  // added none.
  EXPECT_EQ(g.pedidos_feitos(), 2u);
}

}  // namespace

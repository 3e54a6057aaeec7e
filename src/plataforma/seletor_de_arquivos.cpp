/*
 * Turns one file request into a list of local paths, blocking the caller through one of two
 * routes. The portal route makes a D-Bus call that only opens the dialog; the choice arrives later
 * as a signal, so the calling thread turns a private GLib main context until the signal or a timer
 * fires. If the portal cannot be reached or is not offered, a child process shows the dialog and
 * its standard output is parsed into paths. Both routes run under one limit, worked out first, and
 * both turn what they receive into UTF-8 text.
 */
#include "plataforma/seletor_de_arquivos.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "plataforma/barramento.hpp"
#include "plataforma/sistema.hpp"
#include "qz-comum/processos.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::plataforma {

namespace {

using Relogio = std::chrono::steady_clock;

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* CAMINHO_DO_PORTAL = "/org/freedesktop/portal/desktop";
constexpr const char* SELETOR = "org.freedesktop.portal.FileChooser";
constexpr const char* PEDIDO = "org.freedesktop.portal.Request";

// What the portal can answer: the files, or that it is not there to ask.
struct RespostaDoPortal {
  // False sends escolher_arquivos on to zenity; true with an empty list means the dialog was dealt
  // with and nothing was chosen.
  bool atendeu = false;
  std::vector<std::string> arquivos;
};

// Lives on pelo_portal's stack and is filled by ao_responder. Both run on the same thread, so it
// has no lock. The starting code is non-zero, so an answer that never came cannot pass for a
// choice.
struct Espera {
  bool chegou = false;
  guint32 codigo = 2;
  std::vector<std::string> uris;
};

void ao_responder(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p, gpointer d) {
  auto* e = static_cast<Espera*>(d);
  // The first answer wins. The type is checked first because g_variant_get requires a value that
  // matches its format string.
  if (e->chegou || !g_variant_is_of_type(p, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* resultados = nullptr;
  g_variant_get(p, "(u@a{sv})", &e->codigo, &resultados);
  if (GVariant* uris = g_variant_lookup_value(resultados, "uris", G_VARIANT_TYPE("as"))) {
    gsize n = 0;
    // Only the array belongs to us: the strings still lie inside `uris`, so they are copied before
    // it is released, and g_free is enough for the array.
    const gchar** v = g_variant_get_strv(uris, &n);
    for (gsize i = 0; i < n; ++i) e->uris.emplace_back(v[i]);
    g_free(v);
    g_variant_unref(uris);
  }
  g_variant_unref(resultados);
  e->chegou = true;
}

// Works out where the request object will live before the call is made, so that its signal can be
// subscribed to in advance. A sender ":1.42" with token "qz900_1" gives
// "/org/freedesktop/portal/desktop/request/1_42/qz900_1".
std::string caminho_do_pedido(GDBusConnection* bus, const std::string& ficha) {
  std::string remetente = g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : "";
  if (!remetente.empty() && remetente[0] == ':') remetente.erase(0, 1);
  for (auto& c : remetente)
    if (c == '.') c = '_';
  return std::string(CAMINHO_DO_PORTAL) + "/request/" + remetente + "/" + ficha;
}

// Returns a floating variant, which the g_variant_new call that takes it then owns. Each extension
// becomes a glob, "png" giving "*.png". The array types are spelled out so that an empty list of
// extensions can still be closed.
GVariant* opcoes(const PedidoDeArquivos& p, const std::string& ficha) {
  GVariantBuilder padroes;
  g_variant_builder_init(&padroes, G_VARIANT_TYPE("a(us)"));
  for (const auto& e : p.extensoes) g_variant_builder_add(&padroes, "(us)", 0u, ("*." + e).c_str());
  GVariantBuilder filtros;
  g_variant_builder_init(&filtros, G_VARIANT_TYPE("a(sa(us))"));
  g_variant_builder_add(&filtros, "(sa(us))", p.nome_do_filtro.c_str(), &padroes);
  GVariantBuilder o;
  g_variant_builder_init(&o, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(ficha.c_str()));
  g_variant_builder_add(&o, "{sv}", "multiple", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&o, "{sv}", "modal", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&o, "{sv}", "filters", g_variant_builder_end(&filtros));
  return g_variant_builder_end(&o);
}

Resultado<RespostaDoPortal> pelo_portal(const PedidoDeArquivos& p, std::chrono::milliseconds prazo) {
  auto conexao = plataforma::conectar(G_BUS_TYPE_SESSION, plataforma::PRAZO);
  if (!conexao || !*conexao) return RespostaDoPortal{};
  GDBusConnection* bus = *conexao;
  GMainContext* contexto = g_main_context_new();
  // Signals are delivered to the context that is the thread's default when subscribing, so this
  // must come before the subscription. It keeps ao_responder on this thread, run only while
  // `contexto` is iterated here.
  g_main_context_push_thread_default(contexto);
  // Shared by all calls in the process, so that dialogs open at the same time on different threads
  // get different tokens and so different request paths.
  static std::atomic<unsigned> contador{0};
  const std::string ficha = "qz" + std::to_string(::getpid()) + "_" + std::to_string(++contador);
  std::string pedido = caminho_do_pedido(bus, ficha);
  Espera espera;
  // Subscribed before the call, so that an answer that comes at once is not missed; only the
  // portal's own answer counts.
  guint inscricao = g_dbus_connection_signal_subscribe(bus, PORTAL, PEDIDO, "Response", pedido.c_str(), nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, ao_responder, &espera, nullptr);
  GError* erro = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, PORTAL, CAMINHO_DO_PORTAL, SELETOR, "OpenFile",
                                            g_variant_new("(ss@a{sv})", "", p.titulo.c_str(), opcoes(p, ficha)),
                                            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                            int(plataforma::PRAZO.count()), nullptr, &erro);
  // Every return after the subscription has to pass through here: the callback holds a pointer to
  // `espera`, and the context must be popped on the thread that pushed it.
  auto fechar = [&] {
    g_dbus_connection_signal_unsubscribe(bus, inscricao);
    // Dispatch what is queued, so that no callback of ours runs after we return.
    while (g_main_context_iteration(contexto, FALSE)) {
    }
    g_main_context_pop_thread_default(contexto);
    g_main_context_unref(contexto);
    g_object_unref(bus);
  };
  if (!r) {
    // These errors mean that nobody offers the file chooser, so zenity gets its turn. Any other,
    // such as a call that timed out, is reported as a failure.
    const bool sem_portal = g_error_matches(erro, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                            g_error_matches(erro, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                            g_error_matches(erro, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                            g_error_matches(erro, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                            g_error_matches(erro, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    std::string texto = erro ? erro->message : "the portal did not answer";
    if (erro) g_error_free(erro);
    fechar();
    if (sem_portal) return RespostaDoPortal{};
    return falha(texto);
  }
  const gchar* devolvido = nullptr;
  // "&o" borrows the string from `r`, which is therefore released only after the path has been
  // compared and copied.
  g_variant_get(r, "(&o)", &devolvido);
  if (devolvido && pedido != devolvido) {
    // An older portal that chose its own path.
    pedido = devolvido;
    g_dbus_connection_signal_unsubscribe(bus, inscricao);
    inscricao = g_dbus_connection_signal_subscribe(bus, PORTAL, PEDIDO, "Response", pedido.c_str(), nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, ao_responder, &espera, nullptr);
  }
  g_variant_unref(r);

  bool vencido = false;
  // A negative limit becomes 0 and expires at once; cast straight to unsigned it would turn into a
  // very long wait.
  GSource* limite = g_timeout_source_new(guint(std::max<std::chrono::milliseconds::rep>(prazo.count(), 0)));
  g_source_set_callback(
      limite,
      [](gpointer v) -> gboolean {
        *static_cast<bool*>(v) = true;
        return G_SOURCE_REMOVE;
      },
      &vencido, nullptr);
  g_source_attach(limite, contexto);
  while (!espera.chegou && !vencido) g_main_context_iteration(contexto, TRUE);
  g_source_destroy(limite);
  g_source_unref(limite);
  if (!espera.chegou) {
    // Past the limit: the dialog is closed and nothing is chosen.
    if (GVariant* c = g_dbus_connection_call_sync(bus, PORTAL, pedido.c_str(), PEDIDO, "Close", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, int(plataforma::PRAZO.count()), nullptr, nullptr))
      g_variant_unref(c);
  }
  fechar();
  // Marked as handled even after a cancel or an expired limit, so that zenity does not open a
  // second dialog.
  RespostaDoPortal resposta{true, {}};
  if (espera.chegou && espera.codigo == 0) {
    for (const auto& u : espera.uris) {
      gchar* arquivo = g_filename_from_uri(u.c_str(), nullptr, nullptr);
      if (!arquivo) continue;  // not a local file
      resposta.arquivos.push_back(utf8::decodificar_com_perdas(arquivo));
      g_free(arquivo);
    }
  }
  return resposta;
}

// Runs a program with its standard output captured, for at most `prazo`; past it the program
// is ended. Nothing when it cannot be started; else its exit code (-1 when killed) and output.
struct Saida {
  int codigo = -1;
  std::string texto;
};

// The parent closes its write end right after the launch; otherwise the pipe would never report
// its end while this loop reads.
std::optional<Saida> rodar(const std::vector<std::string>& argv, std::chrono::milliseconds prazo, std::size_t teto) {
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) return std::nullopt;
  const auto lancado = lancar_programa(argv, tubo[1]);
  ::close(tubo[1]);
  if (!lancado) {
    ::close(tubo[0]);
    return std::nullopt;
  }
  const pid_t pid = *lancado;
  Saida s;
  const auto fim = Relogio::now() + prazo;
  char b[4096];
  for (;;) {
    // Recomputed each turn against a steady clock. With 2500 ms left the polls wait at most 1000,
    // 1000 and 500 ms.
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - Relogio::now()).count();
    if (resta <= 0) {
      ::kill(pid, SIGTERM);
      break;
    }
    pollfd p{tubo[0], POLLIN, 0};
    if (::poll(&p, 1, int(std::min<long long>(resta, 1000))) < 0 && errno != EINTR) break;
    // A poll that timed out or was interrupted leaves revents at 0 and goes back to the limit
    // check. POLLHUP still leads to a read, which drains what is left and then sees the end.
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    const auto n = ::read(tubo[0], b, sizeof b);
    if (n <= 0) break;
    // Output past `teto` is read and dropped, so that the program does not block on a full pipe.
    if (s.texto.size() < teto) s.texto.append(b, std::min<std::size_t>(std::size_t(n), teto - s.texto.size()));
  }
  ::close(tubo[0]);
  int st = 0;
  // After the end of its output (or the kill) the program has a moment to go; then it is killed.
  for (int i = 0; i < 50 && ::waitpid(pid, &st, WNOHANG) == 0; ++i) ::usleep(20000);
  // Zero means still running after about a second (50 waits of 20 ms). If the loop above already
  // reaped it, this returns -1 and `st` keeps the status.
  if (::waitpid(pid, &st, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
  s.codigo = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return s;
}

}  // namespace

// The variable counts only when all of it is a positive decimal number: "1500" gives 1500 ms,
// while "1500ms", "0" and "-1" leave the request's own limit.
std::chrono::milliseconds prazo_do_seletor(std::chrono::milliseconds pedido) {
  if (const char* v = std::getenv("QZ_PRAZO_DO_SELETOR_MS"); v && *v) {
    char* fim = nullptr;
    const long long ms = std::strtoll(v, &fim, 10);
    if (fim && *fim == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return pedido;
}

Resultado<std::vector<std::string>> escolher_arquivos(const PedidoDeArquivos& p) {
  const auto prazo = prazo_do_seletor(p.prazo);
  QZ_TENTAR(auto portal, pelo_portal(p, prazo));
  if (portal.atendeu) return portal.arquivos;
  if (!plataforma::programa_existe("zenity")) return falha("não há portal de arquivos nem zenity");
  // A filter named "Images" with png and jpg becomes "Images | *.png *.jpg".
  std::string filtro = p.nome_do_filtro + " |";
  for (const auto& e : p.extensoes) filtro += " *." + e;
  auto s = rodar({"zenity", "--file-selection", "--multiple", "--separator=\n", "--title=" + p.titulo,
                  "--file-filter=" + filtro},
                 prazo, 4 << 20);
  if (!s) return falha("zenity não abriu");
  std::vector<std::string> r;
  // A non-zero exit, -1 for a killed program included, counts as nothing chosen rather than as an
  // error.
  if (s->codigo != 0) return r;
  const std::string t = utf8::decodificar_com_perdas(s->texto);
  // For "/a\n/b\n" the line ends are found at 2 and 5, and `i` goes 0, 3, 6, which ends the loop.
  // A last line without a newline ends at the text's size.
  for (std::size_t i = 0; i < t.size();) {
    auto fim = t.find('\n', i);
    if (fim == std::string::npos) fim = t.size();
    auto linha = utf8::aparar(std::string_view(t).substr(i, fim - i));
    if (!linha.empty()) r.emplace_back(linha);
    i = fim + 1;
  }
  return r;
}

}  // namespace qz::plataforma

/*
 * Asks the system to stay awake and gives back a handle for each request. InibidorDoSistema passes
 * a request to logind and to the session's screen saver, keeps the two handles as a pair under a
 * number of its own, and gives both back on release; InibidorGravado only records. inibidor_atual
 * picks the installed Inibidor or else the system's. Where a mutex guards the handles, it is not
 * held during a bus call.
 */
#include "plataforma/energia.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>

#include "plataforma/barramento.hpp"

namespace qz::plataforma {

// Both flags (0x3) give "sleep:idle" and the display alone gives "idle". ES_CONTINUOUS by itself
// gives an empty text, on which pedir asks for nothing.
std::string InibidorLogind::o_que_inibir(std::uint32_t bandeiras) {
  std::string o;
  if (bandeiras & ES_SYSTEM_REQUIRED) o = "sleep";
  if (bandeiras & ES_DISPLAY_REQUIRED) o += o.empty() ? "idle" : ":idle";
  return o;
}

std::optional<std::uint64_t> InibidorLogind::pedir(const DadosDoPedido& d) {
  const std::string o_que = o_que_inibir(d.bandeiras);
  if (o_que.empty()) return std::nullopt;
  auto conexao = plataforma::conectar(G_BUS_TYPE_SYSTEM, plataforma::PRAZO);
  if (!conexao || !*conexao) return std::nullopt;
  GDBusConnection* bus = *conexao;
  GError* e = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", o_que.c_str(), d.nome_do_app.c_str(), d.motivo.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, int(plataforma::PRAZO.count()), nullptr, &fds, nullptr, &e);
  // The lock lives in the descriptor and not in the connection, so this reference can go before
  // the reply is read.
  g_object_unref(bus);
  if (!r) {
    if (e) g_error_free(e);
    if (fds) g_object_unref(fds);
    return std::nullopt;
  }
  // The reply holds an index into the descriptor list that came with it, not a descriptor.
  gint32 indice = -1;
  g_variant_get(r, "(h)", &indice);
  g_variant_unref(r);
  int fd = -1;
  if (fds) {
    // g_unix_fd_list_get returns a duplicate, so dropping the list closes only the list's own
    // copy. The duplicate belongs to the caller as the handle, and stays open until liberar.
    fd = g_unix_fd_list_get(fds, indice, nullptr);
    g_object_unref(fds);
  }
  if (fd < 0) return std::nullopt;
  return static_cast<std::uint64_t>(fd);
}

// Closing the descriptor ends the inhibitor lock.
void InibidorLogind::liberar(std::uint64_t pedido) { ::close(static_cast<int>(pedido)); }

// ---- the session's screen saver ----

namespace {
constexpr const char* PROTETOR = "org.freedesktop.ScreenSaver";
// The path the freedesktop screen-saver interface names, and the older one some desktops still serve alone.
constexpr const char* CAMINHOS_DO_PROTETOR[] = {"/org/freedesktop/ScreenSaver", "/ScreenSaver"};
}  // namespace

// Owns the connection reference for as long as the inhibit is held. liberar_mantido needs that
// same connection, so the object must outlive the call.
struct InibidorDaTela::Mantido {
  GDBusConnection* bus = nullptr;
  const char* caminho = nullptr;
  guint32 cookie = 0;
  ~Mantido() {
    if (bus) g_object_unref(bus);
  }
};

InibidorDaTela::~InibidorDaTela() {
  std::map<std::uint64_t, std::shared_ptr<Mantido>> todos;
  {
    // The map is emptied under the lock and the calls are made outside it, as each may block for
    // up to PRAZO.
    std::lock_guard l(m_);
    todos.swap(mantidos_);
  }
  for (const auto& [id, m] : todos) liberar_mantido(*m);
}

void InibidorDaTela::liberar_mantido(Mantido& m) {
  GError* e = nullptr;
  // A failure is only cleaned up, since the caller has nothing left to undo. With NO_AUTO_START a
  // missing screen saver is not launched just to be told of a release.
  GVariant* r = g_dbus_connection_call_sync(m.bus, PROTETOR, m.caminho, PROTETOR, "UnInhibit",
                                            g_variant_new("(u)", m.cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            int(plataforma::PRAZO.count()), nullptr, &e);
  if (r) g_variant_unref(r);
  if (e) g_error_free(e);
}

std::optional<std::uint64_t> InibidorDaTela::pedir(const DadosDoPedido& d) {
  if (!(d.bandeiras & ES_DISPLAY_REQUIRED)) return std::nullopt;
  auto conexao = plataforma::conectar(G_BUS_TYPE_SESSION, plataforma::PRAZO);
  if (!conexao || !*conexao) return std::nullopt;
  auto m = std::make_shared<Mantido>();
  // From here Mantido drops the connection on each way out, including when no path answers.
  m->bus = *conexao;
  for (const char* caminho : CAMINHOS_DO_PROTETOR) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(m->bus, PROTETOR, caminho, PROTETOR, "Inhibit",
                                              g_variant_new("(ss)", d.nome_do_app.c_str(), d.motivo.c_str()),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              int(plataforma::PRAZO.count()), nullptr, &e);
    if (r) {
      g_variant_get(r, "(u)", &m->cookie);
      g_variant_unref(r);
      m->caminho = caminho;
      // The lock is taken only once the answer is in, so a slow bus does not hold up a release on
      // another thread.
      std::lock_guard l(m_);
      const std::uint64_t id = proximo_++;
      mantidos_[id] = std::move(m);
      return id;
    }
    // Another path only when this one is not served; no screen saver at all ends the search.
    const bool outro_caminho = g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE);
    if (e) g_error_free(e);
    if (!outro_caminho) break;
  }
  return std::nullopt;
}

void InibidorDaTela::liberar(std::uint64_t pedido) {
  std::shared_ptr<Mantido> m;
  {
    std::lock_guard l(m_);
    auto it = mantidos_.find(pedido);
    if (it == mantidos_.end()) return;
    // The entry leaves the map before the bus call, so a second release of the same number finds
    // nothing and returns.
    m = std::move(it->second);
    mantidos_.erase(it);
  }
  liberar_mantido(*m);
}

// ---- both ----

std::optional<std::uint64_t> InibidorDoSistema::pedir(const DadosDoPedido& d) {
  // Braces evaluate in order: logind first, then the screen saver, each with its own time limits
  // and without m_ held.
  Par p{logind_.pedir(d), tela_.pedir(d)};
  if (!p.logind && !p.tela) return std::nullopt;
  std::lock_guard l(m_);
  const std::uint64_t id = proximo_++;
  pares_[id] = p;
  return id;
}

void InibidorDoSistema::liberar(std::uint64_t pedido) {
  Par p;
  {
    std::lock_guard l(m_);
    auto it = pares_.find(pedido);
    if (it == pares_.end()) return;
    p = it->second;
    pares_.erase(it);
  }
  // Only the halves that were granted are given back.
  if (p.logind) logind_.liberar(*p.logind);
  if (p.tela) tela_.liberar(*p.tela);
}

std::optional<std::uint64_t> InibidorGravado::pedir(const DadosDoPedido& d) {
  std::lock_guard l(m_);
  // Attempts made to fail are counted too, so feitos_ can exceed the handles given.
  ++feitos_;
  if (falhar_) return std::nullopt;
  auto id = proximo_++;
  vigentes_[id] = d;
  return id;
}

void InibidorGravado::liberar(std::uint64_t pedido) {
  std::lock_guard l(m_);
  // Each call counts, even for a handle that is not held.
  ++liberados_;
  vigentes_.erase(pedido);
}

std::uint32_t InibidorGravado::em_vigor() {
  std::lock_guard l(m_);
  // Held requests of 0x1 and 0x2 give 0x3; releasing one clears only the bits no other request
  // holds.
  std::uint32_t b = 0;
  for (const auto& [id, d] : vigentes_) b |= d.bandeiras;
  return b;
}

std::vector<DadosDoPedido> InibidorGravado::vigentes() {
  std::lock_guard l(m_);
  std::vector<DadosDoPedido> r;
  for (const auto& [id, d] : vigentes_) r.push_back(d);
  return r;
}

std::size_t InibidorGravado::pedidos_feitos() {
  std::lock_guard l(m_);
  return feitos_;
}

std::size_t InibidorGravado::liberacoes() {
  std::lock_guard l(m_);
  return liberados_;
}

void InibidorGravado::falhar_proximos(bool f) {
  std::lock_guard l(m_);
  falhar_ = f;
}

namespace {
// Not owned: whoever installs an Inibidor keeps it alive while it may be used.
std::atomic<Inibidor*> instalado{nullptr};
}

// A handle has meaning only for the Inibidor that gave it, so a release must go to the same one
// even if another was installed in between.
Inibidor& inibidor_atual() {
  static InibidorDoSistema* sistema = new InibidorDoSistema;  // the keep-awake thread outlives statics
  Inibidor* i = instalado.load();
  return i ? *i : *sistema;
}

void instalar_inibidor(Inibidor* i) { instalado.store(i); }

}  // namespace qz::plataforma

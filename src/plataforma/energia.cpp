#include "plataforma/energia.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>

namespace qz::energia {

std::string InibidorLogind::o_que_inibir(std::uint32_t bandeiras) {
  std::string o;
  if (bandeiras & ES_SYSTEM_REQUIRED) o = "sleep";
  if (bandeiras & ES_DISPLAY_REQUIRED) o += o.empty() ? "idle" : ":idle";
  return o;
}

std::optional<std::uint64_t> InibidorLogind::pedir(const DadosDoPedido& d) {
  const std::string o_que = o_que_inibir(d.bandeiras);
  if (o_que.empty()) return std::nullopt;
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
  if (!bus) {
    if (e) g_error_free(e);
    return std::nullopt;
  }
  GUnixFDList* fds = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", o_que.c_str(), d.nome_do_app.c_str(), d.motivo.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &e);
  g_object_unref(bus);
  if (!r) {
    if (e) g_error_free(e);
    if (fds) g_object_unref(fds);
    return std::nullopt;
  }
  gint32 indice = -1;
  g_variant_get(r, "(h)", &indice);
  g_variant_unref(r);
  int fd = -1;
  if (fds) {
    fd = g_unix_fd_list_get(fds, indice, nullptr);
    g_object_unref(fds);
  }
  if (fd < 0) return std::nullopt;
  return static_cast<std::uint64_t>(fd);
}

// Closing the descriptor ends the inhibitor lock.
void InibidorLogind::liberar(std::uint64_t pedido) { ::close(static_cast<int>(pedido)); }

std::optional<std::uint64_t> InibidorGravado::pedir(const DadosDoPedido& d) {
  std::lock_guard l(m_);
  ++feitos_;
  if (falhar_) return std::nullopt;
  auto id = proximo_++;
  vigentes_[id] = d;
  return id;
}

void InibidorGravado::liberar(std::uint64_t pedido) {
  std::lock_guard l(m_);
  ++liberados_;
  vigentes_.erase(pedido);
}

std::uint32_t InibidorGravado::em_vigor() {
  std::lock_guard l(m_);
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
std::atomic<Inibidor*> instalado{nullptr};
}

Inibidor& atual() {
  static InibidorLogind logind;
  Inibidor* i = instalado.load();
  return i ? *i : logind;
}

void instalar(Inibidor* i) { instalado.store(i); }

}  // namespace qz::energia

#include "plataforma/barramento.hpp"

#include <algorithm>
#include <atomic>
#include <string>

namespace qz::plataforma {

namespace {

// After the cancel, how long the operation has to come back before it is left behind.
constexpr guint ESPERA_DO_CANCELAMENTO_MS = 1000;

// Shared by the waiting thread and the operation's callback; the last one out frees it, so that
// an operation left behind cannot write into freed memory.
struct Espera {
  std::atomic<int> donos{2};
  GAsyncResult* resultado = nullptr;
  bool feito = false;
};

void soltar(Espera* e) {
  if (e->donos.fetch_sub(1) != 1) return;
  if (e->resultado) g_object_unref(e->resultado);
  delete e;
}

void ao_terminar(GObject*, GAsyncResult* r, gpointer p) {
  auto* e = static_cast<Espera*>(p);
  e->resultado = G_ASYNC_RESULT(g_object_ref(r));
  e->feito = true;
  soltar(e);
}

GSource* relogio(GMainContext* contexto, guint ms, bool* vencido) {
  GSource* s = g_timeout_source_new(ms);
  g_source_set_callback(
      s,
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      vencido, nullptr);
  g_source_attach(s, contexto);
  return s;
}

void apagar(GSource* s) {
  g_source_destroy(s);
  g_source_unref(s);
}

std::string sem_resposta(std::string_view quem) { return std::string(quem) + " did not answer in time"; }

}  // namespace

Resultado<GAsyncResult*> esperar(const Inicio& iniciar, std::chrono::milliseconds prazo, std::string_view quem) {
  GMainContext* contexto = g_main_context_new();
  g_main_context_push_thread_default(contexto);
  GCancellable* cancelar = g_cancellable_new();
  auto* e = new Espera;
  iniciar(cancelar, ao_terminar, e);

  bool vencido = false;
  GSource* limite = relogio(contexto, guint(std::max<std::chrono::milliseconds::rep>(prazo.count(), 0)), &vencido);
  while (!e->feito && !vencido) g_main_context_iteration(contexto, TRUE);
  if (!e->feito) {
    g_cancellable_cancel(cancelar);
    bool desistir = false;
    GSource* graca = relogio(contexto, ESPERA_DO_CANCELAMENTO_MS, &desistir);
    while (!e->feito && !desistir) g_main_context_iteration(contexto, TRUE);
    apagar(graca);
  }
  apagar(limite);
  g_main_context_pop_thread_default(contexto);
  g_main_context_unref(contexto);
  g_object_unref(cancelar);

  Resultado<GAsyncResult*> r = falha(sem_resposta(quem));
  if (e->feito && !vencido) r = G_ASYNC_RESULT(g_object_ref(e->resultado));
  soltar(e);
  return r;
}

// A connection of its own rather than the process's shared one: a shared connection whose set-up
// was cancelled keeps that failure for whoever asks next, which would read as "no bus".
Resultado<GDBusConnection*> conectar(GBusType tipo, std::chrono::milliseconds prazo) {
  GError* erro = nullptr;
  gchar* endereco = g_dbus_address_get_for_bus_sync(tipo, nullptr, &erro);
  if (!endereco) {
    if (erro) g_error_free(erro);
    return nullptr;  // no bus is configured
  }
  const auto opcoes = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  auto r = esperar(
      [endereco, opcoes](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_dbus_connection_new_for_address(endereco, opcoes, nullptr, c, cb, d);
      },
      prazo, tipo == G_BUS_TYPE_SYSTEM ? "the system bus" : "the session bus");
  g_free(endereco);
  if (!r) return falha(r.error());
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(*r, &erro);
  g_object_unref(*r);
  if (erro) g_error_free(erro);
  return bus;  // nullptr: nothing answers at that address
}

Resultado<bool> nome_tem_dono(GDBusConnection* bus, const char* nome, std::chrono::milliseconds prazo) {
  GError* erro = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", nome), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, int(prazo.count()), nullptr, &erro);
  if (!r) {
    const bool parado = g_error_matches(erro, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    if (erro) g_error_free(erro);
    if (parado) return falha(sem_resposta("the bus"));
    return false;
  }
  gboolean tem = FALSE;
  g_variant_get(r, "(b)", &tem);
  g_variant_unref(r);
  return tem != FALSE;
}

}  // namespace qz::plataforma

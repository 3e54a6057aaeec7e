#include "studio/sessao/sono.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <mutex>

#include "plataforma/barramento.hpp"
#include "qz-comum/threads.hpp"
#include "studio/em_curso/vigia.hpp"

namespace qz::studio {

namespace {

constexpr const char* LOGIND = "org.freedesktop.login1";

void ao_sinal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parametros,
              gpointer) {
  if (!g_variant_is_of_type(parametros, G_VARIANT_TYPE("(b)"))) return;
  gboolean vai_dormir = FALSE;
  g_variant_get(parametros, "(b)", &vai_dormir);
  if (vai_dormir) ao_ir_dormir();
  else ao_acordar();
}

void vigiar() {
  GMainContext* contexto = g_main_context_new();
  g_main_context_push_thread_default(contexto);
  auto bus = plataforma::conectar(G_BUS_TYPE_SYSTEM, plataforma::PRAZO);
  if (!bus || !*bus) {
    std::fprintf(stderr, "[studio] sem o barramento do sistema: o sono não é vigiado\n");
    g_main_context_pop_thread_default(contexto);
    g_main_context_unref(contexto);
    return;
  }
  // Only logind's own signal counts: the sender is the owner of its well-known name.
  g_dbus_connection_signal_subscribe(*bus, LOGIND, "org.freedesktop.login1.Manager", "PrepareForSleep",
                                     "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, ao_sinal, nullptr,
                                     nullptr);
  // A round trip to the bus, so that the subscription is in force before it is reported.
  GError* erro = nullptr;
  if (GVariant* r = g_dbus_connection_call_sync(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, int(plataforma::PRAZO.count()), nullptr, &erro))
    g_variant_unref(r);
  if (erro) g_error_free(erro);
  std::fprintf(stderr, "[studio] vigiando o sono pelo logind\n");
  GMainLoop* laco = g_main_loop_new(contexto, FALSE);
  g_main_loop_run(laco);  // for the life of the process
}

}  // namespace

void vigiar_o_sono() {
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] { (void)iniciar_thread_solta("qz-studio-sono", vigiar); });
}

}  // namespace qz::studio

// Scheduling of the audio threads: SCHED_FIFO when the process may take it, else a grant from
// rtkit over the system bus, else (for the threads that accept a fallback) the best nice level.
#include <gio/gio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "qz-studio-motor/placa/placa.hpp"

namespace qz::motor {

namespace {

constexpr int PRIORIDADE_FIFO = 70;
// Every call on the bus has a limit; a missing or slow rtkit costs at most this.
constexpr int PRAZO_DO_RTKIT_MS = 300;

pid_t id_da_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool fifo_direto() {
  int prioridade = PRIORIDADE_FIFO;
  rlimit lim{};
  if (::getrlimit(RLIMIT_RTPRIO, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && ::geteuid() != 0)
    prioridade = std::min<int>(prioridade, static_cast<int>(lim.rlim_cur));
  if (prioridade < 1) return false;
  sched_param p{};
  p.sched_priority = prioridade;
  return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) == 0;
}

std::int64_t propriedade_do_rtkit(GDBusConnection* bus, const char* nome, std::int64_t padrao) {
  GError* erro = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                                            "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.freedesktop.RealtimeKit1", nome),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            PRAZO_DO_RTKIT_MS, nullptr, &erro);
  if (!r) {
    g_clear_error(&erro);
    return padrao;
  }
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::int64_t valor = padrao;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) valor = g_variant_get_int32(v);
  else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) valor = g_variant_get_int64(v);
  g_variant_unref(v);
  g_variant_unref(r);
  return valor;
}

// Once rtkit is known to be missing, no thread asks again.
std::atomic<bool> rtkit_ausente{false};

bool pelo_rtkit() {
  if (rtkit_ausente.load(std::memory_order_relaxed)) return false;
  GError* erro = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &erro);
  if (!bus) {
    g_clear_error(&erro);
    rtkit_ausente.store(true);
    return false;
  }
  const std::int64_t maxima = propriedade_do_rtkit(bus, "MaxRealtimePriority", 20);
  const std::int64_t rttime = propriedade_do_rtkit(bus, "RTTimeUSecMax", 200000);
  // rtkit grants only to processes whose real-time CPU time is limited.
  rlimit lim{};
  if (::getrlimit(RLIMIT_RTTIME, &lim) == 0 &&
      (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > static_cast<rlim_t>(rttime))) {
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(rttime);
    (void)::setrlimit(RLIMIT_RTTIME, &lim);
  }
  const auto prioridade = static_cast<std::uint32_t>(std::clamp<std::int64_t>(maxima, 1, PRIORIDADE_FIFO));
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1", "org.freedesktop.RealtimeKit1",
      "MakeThreadRealtime", g_variant_new("(tu)", static_cast<guint64>(id_da_thread()), prioridade), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, PRAZO_DO_RTKIT_MS, nullptr, &erro);
  g_object_unref(bus);
  if (!r) {
    if (erro && g_error_matches(erro, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) rtkit_ausente.store(true);
    g_clear_error(&erro);
    return false;
  }
  g_variant_unref(r);
  return true;
}

bool melhor_nice(int de) {
  // On Linux the nice value belongs to the thread when it is addressed by its id.
  const auto tid = static_cast<id_t>(id_da_thread());
  for (int nice = de; nice <= 0; ++nice)
    if (::setpriority(PRIO_PROCESS, tid, nice) == 0) return true;
  return false;
}

}  // namespace

bool pedir_tempo_real() { return fifo_direto() || pelo_rtkit(); }

bool elevar_prioridade_de_audio(bool so_acima_do_normal) {
  if (!so_acima_do_normal) return pedir_tempo_real() || melhor_nice(-20);
  // A small step up keeps the recorder's threads ahead of ordinary work without competing with
  // the device.
  const auto tid = static_cast<id_t>(id_da_thread());
  if (::getpriority(PRIO_PROCESS, tid) <= -5) return true;
  return ::setpriority(PRIO_PROCESS, tid, -5) == 0;
}

}  // namespace qz::motor

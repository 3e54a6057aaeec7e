#pragma once
// D-Bus waits with a time limit. A bus that takes the connection and never answers, or a service
// that never replies, would otherwise hold the caller for ever. Both calls block the calling
// thread (at most their limit): run them on the blocking pool, never on the runtime's workers.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string_view>

#include "qz-comum/resultado.hpp"

namespace qz::plataforma {

// The usual limit of a question to a bus or a service that should answer at once.
inline constexpr std::chrono::milliseconds PRAZO{5000};

// Starts an asynchronous GIO operation (given the cancellable, the callback and its data) on a
// main context of this thread's own and waits for it at most `prazo`; past it the operation is
// cancelled. The result (unref it) for the operation's _finish, or "<quem> did not answer in time".
using Inicio = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;
Resultado<GAsyncResult*> esperar(const Inicio& iniciar, std::chrono::milliseconds prazo, std::string_view quem);

// A connection of the caller's own to the bus (unref it to close it); nullptr when there is no
// bus to connect to (no address, nothing listening), an error when it does not answer within
// `prazo`.
Resultado<GDBusConnection*> conectar(GBusType tipo, std::chrono::milliseconds prazo);

// Whether `nome` has an owner on that connection, asked within `prazo`.
Resultado<bool> nome_tem_dono(GDBusConnection* bus, const char* nome, std::chrono::milliseconds prazo);

}  // namespace qz::plataforma

#pragma once
// The session's network side: TCP 8099 for the phones' WebSockets (a listener thread and one
// thread per phone, with the caps of live connections in all and per address), the discovery
// responder on UDP 8099, and the 40 ms batch thread of the musicians' changes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qz-comum/resultado.hpp"

namespace qz::iem {

// Fixed ports are parameters so that tests can move them.
struct PortasDoIem {
  std::uint16_t tcp = 8099;
  std::uint16_t udp = 8099;
};
PortasDoIem& portas_do_iem();

inline constexpr std::uint64_t MAXIMO_DE_CONEXOES = 40;
inline constexpr std::uint64_t MAXIMO_POR_ENDERECO = 6;
// Of an address's connections, at most this many may hold no approved musician and no
// manager (in the handshake, before a join, or waiting for the operator), so that a few
// addresses cannot take every place from musicians who have not joined yet.
inline constexpr std::uint64_t MAXIMO_SEM_ENTRADA_POR_ENDERECO = 2;
// A connection that has neither joined nor become the manager this long after its handshake
// is closed.
inline constexpr auto PRAZO_SEM_ENTRADA = std::chrono::seconds(10);

// Binds the port (six tries 200 ms apart while it is in use) and starts the batch, discovery
// and listener threads. Blocks for up to about 1.2 s: callers run it on the blocking pool.
Resultado<void> abrir_porta_e_iniciar_threads(std::string codigo, std::string nome_da_mesa,
                                              std::optional<std::string> mesa_id, std::uint16_t canais,
                                              std::shared_ptr<std::atomic<bool>> parar,
                                              std::shared_ptr<std::atomic<std::uint64_t>> conexoes_vivas);

}  // namespace qz::iem

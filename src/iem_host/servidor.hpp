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

// What one source address may hold (loopback is not counted):
// - at most MAXIMO_POR_ENDERECO live connections, approved musicians' included, so that
//   several phones behind one address (a venue's NAT) all get in;
// - of these, at most MAXIMO_SEM_ENTRADA_POR_ENDERECO that have not entered: still in the
//   handshake, without a join the host took, or whose joins were all refused. A connection
//   enters with the first join that binds it to a device (it waits for the operator, is
//   readmitted or approved) or with the manager role; one that has not entered
//   PRAZO_SEM_ENTRADA after its handshake is closed;
// - at most MAXIMO_EM_ESPERA_POR_ENDERECO (estado.hpp) members waiting for the operator; a new
//   device past that is answered "session_full", and a waiting musician is never cut for its
//   wait. When all MAXIMO_EM_ESPERA places are taken, a new device from an address that holds
//   none takes the place of a stranger: of an address holding more than one, or one that has
//   waited PRAZO_GARANTIDO_NA_ESPERA (lugar_de_espera_a_ceder, estado.hpp).
// And for the whole host, at most MAXIMO_SEM_ENTRADA connections that have not entered. When
// those are all taken, or all MAXIMO_DE_CONEXOES places, a new connection may take the place
// of one that has not entered (that one is closed): of the one whose address's connections
// have most often ended without entering, then whose address holds most such places, then
// that has sent nothing, then the oldest, and only when the new one's address stands better,
// or as well as a silent one's (rede/suspeitas.hpp). Strangers who reopen whatever is cut
// thus mark their own addresses and never cut a phone that joins or a manager that proves,
// however many addresses they have. An address other than loopback that made room so makes room again
// only after INTERVALO_DOS_CORTES_POR_ENDERECO, whatever its connections do meanwhile, unless
// it is clean (no mark) and takes the place of one that stands worse, so that a phone whose
// try failed is not kept out by its own address. A connection cut while its join or proof
// was on its way keeps its place.
// A few addresses thus take neither every connection nor the session's waiting places.
inline constexpr std::uint64_t MAXIMO_DE_CONEXOES = 40;
inline constexpr std::uint64_t MAXIMO_POR_ENDERECO = 6;
inline constexpr std::uint64_t MAXIMO_SEM_ENTRADA_POR_ENDERECO = 2;
inline constexpr std::uint64_t MAXIMO_SEM_ENTRADA = 20;
inline constexpr auto PRAZO_SEM_ENTRADA = std::chrono::seconds(10);
inline constexpr auto INTERVALO_DOS_CORTES_POR_ENDERECO = std::chrono::seconds(5);

// Binds the port (six tries 200 ms apart while it is in use) and starts the batch, discovery
// and listener threads. Blocks for up to about 1.2 s: callers run it on the blocking pool.
Resultado<void> abrir_porta_e_iniciar_threads(std::string codigo, std::string nome_da_mesa,
                                              std::optional<std::string> mesa_id, std::uint16_t canais,
                                              std::shared_ptr<std::atomic<bool>> parar,
                                              std::shared_ptr<std::atomic<std::uint64_t>> conexoes_vivas);

}  // namespace qz::iem

#pragma once
// The process-wide UDP socket that discovery probes and the console link share: bound to
// 0.0.0.0 on any port, broadcast allowed, 25 ms receive time-out. Users never hold the socket
// itself, only a duplicate handle of it, and only while they hold the probe lock.
#include <chrono>
#include <optional>

#include "qz-comum/resultado.hpp"

namespace qz::rede {

inline constexpr std::chrono::milliseconds TEMPO_DE_RECEPCAO_DA_SONDAGEM{25};

// Takes the probe lock within `prazo` (tries every 10 ms on the process clock).
bool tomar_trava_de_sondagem(std::chrono::milliseconds prazo = std::chrono::milliseconds(300));
void soltar_trava_de_sondagem();

// A socket of the probe's kind: bound to 0.0.0.0 on any port, broadcast allowed (when the system
// lets it), 25 ms receive time-out.
Resultado<int> abrir_socket_de_sondagem();

// A duplicate handle of the shared socket, opened first when there is none; the caller closes
// it. Needs no lock of its own.
Resultado<int> obter_socket_compartilhado();
// Closes the shared socket; the next user opens a fresh one.
void fechar_socket_compartilhado();
// Puts a handle of the shared socket back as discovery expects it: blocking, 25 ms receive
// time-out. Errors are ignored.
void restaurar_socket_de_sondagem(int fd);

// The probe lock with one handle of the shared socket; dropping it closes the handle and
// releases the lock.
class ReservaDoSocket {
 public:
  explicit ReservaDoSocket(int fd) : fd_(fd) {}
  ReservaDoSocket(ReservaDoSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ReservaDoSocket& operator=(ReservaDoSocket&&) = delete;
  ReservaDoSocket(const ReservaDoSocket&) = delete;
  ~ReservaDoSocket();
  int descritor() const { return fd_; }

 private:
  int fd_;
};

// Blocking: the lock within 300 ms, then a handle; nothing when either fails.
std::optional<ReservaDoSocket> reservar_socket_compartilhado();

}  // namespace qz::rede

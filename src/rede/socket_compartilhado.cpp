/*
 * Keeps one UDP socket for the process and hands out duplicates of it, with a separate flag
 * deciding whose turn it is to use them. A reservation takes the flag first and then a duplicate,
 * and gives them back in reverse order. The mutex around the stored descriptor covers only
 * opening, duplicating and closing, so a caller that wants exclusive use must also hold the flag.
 */
#include "rede/socket_compartilhado.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "qz-comum/erros.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/trava.hpp"

namespace qz::rede {

namespace {

using namespace std::chrono_literals;

std::atomic<bool>& trava() {
  static std::atomic<bool> t{false};
  return t;
}

// -1 stands for no open socket. The object is never deleted, so it stays usable during static
// destruction.
TravaEnvenenavel<int>& socket_guardado() {
  static auto* s = new TravaEnvenenavel<int>(-1);
  return *s;
}

std::string erro_do_sistema(const char* o_que) { return std::string(o_que) + ": " + texto_do_errno(errno); }

bool definir_tempo_de_recepcao(int fd) {
  timeval t{0, static_cast<suseconds_t>(std::chrono::microseconds(TEMPO_DE_RECEPCAO_DA_SONDAGEM).count())};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) == 0;
}

}  // namespace

Resultado<int> abrir_socket_de_sondagem() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return falha(erro_do_sistema("socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The message is built before close, which may overwrite errno.
    auto e = erro_do_sistema("bind");
    ::close(fd);
    return falha(e);
  }
  int um = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &um, sizeof um);  // a failure only loses broadcasts
  if (!definir_tempo_de_recepcao(fd)) {
    auto e = erro_do_sistema("setsockopt");
    ::close(fd);
    return falha(e);
  }
  return fd;
}

bool tomar_trava_de_sondagem(std::chrono::milliseconds prazo) {
  auto& r = relogio();
  const auto fim = r.agora() + prazo;
  for (;;) {
    // A failed exchange writes the current value, true, into livre, so it must start as false on
    // every turn.
    bool livre = false;
    if (trava().compare_exchange_strong(livre, true)) return true;
    if (r.agora() >= fim) return false;
    r.dormir(10ms);
  }
}

void soltar_trava_de_sondagem() { trava().store(false); }

Resultado<int> obter_socket_compartilhado() {
  auto g = socket_guardado().travar();
  if (!g) return falha("poisoned lock: another task failed inside");
  int& fd = **g;
  if (fd < 0) {
    QZ_TENTAR(fd, abrir_socket_de_sondagem());
  }
  const int copia = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copia < 0) return falha(erro_do_sistema("dup"));
  return copia;
}

void fechar_socket_compartilhado() {
  auto g = socket_guardado().travar();
  if (!g) return;
  if (**g >= 0) ::close(**g);
  **g = -1;
}

// Duplicates share the status flags and options of one open socket, so resetting this handle
// resets the stored one too.
void restaurar_socket_de_sondagem(int fd) {
  if (fd < 0) return;
  const int f = ::fcntl(fd, F_GETFL);
  if (f >= 0) ::fcntl(fd, F_SETFL, f & ~O_NONBLOCK);
  definir_tempo_de_recepcao(fd);
}

ReservaDoSocket::~ReservaDoSocket() {
  // A moved-from reservation holds -1 and must not release the lock its successor still holds.
  if (fd_ < 0) return;
  ::close(fd_);
  soltar_trava_de_sondagem();
}

std::optional<ReservaDoSocket> reservar_socket_compartilhado() {
  if (!tomar_trava_de_sondagem()) return std::nullopt;
  auto fd = obter_socket_compartilhado();
  if (!fd) {
    soltar_trava_de_sondagem();
    return std::nullopt;
  }
  return ReservaDoSocket(*fd);
}

}  // namespace qz::rede

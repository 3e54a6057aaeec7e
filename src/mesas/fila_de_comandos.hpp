#pragma once
// The command queue of one console session: unbounded, first in first out, many writers and
// one reader (the session thread). Every push also makes a descriptor readable, so a session
// that waits on its sockets with poll wakes as soon as a command arrives. The descriptor goes
// with the reader: a session that ended by itself (the console lost) leaves its handle in the
// registry until the page closes it, and that handle must not hold a descriptor meanwhile.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>

namespace qz::mesas {

template <class Comando>
class FilaDeComandos {
 public:
  FilaDeComandos() : aviso_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FilaDeComandos() {
    if (aviso_ >= 0) ::close(aviso_);
  }
  FilaDeComandos(const FilaDeComandos&) = delete;
  FilaDeComandos& operator=(const FilaDeComandos&) = delete;

  // False when the reading end is gone (the session ended).
  bool enviar(Comando c) {
    {
      std::lock_guard l(m_);
      if (receptor_fechado_) return false;
      fila_.push_back(std::move(c));
      avisar();
    }
    return true;
  }
  // Every sender is gone (the handle was dropped): the reader sees `fechada`.
  void soltar_remetente() {
    {
      std::lock_guard l(m_);
      sem_remetente_ = true;
      avisar();
    }
  }
  // The reader is gone: later sends fail, what was queued is dropped and the descriptor closed.
  void fechar_receptor() {
    std::lock_guard l(m_);
    receptor_fechado_ = true;
    fila_.clear();
    if (aviso_ >= 0) ::close(aviso_);
    aviso_ = -1;
  }

  enum class Tomada : std::uint8_t { comando, vazia, fechada };
  // Commands queued before the senders left are still taken first.
  Tomada tomar(Comando& saida) {
    std::lock_guard l(m_);
    if (!fila_.empty()) {
      saida = std::move(fila_.front());
      fila_.pop_front();
      return Tomada::comando;
    }
    return sem_remetente_ ? Tomada::fechada : Tomada::vazia;
  }

  // The reader's own: valid until it calls `fechar_receptor`.
  int aviso() const { return aviso_; }
  void limpar_aviso() {
    std::uint64_t n = 0;
    if (aviso_ >= 0) (void)!::read(aviso_, &n, sizeof n);
  }

 private:
  // Under the lock, so that it never writes to a descriptor the reader has just closed.
  void avisar() {
    if (aviso_ < 0) return;
    const std::uint64_t um = 1;
    (void)!::write(aviso_, &um, sizeof um);
  }

  std::mutex m_;
  std::deque<Comando> fila_;
  bool receptor_fechado_ = false;
  bool sem_remetente_ = false;
  int aviso_ = -1;
};

}  // namespace qz::mesas

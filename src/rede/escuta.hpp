#pragma once
// The program's one TCP listener for its WebSocket servers and the admission of what it
// accepts, used by the in-ear-monitor host's phones and the studio remote's tablets, each with
// its own bounds and policy (LimitesDaAdmissao); their sessions stay in their rooms.
//
// An admission holds, under one lock, the places its connections hold: live connections in all
// and per source address, and of these the ones that have proved nothing yet (still in the
// handshake, without a join or a proof). When the listener is full, a new connection may take
// the place of one that has proved nothing (that one is cut): the one that stands worst
// (rede/suspeitas.hpp), only when the new one stands better, so that strangers who reopen
// whatever is cut, from however many addresses, never keep out a client that proves. An
// address that so made room makes room again only after `intervalo_dos_cortes`, unless it is
// clean and takes the place of one that stands worse. A cut connection stays counted until it
// ends; no more of those than `base_dos_cortes` at once (twice for a clean address).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "qz-comum/relogio.hpp"
#include "qz-comum/trava.hpp"
#include "rede/suspeitas.hpp"

struct sockaddr_in;

namespace qz::rede {

struct LimitesDaAdmissao {
  // Live places in all (those cut to make room apart), per address, and of an address's those
  // that have proved nothing; and for the whole listener, at most this many that have proved
  // nothing (reaching it is full too).
  std::uint64_t maximo_de_conexoes = 0;
  std::uint64_t maximo_por_endereco = 0;
  std::uint64_t maximo_sem_prova_por_endereco = 0;
  std::uint64_t maximo_sem_prova = std::numeric_limits<std::uint64_t>::max();
  // Cut connections still counted at once: at most this many for a marked address, twice for
  // a clean one. With `cortes_so_quando_cheio` the bound refuses only a connection that would
  // have to cut; otherwise it refuses any.
  std::uint64_t base_dos_cortes = 0;
  bool cortes_so_quando_cheio = false;
  Relogio::Duracao intervalo_dos_cortes = std::chrono::seconds(5);
  // Loopback counted like any address (per address, marks, cuts); otherwise it counts only in
  // all and among those without a proof, as one address holding one such place. With the lock
  // broken, `loopback_sem_trava` still lets loopback in, uncounted, under the total alone.
  bool loopback_contado = true;
  bool loopback_sem_trava = false;
  // A cut connection still counts among its address's places without a proof until it ends
  // (otherwise it leaves them when it is cut).
  bool cortada_segue_no_endereco = false;
  // A cut shuts the connection's socket down for reading and writing besides raising its flag
  // (otherwise the connection looks at the flag itself).
  bool cortar_com_shutdown = false;
  // Addresses (host order) let in at all; any other is closed unanswered and unmarked.
  std::function<bool(std::uint32_t)> endereco_aceito;
};

class AdmissaoDeConexoes;

// The place one admitted connection holds. It starts without a proof; the connection marks it
// once it has proved itself (`provar`) or has given up trying (`sair_sem_prova`, which marks
// its address), and gives it back once, when it ends (`liberar`). Until it proves, the listener
// may cut it to make room. An empty place (the lock was broken at its admission) does nothing.
class Vaga {
 public:
  Vaga() = default;

  // The listener cut this connection to make room for a newer one.
  bool cortada() const { return estado_ && estado_->cortar.load(); }
  // A message came after the handshake: a connection in the middle of a join or a proof is
  // not the first to give its place.
  void marcar_fala() const {
    if (estado_) estado_->falou.store(true);
  }
  // Proved while cut, it keeps its place (the one admitted in its stead holds one more for a
  // moment).
  void provar();
  void sair_sem_prova(bool anotar = true);
  // Leaves the places without a proof first if it had not (marking its address when `anotar`).
  void liberar(bool anotar = true);

 private:
  friend class AdmissaoDeConexoes;
  struct Estado {
    std::atomic<bool> cortar{false};
    std::atomic<bool> falou{false};
  };
  Vaga(std::shared_ptr<AdmissaoDeConexoes> dona, std::uint64_t ordem, std::optional<std::uint32_t> endereco)
      : dona_(std::move(dona)), ordem_(ordem), endereco_(endereco), estado_(std::make_shared<Estado>()) {}

  std::shared_ptr<AdmissaoDeConexoes> dona_;
  std::uint64_t ordem_ = 0;
  std::optional<std::uint32_t> endereco_;
  std::shared_ptr<Estado> estado_;
  bool sem_prova_ = true;
  bool viva_ = true;
};

class AdmissaoDeConexoes : public std::enable_shared_from_this<AdmissaoDeConexoes> {
 public:
  static std::shared_ptr<AdmissaoDeConexoes> criar(LimitesDaAdmissao limites);

  // Admits the connection from `ip` (host order) on socket `fd`, counting it before its thread
  // starts so that a burst cannot pass the bounds; nothing when it is refused (refusals mark
  // the address, the address check's aside). `vivas`: the live connections as the owner counts
  // them, when it does (otherwise those this admission let in and that have not ended).
  std::optional<Vaga> admitir(std::uint32_t ip, int fd, std::optional<std::uint64_t> vivas = std::nullopt);

  // The admission's state: to test it, and to poison its lock.
  struct SemProva {
    std::optional<std::uint32_t> endereco;
    Relogio::Instante desde{};
    int fd = -1;
    std::shared_ptr<Vaga::Estado> estado;
  };
  struct DoEndereco {
    std::uint64_t vivas = 0;
    std::uint64_t sem_prova = 0;
  };
  struct Lugares {
    std::map<std::uint32_t, DoEndereco> por_endereco;
    std::map<std::uint64_t, SemProva> sem_prova;
    std::uint64_t vivas = 0;
    std::uint64_t cortadas = 0;
    std::uint64_t proxima = 0;
    std::map<std::uint32_t, Relogio::Instante> ultimo_corte;
    Suspeitas suspeitas;
  };
  TravaEnvenenavel<Lugares>& lugares() { return lugares_; }

  explicit AdmissaoDeConexoes(LimitesDaAdmissao limites) : limites_(std::move(limites)) {}

 private:
  friend class Vaga;
  bool admitir_com_trava(Lugares& l, std::optional<std::uint32_t> endereco, std::uint64_t vivas);
  void sair_sem_prova(Vaga& v, bool provou, bool anotar);
  void liberar(Vaga& v);

  LimitesDaAdmissao limites_;
  TravaEnvenenavel<Lugares> lugares_;
};

// Accepts connections on the listening socket `fd` (non-blocking) until `parar`, waiting at
// most `espera` at a time, and hands each to `aceita` with its peer's address. A failed accept
// (other than a would-block) is given to `apos_erro` with how many failed in a row: the pause
// before the next try, or nothing to stop and return the error (0 when stopped). The socket
// stays the caller's.
int escutar_conexoes(int fd, const std::atomic<bool>& parar, std::chrono::milliseconds espera,
                     const std::function<void(int, const sockaddr_in&)>& aceita,
                     const std::function<std::optional<Relogio::Duracao>(int erro, int seguidos)>& apos_erro);

}  // namespace qz::rede

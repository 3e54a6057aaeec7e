/*
 * Opens a UDP link to the console and runs it. The start-up obtains a socket, waits for its turn,
 * starts the reader thread and probes the console, then completes the direct channel's entry if
 * the configuration asks for one. Until the handover the reader puts datagrams in a mailbox that
 * the start-up empties; afterwards it pushes frames straight into the session's queue, and one
 * mutex guards that switch. Sending uses the same socket without taking the reader's lock. An
 * eventfd wakes the reader to stop it, and its thread is joined before the socket is released.
 */
#include "nucleo/udp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "qz-comum/erros.hpp"
#include "rede/canal_direto.hpp"
#include "nucleo/porteiro.hpp"
#include "nucleo/soquete.hpp"
#include "qz-comum/threads.hpp"
#include "rede/socket_compartilhado.hpp"

namespace qz::nucleo {

namespace {

using namespace std::chrono_literals;
using T = MotivoDoFechamento::Tipo;

// recvfrom cuts a longer datagram down to this size.
constexpr std::size_t TAMANHO_DO_DATAGRAMA = 1500;
constexpr std::uint32_t SONDAGENS = 3;
constexpr Duracao PAUSA_DE_ERRO = 5ms;
// Five leading bytes, the console's 32-byte key at offsets 5 to 36, and two more bytes.
constexpr std::size_t TAMANHO_DA_ACEITACAO = 39;

MotivoDoFechamento erro_do_sistema(int e) { return MotivoDoFechamento::erro(texto_do_errno_com_codigo(e)); }

// The shared discovery socket while a link holds it: the borrowed handle (with the probe
// lock) and one more duplicate, through which it is put back as discovery left it.
struct Emprestimo {
  rede::ReservaDoSocket reserva;
  int copia;
  Emprestimo(rede::ReservaDoSocket r, int c) : reserva(std::move(r)), copia(c) {}
  Emprestimo(const Emprestimo&) = delete;
  // The body runs before the members are destroyed, so the socket is restored while reserva is
  // still held.
  ~Emprestimo() {
    rede::restaurar_socket_de_sondagem(copia);
    ::close(copia);
  }
};

// The socket, with the console's address and the reader's stop signal. Shared by the senders
// and the reader thread; closed when both are done with it.
struct SocketUdp {
  int fd = -1;
  int parar = -1;
  SockaddrDoNucleo mesa;
  std::unique_ptr<Emprestimo> emprestimo;
  // emprestimo is destroyed after this body, so the link's own descriptor is already closed when
  // the shared socket is restored.
  ~SocketUdp() {
    if (parar >= 0) ::close(parar);
    if (fd >= 0) ::close(fd);
  }
  // Nothing reads the eventfd back, so it stays readable: the stop is permanent and signalling
  // twice does no harm.
  void sinalizar_parada() const {
    const std::uint64_t um = 1;
    [[maybe_unused]] auto r = ::write(parar, &um, sizeof um);
  }
};

// The reader: one thread per transport from the gate on. During the start-up it keeps the
// console's datagrams for the start-up to take; once the session has the transport it hands
// each frame on, and ends on the console's forgetting of a granted slot.
class LeitorUdp {
 public:
  explicit LeitorUdp(std::shared_ptr<SocketUdp> s) : s_(std::move(s)) {}
  LeitorUdp(const LeitorUdp&) = delete;
  // The reader sleeps in poll without a timeout, so joining without the signal first could block
  // forever. The join also keeps the thread from using this object after it is gone.
  ~LeitorUdp() {
    s_->sinalizar_parada();
    if (fio_.joinable()) fio_.join();
  }

  bool iniciar() {
    try {
      fio_ = iniciar_thread("nucleo-udp", [this] { ler(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // The valid frames of the next datagram from the console that holds any, or nothing when
  // the deadline passes first.
  std::optional<std::vector<Bytes>> esperar_resposta(Instante prazo) {
    std::unique_lock l(m_);
    for (;;) {
      // Tested on every turn, so that a stream of datagrams without valid frames cannot hold the
      // start-up past its deadline.
      if (relogio().agora() >= prazo) return std::nullopt;
      if (!relogio().esperar_ate(cv_, l, prazo, [&] { return !caixa_.empty(); })) return std::nullopt;
      Bytes d = std::move(caixa_.front());
      caixa_.pop_front();
      auto quadros = separar_quadros(d);
      // The frames are views into d, which dies with this turn, so they are copied out.
      if (!quadros.empty()) return quadros_em_buffers(quadros);
    }
  }

  // From now on frames go to the session: the kept frame first, then what arrived after the
  // answering datagram.
  void entregar_a_sessao(RemetenteDoTransporte entrada, bool vaga, std::optional<Bytes> primeiro) {
    // Held for the whole handover: a datagram the reader receives meanwhile waits for the lock and
    // so comes after those in the mailbox.
    std::lock_guard l(m_);
    entrada_.emplace(std::move(entrada));
    vaga_ = vaga;
    if (primeiro) entrada_->quadro(std::move(*primeiro));
    for (auto& d : caixa_)
      if (!entregar(d)) break;
    caixa_.clear();
  }

 private:
  // False once the reader has ended the link.
  bool entregar(Vista d) {
    if (terminou_) return false;
    for (auto q : separar_quadros(d)) {
      if (vaga_ && q.size() >= 3 && q[2] == rede::TIPO_DA_OFERTA) {
        entrada_->fim(MotivoDoFechamento::de(T::VagaUdpPerdida));
        terminou_ = true;
        return false;
      }
      entrada_->quadro(Bytes(q.begin(), q.end()));
    }
    return true;
  }

  void ler() {
    std::vector<std::uint8_t> buffer(TAMANHO_DO_DATAGRAMA, 0);
    pollfd fds[2] = {{s_->fd, POLLIN, 0}, {s_->parar, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        std::lock_guard l(m_);
        // Before the handover there is no sender to tell; the thread just ends and the start-up
        // runs into its deadline.
        if (entrada_) entrada_->fim(erro_do_sistema(e));
        return;
      }
      // Checked before the socket, so a stop wins over datagrams still waiting.
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      sockaddr_storage de{};
      socklen_t tamanho = sizeof de;
      // MSG_DONTWAIT because poll's readiness is only a hint: the datagram may be gone by now, and
      // a blocked read would not notice the stop signal.
      const ssize_t n = ::recvfrom(s_->fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&de),
                                   &tamanho);
      if (n < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
        {
          std::lock_guard l(m_);
          // Refused and reset report on something sent earlier, so the link survives them. During
          // the start-up no receive error ends the reader.
          if (entrada_ && e != ECONNREFUSED && e != ECONNRESET) {
            entrada_->fim(erro_do_sistema(e));
            return;
          }
        }
        // Sleeps with the lock released, and keeps an error that repeats at once from spinning the
        // thread.
        relogio().dormir(PAUSA_DE_ERRO);
        continue;
      }
      // The socket is not connected, so datagrams from other hosts arrive here too, above all on
      // the shared discovery socket.
      if (!mesmo_remetente(de, tamanho, s_->mesa)) continue;
      const Vista d(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), buffer.size()));
      // Covers both the choice and the delivery. Otherwise a datagram could enter the mailbox just
      // after the handover emptied it, and nobody would take it out.
      std::lock_guard l(m_);
      if (entrada_) {
        if (!entregar(d)) return;
      } else {
        caixa_.emplace_back(d.begin(), d.end());
        cv_.notify_all();
      }
    }
  }

  std::shared_ptr<SocketUdp> s_;
  std::thread fio_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Bytes> caixa_;
  std::optional<RemetenteDoTransporte> entrada_;
  bool vaga_ = false;
  bool terminou_ = false;
};

// Returns nothing on success and the system's error otherwise. An interrupted call is simply
// repeated, though it counts as an attempt.
std::optional<MotivoDoFechamento> enviar_datagrama(const SocketUdp& s, Vista d) {
  for (int tentativa = 0;; ++tentativa) {
    const ssize_t n = ::sendto(s.fd, d.data(), d.size(), MSG_NOSIGNAL, s.mesa.ptr(), s.mesa.tamanho);
    if (n >= 0) return std::nullopt;
    const int e = errno;
    if (e == EINTR) continue;
    // With the buffer full throughout, attempts 0 to 19 each wait up to 50 ms, about one second in
    // all, and the next failure is returned.
    if ((e == EAGAIN || e == EWOULDBLOCK) && tentativa < 20) {
      // A full send buffer drains in microseconds on a local network.
      pollfd p{s.fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    return erro_do_sistema(e);
  }
}

class TransporteUdp final : public Transporte {
 public:
  TransporteUdp(std::shared_ptr<SocketUdp> s, std::unique_ptr<LeitorUdp> leitor, bool resposta_enviada,
                std::optional<rede::Chave32> chave)
      : s_(std::move(s)), leitor_(std::move(leitor)), resposta_enviada_(resposta_enviada), chave_(chave) {}
  ~TransporteUdp() override { leitor_.reset(); }

  TipoDeLigacao tipo() const override { return TipoDeLigacao::udp; }
  // The key exists only after an accepted entry, so it doubles as the sign that a slot was
  // granted.
  bool vaga_concedida() const override { return chave_.has_value(); }
  std::optional<rede::Chave32> chave_do_canal() const override { return chave_; }
  bool resposta_enviada() const override { return resposta_enviada_; }

  std::optional<MotivoDoFechamento> enviar(Vista bytes) override {
    if (!chave_) return enviar_datagrama(*s_, bytes);
    Bytes assinado;
    {
      std::lock_guard l(contador_m_);
      // The first message carries 1, and zero is skipped on overflow: 4294967295 is followed by 1.
      // Counting and signing share the lock, so two messages cannot take the same number.
      if (++contador_ == 0) contador_ = 1;
      assinado = rede::assinar_contador(*chave_, contador_, bytes);
    }
    return enviar_datagrama(*s_, assinado);
  }

  // Does not wait for the thread; the destructor joins it. The reader keeps its sender until then,
  // so the session's queue is not closed by this call.
  void fechar(const MotivoDoFechamento& motivo) override {
    motivo_->registrar(motivo);
    s_->sinalizar_parada();
  }

 private:
  std::shared_ptr<SocketUdp> s_;
  std::unique_ptr<LeitorUdp> leitor_;
  bool resposta_enviada_;
  std::optional<rede::Chave32> chave_;
  std::mutex contador_m_;
  std::uint32_t contador_ = 0;
};

// The shared discovery socket for an IPv4 console when it can be had within 300 ms, else a
// socket of the transport's own (also for an IPv6 console, which the IPv4 socket cannot reach).
std::variant<std::shared_ptr<SocketUdp>, MotivoDoFechamento> abrir_socket(const ConfiguracaoDaSessao& c) {
  auto s = std::make_shared<SocketUdp>();
  if (c.opcao_do_transporte == 0 && !c.ip.v6) {
    if (auto r = rede::reservar_socket_compartilhado()) {
      // Both duplicates refer to the same open socket: a carries the link's traffic and b stays
      // behind for the restoration.
      const int a = ::fcntl(r->descritor(), F_DUPFD_CLOEXEC, 0);
      const int b = ::fcntl(r->descritor(), F_DUPFD_CLOEXEC, 0);
      if (a >= 0 && b >= 0) {
        s->fd = a;
        s->emprestimo = std::make_unique<Emprestimo>(std::move(*r), b);
      } else {
        // One duplicate alone is no use. It is closed, the reservation is released at the end of
        // the block, and the link gets a socket of its own below.
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
      }
    }
  }
  if (s->fd < 0) {
    s->fd = ::socket(c.ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s->fd < 0) return erro_do_sistema(errno);
    rede::EnderecoDeSocket qualquer;
    qualquer.ip.v6 = c.ip.v6;
    const auto local = para_sockaddr(qualquer);
    // On this and the later failures s closes whatever was already opened.
    if (::bind(s->fd, local.ptr(), local.tamanho) != 0) return erro_do_sistema(errno);
  }
  // enviar_datagrama relies on a full buffer giving EAGAIN instead of blocking. The flag belongs
  // to the open socket and not to the descriptor, so on a borrowed one it also changes the
  // discovery socket until Emprestimo restores it.
  const int f = ::fcntl(s->fd, F_GETFL);
  if (f < 0 || ::fcntl(s->fd, F_SETFL, f | O_NONBLOCK) != 0) return erro_do_sistema(errno);
  s->parar = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->parar < 0) return erro_do_sistema(errno);
  return s;
}

struct Entrada {
  bool resposta_enviada = false;
  std::optional<rede::Chave32> chave;
};

// The direct channel's entry, from the console's offer to its acceptance.
std::variant<Entrada, MotivoDoFechamento> entrar_no_canal_direto(const ConfiguracaoDaSessao& c, const SocketUdp& s,
                                                                 LeitorUdp& leitor, Vista oferta) {
  const auto sem_entrada = MotivoDoFechamento::de(T::SemEntradaDeMusico);
  auto par = rede::gerar_par_do_canal();
  if (!par) return sem_entrada;
  auto sal = rede::sal_da_oferta(oferta);
  auto mensagem = rede::mensagem_de_entrada(oferta, par->publica);
  if (!sal || !mensagem) return sem_entrada;
  if (auto e = enviar_datagrama(s, *mensagem)) return *e;
  Entrada r{true, std::nullopt};
  // One deadline for the whole entry; frames of other types do not extend it.
  const Instante prazo = relogio().agora() + c.prazos[8];
  while (auto quadros = leitor.esperar_resposta(prazo)) {
    for (const auto& q : *quadros) {
      if (q[2] == TIPO_164) return MotivoDoFechamento::de(T::Cheia1013);
      // Unrelated frames are passed over, but an acceptance of the wrong length ends the entry at
      // once.
      if (q[2] != TIPO_163) continue;
      if (q.size() != TAMANHO_DA_ACEITACAO) return sem_entrada;
      rede::Chave32 da_mesa{};
      std::copy(q.begin() + 5, q.begin() + 37, da_mesa.begin());
      // Copied first because par is moved into the call below, and its public key must not be read
      // from a moved-from object.
      const rede::Chave32 publica = par->publica;
      r.chave = rede::acordar_segredo(std::move(*par), *sal, publica, da_mesa);
      if (!r.chave) return sem_entrada;
      return r;
    }
  }
  return sem_entrada;
}

}  // namespace

TransporteAberto abrir_udp(const ConfiguracaoDaSessao& c, RemetenteDoTransporte entrada) {
  auto aberto = abrir_socket(c);
  if (auto* m = std::get_if<MotivoDoFechamento>(&aberto)) return *m;
  auto s = std::get<std::shared_ptr<SocketUdp>>(std::move(aberto));
  rede::EnderecoDeSocket destino{c.ip, c.porta_udp, 0, 0};
  // Set before the reader starts, since its thread compares senders with this address without a
  // lock.
  s->mesa = para_sockaddr(destino);

  auto vez = esperar_vez(destino, true, c.prazos[10]);
  if (!vez) return MotivoDoFechamento::de(T::SemVez);
  // Owned here until the transport takes it, so each early return below stops and joins the
  // thread.
  auto leitor = std::make_unique<LeitorUdp>(s);
  if (!leitor->iniciar()) return MotivoDoFechamento::erro("sem thread para o leitor UDP");

  const Bytes sonda = quadro_de_um_id();
  std::optional<std::vector<Bytes>> resposta;
  // A silent console is probed three times, each with its own wait of prazos[15], before the open
  // gives up with Mudo.
  for (std::uint32_t i = 0; i < SONDAGENS && !resposta; ++i) {
    if (auto e = enviar_datagrama(*s, sonda)) return *e;
    resposta = leitor->esperar_resposta(relogio().agora() + c.prazos[15]);
  }
  if (!resposta) return MotivoDoFechamento::de(T::Mudo);

  // esperar_resposta returns only non-empty lists, so front is valid here.
  const Bytes& primeiro = resposta->front();
  if (primeiro[2] == TIPO_164) return MotivoDoFechamento::de(T::Cheia1013);
  Entrada canal;
  std::optional<Bytes> guardado;
  if (c.com_canal_direto) {
    if (primeiro[2] != rede::TIPO_DA_OFERTA) return MotivoDoFechamento::de(T::SemEntradaDeMusico);
    auto e = entrar_no_canal_direto(c, *s, *leitor, primeiro);
    if (auto* m = std::get_if<MotivoDoFechamento>(&e)) return *m;
    canal = std::get<Entrada>(std::move(e));
    // Marked only once the console has accepted the entry and the key is agreed.
    rede::marcar_canal_direto(destino);
  } else {
    guardado = primeiro;
  }

  soltar_reserva(*vez);
  // Frames can reach the session's queue before the caller receives the transport. The kept frame
  // exists only without the direct channel, where the probe's answer already belongs to the
  // session.
  leitor->entregar_a_sessao(std::move(entrada), canal.chave.has_value(), std::move(guardado));
  return std::unique_ptr<Transporte>(
      new TransporteUdp(std::move(s), std::move(leitor), canal.resposta_enviada, canal.chave));
}

}  // namespace qz::nucleo

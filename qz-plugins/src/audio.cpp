/*
 * Carries audio blocks between local TCP clients and plug-in instances. Each accepted connection
 * gets its own thread, which must receive the right token before it enters a loop: read a block,
 * find the instance by id, process it under that instance's lock, and send back a status byte and
 * two channels. Connections still waiting for their token are counted, and new ones beyond a limit
 * are closed. A shared list of sessions lets another thread report which instances are inside a
 * call and for how long.
 */
#include "audio.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "qz-comum/cripto.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/threads.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::plugins {

static_assert(std::endian::native == std::endian::little, "the frames carry little-endian samples");

namespace {

std::string erro_do_sistema(int e) { return texto_do_errno(e); }

// Connections accepted but not yet past the token check. The accept loop adds, and a Pendente
// takes away, or the loop itself if no thread took the connection over.
std::atomic<int> g_pendentes{0};

// Takes over a count that was already added; constructing it adds nothing. The count is given back
// once, either early through soltar or on destruction, and copying is barred because two owners
// would give it back twice.
struct Pendente {
  Pendente() = default;
  Pendente(const Pendente&) = delete;
  Pendente& operator=(const Pendente&) = delete;
  ~Pendente() { soltar(); }
  void soltar() {
    if (ativo) g_pendentes.fetch_sub(1);
    ativo = false;
  }
  bool ativo = true;
};

// Reads through an 8 KiB buffer; false at the end of the stream or on an error.
class Leitor {
 public:
  explicit Leitor(int fd) : fd_(fd) {}
  // Fills all n bytes or fails. On failure the destination may be partly written and the stream
  // position is lost, so the caller has to give up the connection.
  bool ler(void* destino, std::size_t n) {
    auto* d = static_cast<char*>(destino);
    while (n > 0) {
      if (inicio_ == fim_) {
        // Reached only with an empty buffer, so reading straight into the destination cannot
        // overtake bytes that are already buffered.
        if (n >= buf_.size()) {  // large reads skip the copy
          const ssize_t r = ::recv(fd_, d, n, 0);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) return false;
          d += r;
          n -= static_cast<std::size_t>(r);
          continue;
        }
        // Asks for a full buffer whatever n is, so the small fields at the start of a block
        // usually cost one system call instead of several.
        const ssize_t r = ::recv(fd_, buf_.data(), buf_.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        inicio_ = 0;
        fim_ = static_cast<std::size_t>(r);
      }
      const std::size_t k = std::min(n, fim_ - inicio_);
      std::memcpy(d, buf_.data() + inicio_, k);
      inicio_ += k;
      d += k;
      n -= k;
    }
    return true;
  }

 private:
  int fd_;
  std::array<char, 8192> buf_{};
  std::size_t inicio_ = 0, fim_ = 0;
};

// Sends all parts in order, going on after partial sends. It changes the caller's array as it
// goes. With parts of 1, 1024 and 1024 bytes and 1500 sent, the first two are dropped and the
// third resumes at byte 475.
bool escrever_tudo(int fd, iovec* partes, int n_partes) {
  while (n_partes > 0) {
    msghdr msg{};
    msg.msg_iov = partes;
    msg.msg_iovlen = static_cast<std::size_t>(n_partes);
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // process.
    const ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    auto resta = static_cast<std::size_t>(r);
    // Using >= also drops parts of length zero, so a block without samples does not keep the outer
    // loop running.
    while (n_partes > 0 && resta >= partes->iov_len) {
      resta -= partes->iov_len;
      ++partes;
      --n_partes;
    }
    if (n_partes > 0) {
      partes->iov_base = static_cast<char*>(partes->iov_base) + resta;
      partes->iov_len -= resta;
    }
  }
  return true;
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs. Zero means no
// time limit.
void definir_prazo(int fd, std::chrono::milliseconds prazo) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(prazo.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((prazo.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Exactly the token's length, compared in constant time.
bool checar_token(int fd, const ConfigDoAudio& config) {
  const int um = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
  definir_prazo(fd, config.prazo_do_token);
  // Reads no more than the token's length, so a block sent right behind the token stays in the
  // socket for the Leitor created later.
  std::string recebido(config.token.size(), '\0');
  std::size_t lidos = 0;
  while (lidos < recebido.size()) {
    const ssize_t r = ::recv(fd, recebido.data() + lidos, recebido.size() - lidos, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // time-out, end of stream or error
    lidos += static_cast<std::size_t>(r);
  }
  if (!cripto::iguais(cripto::vista(recebido), cripto::vista(config.token))) return false;
  // Once accepted, a client may stay idle between blocks for as long as it likes.
  definir_prazo(fd, std::chrono::milliseconds(0));
  return true;
}

enum class Leitura { ok, fim };

// A block is a 2-byte id length, the id, a 4-byte sample count n, then n floats for the left
// channel and n for the right. With a 3-byte id and n = 256 that is 2 + 3 + 4 + 2048 = 2057 bytes.
// Every failure is reported as the end of the session.
Leitura ler_bloco(Leitor& leitor, std::string& id, MemoriaDaConexao& m, std::uint32_t& n) {
  std::uint16_t l = 0;
  if (!leitor.ler(&l, 2)) return Leitura::fim;
  id.resize(l);
  if (l > 0 && !leitor.ler(id.data(), l)) return Leitura::fim;
  if (!leitor.ler(&n, 4)) return Leitura::fim;
  // Checked before the resizes, so a huge count cannot cause a huge allocation. Within the limit,
  // the capacity reserved by sessao_audio is enough.
  if (n > MAIOR_BLOCO) return Leitura::fim;  // "bloco grande demais"
  m.esquerda.resize(n);
  m.direita.resize(n);
  if (n > 0 && (!leitor.ler(m.esquerda.data(), 4 * n) || !leitor.ler(m.direita.data(), 4 * n))) return Leitura::fim;
  if (!utf8::valido(id)) return Leitura::fim;  // "id inválido", after the whole frame
  return Leitura::ok;
}

// Both channels are sent whatever the status, so the reply is always 1 + 8 * n bytes and the
// client can read it without looking at the status first.
bool escrever_bloco(int fd, std::uint8_t status, MemoriaDaConexao& m, std::uint32_t n) {
  iovec partes[3] = {{&status, 1}, {m.esquerda.data(), 4 * n}, {m.direita.data(), 4 * n}};
  return escrever_tudo(fd, partes, 3);
}

float finito(float x) { return std::isfinite(x) ? x : 0.0f; }

// What one connection is processing: the instance and since when, while inside its call.
struct EmCurso {
  // Guards id and desde, which the connection thread writes and em_processo reads.
  std::mutex m;
  std::string id;
  // Empty while the connection is between calls.
  std::optional<std::chrono::steady_clock::time_point> desde;
};
struct Sessoes {
  std::mutex m;
  std::set<EmCurso*> lista;
};
Sessoes& sessoes() {
  static Sessoes* s = new Sessoes;  // connection threads may outlive the statics at the exit
  return *s;
}
// Keeps its EmCurso in the shared list for as long as the session lives. The list holds bare
// pointers, so the destructor must remove the entry, under the list's lock, before the memory goes
// away.
struct Registro {
  EmCurso e;
  Registro() {
    e.id.reserve(256);
    std::lock_guard l(sessoes().m);
    sessoes().lista.insert(&e);
  }
  ~Registro() {
    std::lock_guard l(sessoes().m);
    sessoes().lista.erase(&e);
  }
  void entrar(std::string_view id) {
    std::lock_guard l(e.m);
    e.id.assign(id);
    e.desde = std::chrono::steady_clock::now();
  }
  void sair() {
    std::lock_guard l(e.m);
    e.desde.reset();
  }
};

void sessao_audio(int fd, const std::shared_ptr<MapaCompartilhado>& mapa) {
  Registro registro;
  MemoriaDaConexao m;
  // Reserving the largest block up front keeps the resizes in the loop from allocating while audio
  // is running.
  for (auto* v : {&m.esquerda, &m.direita, &m.entrada0, &m.entrada1, &m.saida0, &m.saida1}) v->reserve(MAIOR_BLOCO);
  std::string id;
  id.reserve(256);
  Leitor leitor(fd);
  for (;;) {
    std::uint32_t n = 0;
    if (ler_bloco(leitor, id, m, n) != Leitura::ok) return;
    std::uint8_t status = 0;
    // An unknown id does not end the session: the status stays 0 and the samples go back as they
    // came.
    if (RefDeInstancia c = mapa->achar(id)) {
      // Comes before the lock is taken, so the reported time includes waiting for another
      // connection that is using the same instance.
      registro.entrar(id);
      std::lock_guard trava(c->trava);
      status = processar_estereo(*c, m, n) ? 1 : 0;
      registro.sair();
    }
    if (!escrever_bloco(fd, status, m, n)) return;
  }
}

}  // namespace

// Fits a stereo block to the plug-in's channel counts and writes the result over m.esquerda and
// m.direita, which must hold n samples each. On failure they are left untouched, so the caller
// sends the input back.
bool processar_estereo(InstanciaCompartilhada& c, MemoriaDaConexao& m, std::uint32_t n) {
  InstanciaVst& inst = *c.instancia;
  const std::size_t e = inst.canais_de_entrada, s = inst.canais_de_saida;
  m.entrada0.assign(m.esquerda.begin(), m.esquerda.end());
  m.entrada1.assign(m.direita.begin(), m.direita.end());
  // A mono input gets the average of both sides: 0.2 and 0.6 give 0.4.
  if (e == 1)
    for (std::uint32_t i = 0; i < n; ++i) m.entrada0[i] = (m.esquerda[i] + m.direita[i]) * 0.5f;
  m.saida0.assign(n, 0.0f);
  m.saida1.assign(n, 0.0f);
  float* const entradas[2] = {m.entrada0.data(), m.entrada1.data()};
  float* const saidas[2] = {m.saida0.data(), m.saida1.data()};
  // Channels beyond the first two of the plug-in's buses get scratch buffers of its own.
  if (!processar_bloco(inst, std::span(entradas, std::min<std::size_t>(e, 2)),
                       std::span(saidas, s >= 2 ? 2 : 1), static_cast<std::int32_t>(n)))
    return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    // NaN and infinities become silence before they reach the client.
    m.esquerda[i] = finito(m.saida0[i]);
    // With fewer than two outputs, the left result is used on both sides.
    m.direita[i] = finito(s >= 2 ? m.saida1[i] : m.saida0[i]);
  }
  return true;
}

Json em_processo() {
  Json lista = Json::array();
  const auto agora = std::chrono::steady_clock::now();
  // Held for the whole walk, so no session can remove its entry meanwhile. The list's lock is
  // taken first and the entry's second; code that needs both must keep this order.
  std::lock_guard l(sessoes().m);
  for (EmCurso* e : sessoes().lista) {
    std::lock_guard le(e->m);
    if (!e->desde) continue;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(agora - *e->desde).count();
    lista.push_back(Json{{"inst", e->id}, {"ms", ms}});
  }
  return lista;
}

// On success the caller owns the descriptor. Port 0 lets the system choose a free port, and
// getsockname then tells which one. Binding to loopback keeps the listener off the network.
Resultado<OuvinteDeAudio> abrir_ouvinte() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return falha("porta local: " + erro_do_sistema(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    // Saved at once, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return falha("porta local: " + erro_do_sistema(e));
  }
  socklen_t tam = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &tam) != 0) {
    const int e = errno;
    ::close(fd);
    return falha(erro_do_sistema(e));
  }
  return OuvinteDeAudio{fd, ntohs(a.sin_port)};
}

// Owns fd and closes it on both ways out. token_aceito may be empty; when set, it runs once,
// before the session starts.
void atender_conexao(int fd, const ConfigDoAudio& config, const std::shared_ptr<MapaCompartilhado>& mapa,
                     const std::function<void()>& token_aceito) {
  // The token comes before anything costly: no real-time priority, no working memory.
  if (!checar_token(fd, config)) {
    ::close(fd);
    return;
  }
  if (token_aceito) token_aceito();
  pedir_prioridade_de_audio();
  sessao_audio(fd, mapa);
  ::close(fd);
}

void aceitar_conexoes(int ouvinte, ConfigDoAudio config, std::shared_ptr<MapaCompartilhado> mapa) {
  for (;;) {
    const int fd = ::accept4(ouvinte, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let descriptors come back
      continue;
    }
    // fetch_add returns the count before the addition, so adding and checking are one atomic step.
    // A connection that finds the limit already reached takes its own count back.
    if (g_pendentes.fetch_add(1) >= CONEXOES_PENDENTES_MAXIMAS) {
      g_pendentes.fetch_sub(1);
      ::close(fd);
      continue;
    }
    const bool iniciou = iniciar_thread_solta("qz-plugins-conexao", [fd, config, mapa] {
      // Created first, so the count is given back even when the token is refused; an accepted
      // token releases it early, and a long session then takes up no waiting place.
      Pendente pendente;
      atender_conexao(fd, config, mapa, [&] { pendente.soltar(); });
    });
    // With no thread there is no Pendente and nobody to close fd, so both are done here.
    if (!iniciou) {
      g_pendentes.fetch_sub(1);
      ::close(fd);
    }
  }
}

}  // namespace qz::plugins

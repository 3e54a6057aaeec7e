/*
 * Lets tablets on the local network send commands to the studio page over WebSocket and receive
 * its texts, with a small UDP question and answer for finding the studio. studio_remoto_ligar
 * keeps one Servico in a shared slot and starts a thread that accepts connections and, if the UDP
 * port can be bound, one that answers searches. Each admitted connection runs a Sessao on its own
 * thread: both ends prove they hold the key, a session key is derived, and the tablet joins the
 * service's list. Commands then leave as platform events, while the page's texts wait in a
 * FilaDoTablet. Setting `parar` ends these threads.
 */
#include "studio/remoto/remoto.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "iem_host/procura.hpp"
#include "rede/endereco.hpp"
#include "nucleo/soquete.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/ipv4.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/threads.hpp"
#include "qz-comum/trava.hpp"
#include "qz-comum/utf8.hpp"
#include "rede/escuta.hpp"
#include "rede/redes_locais.hpp"
#include "rede/servidor_websocket.hpp"

namespace qz::studio::remoto {

namespace {

using json::Json;
using namespace std::chrono_literals;
using Instante = Relogio::Instante;

// Counted from the challenge; abrir also applies PRAZO_SEM_PROVA, counted from the start of the
// session, and the earlier of the two wins.
constexpr auto PRAZO_DA_PROVA = 5s;
constexpr auto PRAZO_DE_ESCRITA = 3000ms;
constexpr auto LIMITE_DO_CLOSE = 300ms;
// The longest a session waits in one read before it looks at its stop flags and its queue again,
// so a queued text can wait about this long.
constexpr auto PASSO_DE_LEITURA = 40ms;
// Only whole text messages restart this clock, so a tablet with nothing to ask must still send a
// "ping" in time.
constexpr auto SILENCIO_MAXIMO = 15s;
constexpr auto INTERVALO_DO_VIVO = 500ms;
constexpr auto FRESCOR = 1500ms;
constexpr std::size_t TAMANHO_DA_FILA = 48;
// Bounds what one turn of the loop sends, so a full queue of 48 takes six turns and the tablet is
// read in between.
constexpr std::size_t SAIDAS_POR_VOLTA = 8;
constexpr std::size_t REGISTROS_GUARDADOS = 128;

// The values of "t" that a tablet may send; comando_do_tablet drops the others. Change the count
// with the list: one too small doesn't compile, and one too large pads the array with empty names.
constexpr std::array<std::string_view, 30> COMANDOS = {
    "ping",   "tocar",    "parar",   "gravar",   "inicio",      "voltar",     "avancar",      "marcador",
    "irMarcador", "armar", "mudo",   "solo",     "musica",      "proxima",    "anterior",     "secao",
    "modo",   "repetir",  "click",   "clickVolume", "contagem", "gravarMesa", "abrirProjeto", "agora",
    "cancelar", "repetir1", "segurar", "fade",   "parte",       "volume"};

// ---- the service ----

// The texts the page queued for one tablet; the session takes them.
struct FilaDoTablet {
  std::mutex trava;
  std::deque<std::string> textos;
  bool fechada = false;

  bool oferecer(const std::string& t) {
    std::lock_guard g(trava);
    // A full queue refuses the new text and keeps the older ones, so a slow tablet can't make it
    // grow without end.
    if (fechada || textos.size() >= TAMANHO_DA_FILA) return false;
    textos.push_back(t);
    return true;
  }
  // Moves the texts out under the lock and lets the session send them afterwards, so the page
  // doesn't wait on a slow socket when it queues more.
  std::vector<std::string> tirar(std::size_t n) {
    std::lock_guard g(trava);
    std::vector<std::string> r;
    while (!textos.empty() && r.size() < n) {
      r.push_back(std::move(textos.front()));
      textos.pop_front();
    }
    return r;
  }
  void fechar() {
    // The page may still hold this queue through the tablet list; once it is closed, later offers
    // are refused instead of piling up.
    std::lock_guard g(trava);
    fechada = true;
    textos.clear();
  }
};

// The queue and the `fechar` flag are shared with the session's thread, because the entry may be
// erased while that session is still ending.
struct TabletLigado {
  std::shared_ptr<FilaDoTablet> saida;
  std::string nome;
  std::string ip;
  std::uint64_t id = 0;
  std::shared_ptr<std::atomic<bool>> fechar;
};

// The remote's bounds (remoto.hpp): every address counted, loopback as well, and only the local
// networks let in; a connection cut to make room has its socket shut down and leaves its
// address's places without a proof at once; the cut ones are bounded only when one more would be
// cut.
rede::LimitesDaAdmissao limites_do_remoto() {
  rede::LimitesDaAdmissao l;
  l.maximo_de_conexoes = MAXIMO_DE_CONEXOES;
  l.maximo_por_endereco = MAXIMO_POR_ENDERECO;
  l.maximo_sem_prova_por_endereco = MAXIMO_SEM_PROVA_POR_ENDERECO;
  l.base_dos_cortes = MAXIMO_DE_CONEXOES;
  l.cortes_so_quando_cheio = true;
  l.intervalo_dos_cortes = INTERVALO_DOS_CORTES_POR_ENDERECO;
  l.loopback_contado = true;
  l.cortada_segue_no_endereco = false;
  l.cortar_com_shutdown = true;
  // Only the local networks reach the remote, as only they are answered by its discovery.
  l.endereco_aceito = endereco_do_remoto;
  return l;
}

// Shared by the slot and by its threads, so it lives until the last of them lets go. `nome` and
// `chave` are set before the threads start and not changed after, which is why they are read
// without a lock.
struct Servico {
  std::string nome;
  Chave chave{};
  TravaEnvenenavel<std::vector<TabletLigado>> tablets;
  // The places of its connections (rede/escuta.hpp).
  std::shared_ptr<rede::AdmissaoDeConexoes> admissao = rede::AdmissaoDeConexoes::criar(limites_do_remoto());
  // Set once and not cleared: switching on again makes a new Servico.
  std::atomic<bool> parar{false};
  // The listener and the discovery socket while their threads hold them.
  std::atomic<int> soquetes_abertos{0};
};

// At most one service runs at a time; `porta` has a meaning only while `servico` is set.
struct Slot {
  std::shared_ptr<Servico> servico;
  std::uint16_t porta = 0;
  // A service switched off whose sockets may still be closing.
  std::shared_ptr<Servico> anterior;
};

// studio_remoto_ligar holds this lock from its check to the end, so two calls can't both try to
// bind the port.
TravaEnvenenavel<Slot>& slot() {
  static TravaEnvenenavel<Slot> s;
  return s;
}

// Shared by successive services, so switching off and on doesn't hand out an id a second time.
std::atomic<std::uint64_t>& proximo_id() {
  static std::atomic<std::uint64_t> id{1};
  return id;
}

std::string dotted(std::uint32_t ip) { return texto_do_ipv4(ip); }

Json clientes_em_json(const std::vector<TabletLigado>& v) {
  Json a = Json::array();
  for (const auto& t : v) {
    Json o = Json::object();
    o["id"] = t.id;
    o["nome"] = t.nome;
    o["ip"] = t.ip;
    a.push_back(std::move(o));
  }
  return a;
}

Json coletar_tablets(Servico& s) {
  auto t = s.tablets.travar();
  if (!t) return Json::array();
  return clientes_em_json(**t);
}

// Sends the whole list, not the change. It locks the list itself, so the sessions call it after
// letting that lock go.
void avisar_clientes(Servico& s) { plataforma::emitir("studio-remoto:clientes", coletar_tablets(s)); }

// Also carries the session's own "entrou", which a tablet can't send itself because the name is
// not in COMANDOS.
void avisar_comando(const std::string& nome, const Json& comando, std::uint64_t cliente) {
  Json o = Json::object();
  o["cliente"] = cliente;
  o["comando"] = json::normalizar(comando);
  o["nome"] = nome;
  plataforma::emitir("studio-remoto:comando", o);
}

// Waits (briefly: its threads see `parar` within 250 ms) until a stopped service has closed
// its listener and its discovery socket.
void esperar_portas_livres(const std::shared_ptr<Servico>& s) {
  if (!s) return;
  // The wait is bounded: after 3 seconds the caller goes on and, if the port is still held, gets
  // the error from bind.
  const auto fim = relogio().agora() + 3s;
  while (s->soquetes_abertos.load() > 0 && relogio().agora() < fim) relogio().dormir(10ms);
}

// A tablet's WebSocket over the program's server connection, in its strict form (the upgrade
// read and answered here, no close frame but the one the session asks for).
}  // namespace

std::unique_ptr<rede::ConexaoDoServidorWebSocket> websocket_do_tablet(int fd) {
  rede::OpcoesDoServidorWebSocket o;
  o.maior_mensagem = MAIOR_MENSAGEM;
  o.fragmentar = false;
  o.estrito = true;
  return rede::ConexaoDoServidorWebSocket::criar(fd, o);
}

namespace {

enum class Leitura { texto, nada, fim };

// One read that waits at most `espera`: a whole text message (in `texto`), nothing (time out, a
// partial message, a binary message), or the end (close, error, a frame or message above the
// limit, a protocol fault).
Leitura ler_texto(rede::ConexaoDoServidorWebSocket& ws, std::chrono::milliseconds espera, std::string& texto) {
  // `texto` is written only when a whole text message arrived; in the other cases it keeps what it
  // had.
  std::string m;
  bool de_texto = false;
  switch (ws.ler(espera, m, de_texto)) {
    case rede::ConexaoDoServidorWebSocket::Leitura::fim:
      return Leitura::fim;
    case rede::ConexaoDoServidorWebSocket::Leitura::nada:
      return Leitura::nada;
    case rede::ConexaoDoServidorWebSocket::Leitura::mensagem:
      break;
  }
  if (!de_texto) return Leitura::nada;
  texto = std::move(m);
  return Leitura::texto;
}

// ---- the session ----

struct Registro {
  // Number and time of one sent envelope, kept so that tratar can tell how old the envelope named
  // by a command is.
  std::uint64_t ch;
  Instante instante;
};

// One connection from its upgrade to its end, used by a single thread, so its counters and records
// need no lock. It keeps a reference to the caller's `vaga`, which must outlive it.
class Sessao {
 public:
  Sessao(int fd, std::uint32_t ip, rede::Vaga& vaga, std::shared_ptr<Servico> s)
      : ws_(websocket_do_tablet(fd)), ip_(ip), vaga_(vaga), servico_(std::move(s)), aceita_em_(relogio().agora()) {}
  // Covers the ways out that skip atender's own calls; the flag in deixar_sem_prova makes a
  // repeated call do nothing.
  ~Sessao() { deixar_sem_prova(false); }
  Sessao(const Sessao&) = delete;
  Sessao& operator=(const Sessao&) = delete;

  void atender() {
    if (!ws_->aceitar(PRAZO_SEM_PROVA, nullptr)) {
      deixar_sem_prova(false);
      return;
    }
    // Returns when the session is over, for whatever reason: the command loop runs inside it.
    abrir();
    deixar_sem_prova(false);
    ws_->fechar(LIMITE_DO_CLOSE);
    // Only a session that entered the list has something to take out. The entry is found by id,
    // not by name, since the same tablet may already be back on a newer connection with the same
    // name and address.
    if (juntou_) {
      saida_->fechar();
      if (auto t = servico_->tablets.travar()) {
        auto& v = **t;
        v.erase(std::remove_if(v.begin(), v.end(), [&](const TabletLigado& x) { return x.id == id_; }), v.end());
      }
      avisar_clientes(*servico_);
    }
  }

 private:
  bool enviar_cru(const Json& o) { return ws_->enviar_texto(json::escrever(o), PRAZO_DE_ESCRITA); }

  bool enviar_envelope(std::string_view m, bool registrar = true) {
    // Numbers start at 1 and grow by one with each envelope. The code covers direction, number and
    // text, so `m` travels as a string: nested as JSON, its bytes could change when written again
    // and no longer match the code.
    const auto ch = ++enviados_;
    Json o = Json::object();
    o["ch"] = ch;
    o["h"] = codigo_do_envelope(sessao_, DIRECAO_DE_ENVIO, ch, m);
    o["m"] = std::string(m);
    const auto agora = relogio().agora();
    if (registrar) {
      if (registros_.size() >= REGISTROS_GUARDADOS) registros_.pop_front();
      registros_.push_back({ch, agora});
      // Each recorded envelope also puts off the next "vivo", which is needed only when nothing
      // else is being sent.
      ultimo_envio_ = agora;
    }
    return enviar_cru(o);
  }

  // Challenge, proof, answer, entry in the list, then the loop. A return at any step ends the
  // connection, because atender closes it afterwards.
  void abrir() {
    // New random bytes for each connection, so a proof made for another challenge doesn't match
    // this one.
    auto sorteio = cripto::sortear(32);
    if (!sorteio) return;
    Chave ns{};
    std::copy(sorteio->begin(), sorteio->end(), ns.begin());
    {
      Json d = Json::object();
      d["ns"] = para_hex(ns);
      d["t"] = "desafio";
      d["v"] = 1;
      if (!enviar_cru(d)) return;
    }
    // Time spent on the upgrade counts too: a connection that was slow there has less left for its
    // proof.
    const auto prazo = std::min(relogio().agora() + PRAZO_DA_PROVA, aceita_em_ + PRAZO_SEM_PROVA);
    std::string texto;
    // Short reads keep the deadline in view even when nothing, or only binary messages, arrives.
    while (true) {
      if (relogio().agora() >= prazo) return;
      const auto r = ler_texto(*ws_, PASSO_DE_LEITURA, texto);
      if (r == Leitura::fim) return;
      if (r == Leitura::texto) break;
    }
    // The last read may have ended past the deadline, so a proof that came too late is refused
    // here.
    if (relogio().agora() > prazo) return;
    auto prova = json::analisar(texto);
    if (!prova || !prova->is_object()) return;
    // Gives a pointer into `prova`, valid as long as that object is, or null when the field is
    // missing or not a string.
    auto campo = [&](const char* k) -> const std::string* {
      auto i = prova->find(k);
      return i != prova->end() && i->is_string() ? &i->get_ref<const std::string&>() : nullptr;
    };
    const auto* t = campo("t");
    const auto* nc_hex = campo("nc");
    const auto* p_hex = campo("p");
    if (!t || *t != "prova" || !nc_hex || !p_hex) return;
    const auto nc = ler_hex_32(*nc_hex);
    const auto p = ler_hex_32(*p_hex);
    if (!nc || !p) return;
    const auto esperada = prova_do_cliente(servico_->chave, ns, *nc);
    // A wrong proof is the one refusal the tablet is told about at this stage; a late or malformed
    // one just ends the connection.
    if (!cripto::iguais(esperada, *p)) {
      ws_->enviar_texto(R"({"t":"recusado","por":"conta"})", PRAZO_DE_ESCRITA);
      return;
    }
    const auto* nome_dado = campo("nome");
    auto nome = limpar_nome_do_tablet(nome_dado ? std::string_view(*nome_dado) : std::string_view("Tablet"), 40);
    {
      Json ok = Json::object();
      // The service shows its own proof only after the tablet's was accepted.
      ok["p"] = para_hex(prova_do_servidor(servico_->chave, ns, *nc));
      ok["t"] = "ok";
      if (!enviar_cru(ok)) return;
    }
    deixar_sem_prova(true);
    // Both random values enter the key, so each connection has its own and an envelope from
    // another session fails its check.
    sessao_ = chave_da_sessao_remota(servico_->chave, ns, *nc);
    // A name made only of spaces, or emptied by the cleaning, falls back to the default.
    if (utf8::aparar(nome).empty()) nome = "Tablet";
    id_ = proximo_id().fetch_add(1);
    saida_ = std::make_shared<FilaDoTablet>();
    fechar_ = std::make_shared<std::atomic<bool>>(false);
    const auto ip = dotted(ip_);
    bool cheio = false;
    {
      // Replacing the old entry, counting and adding happen under one lock, so two tablets can't
      // both take the last place.
      auto tablets = servico_->tablets.travar();
      if (!tablets) return;
      auto& v = **tablets;
      // Same name and address is taken as the same tablet coming back. Its old session is told to
      // end and its entry goes before the count, so with the list full it still finds the place it
      // had.
      for (auto& x : v)
        if (x.nome == nome && x.ip == ip) x.fechar->store(true);
      v.erase(std::remove_if(v.begin(), v.end(), [&](const TabletLigado& x) { return x.nome == nome && x.ip == ip; }),
              v.end());
      if (v.size() >= MAXIMO_DE_TABLETS) cheio = true;
      else v.push_back({saida_, nome, ip, id_, fechar_});
    }
    // Sent after the lock is released, since a write may take up to PRAZO_DE_ESCRITA. `juntou_` is
    // still false, so atender has no entry to remove.
    if (cheio) {
      enviar_envelope(R"({"t":"cheio"})", false);
      return;
    }
    juntou_ = true;
    avisar_clientes(*servico_);
    avisar_comando(nome, Json{{"t", "entrou"}}, id_);
    laco(nome);
  }

  // What a text from the tablet asks; false ends the session.
  bool tratar(const std::string& texto, const std::string& nome) {
    // A bad envelope ends the session, while a command that isn't known is merely ignored.
    auto envelope = abrir_envelope(texto, sessao_, ultimo_recebido_);
    if (!envelope) return false;
    // Raised before the command is looked at, so the number of an unknown or stale command is used
    // up as well.
    ultimo_recebido_ = envelope->ch;
    auto interno = comando_do_tablet(envelope->m);
    if (!interno) return true;
    const auto& t = interno->find("t")->get_ref<const std::string&>();
    if (t == "ping") return true;
    bool fresco = true;
    // A command may name in `ve` the number of an envelope it was sent. It passes only if that
    // envelope is still recorded and at most 1500 ms old: sent at 10.0 s, it lets a command
    // through at 11.4 s but not at 11.6 s. A `ve` that isn't an unsigned number counts as stale;
    // without `ve` there is no age check.
    if (auto ve = interno->find("ve"); ve != interno->end()) {
      fresco = false;
      if (ve->is_number_unsigned()) {
        const auto alvo = ve->get<std::uint64_t>();
        const auto agora = relogio().agora();
        for (const auto& r : registros_)
          if (r.ch == alvo && agora - r.instante <= FRESCOR) fresco = true;
      }
    }
    if (fresco) {
      avisar_comando(nome, *interno, id_);
      return true;
    }
    // The tablet learns that the command was not carried out, and the session goes on unless this
    // write fails.
    return enviar_envelope(R"({"t":"atrasado"})");
  }

  void laco(const std::string& nome) {
    // Both clocks start at the entry, so the first "vivo" is due after 500 ms and the silence is
    // not counted from the proof.
    ultimo_envio_ = relogio().agora();
    auto ultimo_texto = ultimo_envio_;
    std::string texto;
    while (true) {
      if (servico_->parar.load() || fechar_->load()) return;
      const auto r = ler_texto(*ws_, PASSO_DE_LEITURA, texto);
      if (r == Leitura::fim) return;
      if (r == Leitura::texto) {
        ultimo_texto = relogio().agora();
        if (!tratar(texto, nome)) return;
      }
      const auto agora = relogio().agora();
      if (agora - ultimo_texto > SILENCIO_MAXIMO) return;
      // Texts already taken from the queue are not put back when a write fails; they end with the
      // session.
      for (const auto& t : saida_->tirar(SAIDAS_POR_VOLTA))
        if (!enviar_envelope(t)) return;
      // The clock is read again because the sends above take time and may have moved
      // `ultimo_envio_`. With the last envelope at 480 ms, the next "vivo" is due at 980 ms.
      if (relogio().agora() - ultimo_envio_ >= INTERVALO_DO_VIVO && !enviar_envelope(R"({"t":"vivo"})")) return;
    }
  }

  std::unique_ptr<rede::ConexaoDoServidorWebSocket> ws_;
  std::uint32_t ip_;
  rede::Vaga& vaga_;
  std::shared_ptr<Servico> servico_;
  Chave sessao_{};
  std::uint64_t enviados_ = 0;
  // Highest number accepted from the tablet. It starts at 0, so the first envelope must carry at
  // least 1.
  std::uint64_t ultimo_recebido_ = 0;
  std::deque<Registro> registros_;
  Instante ultimo_envio_{};
  bool juntou_ = false;
  std::uint64_t id_ = 0;
  std::shared_ptr<FilaDoTablet> saida_;
  std::shared_ptr<std::atomic<bool>> fechar_;
  // Taken when the session is built, before the upgrade is read.
  Instante aceita_em_;
  bool sem_prova_ = true;

  // The connection leaves the connections without a proof (once), having given one or not.
  void deixar_sem_prova(bool provou) {
    // The exchange lets the first call alone reach `vaga_`; after a proof, the later calls from
    // atender and the destructor change nothing.
    if (!std::exchange(sem_prova_, false)) return;
    if (provou) vaga_.provar();
    else vaga_.sair_sem_prova();
  }
};

void servir_conexao(int fd, std::uint32_t ip, rede::Vaga vaga, std::shared_ptr<Servico> s) {
  {
    // Commands and replies are small, so they are sent at once instead of waiting to be joined.
    // The enclosing block destroys the session, which refers to `vaga`, before the place is given
    // back.
    const int sim = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &sim, sizeof sim);
    Sessao sessao(fd, ip, vaga, s);
    sessao.atender();
  }
  vaga.liberar();
}

// Lets each connection in, or not (rede/escuta.hpp, with the bounds of limites_do_remoto): an
// address holds at most MAXIMO_POR_ENDERECO connections, MAXIMO_SEM_PROVA_POR_ENDERECO of them
// without a proof; when all MAXIMO_DE_CONEXOES places are taken, a connection without a proof may
// be shut down to make room for one that stands better, or as well (then the oldest); an
// address that made room so makes room again only after INTERVALO_DOS_CORTES_POR_ENDERECO,
// unless it is clean and takes the place of one that stands worse. A refusal marks the address
// a little.
void aceitar_tablets(int fd, std::shared_ptr<Servico> s) {
  rede::escutar_conexoes(
      fd, s->parar, 60ms,
      [&](int c, const sockaddr_in& de) {
        // IPv4 only, with the address in host order as endereco_do_remoto and the texts expect it.
        auto vaga = de.sin_family == AF_INET ? s->admissao->admitir(ntohl(de.sin_addr.s_addr), c) : std::nullopt;
        if (!vaga) {
          ::close(c);
          return;
        }
        // Accepted sockets do not inherit the listener's non-blocking mode on Linux; the session
        // waits with poll anyway.
        const auto ip = ntohl(de.sin_addr.s_addr);
        // If the thread doesn't start, no session will release the place or close the socket, so
        // both are done here.
        if (!iniciar_thread_solta("studio-remoto-conexao", [c, ip, v = *vaga, s] { servir_conexao(c, ip, v, s); })) {
          vaga->liberar(false);
          ::close(c);
        }
      },
      [](int, int) -> std::optional<Relogio::Duracao> { return 200ms; });
  ::close(fd);
  // Lowered after the close: esperar_portas_livres takes zero to mean that the ports are free.
  s->soquetes_abertos.fetch_sub(1);
}

void anunciar_estudio(int fd, std::shared_ptr<Servico> s, std::uint16_t porta) {
  // The 250 ms limit wakes the loop without any question, so that it sees `parar`.
  timeval tv{0, 250000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Json r = Json::object();
  // A short print of the key goes out, not the key, so a searcher that holds the key can tell its
  // own studio from others.
  r["f"] = impressao_da_chave(s->chave);
  r["n"] = s->nome;
  r["p"] = porta;
  const std::string resposta = "QZSTU!" + json::escrever(r);
  while (!s->parar.load()) {
    char buf[32];
    sockaddr_in de{};
    socklen_t tam = sizeof de;
    const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&de), &tam);
    // The question is exactly six bytes; the larger buffer shows a longer datagram as longer, so
    // it is ignored. A timeout also lands here, with -1, and goes back to check `parar`.
    if (n != 6 || std::memcmp(buf, "QZSTU?", 6) != 0) continue;
    if (de.sin_family != AF_INET || !endereco_do_remoto(ntohl(de.sin_addr.s_addr))) continue;
    ::sendto(fd, resposta.data(), resposta.size(), 0, reinterpret_cast<sockaddr*>(&de), tam);
  }
  ::close(fd);
  s->soquetes_abertos.fetch_sub(1);
}

std::string texto_do_erro(int e) { return texto_do_errno_com_codigo(e); }

// The non-blocking listener, or the system's error number.
std::expected<int, int> ligar_tcp(std::uint16_t porta) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  // Allows binding again while connections of the previous listener are still in TIME_WAIT.
  const int sim = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &sim, sizeof sim);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    // Kept before the close, which may change errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

}  // namespace

// ---- pure helpers ----

std::string limpar_nome_do_tablet(std::string_view texto, std::size_t n) {
  // `n` counts characters, not bytes, so 40 of them may take up to 160 bytes. Control characters
  // are dropped without being counted: "A", a tab and "B" with n = 2 give "AB".
  std::string r;
  std::size_t mantidos = 0;
  std::size_t pos = 0;
  while (pos < texto.size() && mantidos < n) {
    const char32_t c = utf8::proximo(texto, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    utf8::acrescentar(r, c);
    ++mantidos;
  }
  return r;
}

namespace {
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> ler_hex_fixo(std::string_view texto) {
  const auto t = utf8::aparar(texto);
  // Exactly two digits for each byte once the ends are trimmed: 64 digits for 32 bytes. A shorter
  // or longer text is refused, not padded or cut.
  if (t.size() != 2 * N || !std::all_of(t.begin(), t.end(), [](char c) { return valor_hex(c) >= 0; }))
    return std::nullopt;
  std::array<std::uint8_t, N> r{};
  for (std::size_t i = 0; i < N; ++i)
    r[i] = static_cast<std::uint8_t>(valor_hex(t[2 * i]) * 16 + valor_hex(t[2 * i + 1]));
  return r;
}

// The label keeps the uses of one key apart. The order of `a` and `b` matters, and both ends must
// join the same bytes.
std::array<std::uint8_t, 32> hmac_do_remoto(const Chave& chave, std::string_view rotulo, const Chave& a,
                                            const Chave& b) {
  std::string dados(rotulo);
  dados.append(reinterpret_cast<const char*>(a.data()), a.size());
  dados.append(reinterpret_cast<const char*>(b.data()), b.size());
  return cripto::hmac_sha256(chave, cripto::vista(dados));
}
}  // namespace

std::optional<Chave> ler_chave(std::string_view texto) { return ler_hex_fixo<32>(texto); }
std::optional<std::array<std::uint8_t, 32>> ler_hex_32(std::string_view texto) { return ler_hex_fixo<32>(texto); }
std::optional<std::array<std::uint8_t, 8>> ler_hex_8(std::string_view texto) { return ler_hex_fixo<8>(texto); }

std::string impressao_da_chave(const Chave& chave) {
  std::string dados(ROTULO_DA_IMPRESSAO);
  dados.append(reinterpret_cast<const char*>(chave.data()), chave.size());
  const auto h = cripto::sha256(cripto::vista(dados));
  // Four bytes become eight hex digits, the length ler_resposta_da_procura demands.
  return para_hex(std::span(h.data(), 4));
}

std::array<std::uint8_t, 32> prova_do_cliente(const Chave& chave, const Chave& ns, const Chave& nc) {
  return hmac_do_remoto(chave, ROTULO_DA_PROVA_DO_CLIENTE, ns, nc);
}

std::array<std::uint8_t, 32> prova_do_servidor(const Chave& chave, const Chave& ns, const Chave& nc) {
  // Another label, and the two random values in reverse order, so the tablet's own proof sent back
  // to it doesn't pass for the service's.
  return hmac_do_remoto(chave, ROTULO_DA_PROVA_DO_SERVIDOR, nc, ns);
}

Chave chave_da_sessao_remota(const Chave& chave, const Chave& ns, const Chave& nc) {
  // The salt is the service's value followed by the tablet's; the tablet must join them in the
  // same order to reach the same key.
  std::vector<std::uint8_t> sal(ns.begin(), ns.end());
  sal.insert(sal.end(), nc.begin(), nc.end());
  auto r = cripto::hkdf_sha256(chave, sal, cripto::vista(ROTULO_DA_CHAVE_DA_SESSAO), 32);
  Chave k{};
  if (r) std::copy(r->begin(), r->end(), k.begin());
  return k;
}

std::string codigo_do_envelope(const Chave& sessao, std::uint8_t direcao, std::uint64_t ch, std::string_view m) {
  std::string dados(1, static_cast<char>(direcao));
  // The number goes in as eight bytes, highest first: 258 ends in 01 02. The fixed width keeps the
  // border between number and text unambiguous.
  for (int i = 7; i >= 0; --i) dados.push_back(static_cast<char>((ch >> (8 * i)) & 0xFF));
  dados += m;
  const auto h = cripto::hmac_sha256(sessao, cripto::vista(dados));
  // Only the first 8 bytes of the HMAC are sent, as 16 hex digits; ler_hex_8 expects that length.
  return para_hex(std::span(h.data(), 8));
}

bool endereco_do_remoto(std::uint32_t a) { return rede::endereco_da_rede_local(a); }

std::optional<Envelope> abrir_envelope(std::string_view texto, const Chave& sessao, std::uint64_t ultimo) {
  auto e = json::analisar(texto);
  if (!e || !e->is_object()) return std::nullopt;
  auto ch_i = e->find("ch");
  auto m_i = e->find("m");
  auto h_i = e->find("h");
  if (ch_i == e->end() || !ch_i->is_number_unsigned() || m_i == e->end() || !m_i->is_string() || h_i == e->end() ||
      !h_i->is_string())
    return std::nullopt;
  const auto h = ler_hex_8(h_i->get_ref<const std::string&>());
  if (!h) return std::nullopt;
  const auto ch = ch_i->get<std::uint64_t>();
  // Numbers may skip but not repeat or go back: after 7, a 9 is accepted and a later 8 is not. The
  // caller has to store the number returned.
  if (ch <= ultimo) return std::nullopt;
  const auto& m = m_i->get_ref<const std::string&>();
  // Computed with the receiving direction, so an envelope this service sent doesn't match when it
  // comes back.
  const auto esperado = hex_em_bytes(codigo_do_envelope(sessao, DIRECAO_DE_RECEBIMENTO, ch, m));
  if (!esperado || !cripto::iguais(*esperado, *h)) return std::nullopt;
  return Envelope{ch, m};
}

// Called with text whose code was already checked. Only "t" is examined; the other fields are
// passed on for the page to judge.
std::optional<Json> comando_do_tablet(std::string_view m) {
  auto interno = json::analisar(m);
  if (!interno || !interno->is_object()) return std::nullopt;
  auto t_i = interno->find("t");
  if (t_i == interno->end() || !t_i->is_string()) return std::nullopt;
  const auto& t = t_i->get_ref<const std::string&>();
  if (t.empty() || t.size() > 24 || !std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      }))
    return std::nullopt;
  if (std::find(COMANDOS.begin(), COMANDOS.end(), t) == COMANDOS.end()) return std::nullopt;
  return std::move(*interno);
}

std::optional<std::uint32_t> alvo_da_procura(std::string_view texto) {
  const auto t = std::string(utf8::aparar(texto));
  const auto lido = ler_ipv4(t);
  if (!lido) return std::nullopt;
  const auto ip = *lido;
  if (ip == 0 || ip == 0xFFFFFFFF || (ip >> 28) == 0xE) return std::nullopt;
  return ip;
}

std::optional<Json> ler_resposta_da_procura(std::string_view d, const std::string& ip) {
  if (d.size() < 6 || d.substr(0, 6) != "QZSTU!") return std::nullopt;
  auto v = json::analisar(d.substr(6));
  if (!v || !v->is_object()) return std::nullopt;
  auto n = v->find("n");
  auto p = v->find("p");
  auto f = v->find("f");
  if (n == v->end() || !n->is_string() || p == v->end() || !p->is_number_integer() || f == v->end() ||
      !f->is_string())
    return std::nullopt;
  // Read as a wide signed number, so 70000 or -1 fails the range check instead of wrapping into a
  // port that looks valid.
  const auto porta = p->get<std::int64_t>();
  if (porta < 1 || porta > 65535) return std::nullopt;
  const auto& fs = f->get_ref<const std::string&>();
  if (fs.size() != 8 || !std::all_of(fs.begin(), fs.end(), [](char c) { return valor_hex(c) >= 0; }))
    return std::nullopt;
  Json o = Json::object();
  // The address comes from the sender of the datagram, not from what the answer says.
  o["ip"] = ip;
  o["nome"] = limpar_nome_do_tablet(n->get_ref<const std::string&>(), 60);
  o["porta"] = porta;
  o["f"] = fs;
  return o;
}

// ---- the commands ----

Resultado<Json> studio_remoto_ligar(contrato::App, std::string chave_texto, std::string nome) {
  const auto chave = ler_chave(chave_texto);
  if (!chave) return falha("Chave inválida.");
  auto s = slot().travar();
  if (!s) return falha("Tente de novo.");
  // Built at each call, so the addresses reflect the networks present now, limited to ordinary
  // interfaces and hotspots.
  auto endereco = [](std::uint16_t porta) {
    Json ips = Json::array();
    for (const auto& r : rede::listar_redes_locais(true).redes) {
      if (r.tipo != rede::TipoDeInterface::Comum && r.tipo != rede::TipoDeInterface::Hotspot) continue;
      ips.push_back(texto_do_ipv4(numero_ipv4(r.endereco)));
    }
    Json o = Json::object();
    o["porta"] = porta;
    o["ips"] = std::move(ips);
    return o;
  };
  // The same key leaves the running service and its tablets alone; a different key replaces the
  // service.
  if ((*s)->servico && (*s)->servico->chave == *chave) return endereco((*s)->porta);
  if ((*s)->servico) {
    (*s)->servico->parar.store(true);
    (*s)->anterior = std::exchange((*s)->servico, nullptr);
  }
  // The new listener uses the same port, so the old one has to close first. This also covers a
  // service stopped by studio_remoto_desligar, which doesn't wait itself.
  esperar_portas_livres((*s)->anterior);
  (*s)->anterior.reset();

  auto servico = std::make_shared<Servico>();
  servico->nome = limpar_nome_do_tablet(nome, 40);
  servico->chave = *chave;
  auto fd = ligar_tcp(PORTA);
  if (!fd) {
    const int e = fd.error();
    if (e == EADDRINUSE)
      return falha("Outro programa está usando a porta 8098. Feche o outro QZ Control aberto neste computador.");
    return falha("Não deu para ligar o controle pelo tablet (" + texto_do_erro(e) + ").");
  }
  sockaddr_in local{};
  socklen_t tam = sizeof local;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &tam) != 0) {
    const int e = errno;
    ::close(*fd);
    return falha("Não deu para ligar o controle pelo tablet (" + texto_do_erro(e) + ").");
  }
  const std::uint16_t porta = ntohs(local.sin_port);
  // Set before the thread starts, because the thread lowers it when it ends.
  servico->soquetes_abertos.store(1);
  const int escuta = *fd;
  if (!iniciar_thread_solta("studio-remoto", [escuta, servico] { aceitar_tablets(escuta, servico); })) {
    ::close(escuta);
    return falha("Não deu para ligar o controle pelo tablet (thread).");
  }
  const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (u < 0 || ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Without the UDP port the remote still works for a tablet that knows the address; only the
    // answers to searches are lost, so this is logged and not returned as a failure.
    const int e = errno;
    if (u >= 0) ::close(u);
    std::fprintf(stderr, "[studio-remoto] anúncio sem porta UDP: %s\n", texto_do_erro(e).c_str());
  } else {
    // Counted before the thread can end and lower it, and taken back below if the thread doesn't
    // start.
    servico->soquetes_abertos.fetch_add(1);
    if (!iniciar_thread_solta("studio-remoto-anuncio", [u, servico, porta] { anunciar_estudio(u, servico, porta); })) {
      ::close(u);
      servico->soquetes_abertos.fetch_sub(1);
    }
  }
  (*s)->servico = servico;
  (*s)->porta = porta;
  // The slot is filled only at the end, so a failure after the old service was stopped leaves the
  // remote switched off.
  return endereco(porta);
}

Resultado<Json> studio_remoto_desligar() {
  // Only raises the flag and returns: the threads notice it by themselves, and `anterior` keeps
  // the service for the next switch-on to wait on. Already switched off, it does nothing.
  if (auto s = slot().travar(); s && (*s)->servico) {
    (*s)->servico->parar.store(true);
    (*s)->anterior = std::exchange((*s)->servico, nullptr);
  }
  return Json(nullptr);
}

Resultado<Json> studio_remoto_clientes() {
  auto s = slot().travar();
  if (!s || !(*s)->servico) return Json::array();
  return coletar_tablets(*(*s)->servico);
}

Resultado<Json> studio_remoto_enviar(std::string mensagem) {
  if (mensagem.size() > MAIOR_ENVIO_DA_PAGINA) return falha("Mensagem grande demais.");
  auto s = slot().travar();
  if (!s || !(*s)->servico) return Json(nullptr);
  // The order is slot first, then tablets. The sessions lock the tablet list without the slot, so
  // the two locks are not taken in opposite orders.
  auto t = (*s)->servico->tablets.travar();
  if (!t) return Json(nullptr);
  // A full or closed queue loses this text for that tablet alone; the others still get it, and the
  // page isn't told.
  for (const auto& x : **t) x.saida->oferecer(mensagem);
  return Json(nullptr);
}

Json studio_remoto_procurar(std::optional<std::string> ip) {
  std::optional<std::uint32_t> alvo;
  // An address that can't be used is ignored, and the search goes on with the other targets.
  if (ip) alvo = alvo_da_procura(*ip);
  Json achados = Json::array();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return achados;
  // Port 0 lets the system choose a free one, and the answers come back to it.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return achados;
  }
  timeval tv{0, 120000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Order matters: the given address comes first and broadcast next, because later passes send to
  // the first two entries only.
  std::vector<std::uint32_t> alvos;
  if (alvo) alvos.push_back(*alvo);
  const int sim = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &sim, sizeof sim) == 0 &&
      std::find(alvos.begin(), alvos.end(), 0xFFFFFFFFu) == alvos.end())
    alvos.push_back(0xFFFFFFFFu);
  for (auto a : iem::enderecos_de_varredura(rede::listar_redes_locais(false).redes))
    if (std::find(alvos.begin(), alvos.end(), a) == alvos.end()) alvos.push_back(a);

  const auto fim = relogio().agora() + 1600ms;
  for (int passe = 0; relogio().agora() < fim; ++passe) {
    // Each pass listens for 400 ms, so 1.6 s hold at most four. With 254 targets the first two
    // passes ask them all, and the others ask just two.
    const std::size_t quantos = passe < 2 ? alvos.size() : std::min<std::size_t>(2, alvos.size());
    for (std::size_t i = 0; i < quantos; ++i) {
      sockaddr_in d{};
      d.sin_family = AF_INET;
      d.sin_port = htons(PORTA);
      d.sin_addr.s_addr = htonl(alvos[i]);
      ::sendto(fd, "QZSTU?", 6, 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
      // A short pause after every 16 datagrams, and after the last, spreads the burst out.
      if (i % 16 == 15 || i + 1 == quantos) relogio().dormir(3ms);
    }
    // Answers that came during the sending wait in the socket's buffer and are read here.
    const auto fim_da_escuta = relogio().agora() + 400ms;
    while (relogio().agora() < fim_da_escuta) {
      char buf[512];
      sockaddr_in de{};
      socklen_t tam = sizeof de;
      const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&de), &tam);
      if (n <= 0) continue;
      const auto quem = dotted(ntohl(de.sin_addr.s_addr));
      auto r = ler_resposta_da_procura(std::string_view(buf, static_cast<std::size_t>(n)), quem);
      if (!r) continue;
      // The same studio may answer each pass, so the first answer from an address is kept and
      // later ones are skipped.
      if (std::any_of(achados.begin(), achados.end(), [&](const Json& x) { return x["ip"] == quem; })) continue;
      // At the limit the oldest find gives way to the new one.
      if (achados.size() >= MAXIMO_DE_ESTUDIOS_ACHADOS) achados.erase(achados.begin());
      achados.push_back(std::move(*r));
    }
  }
  ::close(fd);
  return achados;
}

}  // namespace qz::studio::remoto

/*
 * Keeps one session with a UCNet console alive on its own thread and mirrors the console's state
 * for the page. abrir_studiolive_com starts the thread and returns a handle sharing the command
 * queue, the ready flag and the locked mirror with it. The session thread connects, calls iniciar
 * once and then rodada until it returns false; each round takes commands, reads TCP and UDP, and
 * checks the timers. Console frames change the mirror and become neutral changes sent to the
 * channel, while page writes are translated against the same mirror and queued for the loop to
 * send. Once perder or parar has run, the transport is gone and the session cannot resume.
 */
#include "mesas/studiolive/studiolive.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "mesas/cadencia_de_teste.hpp"
#include "mesas/endereco.hpp"
#include "mesas/studiolive/studiolive_capacidades.hpp"
#include "mesas/studiolive/studiolive_leitor.hpp"
#include "mesas/studiolive/studiolive_tabela.hpp"
#include "mesas/studiolive/studiolive_traducao.hpp"
#include "mesas/socket_udp.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/aleatorio.hpp"
#include "qz-comum/bytes.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/threads.hpp"

namespace qz::mesas {

using namespace std::chrono_literals;
using EL = EstadoDaLigacao;
using Instante = Relogio::Instante;

namespace {

// A full state goes out in slices of this size: 4500 changes make three events of 2000, 2000 and
// 500.
constexpr std::size_t MUDANCAS_POR_EVENTO = 2000;
constexpr int DATAGRAMAS_POR_RODADA = 256;

// ---- the real connection ----

class TransporteTcp final : public TransporteStudioLive {
 public:
  // Takes ownership of the descriptor, which the destructor closes. The queue may be null; ler
  // then waits on the sockets alone.
  TransporteTcp(int tcp, std::optional<SocketUdp> udp, std::shared_ptr<FilaStudioLive> comandos)
      : tcp_(tcp), udp_(std::move(udp)), comandos_(std::move(comandos)) {}
  ~TransporteTcp() override {
    if (tcp_ >= 0) ::close(tcp_);
  }

  // Loops because send may take only part of the data. False can come after some bytes have gone,
  // leaving a cut frame on the stream, so the link cannot be used for further frames.
  bool escrever_tudo(VistaDeBytes d) override {
    std::size_t feitos = 0;
    while (feitos < d.size()) {
      const auto n = ::send(tcp_, d.data() + feitos, d.size() - feitos, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // the send time-out (EAGAIN) included
      feitos += static_cast<std::size_t>(n);
    }
    return true;
  }

  Leitura ler(std::span<std::uint8_t> buffer) override {
    // Waits up to 10 ms for the first of the three sources, and this wait is what paces the whole
    // loop. poll ignores negative descriptors, so a missing queue or meter socket needs no case of
    // its own. A datagram only ends the wait here; rodada reads it later through receber.
    pollfd fds[3] = {{tcp_, POLLIN, 0},
                     {comandos_ ? comandos_->aviso() : -1, POLLIN, 0},
                     {udp_ ? udp_->fd() : -1, POLLIN, 0}};
    const int n = ::poll(fds, 3, 10);
    if (n < 0) {
      if (errno == EINTR) return {};
      return Leitura{Leitura::Tipo::erro, 0, texto_do_errno(errno)};
    }
    // The notice only wakes the loop; the commands are taken at the start of the next round. Left
    // uncleared, it would make the following polls return at once.
    if (fds[1].revents & POLLIN) comandos_->limpar_aviso();
    // Hang-up and error go on to recv as well, since recv is what tells an orderly end (0) from a
    // failure (errno).
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return {};
    // The socket is in blocking mode for the sake of sends, so this flag keeps a read that finds
    // nothing from stalling the round.
    const auto lidos = ::recv(tcp_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (lidos > 0) return Leitura{Leitura::Tipo::dados, static_cast<std::size_t>(lidos), {}};
    if (lidos == 0) return Leitura{Leitura::Tipo::fim, 0, {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
    return Leitura{Leitura::Tipo::erro, 0, texto_do_errno(errno)};
  }

  // Asks the system which port it picked when the socket was bound, and gives it in host byte
  // order.
  std::optional<std::uint16_t> porta_dos_medidores() const override {
    if (!udp_) return std::nullopt;
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getsockname(udp_->fd(), reinterpret_cast<sockaddr*>(&a), &n) != 0) return std::nullopt;
    return ntohs(a.sin_port);
  }
  bool tem_medidores() const override { return udp_.has_value(); }

  std::optional<Datagrama> receber(std::span<std::uint8_t> buffer) override {
    if (!udp_) return std::nullopt;
    const auto r = udp_->receber(buffer, MSG_DONTWAIT);
    if (r.tamanho < 0) return std::nullopt;
    return Datagrama{static_cast<std::size_t>(r.tamanho), r.ip};
  }

 private:
  int tcp_;
  std::optional<SocketUdp> udp_;
  std::shared_ptr<FilaStudioLive> comandos_;
};

bool bloqueante(int fd, bool sim) {
  const int f = ::fcntl(fd, F_GETFL);
  return f >= 0 && ::fcntl(fd, F_SETFL, sim ? (f & ~O_NONBLOCK) : (f | O_NONBLOCK)) == 0;
}

// Builds a random version 4 UUID and keeps the first 16 characters of its text: 8 digits, a dash,
// 4 digits, a dash and 2 digits, as in "xxxxxxxx-xxxx-4x". The variant digit falls in the part cut
// off.
std::string identificador_do_cliente() {
  std::array<std::uint8_t, 16> u{};
  aleatorio().preencher(u);
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string h = para_hex(u);
  const std::string texto = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
                            "-" + h.substr(20);
  return texto.substr(0, 16);
}

// Turns a parameter message into the value the mirror stores. A PV float that is NaN or infinite
// becomes null, because JSON has no such numbers.
ValorUcnet valor_do_parametro(const MensagemUcnet& m) {
  return std::visit(
      [](const auto& x) -> ValorUcnet {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, MensagemUcnet::PV>)
          return std::isfinite(x.valor) ? ValorUcnet(static_cast<double>(x.valor)) : ValorUcnet(nullptr);
        else if constexpr (std::is_same_v<X, MensagemUcnet::PC>) return ValorUcnet(x.valor);
        else return ValorUcnet(x.texto);
      },
      m.v);
}

std::string texto_de_memoria_demais() {
  return fmt::format("o espelho da mesa passaria de {} bytes de memória", MEMORIA_MAXIMA_STUDIOLIVE);
}

// Why the mirror has grown past its bounds, or nothing.
std::optional<std::string> excesso_do_espelho(const EstadoStudioLive& e) {
  // The cost is the running total kept beside the values, so this check does not walk the map and
  // can follow each stored key.
  if (e.custo_dos_valores > MEMORIA_MAXIMA_STUDIOLIVE) return texto_de_memoria_demais();
  if (e.valores.size() > CHAVES_MAXIMAS_STUDIOLIVE) return fmt::format("mais de {} chaves", CHAVES_MAXIMAS_STUDIOLIVE);
  return std::nullopt;
}

void acrescentar(std::vector<MudancaNeutra>& lote, std::vector<MudancaNeutra> m) {
  lote.insert(lote.end(), std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
}

}  // namespace

// Connects in non-blocking mode so that prazo can bound the attempt, then puts the socket back in
// blocking mode for sends limited by a time-out. On failure the descriptor is closed before the
// error text is returned.
Resultado<std::unique_ptr<TransporteStudioLive>> conectar_studiolive(std::uint32_t ip, std::uint16_t porta,
                                                                     Duracao prazo,
                                                                     std::shared_ptr<FilaStudioLive> comandos) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return falha(texto_do_errno(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(porta);
  auto fechar_com = [fd](int erro) {
    ::close(fd);
    return falha(texto_do_errno(erro));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return fechar_com(errno);
    const auto fim = std::chrono::steady_clock::now() + prazo;
    for (;;) {
      // Worked out again on each pass, so signals that interrupt poll cannot stretch the deadline.
      // Less than a whole millisecond left rounds down to 0 and counts as timed out.
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
      if (resta.count() <= 0) return fechar_com(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(resta.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fechar_com(errno);
      if (n == 0) return fechar_com(ETIMEDOUT);
      break;
    }
    // A refused connection also makes the socket writable, so only SO_ERROR tells whether the
    // connect succeeded.
    int erro = 0;
    socklen_t tam = sizeof erro;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &erro, &tam) != 0) return fechar_com(errno);
    if (erro != 0) return fechar_com(erro);
  }
  (void)bloqueante(fd, true);
  // Parameter frames are small; without this option Nagle's algorithm could hold one back until
  // earlier data is acknowledged.
  const int sim = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &sim, sizeof sim);
  // Splits milliseconds into seconds and microseconds: 2500 ms would give 2 s and 500000 us. The
  // limit applies to each send call, and escrever_tudo reports its expiry as a failed write.
  timeval envio{};
  envio.tv_sec = PRAZO_DE_ENVIO_STUDIOLIVE.count() / 1000;
  envio.tv_usec = static_cast<suseconds_t>((PRAZO_DE_ENVIO_STUDIOLIVE.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &envio, sizeof envio);

  // Without a meter socket the session still runs, with no meters.
  std::optional<SocketUdp> udp;
  int erro = 0;
  if (auto u = SocketUdp::abrir(erro); u && bloqueante(u->fd(), false)) udp = std::move(*u);
  return std::make_unique<TransporteTcp>(fd, std::move(udp), std::move(comandos));
}

// ---- the loop ----

LacoStudioLive::LacoStudioLive(SessaoStudioLive s, std::unique_ptr<TransporteStudioLive> transporte)
    : s_(std::move(s)), t_(std::move(transporte)), leitura_(65536), datagrama_(2048) {
  fluxo_.reserve(65536);
}

void LacoStudioLive::evento(EventoMesa e) { enviar_evento_mesa_e_esquecer(s_.canal, e); }

// Sends a status only on a real change, so rodada can call it round after round without repeating
// events.
void LacoStudioLive::mudar(EL e) {
  if (ligacao_ == e) return;
  ligacao_ = e;
  evento({EventoMesa::Status{e}});
}

bool LacoStudioLive::escrever(std::string_view tipo, VistaDeBytes carga, std::uint32_t endereco) {
  return t_ && t_->escrever_tudo(montar_quadro_ucnet(tipo, carga, endereco));
}

// Must run once, before the first rodada. Failed writes are not acted on here: without an answer
// from the console, the deadlines in rodada end the session.
void LacoStudioLive::iniciar(Instante agora) {
  ligacao_ = EL::sincronizando;
  evento({EventoMesa::Status{EL::sincronizando}});
  if (t_->tem_medidores())
    if (auto porta = t_->porta_dos_medidores()) {
      // The UM payload is the meter port, low byte first: port 12345 (0x3039) is sent as 0x39
      // 0x30.
      std::uint8_t p[2];
      escrever_u16_le(p, *porta);
      (void)escrever("UM", p, ENDERECO_UCNET_UM);
    }
  identificador_ = identificador_do_cliente();
  (void)escrever("JM", carga_jm(json_de_inscricao("QZ Control", identificador_)), ENDERECO_UCNET);
  // All three clocks start together: the wait for the full state, the silence limits and the
  // keep-alive.
  fim_do_aperto_ = ultimo_recebido_ = ultimo_ka_ = agora;
  // Set one interval back so that the first meter list need not wait.
  ultimos_medidores_ = agora - s_.cadencia.intervalo_de_medidores;
}

// Ends the session as lost. Pending changes go out before the status, so the page gets them while
// the session still counts as open. Dropping t_ closes the sockets and makes later rounds return
// false, so callers must return at once without touching it.
void LacoStudioLive::perder(std::string motivo) {
  mandar_lote();
  s_.pronta->store(false);
  diagnostico("[mesa-studiolive] {}: sessão perdida: {}", s_.info.host, motivo);
  if (!guardadas_.empty())
    diagnostico("[mesa-studiolive] {}: {} escritas não chegaram à mesa", s_.info.host, guardadas_.tirar().size());
  ligacao_ = EL::perdida;
  evento({EventoMesa::Status{EL::perdida}});
  medidores_pendentes_.reset();
  t_.reset();
}

// Empties the mirror before ending the session, so an oversized state does not stay in memory
// while the handle lives. It takes the state lock itself, so a caller holding that lock must
// release it first.
void LacoStudioLive::recusar_estado(std::string motivo) {
  if (auto g = s_.estado->travar()) {
    EstadoStudioLive& e = **g;
    trocar_valores_studiolive(e, MapaDeEstado{}, 0);
    e.listas.clear();
  }
  ::malloc_trim(0);  // the freed nodes are small: without this the heap keeps them
  perder("estado recusado: " + motivo);
}

// Used when an exception leaves the loop. A session already ended keeps its final status and does
// not report a second one.
void LacoStudioLive::falhar(std::string motivo) {
  if (ligacao_ == EL::perdida || ligacao_ == EL::desconectada) return;
  perder(std::move(motivo));
}

// The orderly end: the console is told to unsubscribe, as far as the link still allows, and the
// status is desconectada rather than perdida.
void LacoStudioLive::parar() {
  mandar_lote();
  (void)escrever("JM", carga_jm(json_de_desinscricao()), ENDERECO_UCNET);
  s_.pronta->store(false);
  ligacao_ = EL::desconectada;
  evento({EventoMesa::Status{EL::desconectada}});
  t_.reset();
}

void LacoStudioLive::mandar_lote() {
  if (lote_.empty()) return;
  evento({EventoMesa::Mudancas{std::move(lote_)}});
  // A moved-from vector has no guaranteed content, so it is cleared before the next batch.
  lote_.clear();
}

// Applies an unpacked transfer, either a full state that replaces the mirror or a partial one
// merged into it. False means that the session has ended; a transfer skipped as unreadable returns
// true.
bool LacoStudioLive::estado(VistaDeBytes dados) {
  auto arvore = abrir_zb(dados);
  if (!arvore) {
    if (arvore.error().limite) {
      recusar_estado(std::move(arvore.error().texto));
      return false;
    }
    return true;  // a transfer that does not unpack is skipped
  }
  MapaDeEstado novo;
  // achatar_estado takes the cost of what it stores out of this budget, and the cost of the new
  // map is what was spent: a budget of 100 with 30 left means a cost of 70.
  std::size_t resta = MEMORIA_MAXIMA_STUDIOLIVE;
  if (!achatar_estado(*arvore, "", novo, resta)) {
    // The half-built map and the tree are released first, so that the malloc_trim in
    // recusar_estado can hand their memory back too.
    novo = MapaDeEstado{};
    arvore = ValorUcnet();
    recusar_estado(texto_de_memoria_demais());
    return false;
  }
  const std::size_t custo_novo = MEMORIA_MAXIMA_STUDIOLIVE - resta;
  if (novo.size() > CHAVES_MAXIMAS_STUDIOLIVE) {
    novo = MapaDeEstado{};
    recusar_estado(fmt::format("mais de {} chaves", CHAVES_MAXIMAS_STUDIOLIVE));
    return false;
  }
  // Only an object whose "id" is the string "Synchronize" is a full state; other transfers are
  // merged as partial ones.
  const auto id = arvore->is_object() ? arvore->find("id") : arvore->end();
  const bool completo = id != arvore->end() && id->is_string() && id->get_ref<const std::string&>() == "Synchronize";

  // Locked only after unpacking and flattening, so a page write does not wait for that work.
  auto g = s_.estado->travar();
  if (!g) {
    perder("trava da sessão quebrada");
    return false;
  }
  EstadoStudioLive& e = **g;
  if (!completo) {
    // The keys are remembered and read back only after all the values are stored, because the
    // reader looks at the whole mirror and would otherwise see half an update.
    std::vector<std::string> chaves;
    chaves.reserve(novo.size());
    for (auto& [k, v] : novo) {
      chaves.push_back(k);
      guardar_valor_studiolive(e, k, std::move(v));
      if (auto motivo = excesso_do_espelho(e)) {
        g.reset();
        recusar_estado(std::move(*motivo));
        return false;
      }
    }
    for (const auto& k : chaves) acrescentar(lote_, ler_estado_studiolive(k, e, e.contagens));
    return true;
  }

  // Replaces the map instead of merging, so keys missing from the new state disappear.
  trocar_valores_studiolive(e, std::move(novo), custo_novo);
  e.listas = listas_de_fontes_geq(*arvore);
  const std::string nome = texto_da_chave_studiolive(e.valores, "global/mixer_name").value_or("");
  if (!e_studiolive(nome)) {
    g.reset();
    perder(fmt::format("o modelo \"{}\" não é uma StudioLive", nome));
    return false;
  }
  // Two copies: the one in the mirror serves readers under the lock, and contagens_ lets the loop
  // map meters without taking it.
  e.contagens = contar_faixas_studiolive(e.valores);
  contagens_ = e.contagens;
  s_.info.modelo = nome;
  s_.info.firmware = texto_da_chave_studiolive(e.valores, "global/mixer_version");
  // The changes are worked out under the lock, but the events go out after its release, so a slow
  // channel cannot block page writes.
  auto completa = ler_estado_completo_studiolive(e, e.contagens);
  g.reset();

  // Earlier changes go first; sent after the full state, they would overwrite newer values on the
  // page.
  mandar_lote();
  evento({EventoMesa::Identidade{copiar_info_da_mesa(s_.info)}});
  evento({capacidades_studiolive(contagens_, true)});
  for (std::size_t i = 0; i < completa.size(); i += MUDANCAS_POR_EVENTO) {
    const auto fim = std::min(completa.size(), i + MUDANCAS_POR_EVENTO);
    evento({EventoMesa::Mudancas{std::vector<MudancaNeutra>(std::make_move_iterator(completa.begin() + i),
                                                            std::make_move_iterator(completa.begin() + fim))}});
  }
  // Set before the ao_vivo status, so a write the page makes on seeing that status is not refused.
  s_.pronta->store(true);
  mudar(EL::ao_vivo);
  sincronizada_ = true;
  return true;
}

// Stores one parameter in the mirror. Before the first full state nothing is sent to the page,
// since that state will report the stored values together.
bool LacoStudioLive::parametro(MensagemUcnet m) {
  auto g = s_.estado->travar();
  if (!g) {
    perder("trava da sessão quebrada");
    return false;
  }
  EstadoStudioLive& e = **g;
  const std::string& chave = m.chave();
  ValorUcnet valor = valor_do_parametro(m);
  // A change of effect type is handled while the mirror still holds the old type, so this must
  // come before the value is stored. Before the first full state its changes are dropped.
  if (valor.is_number() && chave.starts_with("fx/ch") && chave.ends_with("/type")) {
    auto nulas = mudancas_de_tipo_de_efeito(e, chave, valor.get<double>());
    if (sincronizada_) acrescentar(lote_, std::move(nulas));
  }
  guardar_valor_studiolive(e, chave, std::move(valor));
  if (auto motivo = excesso_do_espelho(e)) {
    g.reset();
    recusar_estado(std::move(*motivo));
    return false;
  }
  if (sincronizada_) acrescentar(lote_, ler_estado_studiolive(chave, e, e.contagens));
  return true;
}

bool LacoStudioLive::faders(const DatagramaDeMedidores& d) {
  auto g = s_.estado->travar();
  if (!g) {
    perder("trava da sessão quebrada");
    return false;
  }
  EstadoStudioLive& e = **g;
  for (const auto& b : d.blocos) {
    // The first type byte is an index into the block names; one beyond the table is skipped.
    if (b.tipo[0] >= BLOCOS_UCNET.size()) continue;
    const std::string_view nome = BLOCOS_UCNET[b.tipo[0]];
    for (std::size_t i = 0; i < b.medidas.size(); ++i) {
      // Channels count from 1, so measure 0 of a block belongs to ch1.
      const std::string chave = fmt::format("{}/ch{}/volume", nome, i + 1);
      // Maps the 16-bit reading to 0..1. Differences of up to one and a half steps are ignored as
      // rounding: with 0.5 stored (step 32767.5), a reading of 32768 changes nothing and 32770 is
      // stored and reported.
      const double novo = b.medidas[i] / 65535.0;
      if (auto atual = numero_da_chave_studiolive(e.valores, chave); atual && std::fabs(*atual - novo) <= 1.5 / 65535)
        continue;
      guardar_valor_studiolive(e, chave, ValorUcnet(novo));
      if (auto motivo = excesso_do_espelho(e)) {
        g.reset();
        recusar_estado(std::move(*motivo));
        return false;
      }
      acrescentar(lote_, ler_estado_studiolive(chave, e, e.contagens));
    }
  }
  return true;
}

// False means that the session ended while the frame was handled. Frames of other types and
// payloads that do not parse return true, so one bad frame does not stop the rest.
bool LacoStudioLive::quadro(const QuadroUcnet& q) {
  if (q.e("ZB")) {
    auto d = dados_de_zb(q.carga);
    return !d || estado(*d);
  }
  if (q.e("CK")) {
    auto p = ler_pedaco_ck(q.carga);
    if (!p) return true;
    // montagem_ keeps the pieces between frames; the piece that completes the transfer sends it
    // down the same path as a ZB frame.
    auto completo = reunir_pedacos_ucnet(montagem_, p->deslocamento, p->total, p->pedaco);
    return !completo || estado(*completo);
  }
  if (q.e("PV") || q.e("PS") || q.e("PC")) {
    auto m = q.e("PV") ? ler_carga_pv(q.carga) : q.e("PS") ? ler_carga_ps(q.carga) : ler_carga_pc(q.carga);
    return !m || parametro(std::move(*m));
  }
  if (q.e("MS") && sincronizada_) {
    auto d = ler_medidores_ucnet(q.carga);
    if (d && d->etiqueta == "fdrs") return faders(*d);
  }
  return true;
}

void LacoStudioLive::datagrama(VistaDeBytes d, std::uint32_t ip, Instante agora) {
  // Only a UCNet frame from the console counts as hearing from it: a stray datagram from its
  // address must not keep a dead link alive.
  if (ip != s_.ip || !e_datagrama_ucnet(d)) return;
  ultimo_recebido_ = agora;
  // The two type letters sit at offsets 6 and 7. Meters wait for the full state because the
  // channel counts used to map them come from it.
  if (d[6] != 'M' || d[7] != 'S' || !sincronizada_) return;
  auto m = ler_medidores_ucnet(d.subspan(CABECALHO_UCNET));
  if (!m || m->etiqueta != "levl") return;
  std::vector<Medidor> lista;
  for (auto& l : medidores_studiolive(m->blocos, contagens_)) lista.push_back(Medidor{std::move(l.chave), l.nivel});
  // Overwrites a list not yet sent: between two meter events only the newest readings matter.
  medidores_pendentes_ = std::move(lista);
}

// Runs one round at the given time and returns false once the session is over. The caller supplies
// the clock, so the timed rules can be driven without real waiting.
bool LacoStudioLive::rodada(Instante agora) {
  if (!t_) return false;
  const auto& cad = s_.cadencia;
  // 1: commands.
  for (;;) {
    ComandoStudioLive c;
    const auto tomada = s_.comandos->tomar(c);
    if (tomada == FilaStudioLive::Tomada::vazia) break;
    // A closed queue ends the session in the same orderly way as an explicit Parar.
    if (tomada == FilaStudioLive::Tomada::fechada || std::holds_alternative<ComandoStudioLive::Parar>(c.v)) {
      parar();
      return false;
    }
    for (auto& m : std::get<ComandoStudioLive::Enviar>(c.v).mensagens) {
      // The console hears nothing now: the write waits for it (the newest per key).
      if (ligacao_ == EL::atrasada) {
        // Copied because m is moved in the same call, and a reference to its key could then point
        // into a moved-from message.
        const std::string chave = m.chave();
        guardadas_.guardar(chave, std::move(m));
        continue;
      }
      if (!enviar_parametro_ucnet(*t_, m)) {
        perder("a escrita na mesa falhou");
        return false;
      }
    }
  }
  // 2: the TCP stream.
  const auto r = t_->ler(leitura_);
  if (r.tipo == TransporteStudioLive::Leitura::Tipo::fim) {
    perder("a mesa fechou a ligação");
    return false;
  }
  if (r.tipo == TransporteStudioLive::Leitura::Tipo::erro) {
    perder("leitura falhou: " + r.erro);
    return false;
  }
  if (r.tipo == TransporteStudioLive::Leitura::Tipo::dados) {
    // TCP keeps no frame borders: whole frames are taken off the front, and a cut one stays in
    // fluxo_ until later reads complete it.
    fluxo_.insert(fluxo_.end(), leitura_.begin(), leitura_.begin() + static_cast<std::ptrdiff_t>(r.tamanho));
    const auto quadros = separar_quadros_ucnet(fluxo_);
    // Only whole frames count as hearing from the console.
    if (!quadros.empty()) ultimo_recebido_ = agora;
    for (const auto& q : quadros)
      if (!quadro(q)) return false;
    mandar_lote();
  }
  // 3: datagrams; a flood of them cannot hold the loop away from its commands.
  for (int k = 0; k < DATAGRAMAS_POR_RODADA && t_->tem_medidores(); ++k) {
    auto d = t_->receber(datagrama_);
    if (!d) break;
    // The length is held to the buffer size, so the view cannot reach past the bytes the buffer
    // owns.
    datagrama(std::span<const std::uint8_t>(datagrama_.data(), std::min(d->tamanho, datagrama_.size())), d->ip, agora);
  }
  // 4: meters, at most one event per interval.
  if (medidores_pendentes_ && agora - ultimos_medidores_ >= cad.intervalo_de_medidores) {
    evento({EventoMesa::Medidores{std::move(*medidores_pendentes_)}});
    medidores_pendentes_.reset();
    ultimos_medidores_ = agora;
  }
  // 5: keep-alive.
  if (agora - ultimo_ka_ >= cad.intervalo_ka) {
    // Set to the present time rather than moved on by one interval, so a long pause is followed by
    // one keep-alive and not a burst.
    ultimo_ka_ = agora;
    if (!escrever("KA", {}, ENDERECO_UCNET)) {
      perder("o keep-alive não foi escrito");
      return false;
    }
  }
  // 6-8: deadlines and silence.
  if (!sincronizada_ && agora - fim_do_aperto_ > cad.prazo_de_sincronia) {
    perder("sem estado completo no prazo");
    return false;
  }
  if (agora - ultimo_recebido_ > cad.perda) {
    perder("a mesa ficou muda");
    return false;
  }
  if (sincronizada_) {
    // Noted before mudar changes the state, since only the step from atrasada to ao_vivo releases
    // the held writes. For the late state to show, vida must be shorter than perda: with 5 s and
    // 10 s, 6 s of silence gives atrasada and 11 s ends the session.
    const bool voltou = ligacao_ == EL::atrasada;
    mudar(agora - ultimo_recebido_ > cad.vida ? EL::atrasada : EL::ao_vivo);
    if (voltou && ligacao_ == EL::ao_vivo && !mandar_guardadas()) return false;
  }
  return true;
}

bool LacoStudioLive::mandar_guardadas() {
  for (const auto& m : guardadas_.tirar())
    if (!enviar_parametro_ucnet(*t_, m)) {
      perder("a escrita na mesa falhou");
      return false;
    }
  return true;
}

// The body of the session thread. Status, identity and empty capabilities go out before the
// connection attempt, which may block for its whole deadline, so the page has something to show
// meanwhile.
void sessao_studiolive(SessaoStudioLive s, ConectorStudioLive conector) {
  // Kept apart because s is moved into the loop, and the queue must still be closed at the end.
  auto comandos = s.comandos;
  enviar_evento_mesa_e_esquecer(s.canal, {EventoMesa::Status{EL::conectando}});
  enviar_evento_mesa_e_esquecer(s.canal, {EventoMesa::Identidade{copiar_info_da_mesa(s.info)}});
  enviar_evento_mesa_e_esquecer(s.canal, {capacidades_studiolive(ContagensStudioLive{}, false)});
  auto t = conector(s.ip, s.porta, s.cadencia.prazo_de_conexao, s.comandos);
  if (!t) {
    diagnostico("[mesa-studiolive] {}: a ligação não abriu: {}", s.info.host, t.error());
    enviar_evento_mesa_e_esquecer(s.canal, {EventoMesa::Status{EL::perdida}});
  } else {
    LacoStudioLive laco(std::move(s), std::move(*t));
    // An exception leaving a thread's function would terminate the process, so it is turned into a
    // lost session here.
    try {
      laco.iniciar(relogio().agora());
      while (laco.rodada(relogio().agora())) {
      }
    } catch (const std::exception& e) {
      laco.falhar(fmt::format("falha na sessão: {}", e.what()));
    } catch (...) {
      laco.falhar("falha na sessão");
    }
  }
  // Reached after a failed connection as well as after a finished loop, because the handle may
  // outlive both and still try to queue commands.
  comandos->fechar_receptor();
}

// ---- the handle ----

ControleStudioLive::ControleStudioLive(std::shared_ptr<FilaStudioLive> c, std::shared_ptr<std::atomic<bool>> p,
                                       EstadoStudioLiveCompartilhado e, std::thread l)
    : comandos(std::move(c)), pronta(std::move(p)), estado(std::move(e)), linha(std::move(l)) {}

// Asks the session to stop but does not wait. Detaching is needed because destroying a joinable
// std::thread terminates the process; the session thread goes on with its own shared references.
// Use fechar to wait for the end.
ControleStudioLive::~ControleStudioLive() {
  if (comandos) {
    (void)comandos->enviar(ComandoStudioLive{ComandoStudioLive::Parar{}});
    comandos->soltar_remetente();
  }
  if (linha && linha->joinable()) linha->detach();
}

CodigoDeEscrita ControleStudioLive::escrever(const std::string& caminho, const ValorDaMesa& valor) {
  return escrever_studiolive(*this, caminho, valor);
}

void ControleStudioLive::fechar() { fechar_studiolive(*this); }

// Translates the write under the lock and stores the result in the mirror at once, so the next
// write is translated against it even before the loop has sent anything. The result enfileirada
// means queued, not received by the console.
CodigoDeEscrita escrever_studiolive(ControleStudioLive& c, const std::string& caminho, const ValorDaMesa& valor) {
  if (!c.pronta->load()) return CodigoDeEscrita::sessao_encerrada;
  std::vector<MensagemUcnet> mensagens;
  {
    auto g = c.estado->travar();
    if (!g) return CodigoDeEscrita::sessao_encerrada;
    EstadoStudioLive& e = **g;
    const ContagensStudioLive contagens = e.contagens;
    auto t = traduzir_studiolive(caminho, valor, e, contagens);
    if (!t) return CodigoDeEscrita::nao_enderecavel;
    // Fader levels are left for the console to report; everything else is taken as written.
    for (const auto& m : *t)
      if (!m.chave().ends_with("/volume")) guardar_valor_studiolive(e, m.chave(), valor_do_parametro(m));
    // Moved out of the locked block so that the queue is used without holding the state lock.
    mensagens = std::move(*t);
  }
  // A valid write that needs no message counts as accepted, without waking the loop.
  if (mensagens.empty()) return CodigoDeEscrita::enfileirada;
  return c.comandos->enviar(ComandoStudioLive{ComandoStudioLive::Enviar{std::move(mensagens)}})
             ? CodigoDeEscrita::enfileirada
             : CodigoDeEscrita::sessao_encerrada;
}

// Stops the session and waits for its thread, so it must not be called from that thread or while
// holding the state lock, which the loop may need in order to finish.
void fechar_studiolive(ControleStudioLive& c) {
  if (c.comandos) (void)c.comandos->enviar(ComandoStudioLive{ComandoStudioLive::Parar{}});
  if (c.linha) {
    // Taken out of the handle before joining, so a second call, or the destructor, finds no thread
    // left.
    std::thread t = std::move(*c.linha);
    c.linha.reset();
    if (t.joinable()) t.join();
  }
}

// The address is resolved on the caller's thread, so a bad host is reported directly and no
// session starts. A connection that fails later shows up only as a status event.
ControleAberto abrir_studiolive_com(const std::string& host, std::uint16_t porta,
                                    const std::optional<std::string>& modelo, CadenciaStudioLive cadencia,
                                    plataforma::Canal canal, ConectorStudioLive conector) {
  auto ip = ipv4_da_mesa(host, porta, SOCK_STREAM);
  if (!ip) return falha(std::move(ip).error());
  SessaoStudioLive s;
  s.ip = *ip;
  s.porta = porta;
  s.cadencia = cadencia;
  s.info = InfoDaMesa{"ucnet", "PreSonus", modelo.value_or("StudioLive"), host, std::nullopt, std::nullopt, true};
  s.canal = std::move(canal);
  // Copied before s is moved away; these shared pointers are what ties the handle to the running
  // session.
  auto comandos = s.comandos;
  auto pronta = s.pronta;
  auto estado = s.estado;
  try {
    // Held through a shared_ptr so that the lambda stays copyable while the session and connector
    // are moved out inside the thread.
    auto corpo = std::make_shared<std::pair<SessaoStudioLive, ConectorStudioLive>>(std::move(s), std::move(conector));
    std::thread t = iniciar_thread("mesa-studiolive", [corpo] {
      sessao_studiolive(std::move(corpo->first), std::move(corpo->second));
    });
    return std::make_unique<ControleStudioLive>(comandos, pronta, estado, std::move(t));
  } catch (const std::system_error& e) {
    return falha(e.what());
  }
}

ControleAberto abrir_studiolive(const std::string& host, std::uint16_t porta, const std::optional<std::string>& modelo,
                                CadenciaStudioLive cadencia, plataforma::Canal canal) {
  return abrir_studiolive_com(host, porta, modelo, cadencia, std::move(canal), conectar_studiolive);
}

std::optional<CadenciaStudioLive> cadencia_studiolive_do_ambiente() {
  using C = CadenciaStudioLive;
  // Ties each external name to the field it sets; the values of cadencia_studiolive are the base
  // they are applied to.
  static constexpr CampoDeCadencia<C> CAMPOS[] = {
      {"prazoDeConexao", &C::prazo_de_conexao}, {"intervaloKa", &C::intervalo_ka}, {"vida", &C::vida},
      {"perda", &C::perda}, {"prazoDeSincronia", &C::prazo_de_sincronia},
      {"intervaloDeMedidores", &C::intervalo_de_medidores}};
  return cadencia_com_campos(VARIAVEL_DA_CADENCIA_STUDIOLIVE, "[mesa-studiolive]", cadencia_studiolive(), CAMPOS);
}

}  // namespace qz::mesas

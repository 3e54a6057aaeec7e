/*
 * Runs a session with an X32 or X-Air console over OSC on UDP. abrir_x32 starts a thread that
 * turns LacoX32 until the session ends; other threads reach it through CanalX32, a queue whose
 * eventfd wakes the loop's wait. A turn takes the commands, sends due writes, read-backs and
 * queries, receives at most one datagram and then judges the silence. A write is applied to the
 * loop's state at once, sent with spacing, read back once settled, and repeated until the console
 * shows it or the retries are spent. Inside the loop addresses keep the X32 form and are
 * translated on the way in and out for an X-Air.
 */
#include "mesas/x32/x32.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "mesas/cadencia_de_teste.hpp"
#include "mesas/endereco.hpp"
#include "mesas/x32/x32_capacidades.hpp"
#include "mesas/x32/x32_leitor.hpp"
#include "mesas/x32/x32_traducao.hpp"
#include "mesas/x32/x32_listas.hpp"
#include "mesas/x32/x32_medidores.hpp"
#include "mesas/socket_udp.hpp"
#include "qz-comum/erros.hpp"
#include "mesas/x32/xair.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/threads.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

using namespace std::chrono_literals;
using EL = EstadoDaLigacao;

// ---- command channel ----

CanalX32::CanalX32() : aviso_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// fechar_receptor may have closed the descriptor already; it leaves -1, so it is not closed twice.
CanalX32::~CanalX32() {
  if (aviso_ >= 0) ::close(aviso_);
}

namespace {
// Adds 1 to the eventfd counter. The result can be ignored: the non-blocking write fails for a
// full counter, and then the reader is due to wake anyway.
void avisar(int fd) {
  if (fd < 0) return;
  const std::uint64_t um = 1;
  (void)!::write(fd, &um, sizeof um);
}
}  // namespace

// True means queued, not sent. False means the loop has ended and the command was dropped.
bool CanalX32::enviar(ComandoX32 c) {
  {
    std::lock_guard l(m_);
    if (receptor_fechado_) return false;
    fila_.push_back(std::move(c));
    avisar(aviso_);  // under the lock: the reader may close the descriptor as it ends
  }
  return true;
}

// Tells the loop that its session object is gone. Commands already queued are still handed out;
// tomar reports fechado once the queue is empty.
void CanalX32::soltar_remetente() {
  {
    std::lock_guard l(m_);
    sem_remetente_ = true;
    avisar(aviso_);
  }
}

// The loop's side is over: what is still queued is discarded and later calls of enviar return
// false. The lock keeps a sender from writing to the descriptor while it closes.
void CanalX32::fechar_receptor() {
  std::lock_guard l(m_);
  receptor_fechado_ = true;
  fila_.clear();
  // A lost session's handle stays in the registry until the page closes it: it keeps no
  // descriptor meanwhile.
  if (aviso_ >= 0) ::close(aviso_);
  aviso_ = -1;
}

// Returns at once even with nothing queued; the waiting is done by the transport's poll on aviso_.
CanalX32::Tomada CanalX32::tomar(ComandoX32& saida) {
  std::lock_guard l(m_);
  if (!fila_.empty()) {
    saida = std::move(fila_.front());
    fila_.pop_front();
    return Tomada::comando;
  }
  return sem_remetente_ ? Tomada::fechado : Tomada::vazio;
}

// One read sets the counter back to zero however many commands were announced. The commands stay
// in fila_ for the next turn.
void CanalX32::limpar_aviso() {
  std::uint64_t n = 0;
  if (aviso_ >= 0) (void)!::read(aviso_, &n, sizeof n);
}

// ---- the query queue ----

FilaDeConsultasX32::Lista::Lista(std::vector<std::string> e) {
  // Reserved first: the positions hold views of the addresses, which must not move.
  enderecos.reserve(e.size());
  for (auto& x : e) {
    if (posicao.contains(x)) continue;  // a repeat waits once, where it first came
    enderecos.push_back(std::move(x));
    posicao.emplace(enderecos.back(), enderecos.size() - 1);
  }
}

FilaDeConsultasX32::FilaDeConsultasX32(std::initializer_list<std::string> enderecos) {
  for (const auto& e : enderecos) acrescentar(e);
}

// False when the address already waits, in the rest of the start list or in fila_. One already
// taken may wait again: with proximo_ at 3, the address at position 1 is accepted and the one at
// position 5 refused.
bool FilaDeConsultasX32::acrescentar(std::string endereco) {
  if (inicio_) {
    const auto it = inicio_->posicao.find(endereco);
    if (it != inicio_->posicao.end() && it->second >= proximo_) return false;
  }
  // The set takes its copy first, since the next line moves the address away.
  if (!esperando_.insert(endereco).second) return false;
  fila_.push_back(std::move(endereco));
  return true;
}

// The queue must not be empty; consultas checks before it calls. The start list goes first and is
// consumed by advancing proximo_, which keeps the positions recorded in posicao valid.
std::string FilaDeConsultasX32::tirar() {
  if (restam_do_inicio() > 0) return inicio_->enderecos[proximo_++];
  std::string e = std::move(fila_.front());
  fila_.pop_front();
  esperando_.erase(e);
  return e;
}

void FilaDeConsultasX32::clear() {
  inicio_.reset();
  proximo_ = 0;
  fila_.clear();
  esperando_.clear();
}

// Walks what still waits as one sequence, the rest of the start list and then fila_. With 2 left
// of the start list, index 1 is its last address and index 3 is fila_[1].
const std::string& FilaDeConsultasX32::Iterador::operator*() const {
  const std::size_t n = f_->restam_do_inicio();
  return i_ < n ? f_->inicio_->enderecos[f_->proximo_ + i_] : f_->fila_[i_ - n];
}

// ---- events ----

// ---- the session's UDP transport ----

namespace {

// Works without a channel too, and then waits on the socket alone. Sending reports nothing back,
// so the loop finds a lost write by reading it back.
class TransporteUdp final : public TransporteX32 {
 public:
  TransporteUdp(SocketUdp socket, std::uint32_t ip, std::uint16_t porta, std::shared_ptr<CanalX32> canal)
      : socket_(std::move(socket)), ip_(ip), porta_(porta), canal_(std::move(canal)) {}

  void enviar(std::span<const std::uint8_t> d) override { socket_.enviar(d, ip_, porta_); }

  Recebido receber(std::span<std::uint8_t> buffer) override {
    // A command pushed while the loop waits ends the wait, so that writes leave at once.
    pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {canal_ ? canal_->aviso() : -1, POLLIN, 0}};
    // The wait lasts at most 15 ms, so the timers of turno keep running on a silent link. The
    // second descriptor is passed just when the channel still has one.
    const int n = ::poll(fds, canal_ && canal_->aviso() >= 0 ? 2 : 1, 15);
    if (n < 0) {
      // A signal cut the wait short: this counts as a turn without a datagram, not as a failure of
      // the socket.
      if (errno == EINTR) return {};
      return Recebido{Recebido::Tipo::erro, 0, 0, texto_do_errno(errno)};
    }
    if (fds[1].revents & POLLIN) canal_->limpar_aviso();
    // POLLERR goes on to the receive call, which fetches the pending error; the harmless kinds are
    // dropped there and the others end the session.
    if (!(fds[0].revents & (POLLIN | POLLERR))) return {};
    // poll can announce a datagram that the kernel then discards, for instance over its checksum,
    // so the receive must not wait for it.
    const auto r = socket_.receber(buffer, MSG_DONTWAIT);
    if (r.tamanho < 0) {
      if (erro_de_recepcao_inofensivo(r.erro)) return {};
      return Recebido{Recebido::Tipo::erro, 0, 0, texto_do_errno(r.erro)};
    }
    return Recebido{Recebido::Tipo::datagrama, static_cast<std::size_t>(r.tamanho), r.ip, {}};
  }

 private:
  SocketUdp socket_;
  std::uint32_t ip_;
  std::uint16_t porta_;
  std::shared_ptr<CanalX32> canal_;
};

// Text that is not valid UTF-8 becomes empty, and only ASCII letters change case.
std::string aparado_em_maiusculas(std::string_view t) {
  std::string s(utf8::aparar(utf8::valido(t) ? t : std::string_view()));
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The partner of a linked pair member: N + 1 when N is odd, N - 1 when even.
std::uint32_t parceiro(std::uint32_t n) { return n % 2 == 1 ? n + 1 : n - 1; }

struct NumeroNoEndereco {
  std::string antes;   // up to the number
  std::uint32_t n;
  std::string depois;  // the rest after the number's '/'
};
// From "/bus/03/mix/02/level" and start 5 this gives "/bus/", 3 and "mix/02/level". The number
// must be followed by '/', so "/ch/01" gives nothing.
std::optional<NumeroNoEndereco> numero_apos(std::string_view e, std::size_t inicio) {
  const auto barra = e.find('/', inicio);
  if (barra == std::string_view::npos) return std::nullopt;
  auto n = ler_indice(e.substr(inicio, barra - inicio));
  if (!n) return std::nullopt;
  return NumeroNoEndereco{std::string(e.substr(0, inicio)), *n, std::string(e.substr(barra + 1))};
}

// A send to a bus: a source part (/ch/, /fxrtn/, /auxin/) then "/mix/" and the number.
std::optional<NumeroNoEndereco> envio_a_bus(std::string_view e) {
  const auto mix = e.find("/mix/");
  if (mix == std::string_view::npos) return std::nullopt;
  const auto fonte = e.substr(0, mix);
  if (!(fonte.starts_with("/ch/") || fonte.starts_with("/fxrtn/") || fonte.starts_with("/auxin/"))) return std::nullopt;
  // Skips the 5 characters of "/mix/": "/ch/01/mix/05/level" gives 5, while "/ch/01/mix/fader" has
  // no later '/' and gives nothing.
  return numero_apos(e, mix + 5);
}

}  // namespace

// A model not listed counts as having 32. abrir_x32 asks with the requested model, and identificar
// asks again with the one the console reports.
std::uint32_t contar_preamps_locais(std::string_view modelo) {
  const std::string s = aparado_em_maiusculas(modelo);
  if (s == "X32C" || s == "X32P" || s == "M32R" || s == "X32RACK") return 16;
  if (s == "M32C" || s == "X32CORE") return 0;
  return 32;
}

EstadoDoLacoX32 preparar_estado_x32(std::unique_ptr<TransporteX32> transporte, std::uint32_t ip_da_mesa,
                                    CadenciaX32 cadencia, std::shared_ptr<CanalX32> comandos,
                                    std::shared_ptr<std::atomic<bool>> ativa, EstadoX32Compartilhado estado,
                                    const ModeloXair* linha) {
  EstadoDoLacoX32 e;
  e.comandos = std::move(comandos);
  e.transporte = std::move(transporte);
  e.ip_da_mesa = ip_da_mesa;
  e.cadencia = cadencia;
  e.ativa = std::move(ativa);
  e.estado = std::move(estado);
  e.linha_xair = linha;
  return e;
}

// ---- the loop ----

LacoX32::LacoX32(EstadoDoLacoX32 estado, InfoDaMesa info, plataforma::Canal canal)
    : estado_(std::move(estado)), info_(std::move(info)), canal_(std::move(canal)) {}

void LacoX32::evento(EventoMesa e) { enviar_evento_mesa_e_esquecer(canal_, e); }

// Takes an address in the console's own form. Without arguments, OSC on these consoles asks for
// the value instead of setting it.
void LacoX32::enviar(const std::string& endereco, std::span<const ArgOsc> args) {
  if (estado_.transporte) estado_.transporte->enviar(codificar_osc(endereco, args));
}

// Takes an address in the X32 form. One the connected console can not express is dropped here
// without a word, so a query for it ends by timing out in consultas.
void LacoX32::enviar_na_forma_da_mesa(const std::string& endereco, std::span<const ArgOsc> args) {
  if (!estado_.linha_xair) {
    if (x32_expressa(endereco)) enviar(endereco, args);  // no copy: the loop's own form
    return;
  }
  if (auto e = endereco_x32(estado_.linha_xair, endereco)) enviar(*e, args);
}

// The flag is stored before the event goes out, so a page that reacts to the status finds writes
// already judged by the new state.
void LacoX32::mudar(EL e, bool ativa) {
  estado_.ligacao = e;
  estado_.ativa->store(ativa);
  evento({EventoMesa::Status{e}});
}

// The changes of a turn travel as one event. The list is cleared after the move because a
// moved-from vector holds no promised content.
void LacoX32::mandar_mudancas() {
  if (lote_.empty()) return;
  evento({EventoMesa::Mudancas{std::move(lote_)}});
  lote_.clear();
}

// The console lets subscriptions lapse, so turno repeats this at each renovacao, and retomar calls
// it after a silence.
void LacoX32::assinar() {
  const bool xair = estado_.linha_xair != nullptr;
  enviar("/xremote");
  enviar("/status");
  const std::vector<std::string_view> bancos =
      xair ? std::vector<std::string_view>{"/meters/1", "/meters/6"} : std::vector<std::string_view>{"/meters/0", "/meters/2", "/meters/1"};
  for (auto b : bancos) {
    const ArgOsc a{std::string(b)};
    enviar("/meters", std::span(&a, 1));
  }
  if (estado_.rta_ligado) {
    // The console's own analyser source is still unknown, so the question of aplicar_rta or its
    // answer may have been lost; it is asked again.
    if (!xair && !estado_.rta_fonte_da_mesa) enviar("/-prefs/rta/source");
    const ArgOsc a{std::string(xair ? "/meters/4" : "/meters/15")};
    enviar("/meters", std::span(&a, 1));
  }
}

// Must run before the first turno: it sizes the receive buffer and starts the timers. The
// capabilities sent here are provisional (false); identificar sends them again with true.
void LacoX32::iniciar(Instante agora) {
  evento({EventoMesa::Identidade{copiar_info_da_mesa(info_)}});
  evento({capacidades_x32(estado_.linha_xair, false)});
  evento({EventoMesa::Status{EL::conectando}});
  enviar("/xinfo");
  envios_xinfo_ = 1;
  ultimo_xinfo_ = agora;
  assinar();
  proxima_renovacao_ = agora + estado_.cadencia.renovacao;
  // All start from now, so neither the silence limits nor a refresh is due in the first turn.
  ultimo_datagrama_ = ultima_mudanca_espontanea_ = ultima_leve_ = ultima_completa_ = agora;
  // Large enough for the biggest UDP datagram, so none is cut.
  buffer_.assign(65536, 0);
}

// Does nothing on a link already lost, so the page hears of the loss once.
void LacoX32::perder() {
  if (estado_.ligacao == EL::perdida) return;
  if (!estado_.escritas_pendentes.empty() || !guardadas_.empty())
    diagnostico("[mesa-x32] {}: a mesa se perdeu com escritas à espera ({} endereços, {} mensagens)", info_.host,
                estado_.escritas_pendentes.size(), guardadas_.size());
  // Whatever the console was not seen to take, held or sent, the page hears of before the loss.
  std::vector<MudancaNeutra> perdidas;
  for (auto& [_, c] : estado_.escritas_a_confirmar)
    for (auto& d : c.ditas) perdidas.push_back(std::move(d));
  estado_.escritas_a_confirmar.clear();
  avisar_nao_confirmadas(std::move(perdidas));
  mudar(EL::perdida, false);
}

void LacoX32::avisar_nao_confirmadas(std::vector<MudancaNeutra> ditas) {
  if (!ditas.empty()) evento({EventoMesa::NaoConfirmada{std::move(ditas)}});
}

// The orderly end, on Parar or when the session object is gone. If the loop replaced the console's
// analyser source, the saved one is put back first.
void LacoX32::parar() {
  if (estado_.rta_fonte_da_mesa) {
    const ArgOsc a{*estado_.rta_fonte_da_mesa};
    enviar("/-prefs/rta/source", std::span(&a, 1));
    estado_.rta_fonte_da_mesa.reset();
  }
  enviar("/unsubscribe");
  estado_.ligacao = EL::desconectada;
  estado_.ativa->store(false);
  evento({EventoMesa::Status{EL::desconectada}});
}

void LacoX32::enviar_fonte_rta(std::uint32_t fonte) {
  const ArgOsc a{static_cast<std::int32_t>(fonte)};
  enviar(estado_.linha_xair ? "/-stat/rta/source" : "/-prefs/rta/source", std::span(&a, 1));
}

void LacoX32::aplicar_rta(const ComandoX32::Rta& r) {
  const bool xair = estado_.linha_xair != nullptr;
  if (r.ligar == 1) {
    if (!(estado_.rta_ligado && estado_.rta_fonte == r.fonte)) {
      // An X32's own source must be known before it is overwritten, so the first switch-on just
      // asks; receber stores the answer and then sends ours. On an X-Air, or with the source
      // already saved, ours goes out directly.
      if (!xair && !estado_.rta_fonte_da_mesa) enviar("/-prefs/rta/source");
      else enviar_fonte_rta(r.fonte);
    }
    const ArgOsc a{std::string(xair ? "/meters/4" : "/meters/15")};
    enviar("/meters", std::span(&a, 1));
    estado_.rta_ligado = true;
    estado_.rta_fonte = r.fonte;
    return;
  }
  // Restores the saved source and forgets it, so that the next switch-on asks the console again.
  if (estado_.rta_fonte_da_mesa) {
    const ArgOsc a{*estado_.rta_fonte_da_mesa};
    enviar("/-prefs/rta/source", std::span(&a, 1));
    estado_.rta_fonte_da_mesa.reset();
  }
  estado_.rta_ligado = false;
  estado_.rta_fonte = r.fonte;
}

// A pair is stored under (first - 1) / 2: channels 3 and 4 share index 1. reler_assentadas relies
// on this to read back the partner as well.
void LacoX32::ler_pares(const MensagemOsc& m) {
  if (auto l = ler_ligacao_de_canais(m)) estado_.pares_de_canais[(l->first - 1) / 2] = l->second;
  if (auto l = ler_ligacao_de_buses(m)) estado_.pares_de_buses[(l->first - 1) / 2] = l->second;
  if (auto l = ler_ligacao_de_matrizes(m)) estado_.pares_de_matrizes[(l->first - 1) / 2] = l->second;
}

// Takes the page's write as if the console had already accepted it, so the page's view changes at
// once; sending and confirming come later.
void LacoX32::tomar_escrita(ComandoX32::Escrever e, Instante agora) {
  // A band written as type 2 stays a type-3 band when the console has it so.
  if (const auto* i = std::get_if<std::int32_t>(&e.arg);
      i && *i == 2 && e_endereco_de_tipo_de_banda(e.endereco) && estado_.bandas_veq.contains(e.endereco))
    e.arg = std::int32_t{3};
  const MensagemOsc m{e.endereco, {e.arg}};
  ler_pares(m);
  const std::size_t antes = lote_.size();
  receber_osc_x32(estado_, m, true, lote_);
  // An address the console cannot express is never sent, so there is nothing to confirm.
  if (endereco_x32(estado_.linha_xair, e.endereco)) {
    EscritaAConfirmar c;
    c.valor = e.arg;
    // The entries this write added to lote_, from antes on, are kept: they are what the page is
    // told of if the console does not take the write.
    c.ditas.assign(lote_.begin() + static_cast<std::ptrdiff_t>(antes), lote_.end());
    // A newer write to the address replaces the older one's confirmation and starts with its own
    // count of retries.
    estado_.escritas_a_confirmar.insert_or_assign(e.endereco, std::move(c));
  }
  estado_.escritas_recentes.insert_or_assign(e.endereco, agora);
  // Last, because it moves the address and the argument away. One value waits per address, so of a
  // quick fader sweep only the latest position is sent at each spacing.
  estado_.escritas_pendentes.insert_or_assign(std::move(e.endereco), std::move(e.arg));
}

// Parar has no branch here: turno ends the loop on it before calling this.
void LacoX32::aplicar(ComandoX32 c, Instante agora) {
  std::visit(
      [&](auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, ComandoX32::Escrever>) {
          tomar_escrita(std::move(x), agora);
        } else if constexpr (std::is_same_v<X, ComandoX32::Mensagem>) {
          aplicar_mensagem(std::move(x));
        } else if constexpr (std::is_same_v<X, ComandoX32::Rta>) {
          aplicar_rta(x);
        }
      },
      c.v);
}

// While the link is late a message is held together with the writes that came before it, so that
// retomar can send both in the order the page gave them.
void LacoX32::aplicar_mensagem(ComandoX32::Mensagem m) {
  if (estado_.ligacao == EL::atrasada) {
    // At the limit the oldest message is dropped, but not its earlier writes: they pass to the
    // next group in line, or back to the pending ones. try_emplace keeps the value already there
    // for the same address, which is the newer.
    if (guardadas_.size() >= MENSAGENS_GUARDADAS_X32) {
      auto velha = std::move(guardadas_.front());
      guardadas_.pop_front();
      diagnostico("[mesa-x32] {}: a mensagem {} não espera mais pela mesa", info_.host, velha.mensagem.endereco);
      auto& seguintes = guardadas_.empty() ? estado_.escritas_pendentes : guardadas_.front().escritas_antes;
      for (auto& [e, a] : velha.escritas_antes) seguintes.try_emplace(e, std::move(a));
    }
    guardadas_.push_back(MensagemGuardada{std::exchange(estado_.escritas_pendentes, {}), std::move(m)});
    return;
  }
  enviar(m.endereco, m.args);
  // Read-backs of a message go through the query queue, so they are repeated like other queries if
  // no answer comes.
  for (auto& r : m.releituras) estado_.fila_de_consultas.acrescentar(std::move(r));
}

// Some X-Air tap addresses have a partner, which gets the same value just before. The time of
// sending is kept for the spacing in enviar_escritas.
void LacoX32::enviar_escrita(const std::string& endereco, const ArgOsc& arg, Instante agora) {
  if (estado_.linha_xair)
    if (auto par = par_de_tap_xair(*estado_.linha_xair, endereco)) enviar_na_forma_da_mesa(*par, std::span(&arg, 1));
  enviar_na_forma_da_mesa(endereco, std::span(&arg, 1));
  estado_.ultimo_envio.insert_or_assign(endereco, agora);
}

void LacoX32::enviar_escritas(Instante agora) {
  // A datagram sent now would be lost with the keep-alives: the write waits for the console.
  if (estado_.ligacao == EL::atrasada) return;
  // The due addresses are collected first, since the second loop erases from the map the first one
  // walks. An address without a recorded send leaves at once.
  std::vector<std::string> devidas;
  for (const auto& [endereco, arg] : estado_.escritas_pendentes) {
    auto it = estado_.ultimo_envio.find(endereco);
    if (it == estado_.ultimo_envio.end() || agora - it->second >= estado_.cadencia.espacamento) devidas.push_back(endereco);
  }
  for (const auto& endereco : devidas) {
    auto it = estado_.escritas_pendentes.find(endereco);
    if (it == estado_.escritas_pendentes.end()) continue;
    const ArgOsc arg = std::move(it->second);
    estado_.escritas_pendentes.erase(it);
    enviar_escrita(endereco, arg, agora);
  }
}

// The link must be live before the held messages are applied: while it is late, aplicar_mensagem
// would push them back into the list being walked. Each group sends its writes and then its
// message; writes made after the last message follow through enviar_escritas.
void LacoX32::retomar(Instante agora) {
  mudar(EL::ao_vivo, true);
  // A silence long enough to be late may have outlived the console's subscriptions.
  assinar();
  proxima_renovacao_ = agora + estado_.cadencia.renovacao;
  for (auto& g : guardadas_) {
    for (const auto& [e, a] : g.escritas_antes) {
      enviar_escrita(e, a, agora);
      estado_.escritas_recentes.insert_or_assign(e, agora);
    }
    aplicar_mensagem(std::move(g.mensagem));
  }
  guardadas_.clear();
  // The echo window and the read-back of what waited count from its send.
  for (const auto& [e, _] : estado_.escritas_pendentes) estado_.escritas_recentes.insert_or_assign(e, agora);
}

// Asks the console for each written value once assentamento has passed with no newer write
// pending, because it may round the value or not have received it.
void LacoX32::reler_assentadas(Instante agora) {
  std::vector<std::string> assentadas;
  for (const auto& [endereco, quando] : estado_.escritas_recentes)
    if (agora - quando >= estado_.cadencia.assentamento && !estado_.escritas_pendentes.contains(endereco))
      assentadas.push_back(endereco);
  for (const auto& e : assentadas) {
    estado_.escritas_recentes.erase(e);
    // Forgetting the last send lets a repeated write leave without waiting for the spacing.
    estado_.ultimo_envio.erase(e);
    enviar_na_forma_da_mesa(e);
    // A read-back sent while the link is late goes unheard; the write is read back again once
    // it has gone out after the console's return.
    if (auto it = estado_.escritas_a_confirmar.find(e);
        it != estado_.escritas_a_confirmar.end() && estado_.ligacao != EL::atrasada)
      it->second.relida = agora;
    // The console changes the other half of a linked pair by itself. After a write to
    // "/ch/03/mix/fader" with 3 and 4 linked, "/ch/04/mix/fader" is asked as well.
    if (e.starts_with("/ch/"))
      if (auto c = numero_apos(e, 4); c && c->n >= 1 && c->n <= 32 && estado_.pares_de_canais[(c->n - 1) / 2])
        enviar_na_forma_da_mesa(fmt::format("/ch/{:02}/{}", parceiro(c->n), c->depois));
    std::optional<NumeroNoEndereco> bus;
    if (e.starts_with("/bus/")) bus = numero_apos(e, 5);
    else bus = envio_a_bus(e);
    if (bus && bus->n >= 1 && bus->n <= 16 && estado_.pares_de_buses[(bus->n - 1) / 2])
      enviar_na_forma_da_mesa(fmt::format("{}{:02}/{}", bus->antes, parceiro(bus->n), bus->depois));
    std::optional<NumeroNoEndereco> mtx;
    if (e.starts_with("/mtx/")) {
      mtx = numero_apos(e, 5);
    } else if (e.starts_with("/main/st/mix/")) {
      // 13 is the length of "/main/st/mix/", so the search starts at the matrix number.
      mtx = numero_apos(e, 13);
    } else if (e.starts_with("/bus/") && bus) {
      // /bus/NN/mix/MM/...: the matrix number follows the bus number's "mix/".
      const std::size_t depois_do_bus = e.size() - bus->depois.size();
      // For "/bus/03/mix/02/level" the rest after the bus number starts at 20 - 12 = 8, and 4 more
      // skip "mix/", leaving position 12, the matrix number.
      if (bus->depois.starts_with("mix/")) mtx = numero_apos(e, depois_do_bus + 4);
    }
    if (mtx && mtx->n >= 1 && mtx->n <= 6 && estado_.pares_de_matrizes[(mtx->n - 1) / 2])
      enviar_na_forma_da_mesa(fmt::format("{}{:02}/{}", mtx->antes, parceiro(mtx->n), mtx->depois));
  }
}

namespace {
// The console keeps a written float on its own step; every scale here has fewer than 5000 steps,
// so anything nearer than a quarter step of the finest is the value written.
bool mesmo_argumento(const ArgOsc& lido, const ArgOsc& escrito) {
  const auto* a = std::get_if<float>(&lido);
  const auto* b = std::get_if<float>(&escrito);
  // A quarter of 1/5000 is 0.00005. Anything but a pair of floats must match exactly, in kind as
  // well as value.
  if (a && b) return std::abs(*a - *b) <= 5e-5f;
  return lido == escrito;
}
}  // namespace

// True when the write goes again. False when the retries are spent: the page is told, and
// conferir_escrita then lets the console's value through. Here tentativas counts the repeats,
// without the first send.
bool LacoX32::repetir_escrita(std::map<std::string, EscritaAConfirmar>::iterator it, Instante agora) {
  auto& c = it->second;
  if (c.reenvios >= estado_.cadencia.tentativas) {
    diagnostico("[mesa-x32] {}: a escrita em {} não chegou à mesa", info_.host, it->first);
    auto ditas = std::move(c.ditas);
    estado_.escritas_a_confirmar.erase(it);
    avisar_nao_confirmadas(std::move(ditas));
    return false;
  }
  ++c.reenvios;
  reenviar(it->first, c, agora);
  return true;
}

void LacoX32::reenviar(const std::string& endereco, EscritaAConfirmar& c, Instante agora) {
  c.relida.reset();
  // It leaves as a fresh write: at once (the read-back forgot its last send), its echo ignored
  // and its read-back due once it settles.
  estado_.escritas_pendentes.insert_or_assign(endereco, c.valor);
  estado_.escritas_recentes.insert_or_assign(endereco, agora);
}

// True tells caminho_geral to stop, as the message holds a value the page should not see yet.
// Nothing is judged before the read-back has left (relida), since what comes earlier may be an
// echo or an older state.
bool LacoX32::conferir_escrita(const MensagemOsc& m, Instante agora) {
  auto it = estado_.escritas_a_confirmar.find(m.endereco);
  if (it == estado_.escritas_a_confirmar.end() || !it->second.relida) return false;
  // An answer without arguments counts as a mismatch.
  if (!m.args.empty() && mesmo_argumento(m.args.front(), it->second.valor)) {
    estado_.escritas_a_confirmar.erase(it);
    return false;
  }
  // The console holds something else (the write was lost, or an older copy overtook it): the
  // page keeps the value it was told while the write goes again, and learns the console's once
  // the retries are spent.
  return repetir_escrita(it, agora);
}

void LacoX32::releituras_sem_resposta(Instante agora) {
  if (estado_.ligacao == EL::atrasada) return;
  // Collected first, because repetir_escrita may erase from the map.
  std::vector<std::string> vencidas;
  for (const auto& [e, c] : estado_.escritas_a_confirmar)
    if (c.relida && agora - *c.relida >= estado_.cadencia.repeticao) vencidas.push_back(e);
  for (const auto& e : vencidas) {
    auto it = estado_.escritas_a_confirmar.find(e);
    // A console silent since the read-back left is an outage, not a refusal: the write goes
    // again without using a retry, and waits with the late ones once the link is late.
    if (ultimo_datagrama_ < *it->second.relida) reenviar(e, it->second, agora);
    else (void)repetir_escrita(it, agora);
  }
}

// Called just before the link turns late: writes not yet confirmed wait again as pending, with
// their retries restored. try_emplace leaves a newer pending value in place.
void LacoX32::reter_nao_confirmadas() {
  for (auto& [e, c] : estado_.escritas_a_confirmar) {
    c.relida.reset();
    c.reenvios = 0;
    estado_.escritas_pendentes.try_emplace(e, c.valor);
  }
}

void LacoX32::enfileirar_lista(ListaX32 lista) { enfileirar_lista_x32(estado_, lista, lote_); }

// Reads the console again from time to time, to catch changes whose messages were lost. It runs on
// a live link with no query waiting, so refreshes do not pile up.
void LacoX32::atualizar(Instante agora) {
  if (estado_.ligacao != EL::ao_vivo || !estado_.fila_de_consultas.empty() || !estado_.consultas_pendentes.empty()) return;
  const auto& c = estado_.cadencia;
  // Counted from the later of the last unasked message and the last complete refresh, so activity
  // at the console postpones it. A complete refresh also restarts the light one's clock.
  if (agora - std::max(ultima_mudanca_espontanea_, ultima_completa_) >= c.atualizacao_completa) {
    enfileirar_lista(ListaX32::completa);
    ultima_completa_ = ultima_leve_ = agora;
    return;
  }
  if (agora - std::max(ultima_mudanca_espontanea_, ultima_leve_) >= c.atualizacao_leve) {
    enfileirar_lista(ListaX32::leve);
    ultima_leve_ = agora;
  }
}

void LacoX32::consultas(Instante agora) {
  const auto& c = estado_.cadencia;
  std::vector<std::string> vencidas;
  for (const auto& [endereco, p] : estado_.consultas_pendentes)
    if (agora - p.enviada >= c.repeticao) vencidas.push_back(endereco);
  for (const auto& e : vencidas) {
    auto it = estado_.consultas_pendentes.find(e);
    const std::uint32_t envios = it->second.envios;
    estado_.consultas_pendentes.erase(it);
    // envios includes the first send, so with tentativas at 3 a query goes out three times in all.
    // After that it is given up, and counted for the page while synchronising.
    if (envios < c.tentativas) {
      enviar_na_forma_da_mesa(e);
      estado_.consultas_pendentes.insert_or_assign(e, ConsultaPendente{agora, envios + 1});
    } else if (estado_.ligacao == EL::sincronizando) {
      ++estado_.sem_resposta;
    }
  }
  // An X-Air gets at most 8 queries in flight, whatever the cadence allows.
  const std::uint64_t limite = estado_.linha_xair ? std::min<std::uint64_t>(c.consultas_em_voo, 8) : c.consultas_em_voo;
  while (estado_.consultas_pendentes.size() < limite && !estado_.fila_de_consultas.empty()) {
    std::string e = estado_.fila_de_consultas.tirar();
    enviar_na_forma_da_mesa(e);
    estado_.consultas_pendentes.insert_or_assign(std::move(e), ConsultaPendente{agora, 1});
  }
  // Synchronising ends when no query waits or is in flight, even if some went unanswered; the page
  // is told how many before the link turns live.
  if (estado_.ligacao == EL::sincronizando && estado_.fila_de_consultas.empty() && estado_.consultas_pendentes.empty()) {
    if (estado_.sem_resposta > 0) evento({EventoMesa::SemResposta{estado_.sem_resposta}});
    mudar(EL::ao_vivo, true);
    ultima_leve_ = ultima_completa_ = agora;
  }
}

void LacoX32::identificar(const MensagemOsc& m, bool& fim) {
  auto x = ler_xinfo(m);
  if (!x) return;
  // The reported model must fit the line chosen at opening. If not, the session is lost and fim
  // ends the loop.
  const auto conferencia = conferir_modelo_xinfo(estado_.linha_xair, x->modelo);
  if (!conferencia.confere) {
    perder();
    fim = true;
    return;
  }
  estado_.linha_xair = conferencia.linha;
  // Writes are judged against this shared state, so the model the console reported replaces the
  // requested one there too.
  if (auto g = estado_.estado->travar()) {
    (*g)->linha_xair = conferencia.linha;
    (*g)->preamps_locais = contar_preamps_locais(x->modelo);
  }
  info_.modelo = std::string(utf8::aparar(x->modelo));
  const std::string firmware(utf8::aparar(x->firmware));
  info_.firmware = firmware.empty() ? std::nullopt : std::optional<std::string>(firmware);
  evento({EventoMesa::Identidade{copiar_info_da_mesa(info_)}});
  evento({capacidades_x32(estado_.linha_xair, true)});
  enfileirar_lista(ListaX32::completa);
  if (estado_.ligacao != EL::sincronizando) mudar(EL::sincronizando, false);
  identificada_ = true;
}

void LacoX32::caminho_geral(const MensagemOsc& m, Instante agora) {
  // An answer to a query is taken off the pending ones. Anything else, answers to read-backs
  // included, counts as activity and postpones the next refresh.
  if (auto it = estado_.consultas_pendentes.find(m.endereco); it != estado_.consultas_pendentes.end())
    estado_.consultas_pendentes.erase(it);
  else
    ultima_mudanca_espontanea_ = agora;
  // Before the echo window: a repeated write opens that window again, and the differing value has
  // to be judged first.
  if (conferir_escrita(m, agora)) return;
  ler_pares(m);
  if (auto it = estado_.escritas_recentes.find(m.endereco);
      it != estado_.escritas_recentes.end() && agora - it->second < estado_.cadencia.janela_de_eco)
    return;  // the console's echo of our own write
  if (receber_osc_x32(estado_, m, false, lote_)) return;
  // A channel with a new source may use another headamp, whose index is asked for:
  // "/ch/06/config/source" leads to "/-ha/05/index".
  if (auto c = numero_apos(m.endereco, 4); m.endereco.starts_with("/ch/") && c && c->n >= 1 && c->n <= 32 &&
                                           c->depois == "config/source")
    estado_.fila_de_consultas.acrescentar(fmt::format("/-ha/{:02}/index", c->n - 1));
}

// False ends the loop, and comes only from a failed identification. X-Air meters are tried first,
// on the untranslated message.
bool LacoX32::receber(const MensagemOsc& bruta, Instante agora) {
  if (auto med = ler_medidores_xair(estado_.linha_xair, bruta, estado_.rta_ligado)) {
    if (!med->empty()) evento({EventoMesa::Medidores{std::move(*med)}});
    return true;
  }
  // An X32 speaks the loop's own form: its message is taken as it came, without a copy.
  std::optional<MensagemOsc> traduzida;
  if (estado_.linha_xair) {
    auto endereco = traduzir_endereco_xair(estado_.linha_xair, bruta.endereco);
    if (!endereco) return true;
    traduzida.emplace(MensagemOsc{std::move(*endereco), bruta.args});
  }
  const MensagemOsc& m = traduzida ? *traduzida : bruta;
  const auto* blob = m.args.empty() ? nullptr : std::get_if<std::vector<std::uint8_t>>(&m.args.front());

  if (m.endereco == "/xinfo") {
    bool fim = false;
    // Once identified, later answers to /xinfo are ignored, so the model does not change within a
    // session.
    if (!identificada_) identificar(m, fim);
    return !fim;
  }
  if (m.endereco == "/status") return true;
  if (m.endereco == "/meters/0") {
    if (blob) evento({EventoMesa::Medidores{medidores_do_banco_0(floats_do_blob(*blob))}});
    return true;
  }
  if (m.endereco == "/meters/1") {
    if (blob) evento({EventoMesa::Medidores{ler_medidores_x32(floats_do_blob(*blob))}});
    return true;
  }
  if (m.endereco == "/meters/2") {
    if (blob) {
      const auto v = floats_do_blob(*blob);
      if (v.size() >= 24) evento({EventoMesa::Medidores{medidores_do_banco_2(v)}});
    }
    return true;
  }
  if (m.endereco == "/meters/15") {
    if (estado_.rta_ligado && blob) evento({EventoMesa::Medidores{ler_rta_xair(*blob)}});
    return true;
  }
  // The answer to the question of aplicar_rta: the console's own source is saved first, then
  // replaced by ours. Once it is saved, later reports are ignored, or our own source would be
  // taken for the console's.
  if (m.endereco == "/-prefs/rta/source") {
    const auto* i = m.args.empty() ? nullptr : std::get_if<std::int32_t>(&m.args.front());
    if (estado_.rta_ligado && !estado_.rta_fonte_da_mesa && i) {
      estado_.rta_fonte_da_mesa = *i;
      enviar_fonte_rta(estado_.rta_fonte);
    }
    return true;
  }
  caminho_geral(m, agora);
  return true;
}

// One pass of the loop, with one time for all its steps. False means the session is over and its
// final status has been sent.
bool LacoX32::turno(Instante agora) {
  // 1-2: commands.
  for (;;) {
    ComandoX32 c;
    const auto t = estado_.comandos ? estado_.comandos->tomar(c) : CanalX32::Tomada::vazio;
    if (t == CanalX32::Tomada::vazio) break;
    if (t == CanalX32::Tomada::fechado || std::holds_alternative<ComandoX32::Parar>(c.v)) {
      mandar_mudancas();
      parar();
      return false;
    }
    aplicar(std::move(c), agora);
  }
  mandar_mudancas();

  const auto& cad = estado_.cadencia;
  // 4: identification.
  if (!identificada_ && agora - ultimo_xinfo_ >= cad.repeticao) {
    // Counts the /xinfo sent by iniciar. A console that does not answer in time is reported as
    // lost.
    if (envios_xinfo_ >= cad.tentativas) {
      perder();
      return false;
    }
    enviar("/xinfo");
    ++envios_xinfo_;
    ultimo_xinfo_ = agora;
  }
  // 5: subscriptions; while the link is late the console is asked for its status, so that the
  // moment it answers again (after a reboot, with its subscriptions gone) they are renewed.
  if (agora >= proxima_renovacao_) {
    assinar();
    proxima_renovacao_ = agora + cad.renovacao;
    ultima_sonda_ = agora;
  } else if (estado_.ligacao == EL::atrasada && agora - ultima_sonda_ >= cad.repeticao) {
    enviar("/status");
    ultima_sonda_ = agora;
  }
  // 6-8: writes, refresh, queries.
  enviar_escritas(agora);
  reler_assentadas(agora);
  releituras_sem_resposta(agora);
  atualizar(agora);
  if (identificada_) consultas(agora);

  // 9: one datagram.
  bool continua = true;
  if (estado_.transporte) {
    const auto r = estado_.transporte->receber(buffer_);
    if (r.tipo == TransporteX32::Recebido::Tipo::erro) {
      diagnostico("[mesa-x32] recepção falhou: {}", r.erro);
      mandar_mudancas();
      perder();
      return false;
    }
    // Datagrams from other addresses are ignored and do not count as a sign of life.
    if (r.tipo == TransporteX32::Recebido::Tipo::datagrama && r.ip == estado_.ip_da_mesa) {
      ultimo_datagrama_ = agora;
      // The link goes live before the messages are handled, so they are judged as on a working
      // link.
      if (estado_.ligacao == EL::atrasada) retomar(agora);
      mensagens_.clear();
      decodificar_osc(std::span(buffer_.data(), r.tamanho), mensagens_, 0);
      for (const auto& m : mensagens_) {
        if (!receber(m, agora)) {
          continua = false;
          break;
        }
      }
    }
  }
  // 10: the turn's changes.
  mandar_mudancas();
  if (!continua) return false;

  // 11: silence.
  if (agora - ultimo_datagrama_ > cad.perda) {
    perder();
    return false;
  }
  if (agora - ultimo_datagrama_ > cad.atraso && estado_.ligacao == EL::ao_vivo) {
    // What was written in the silence before it was called late is as unheard as what follows.
    reter_nao_confirmadas();
    // The flag stays true: writes are still accepted while late, and are held until the console
    // answers.
    mudar(EL::atrasada, true);
    ultima_sonda_ = agora;
  }
  return true;
}

// The body of the session's thread. The channel is copied out first because the state is moved
// into the loop; the receiver is closed after the loop is destroyed, since its transport polls the
// channel's descriptor.
void laco_x32(EstadoDoLacoX32 estado, InfoDaMesa info, plataforma::Canal canal) {
  auto comandos = estado.comandos;
  {
    LacoX32 laco(std::move(estado), std::move(info), std::move(canal));
    laco.iniciar(relogio().agora());
    while (laco.turno(relogio().agora())) {
    }
  }  // the socket closes with the loop's state
  if (comandos) comandos->fechar_receptor();
}

// ---- opening and closing ----

SessaoX32::SessaoX32(std::shared_ptr<CanalX32> c, std::shared_ptr<std::atomic<bool>> a, EstadoX32Compartilhado e,
                     std::thread l)
    : canal(std::move(c)), ativa(std::move(a)), estado(std::move(e)), linha(std::move(l)) {}

// Does not wait: the detached thread ends by itself when tomar reports fechado, and it shares
// ownership of what it uses.
SessaoX32::~SessaoX32() {
  if (canal) canal->soltar_remetente();
  if (linha.joinable()) linha.detach();
}

CodigoDeEscrita SessaoX32::escrever(const std::string& caminho, const ValorDaMesa& valor) {
  return escrever_x32(*this, caminho, valor);
}

void SessaoX32::fechar() { fechar_x32(*this); }

// Waits for the loop to end, so the final status has been sent when this returns. If the loop is
// already over, enviar returns false and the join is immediate; a second call finds nothing to
// join.
void fechar_x32(SessaoX32& s) {
  if (s.canal) (void)s.canal->enviar(ComandoX32{ComandoX32::Parar{}});
  if (s.linha.joinable()) s.linha.join();
}

// Success means the thread is running, not that a console answered; that arrives later as status
// events. Failures to resolve, open or start come back as text.
ControleAberto abrir_x32(const std::string& host, std::uint16_t porta, const std::optional<std::string>& modelo,
                         CadenciaX32 cadencia, plataforma::Canal canal) {
  auto ip = ipv4_da_mesa(host, porta, SOCK_DGRAM);
  if (!ip) return falha(std::move(ip).error());

  int erro = 0;
  auto socket = SocketUdp::abrir(erro);
  if (!socket) return falha(fmt::format("não abriu o socket UDP: {}", socket.error()));
  if (!socket->definir_espera(15ms)) return falha(texto_do_errno(errno));

  auto comandos = std::make_shared<CanalX32>();
  // Writes are refused until the loop has synchronised and sets this to true.
  auto ativa = std::make_shared<std::atomic<bool>>(false);
  // Null stands for an X32 throughout the loop.
  const ModeloXair* linha = modelo ? modelo_xair(*modelo) : nullptr;
  InfoDaMesa info{"x32osc", "Behringer", modelo.value_or("X32"), host, std::nullopt, std::nullopt, true};
  auto estado = std::make_shared<TravaEnvenenavel<EstadoX32>>();
  if (auto g = estado->travar()) {
    (*g)->linha_xair = linha;
    (*g)->preamps_locais = contar_preamps_locais(modelo.value_or("X32"));
  }
  auto transporte = std::make_unique<TransporteUdp>(std::move(*socket), *ip, porta, comandos);
  try {
    auto corpo = [est = preparar_estado_x32(std::move(transporte), *ip, cadencia, comandos, ativa, estado, linha),
                  info = std::move(info), canal = std::move(canal)]() mutable {
      laco_x32(std::move(est), std::move(info), std::move(canal));
    };
    // The body is moved into a shared holder: std::function needs a copyable target.
    auto guardado = std::make_shared<decltype(corpo)>(std::move(corpo));
    // Throws std::system_error if the system can not start a thread, which the catch below turns
    // into a failed opening.
    std::thread t = iniciar_thread("mesa-x32", [guardado] { (*guardado)(); });
    return std::make_unique<SessaoX32>(comandos, ativa, estado, std::move(t));
  } catch (const std::system_error& e) {
    return falha(e.what());
  }
}

// ---- test timings ----

std::optional<CadenciaX32> cadencia_x32_do_ambiente() {
  using C = CadenciaX32;
  static constexpr CampoDeCadencia<C> CAMPOS[] = {
      {"renovacao", &C::renovacao}, {"repeticao", &C::repeticao}, {"atraso", &C::atraso}, {"perda", &C::perda},
      {"assentamento", &C::assentamento}, {"espacamento", &C::espacamento}, {"janelaDeEco", &C::janela_de_eco},
      {"atualizacaoLeve", &C::atualizacao_leve}, {"atualizacaoCompleta", &C::atualizacao_completa}};
  auto j = cadencia_do_ambiente(VARIAVEL_DA_CADENCIA_X32, "[mesa-x32]");
  if (!j) return std::nullopt;
  // Starts from the normal timings, so a key absent from the JSON keeps its usual value.
  CadenciaX32 c = cadencia_x32();
  ler_campos(*j, CAMPOS, c);
  // A negative, fractional or non-numeric value is ignored, as it is for tentativas below.
  if (auto it = j->find("consultasEmVoo"); it != j->end() && it->is_number_unsigned())
    c.consultas_em_voo = it->get<std::uint64_t>();
  if (auto it = j->find("tentativas"); it != j->end() && it->is_number_unsigned())
    c.tentativas = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  return c;
}

}  // namespace qz::mesas

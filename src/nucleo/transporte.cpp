/*
 * Carries frames and end reasons from a link to its session, and provides a console end that lives
 * in memory. A sender pushes into the queue under the mutex of the shared Sinal, and
 * receber_com_prazo takes items out under that same mutex and keeps the first end reason in the
 * slot. MesaEmMemoria guards its own state with m_ and pushes answers after releasing it. Dropping
 * a sender can still close its queue while m_ is held, so m_ comes before a signal mutex and code
 * holding a signal mutex must not call into the table.
 */
#include "nucleo/transporte.hpp"
#include "qz-comum/erros.hpp"

#include <fmt/format.h>

#include <array>

namespace qz::nucleo {

using T = MotivoDoFechamento::Tipo;

bool MotivoDoFechamento::operator==(const MotivoDoFechamento& o) const {
  if (tipo != o.tipo) return false;
  switch (tipo) {
    case T::CloseCom: return codigo == o.codigo;
    case T::Regra: return regra == o.regra;
    case T::ErroTransporte: return texto == o.texto;
    default: return true;
  }
}

std::string literal_escapado(std::string_view texto) {
  std::string s = "\"";
  // Unsigned, so that bytes from 0x80 up are not negative and do not pass the test for control
  // characters; UTF-8 text goes through unchanged.
  for (unsigned char c : texto) {
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case '\0': s += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) s += fmt::format("\\u{{{:x}}}", c);
        else s += static_cast<char>(c);
    }
  }
  return s + "\"";
}

std::string texto_de_depuracao(const MotivoDoFechamento& m) {
  // Indexed by the numeric value of Tipo, so the order must match the enum. A new enumerator needs
  // its name at the same position and a larger array.
  constexpr std::array<const char*, 15> NOMES{
      "CloseSemCodigo", "Handshake1008", "Cheia1013",  "CloseCom", "LeituraAcabou",      "ErroTransporte",
      "VagaUdpPerdida", "Mudo",          "SemEntradaDeMusico",     "AtualizarApp",       "Regra",
      "PorNos",         "RecusaPorPendentes",        "SemVez",     "QuadroRecusado"};
  const std::string nome = NOMES[static_cast<std::size_t>(m.tipo)];
  switch (m.tipo) {
    case T::CloseCom: return fmt::format("{}({})", nome, m.codigo);
    case T::Regra: return fmt::format("{}({})", nome, m.regra);
    case T::ErroTransporte: return fmt::format("{}({})", nome, literal_escapado(m.texto));
    default: return nome;
  }
}

void SlotDoMotivo::registrar(const MotivoDoFechamento& m) {
  std::lock_guard l(m_);
  // The test and the store share one lock, so of two threads ending the link at once only one sets
  // the reason.
  if (!motivo_) motivo_ = m;
}

std::optional<MotivoDoFechamento> SlotDoMotivo::ler() const {
  std::lock_guard l(m_);
  return motivo_;
}

MotivoDoFechamento motivo_do_close(std::optional<std::uint16_t> codigo) {
  // 1005 is the reserved WebSocket code for a close that carried no status, hence the same result
  // as no code at all.
  if (!codigo || *codigo == 1005) return MotivoDoFechamento::de(T::CloseSemCodigo);
  if (*codigo == 1008) return MotivoDoFechamento::de(T::Handshake1008);
  if (*codigo == 1013) return MotivoDoFechamento::de(T::Cheia1013);
  return MotivoDoFechamento::close_com(*codigo);
}

MotivoDoFechamento motivo_precoce(MotivoDoFechamento m, Instante inicio, Instante agora) {
  // The limit itself is outside: 499 ms after the start is early, 500 ms is not.
  const bool cedo = agora < inicio + std::chrono::milliseconds(500);
  // Only the vague reasons are replaced. One that already says why, such as Cheia1013, is returned
  // as it came even when early.
  if (cedo && (m.tipo == T::CloseSemCodigo || m.tipo == T::LeituraAcabou || m.tipo == T::ErroTransporte))
    return MotivoDoFechamento::de(T::RecusaPorPendentes);
  return m;
}

std::string texto_do_erro(const std::error_code& e) {
  // Both categories carry errno values here, so they share the errno text; any other category
  // supplies its own message.
  if (e.category() == std::system_category() || e.category() == std::generic_category())
    return texto_do_errno_com_codigo(e.value());
  return e.message();
}

std::string texto_do_erro(PrazoEsgotado) { return "deadline has elapsed"; }

std::vector<Bytes> quadros_em_buffers(const std::vector<Vista>& quadros) {
  std::vector<Bytes> saida;
  saida.reserve(quadros.size());
  for (auto q : quadros) saida.emplace_back(q.begin(), q.end());
  return saida;
}

// ---- incoming queue ----

std::optional<MensagemDoTransporte> FilaDoTransporte::tirar() {
  // Looks at the items and not at fechada_, so what was queued before the close is still
  // delivered.
  if (itens_.empty()) return std::nullopt;
  auto m = std::move(itens_.front());
  itens_.pop_front();
  return m;
}

// Shared by all copies of one sender, so its destructor runs when the last copy goes and that is
// what closes the queue. terminou is guarded by the signal's mutex.
struct RemetenteDoTransporte::Vivo {
  explicit Vivo(std::shared_ptr<FilaDoTransporte> f) : fila(std::move(f)) {}
  Vivo(const Vivo&) = delete;
  std::shared_ptr<FilaDoTransporte> fila;
  bool terminou = false;  // an end was sent: later items are dropped
  ~Vivo() {
    auto& s = fila->sinal();
    {
      // Taken so that a consumer that has just found nothing to do cannot go to sleep between this
      // change and the notification.
      std::lock_guard l(s.m);
      fila->fechada_ = true;
    }
    s.cv.notify_all();
  }
};

// Share a sender by copying it. A second one built from the same queue would have its own Vivo,
// and the first of the two to go would close the queue for both.
RemetenteDoTransporte::RemetenteDoTransporte(std::shared_ptr<FilaDoTransporte> fila)
    : vivo_(std::make_shared<Vivo>(std::move(fila))) {}

void RemetenteDoTransporte::quadro(Bytes b) const {
  auto& s = vivo_->fila->sinal();
  {
    std::lock_guard l(s.m);
    if (vivo_->terminou || vivo_->fila->fechada_) return;
    vivo_->fila->itens_.emplace_back(std::move(b));
  }
  s.cv.notify_all();
}

void RemetenteDoTransporte::fim(MotivoDoFechamento m) const {
  auto& s = vivo_->fila->sinal();
  {
    std::lock_guard l(s.m);
    if (vivo_->terminou || vivo_->fila->fechada_) return;
    // Set in the same locked step as the push, so a frame from another thread lands before the
    // reason or is dropped. The queue itself stays open until the senders are gone.
    vivo_->terminou = true;
    vivo_->fila->itens_.emplace_back(std::move(m));
  }
  s.cv.notify_all();
}

std::variant<Bytes, MotivoDoFechamento, TempoEsgotado> receber_com_prazo(FilaDoTransporte& fila, Duracao d,
                                                                        SlotDoMotivo& slot) {
  // Frames still queued are left unread once a reason is stored.
  if (auto m = slot.ler()) return *m;
  auto& s = fila.sinal();
  std::unique_lock l(s.m);
  const Instante prazo = relogio().agora() + d;
  // Wakes for an item or for a closed queue; on a timeout the queue is untouched.
  if (!relogio().esperar_ate(s.cv, l, prazo, [&] { return fila.tem_item(); })) return TempoEsgotado{};
  if (auto item = fila.tirar()) {
    if (auto* q = std::get_if<Bytes>(&*item)) return std::move(*q);
    auto& m = std::get<MotivoDoFechamento>(*item);
    slot.registrar(m);
    return m;
  }
  // Reached only with the queue closed and empty. The slot may have been filled during the wait,
  // so the answer is read back from it and an earlier reason wins over LeituraAcabou.
  slot.registrar(MotivoDoFechamento::de(T::LeituraAcabou));
  return *slot.ler();
}

// ---- in-process console ----

namespace {
void entregar_datagrama(const RemetenteDoTransporte& e, Vista datagrama) {
  for (auto q : separar_quadros(datagrama)) e.quadro(Bytes(q.begin(), q.end()));
}
}  // namespace

// Keeps the number its open was given, by which the table tells it from later connections.
// Destruction after fechar is harmless, since the input is then already gone.
class TransporteEmMemoria final : public Transporte {
 public:
  TransporteEmMemoria(std::shared_ptr<MesaEmMemoria> mesa, std::size_t ligacao)
      : mesa_(std::move(mesa)), ligacao_(ligacao) {}
  ~TransporteEmMemoria() override { mesa_->ao_fechar(ligacao_); }
  TipoDeLigacao tipo() const override { return mesa_->tipo_; }
  std::optional<MotivoDoFechamento> enviar(Vista bytes) override {
    if (auto m = motivo_->ler()) return m;
    return mesa_->ao_enviar(ligacao_, bytes);
  }
  void fechar(const MotivoDoFechamento& motivo) override {
    // Recorded before the input is let go: that may close the queue, and a consumer reading with
    // this slot must then find this reason and not LeituraAcabou.
    motivo_->registrar(motivo);
    mesa_->ao_fechar(ligacao_);
  }

 private:
  std::shared_ptr<MesaEmMemoria> mesa_;
  std::size_t ligacao_;
};

void MesaEmMemoria::recusar_aberturas(std::optional<MotivoDoFechamento> m) {
  std::lock_guard l(m_);
  recusa_ = std::move(m);
}

void MesaEmMemoria::definir_resposta(Resposta r) {
  std::lock_guard l(m_);
  resposta_ = std::move(r);
}

TransporteAberto MesaEmMemoria::abrir(RemetenteDoTransporte entrada) {
  std::lock_guard l(m_);
  // Refused opens count too, so connection numbers can skip: after one refusal, the first
  // successful open is number 2.
  ++aberturas_;
  if (recusa_) return *recusa_;
  // Replacing the old sender closes its queue if this was the last copy.
  entrada_ = std::move(entrada);
  ligacao_ = aberturas_;
  return std::unique_ptr<Transporte>(new TransporteEmMemoria(shared_from_this(), ligacao_));
}

std::optional<RemetenteDoTransporte> MesaEmMemoria::entrada_de(std::size_t ligacao) {
  std::lock_guard l(m_);
  if (ligacao != ligacao_) return std::nullopt;
  return entrada_;
}

std::optional<MotivoDoFechamento> MesaEmMemoria::ao_enviar(std::size_t ligacao, Vista datagrama) {
  Resposta resposta;
  {
    std::lock_guard l(m_);
    enviados_.emplace_back(datagrama.begin(), datagrama.end());
    ++total_enviados_;
    // Copied out so that the responder runs without the lock and may call the table itself.
    resposta = resposta_;
  }
  cv_.notify_all();
  if (!resposta) return std::nullopt;
  const auto respostas = resposta(datagrama);
  // Looked up after the responder ran: if the connection closed or was replaced meanwhile, its
  // answers are dropped.
  if (auto e = entrada_de(ligacao))
    for (const auto& d : respostas) entregar_datagrama(*e, d);
  return std::nullopt;
}

void MesaEmMemoria::ao_fechar(std::size_t ligacao) {
  std::lock_guard l(m_);
  // An old transport destroyed late, say number 1 while 2 is current, must not cut off the newer
  // connection.
  if (ligacao == ligacao_) entrada_.reset();
}

std::vector<Bytes> MesaEmMemoria::tirar_enviados() {
  std::lock_guard l(m_);
  std::vector<Bytes> v(std::make_move_iterator(enviados_.begin()), std::make_move_iterator(enviados_.end()));
  enviados_.clear();
  return v;
}

std::size_t MesaEmMemoria::quantos_enviados() {
  std::lock_guard l(m_);
  return total_enviados_;
}

bool MesaEmMemoria::esperar_enviados(std::size_t n, std::chrono::milliseconds limite) {
  std::unique_lock l(m_);
  // The total is not reduced by tirar_enviados: after three datagrams were sent and taken, waiting
  // for n = 4 waits for one more.
  return cv_.wait_for(l, limite, [&] { return total_enviados_ >= n; });
}

std::size_t MesaEmMemoria::aberturas() {
  std::lock_guard l(m_);
  return aberturas_;
}

bool MesaEmMemoria::aberta() {
  std::lock_guard l(m_);
  return entrada_.has_value();
}

void MesaEmMemoria::enviar(Vista datagrama) {
  std::optional<RemetenteDoTransporte> e;
  {
    std::lock_guard l(m_);
    e = entrada_;
  }
  if (e) entregar_datagrama(*e, datagrama);
}

void MesaEmMemoria::encerrar(MotivoDoFechamento m) {
  std::optional<RemetenteDoTransporte> e;
  {
    std::lock_guard l(m_);
    e = std::move(entrada_);
    // A moved-from optional still holds a value, so without this aberta would go on answering
    // true.
    entrada_.reset();
  }
  if (e) e->fim(std::move(m));
}

}  // namespace qz::nucleo

#include "nucleo/websocket.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "nucleo/porteiro.hpp"
#include "nucleo/soquete.hpp"
#include "qz-comum/erros.hpp"
#include "rede/websocket.hpp"

namespace qz::nucleo {

namespace {

using ErroWs = rede::ErroDoWebSocket;
using namespace std::chrono_literals;
using T = MotivoDoFechamento::Tipo;

// The close message and its flush get this long; a console that does not take it is cut off.
constexpr Duracao LIMITE_DO_CLOSE = 300ms;
// A burst of frames from the console is far below this; anything larger is not the link.
constexpr std::size_t MAIOR_MENSAGEM = 1 << 20;

std::string texto_do_erro_io(const ErroWs& e) { return e.do_sistema ? texto_do_errno_com_codigo(e.valor) : e.mensagem; }
// The WebSocket layer's own errors show their own texts; socket errors as every transport does.
std::string texto_do_erro_ws(const ErroWs& e) { return texto_do_erro_io(e); }

rede::OpcoesDoWebSocket opcoes_do_link() {
  rede::OpcoesDoWebSocket o;
  o.execucao = rede::OpcoesDoWebSocket::Execucao::fio_proprio;
  o.nome_do_fio = "nucleo-ws";
  o.maior_mensagem = MAIOR_MENSAGEM;
  return o;
}

// What the reader took in before the session had the transport.
using ItemDoInicio = std::variant<Bytes, MotivoDoFechamento>;

// One WebSocket to one console, with its own I/O thread. The stream is touched only on that
// thread; the start-up, the session's sends and the close hand it work and wait for the answer.
class ConexaoWs {
 public:
  ConexaoWs() = default;
  ConexaoWs(const ConexaoWs&) = delete;
  // The I/O thread ends before the state its handlers touch goes.
  ~ConexaoWs() {
    if (ws_) ws_->parar();
  }

  // The upgrade request is built from the URL alone.
  bool iniciar() {
    ws_ = rede::ClienteWebSocket::criar(opcoes_do_link());
    return ws_ != nullptr;
  }

  // Nothing when the deadline (process clock) passed first.
  std::optional<ErroWs> conectar(const rede::EnderecoDeSocket& destino, Instante prazo) {
    std::vector<std::uint8_t> ip(destino.ip.bytes.begin(), destino.ip.bytes.begin() + (destino.ip.v6 ? 16 : 4));
    return executar(
        [this, ip = std::move(ip), escopo = destino.escopo, porta = destino.porta](auto concluir) {
          ws_->conectar(ip, escopo, porta, concluir);
        },
        prazo);
  }

  void sem_atraso() {
    ws_->postar([this] { ws_->sem_atraso(); });
  }

  std::optional<ErroWs> negociar(std::string host, std::string alvo, Instante prazo) {
    return executar(
        [this, host = std::move(host), alvo = std::move(alvo)](auto concluir) {
          ws_->negociar(host, alvo, {}, concluir);
        },
        prazo);
  }

  void comecar_leitura() {
    ws_->postar([this] { ler(); });
  }

  // The next binary message or the end the reader met, or nothing once the deadline passed.
  std::optional<ItemDoInicio> esperar_primeira(Instante prazo) {
    std::unique_lock l(m_);
    if (!relogio().esperar_ate(cv_, l, prazo, [&] { return !caixa_.empty(); })) return std::nullopt;
    auto item = std::move(caixa_.front());
    caixa_.pop_front();
    return item;
  }

  // From now on the reader hands everything to the session: the first message's frames, then
  // what came after it.
  void entregar_a_sessao(RemetenteDoTransporte entrada, std::optional<Bytes> primeira) {
    std::lock_guard l(m_);
    entrada_.emplace(std::move(entrada));
    if (primeira) entregar(*primeira);
    for (auto& item : caixa_) {
      if (auto* b = std::get_if<Bytes>(&item)) entregar(*b);
      else entrada_->fim(std::get<MotivoDoFechamento>(item));
    }
    caixa_.clear();
  }

  // One binary message; the sends and the close take turns. A console that stops reading
  // fills the socket's buffers and the write never finishes: past PRAZO_DO_ENVIO the send
  // ends the link. The stalled write stays on the stream, so no later send may start one.
  std::optional<MotivoDoFechamento> enviar(Vista bytes, SlotDoMotivo& slot) {
    std::lock_guard vez(escrita_);
    if (fechando()) return slot.ler().value_or(MotivoDoFechamento::de(T::PorNos));
    if (parado_) return slot.ler().value_or(MotivoDoFechamento::erro(TEXTO_DO_ENVIO_PARADO));
    auto dados = std::make_shared<std::string>(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Whether the console's close frame had come when the write failed (read on the I/O thread).
    auto close_antes = std::make_shared<std::optional<MotivoDoFechamento>>();
    auto e = executar(
        [this, dados, close_antes](auto concluir) {
          ws_->escrever(*dados, [this, close_antes, concluir](const ErroWs& erro) {
            if (erro && ws_->recebeu_close()) *close_antes = motivo_do_close_recebido();
            concluir(erro);
          });
        },
        relogio().agora() + PRAZO_DO_ENVIO);
    if (!e) {
      parado_ = true;
      const auto m = MotivoDoFechamento::erro(TEXTO_DO_ENVIO_PARADO);
      slot.registrar(m);
      return m;
    }
    if (*e) {
      // A console that closes and cuts TCP at once fails this send too, perhaps before the
      // reader has met its close frame: the reader's end, which comes at once on a dead
      // socket, decides when it is that close.
      std::unique_lock l(m_);
      if (*close_antes) return **close_antes;
      relogio().esperar_ate(cv_, l, relogio().agora() + LIMITE_DO_CLOSE, [&] { return fim_da_leitura_.has_value(); });
      if (close_na_leitura_) return *fim_da_leitura_;
      return MotivoDoFechamento::erro(texto_do_erro_ws(*e));
    }
    return std::nullopt;
  }

  // Waits for a send in progress, sends the close message without a code (the time it may
  // take is bounded), then stops the reader. Later calls do nothing.
  void fechar() {
    std::lock_guard vez(escrita_);
    {
      std::lock_guard l(m_);
      if (fechando_) return;
      fechando_ = true;
    }
    executar([this](auto concluir) { ws_->fechar(std::nullopt, concluir); }, relogio().agora() + LIMITE_DO_CLOSE);
    ws_->postar([this] { ws_->cortar(); });
  }

 private:
  bool fechando() {
    std::lock_guard l(m_);
    return fechando_;
  }

  // Runs an operation on the I/O thread and waits until it calls back or the deadline passes
  // (nothing). A late answer lands in state of its own.
  template <class Operacao>
  std::optional<ErroWs> executar(Operacao operacao, Instante prazo) {
    struct Resultado {
      bool pronto = false;
      ErroWs erro;
    };
    auto r = std::make_shared<Resultado>();
    ws_->postar([this, r, operacao = std::move(operacao)]() mutable {
      operacao([this, r](const ErroWs& e) {
        {
          std::lock_guard l(m_);
          r->pronto = true;
          r->erro = e;
        }
        cv_.notify_all();
      });
    });
    std::unique_lock l(m_);
    if (!relogio().esperar_ate(cv_, l, prazo, [&] { return r->pronto; })) return std::nullopt;
    return r->erro;
  }

  // On the I/O thread. The stream may finish other operations inside a call, and their
  // handlers take m_: it is never held across a call into the stream.
  void ler() {
    ws_->ler([this](const ErroWs& e) { lido(e); });
  }

  void lido(const ErroWs& e) {
    {
      std::lock_guard l(m_);
      if (fechando_) return;
      if (e) {
        close_na_leitura_ = e.tipo == ErroWs::Tipo::fechado || ws_->recebeu_close();
        fim_da_leitura_ = motivo_da_leitura(e);
        cv_.notify_all();
        terminar(*fim_da_leitura_);
        return;
      }
      if (!ws_->recebeu_texto()) {
        const auto d = ws_->mensagem();
        const Vista v(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
        if (entrada_) {
          entregar(v);
        } else {
          caixa_.emplace_back(Bytes(v.begin(), v.end()));
          cv_.notify_all();
        }
      }
    }
    ler();
  }

  // A close frame that arrived decides, also when the stream failed after it: the console
  // cut TCP (or reset it) before our answer to its close went out, or the library had already
  // failed the stream on a send.
  MotivoDoFechamento motivo_da_leitura(const ErroWs& e) const {
    if (e.tipo == ErroWs::Tipo::fechado || ws_->recebeu_close()) return motivo_do_close_recebido();
    if (e.tipo == ErroWs::Tipo::fim) return MotivoDoFechamento::de(T::LeituraAcabou);
    return MotivoDoFechamento::erro(texto_do_erro_ws(e));
  }

  MotivoDoFechamento motivo_do_close_recebido() const {
    const auto close = ws_->close_recebido();
    return motivo_do_close(close ? std::optional<std::uint16_t>(close->first) : std::nullopt);
  }

  void terminar(MotivoDoFechamento m) {
    if (entrada_) {
      entrada_->fim(std::move(m));
    } else {
      caixa_.emplace_back(std::move(m));
      cv_.notify_all();
    }
  }

  void entregar(Vista mensagem) {
    for (auto q : separar_quadros(mensagem)) entrada_->quadro(Bytes(q.begin(), q.end()));
  }

  std::unique_ptr<rede::ClienteWebSocket> ws_;
  std::mutex escrita_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<ItemDoInicio> caixa_;
  std::optional<RemetenteDoTransporte> entrada_;
  bool fechando_ = false;
  bool parado_ = false;  // a send ran out of time (under escrita_)
  // How the reader ended, and whether a close frame of the console decided it (under m_).
  std::optional<MotivoDoFechamento> fim_da_leitura_;
  bool close_na_leitura_ = false;
};

class TransporteWs final : public Transporte {
 public:
  explicit TransporteWs(std::unique_ptr<ConexaoWs> c) : c_(std::move(c)) {}
  TipoDeLigacao tipo() const override { return TipoDeLigacao::websocket; }
  std::optional<MotivoDoFechamento> enviar(Vista bytes) override { return c_->enviar(bytes, *motivo_); }
  void fechar(const MotivoDoFechamento& motivo) override {
    motivo_->registrar(motivo);
    c_->fechar();
  }

 private:
  std::unique_ptr<ConexaoWs> c_;
};

}  // namespace

std::string url_do_websocket(const rede::EnderecoDeSocket& e) { return "ws://" + e.texto() + "/"; }

TransporteAberto abrir_websocket(const ConfiguracaoDaSessao& c, RemetenteDoTransporte entrada) {
  const rede::EnderecoDeSocket destino{c.ip, c.porta_tcp, 0, 0};
  const Duracao limite = c.prazos[10];
  auto vez = esperar_vez(destino, false, limite);
  if (!vez) return MotivoDoFechamento::de(T::SemVez);
  const Instante inicio = relogio().agora();
  const auto precoce = [&](MotivoDoFechamento m) { return motivo_precoce(std::move(m), inicio, relogio().agora()); };

  auto con = std::make_unique<ConexaoWs>();
  if (!con->iniciar()) return MotivoDoFechamento::erro("sem thread para o leitor WebSocket");
  auto e = con->conectar(destino, relogio().agora() + limite);
  if (!e) return MotivoDoFechamento::erro("tempo do TCP");
  if (*e) return MotivoDoFechamento::erro(texto_do_erro_io(*e));
  con->sem_atraso();

  // The request is built from the URL alone: its authority and its path.
  const std::string url = url_do_websocket(destino);
  const auto barra = url.find('/', 5);
  e = con->negociar(url.substr(5, barra - 5), url.substr(barra), relogio().agora() + limite);
  if (!e) return MotivoDoFechamento::erro("tempo do upgrade");
  if (*e) return precoce(MotivoDoFechamento::erro(texto_do_erro_ws(*e)));

  con->comecar_leitura();
  std::optional<Bytes> primeira;
  if (auto item = con->esperar_primeira(relogio().agora() + c.prazos[7])) {
    if (auto* m = std::get_if<MotivoDoFechamento>(&*item)) return precoce(*m);
    primeira = std::get<Bytes>(std::move(*item));
  }

  soltar_reserva(*vez);
  con->entregar_a_sessao(std::move(entrada), std::move(primeira));
  return std::unique_ptr<Transporte>(new TransporteWs(std::move(con)));
}

}  // namespace qz::nucleo

#include "ponte_websocket/cliente.hpp"

#include <boost/url/parse.hpp>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "rede/websocket.hpp"

namespace qz::ponte_ws {

namespace {

using ErroWs = rede::ErroDoWebSocket;
using T = ErroWs::Tipo;

// How often a write waiting for the server's acknowledgement looks again.
constexpr auto INTERVALO_DA_CONFIRMACAO = std::chrono::milliseconds(2);

constexpr const char* TEXTO_RESET = "WebSocket protocol error: Connection reset without closing handshake";

// The client's failures in the texts the page knows (the detail is the library's own).
std::string texto_do_erro(const ErroWs& e) {
  switch (e.tipo) {
    case T::fechado: return "Connection closed normally";
    case T::tls:
    case T::tls_truncado: return "TLS error: " + e.mensagem;
    case T::grande: return "Space limit exceeded: " + e.mensagem;
    case T::utf8: return "UTF-8 encoding error: " + e.mensagem;
    case T::upgrade_recusado:
    case T::protocolo: return "WebSocket protocol error: " + e.mensagem;
    case T::http: return "HTTP format error: " + e.mensagem;
    default: return "IO error: " + e.mensagem;
  }
}

bool fim_sem_close(const ErroWs& e) {
  return e.tipo == T::fim || e.tipo == T::reset || e.tipo == T::tls_truncado || e.tipo == T::prazo;
}

// The bytes a client frame of n payload bytes takes on the wire: header, length, mask key.
std::size_t tamanho_do_quadro(std::size_t n) { return 2 + (n > 65535 ? 8 : n > 125 ? 2 : 0) + 4 + n; }

rede::OpcoesDoWebSocket opcoes_do_cliente(const PedidoDeConexao& p, const OpcoesDoSocket& o) {
  rede::OpcoesDoWebSocket r;
  r.execucao = rede::OpcoesDoWebSocket::Execucao::runtime;
  r.tls = p.seguro;
  r.maior_mensagem = o.maior_mensagem;
  r.maior_quadro = o.maior_quadro;
  // A client takes every frame a server sends unmasked (a masked one is a protocol error),
  // so `aceitar_sem_mascara` has nothing to change on this side.
  r.buffer_de_escrita = o.buffer_de_escrita;
  r.reserva_de_leitura = std::min<std::size_t>(o.buffer_de_leitura, 1u << 16);
  // The request carries the generated headers and then the page's, which replace them by name.
  r.cabecalhos = p.cabecalhos;
  // A server that breaks the protocol and keeps the connection open must not hold the page.
  r.fim_imediato = true;
  return r;
}

// One socket, plain or TLS. Every touch of the client happens on its strand.
class SocketBeast final : public SocketWs, public std::enable_shared_from_this<SocketBeast> {
 public:
  SocketBeast(std::unique_ptr<rede::ClienteWebSocket> c, const OpcoesDoSocket& o)
      : c_(std::move(c)), teto_de_escrita_(o.teto_de_escrita), maior_quadro_(o.maior_quadro) {}

  // The connect chain; `concluir` gets an empty text on success.
  void conectar(PedidoDeConexao p, std::function<void(std::string)> concluir) {
    c_->postar([self = shared_from_this(), p = std::move(p), concluir = std::move(concluir)]() mutable {
      self->pedido_ = std::move(p);
      self->concluir_ = std::move(concluir);
      self->resolver();
    });
  }

  void ler(std::function<void(ItemRecebido)> item, std::function<void()> fim, std::function<bool()> pode_ler) override {
    c_->postar([self = shared_from_this(), item = std::move(item), fim = std::move(fim),
                pode_ler = std::move(pode_ler)]() mutable {
      if (self->abortado_) return;
      self->item_ = std::move(item);
      self->fim_ = std::move(fim);
      // Below the WebSocket layer, so that pings and the frames of one long message wait too.
      if (pode_ler) self->c_->segurar_leitura(std::move(pode_ler));
      self->c_->ao_controle([w = std::weak_ptr(self)](bool ping, std::string_view dados) {
        auto s = w.lock();
        if (!s || s->abortado_ || !s->item_) return;
        WebSocketMessage m;
        m.tipo = ping ? WebSocketMessage::Tipo::Ping : WebSocketMessage::Tipo::Pong;
        m.dados.assign(dados.data(), dados.size());
        s->item_(std::move(m));
      });
      self->ler_proxima();
    });
  }

  void escrever(WebSocketMessage m, std::function<void()> escrito,
                std::function<void(Resultado<void>)> pronto) override {
    // A message over the write cap is refused at once, not after the writes queued before it.
    if (passa_do_teto(m)) return pronto(falha("Write buffer is full"));
    c_->postar([self = shared_from_this(), m = std::move(m), escrito = std::move(escrito),
                pronto = std::move(pronto)]() mutable {
      self->escrever_agora(std::move(m), std::move(escrito), std::move(pronto));
    });
  }

  void fechar_sem_codigo(Relogio::Duracao limite) override {
    struct Espera {
      std::mutex m;
      std::condition_variable cv;
      bool pronto = false;
    };
    auto e = std::make_shared<Espera>();
    const auto prazo = relogio().agora() + limite;
    c_->postar([self = shared_from_this(), e] {
      // The close may end only when the socket is dropped, after the wait: its handler holds
      // the socket, as every other handler of it does, so that the stream outlives it.
      self->c_->fechar(std::nullopt, [e, self](const ErroWs&) {
        {
          std::lock_guard l(e->m);
          e->pronto = true;
        }
        e->cv.notify_all();
      });
    });
    {
      std::unique_lock l(e->m);
      relogio().esperar_ate(e->cv, l, prazo, [&] { return e->pronto; });
    }
    abortar();
  }

  void interromper(std::string motivo) override {
    c_->postar([self = shared_from_this(), motivo = std::move(motivo)]() mutable {
      if (self->abortado_) return;
      self->motivo_do_corte_ = std::move(motivo);
      self->encerrar_envios();
      self->c_->cortar();
    });
  }

  void abortar() override {
    abortado_ = true;
    c_->postar([self = shared_from_this()] {
      self->encerrar_envios();
      self->c_->cortar();
      self->item_ = nullptr;
      self->fim_ = nullptr;
      self->concluir_ = nullptr;
    });
  }

 private:
  void terminar(std::string erro) {
    if (auto c = std::move(concluir_)) {
      concluir_ = nullptr;
      c(std::move(erro));
    }
  }

  void resolver() {
    c_->resolver_e_conectar(pedido_.host, pedido_.porta, [self = shared_from_this()](const ErroWs& e) {
      if (self->abortado_) return;
      if (e) return self->terminar(texto_do_erro(e));
      self->negociar();
    });
  }

  void negociar() {
    c_->negociar(pedido_.autoridade, pedido_.alvo, pedido_.host, [self = shared_from_this()](const ErroWs& e) {
      if (self->abortado_) return;
      if (e.tipo == T::upgrade_recusado) return self->terminar("HTTP error: " + self->c_->status_da_resposta());
      if (e) return self->terminar(texto_do_erro(e));
      self->terminar({});
    });
  }

  void ler_proxima() {
    c_->ler([self = shared_from_this()](const ErroWs& e) { self->lido(e); });
  }

  void lido(const ErroWs& e) {
    if (abortado_ || !item_) return;
    if (!e) {
      const auto d = c_->mensagem();
      std::string dados(d.data(), d.size());
      const bool texto = c_->recebeu_texto();
      c_->soltar_mensagem();  // a large message is not held twice while the page gets it
      item_(texto ? WebSocketMessage::texto(std::move(dados)) : WebSocketMessage::binario(std::move(dados)));
      return ler_proxima();
    }
    // After a close of ours the library's close reads the server's answer and this read ends
    // cancelled: the answer is still the page's last message.
    if (motivo_do_corte_) {
      item_(std::move(*motivo_do_corte_));
    } else if (e.tipo == T::fechado || (e.tipo == T::cancelado && c_->recebeu_close())) {
      WebSocketMessage m;
      m.tipo = WebSocketMessage::Tipo::Close;
      if (auto r = c_->close_recebido()) m.close = CloseFrame{r->first, std::move(r->second)};
      item_(std::move(m));
    } else if (const auto excesso = c_->excesso_de_quadro()) {
      item_("Space limit exceeded: Frame too big: " + std::to_string(*excesso) + " > " + std::to_string(maior_quadro_));
    } else if (e.tipo != T::cancelado) {
      item_(fim_sem_close(e) ? std::string(TEXTO_RESET) : texto_do_erro(e));
    }
    auto fim = std::move(fim_);
    item_ = nullptr;
    fim_ = nullptr;
    encerrar_envios();
    c_->cortar();
    if (fim) fim();
  }

  // A write is done once the server's TCP has acknowledged its last byte: only then is it out of
  // reach of anything this side does (a cut, a reset, the program's end).
  void esperar_confirmacao(std::function<void()> escrito, std::function<void(Resultado<void>)> pronto) {
    if (encerrado_) {
      escrito();
      return pronto(falha(std::string(TEXTO_FIM_ANTES_DA_CONFIRMACAO)));
    }
    const auto conta = c_->conta_do_envio();
    escrito();
    if (!conta) return pronto(falha(std::string(TEXTO_FIM_ANTES_DA_CONFIRMACAO)));
    if (conta->confirmados >= conta->escritos) return pronto({});
    aguardando_.push_back({conta->escritos, std::move(pronto)});
    vigiar();
  }

  void vigiar() {
    if (vigiando_) return;
    vigiando_ = true;
    c_->agendar(INTERVALO_DA_CONFIRMACAO, [self = shared_from_this()] {
      self->vigiando_ = false;
      if (self->encerrado_) return;
      if (const auto conta = self->c_->conta_do_envio()) self->confirmar_ate(conta->confirmados);
      if (!self->aguardando_.empty()) self->vigiar();
    });
  }

  void confirmar_ate(std::uint64_t confirmados) {
    while (!aguardando_.empty() && aguardando_.front().marca <= confirmados) {
      auto pronto = std::move(aguardando_.front().pronto);
      aguardando_.pop_front();
      pronto({});
    }
  }

  // Before the socket closes: what the server acknowledged is done, the rest fails; and when
  // anything is still unacknowledged, the close drops it (a reset) so that none of it, nor
  // the part of a message cut short, arrives after its send was answered as failed.
  void encerrar_envios() {
    if (encerrado_) return;
    encerrado_ = true;
    const auto conta = c_->conta_do_envio();
    if (conta) confirmar_ate(conta->confirmados);
    if (!conta || conta->confirmados < conta->escritos) c_->descartar_ao_fechar();
    auto resto = std::move(aguardando_);
    aguardando_.clear();
    for (auto& a : resto) a.pronto(falha(std::string(TEXTO_FIM_ANTES_DA_CONFIRMACAO)));
  }

  // The one message being written is all the write buffer holds.
  bool passa_do_teto(const WebSocketMessage& m) const {
    using K = WebSocketMessage::Tipo;
    return (m.tipo == K::Text || m.tipo == K::Binary) && teto_de_escrita_ &&
           tamanho_do_quadro(m.dados.size()) > *teto_de_escrita_;
  }

  void escrever_agora(WebSocketMessage m, std::function<void()> escrito, std::function<void(Resultado<void>)> pronto) {
    if (abortado_ || encerrado_) return pronto(falha("Trying to work with closed connection"));
    if (passa_do_teto(m)) return pronto(falha("Write buffer is full"));
    auto fim = [self = shared_from_this(), escrito = std::move(escrito),
                pronto = std::move(pronto)](const ErroWs& e) mutable {
      if (e) return pronto(falha(texto_do_erro(e)));
      self->esperar_confirmacao(std::move(escrito), std::move(pronto));
    };
    using K = WebSocketMessage::Tipo;
    switch (m.tipo) {
      case K::Text:
      case K::Binary:
        return c_->escrever(m.dados, m.tipo == K::Text, fim);
      case K::Ping: return c_->ping(m.dados, fim);
      case K::Pong: return c_->pong(m.dados, fim);
      case K::Close: {
        std::optional<std::pair<std::uint16_t, std::string>> r;
        if (m.close) r.emplace(m.close->code, m.close->reason);
        return c_->enviar_close(std::move(r), fim);
      }
    }
  }

  std::unique_ptr<rede::ClienteWebSocket> c_;
  std::optional<std::size_t> teto_de_escrita_;
  std::uint64_t maior_quadro_;
  PedidoDeConexao pedido_;
  std::function<void(std::string)> concluir_;
  std::function<void(ItemRecebido)> item_;
  std::function<void()> fim_;
  std::optional<std::string> motivo_do_corte_;  // set by interromper, on the strand
  std::atomic<bool> abortado_{false};
  // Writes in the kernel that the server has not acknowledged yet: each with the count of bytes
  // written when it was done, in order (on the strand).
  struct Aguardando {
    std::uint64_t marca;
    std::function<void(Resultado<void>)> pronto;
  };
  std::deque<Aguardando> aguardando_;
  bool vigiando_ = false;
  bool encerrado_ = false;  // the socket is closing: no write is taken as done any more
};

}  // namespace

Resultado<PedidoDeConexao> preparar_pedido(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return falha("URL error: " + u.error().message());
  PedidoDeConexao p;
  const auto esquema = u->scheme_id();
  if (esquema == boost::urls::scheme::ws) p.seguro = false;
  else if (esquema == boost::urls::scheme::wss) p.seguro = true;
  else return falha("URL error: URL scheme not supported");
  if (!u->has_authority() || u->encoded_host().empty()) return falha("URL error: No host name in the URL");
  p.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->encoded_host_address()) : std::string(u->host());
  if (u->has_port()) {
    const auto texto = u->port();
    std::uint32_t n = 0;
    const auto [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
    if (texto.empty() || erro != std::errc() || fim != texto.data() + texto.size() || n > 65535)
      return falha("URL error: invalid port number");
    p.porta = static_cast<std::uint16_t>(n);
  } else {
    p.porta = p.seguro ? 443 : 80;
  }
  p.autoridade = std::string(u->encoded_host_and_port());
  p.alvo = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) p.alvo += "?" + std::string(u->encoded_query());
  return p;
}

ResultadoDaConexao conectar_socket(const PedidoDeConexao& pedido, const OpcoesDoSocket& opcoes,
                                   std::optional<Relogio::Instante> prazo) {
  struct Espera {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> erro;
  };
  auto espera = std::make_shared<Espera>();
  auto concluir = [espera](std::string erro) {
    {
      std::lock_guard l(espera->m);
      espera->erro = std::move(erro);
    }
    espera->cv.notify_all();
  };
  auto s = std::make_shared<SocketBeast>(rede::ClienteWebSocket::criar(opcoes_do_cliente(pedido, opcoes)), opcoes);
  s->conectar(pedido, concluir);
  std::shared_ptr<SocketWs> socket = s;
  std::unique_lock l(espera->m);
  // Without a deadline the client still gives up on its own; a ceiling keeps the wait bounded.
  const auto limite = prazo.value_or(relogio().agora() + std::chrono::seconds(60));
  if (!relogio().esperar_ate(espera->cv, l, limite, [&] { return espera->erro.has_value(); })) {
    l.unlock();
    socket->abortar();
    if (prazo) return PrazoPassou{};
    return std::string("IO error: connection timed out");
  }
  if (!espera->erro->empty()) {
    std::string e = std::move(*espera->erro);
    l.unlock();
    socket->abortar();
    return e;
  }
  return socket;
}

}  // namespace qz::ponte_ws

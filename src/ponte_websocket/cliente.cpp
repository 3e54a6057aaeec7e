#include "ponte_websocket/cliente.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "plataforma/runtime_asio.hpp"

namespace qz::ponte_ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErroBoost = boost::system::error_code;
using Executor = asio::strand<asio::io_context::executor_type>;

constexpr const char* TEXTO_RESET = "WebSocket protocol error: Connection reset without closing handshake";

// The client's failures in the texts the page knows (the detail is the library's own).
std::string texto_do_erro(const ErroBoost& e) {
  if (e == ws::error::closed) return "Connection closed normally";
  if (e.category() == asio::error::get_ssl_category() || e.category() == ssl::error::get_stream_category())
    return "TLS error: " + e.message();
  if (e == ws::error::buffer_overflow || e == ws::error::message_too_big)
    return "Space limit exceeded: " + e.message();
  if (e == ws::error::bad_frame_payload) return "UTF-8 encoding error: " + e.message();
  if (e.category() == ErroBoost(ws::error::closed).category()) return "WebSocket protocol error: " + e.message();
  if (e.category() == ErroBoost(http::error::end_of_stream).category()) return "HTTP format error: " + e.message();
  return "IO error: " + e.message();
}

bool fim_sem_close(const ErroBoost& e) {
  return e == asio::error::eof || e == asio::error::connection_reset || e == ssl::error::stream_truncated ||
         e == beast::error::timeout;
}

// Below the WebSocket layer, under the socket (plain or TLS): counts the server's bytes through
// the handshake response and then frame by frame, and fails the read that brings the header of
// a frame longer than the limit (the client itself limits only whole messages).
template <class Proxima>
class ComContador {
 public:
  using executor_type = typename Proxima::executor_type;
  using next_layer_type = Proxima;

  template <class... A>
  explicit ComContador(A&&... a) : proxima_(std::forward<A>(a)...) {}

  executor_type get_executor() noexcept { return proxima_.get_executor(); }
  Proxima& next_layer() noexcept { return proxima_; }
  const Proxima& next_layer() const noexcept { return proxima_; }
  ContadorDeQuadros& contador() noexcept { return contador_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    proxima_.async_read_some(b, [this, b, h = std::forward<Handler>(h)](ErroBoost e, std::size_t n) mutable {
      std::size_t falta = n;
      for (auto it = asio::buffer_sequence_begin(b); falta > 0 && it != asio::buffer_sequence_end(b); ++it) {
        const asio::mutable_buffer m = *it;
        const std::size_t k = std::min(falta, m.size());
        if (!contador_.passar(static_cast<const std::uint8_t*>(m.data()), k)) {
          if (!e) e = asio::error::message_size;
          break;
        }
        falta -= k;
      }
      std::move(h)(e, n);
    });
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    proxima_.async_write_some(b, std::forward<Handler>(h));
  }

 private:
  Proxima proxima_;
  ContadorDeQuadros contador_;
};

template <class Proxima>
void teardown(beast::role_type papel, ComContador<Proxima>& s, ErroBoost& e) {
  using beast::websocket::teardown;
  teardown(papel, s.next_layer(), e);
}

template <class Proxima, class Handler>
void async_teardown(beast::role_type papel, ComContador<Proxima>& s, Handler&& h) {
  using beast::websocket::async_teardown;
  async_teardown(papel, s.next_layer(), std::forward<Handler>(h));
}

// The bytes a client frame of n payload bytes takes on the wire: header, length, mask key.
std::size_t tamanho_do_quadro(std::size_t n) { return 2 + (n > 65535 ? 8 : n > 125 ? 2 : 0) + 4 + n; }

// One socket, plain or TLS. Every touch of the stream happens on its strand.
template <class Camada>
class SocketBeast final : public SocketWs, public std::enable_shared_from_this<SocketBeast<Camada>> {
 public:
  template <class... A>
  SocketBeast(Executor ex, std::shared_ptr<ssl::context> tls, A&&... a)
      : ex_(ex), tls_(std::move(tls)), resolver_(ex), ws_(std::forward<A>(a)...) {}

  // The connect chain; `concluir` gets an empty text on success.
  void conectar(PedidoDeConexao p, OpcoesDoSocket o, std::function<void(std::string)> concluir) {
    asio::post(ex_, [self = this->shared_from_this(), p = std::move(p), o, concluir = std::move(concluir)]() mutable {
      self->pedido_ = std::move(p);
      self->concluir_ = std::move(concluir);
      self->configurar(o);
      self->resolver();
    });
  }

  void ler(std::function<void(ItemRecebido)> item, std::function<void()> fim) override {
    asio::post(ex_, [self = this->shared_from_this(), item = std::move(item), fim = std::move(fim)]() mutable {
      if (self->abortado_) return;
      self->item_ = std::move(item);
      self->fim_ = std::move(fim);
      self->ws_.control_callback([w = std::weak_ptr(self)](ws::frame_type tipo, beast::string_view dados) {
        auto s = w.lock();
        if (!s || s->abortado_ || tipo == ws::frame_type::close || !s->item_) return;
        WebSocketMessage m;
        m.tipo = tipo == ws::frame_type::ping ? WebSocketMessage::Tipo::Ping : WebSocketMessage::Tipo::Pong;
        m.dados.assign(dados.data(), dados.size());
        s->item_(std::move(m));
      });
      self->ler_proxima();
    });
  }

  void escrever(WebSocketMessage m, std::function<void(Resultado<void>)> pronto) override {
    // A message over the write cap is refused at once, not after the writes queued before it.
    if (passa_do_teto(m)) return pronto(falha("Write buffer is full"));
    asio::post(ex_, [self = this->shared_from_this(), m = std::move(m), pronto = std::move(pronto)]() mutable {
      self->escrever_agora(std::move(m), std::move(pronto));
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
    asio::post(ex_, [self = this->shared_from_this(), e] {
      self->ws_.async_close(ws::close_reason{}, [e](ErroBoost) {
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

  void abortar() override {
    abortado_ = true;
    asio::post(ex_, [self = this->shared_from_this()] {
      ErroBoost e;
      self->resolver_.cancel();
      beast::get_lowest_layer(self->ws_).socket().close(e);
      self->item_ = nullptr;
      self->fim_ = nullptr;
      self->concluir_ = nullptr;
    });
  }

 private:
  static constexpr bool TLS = !std::is_same_v<Camada, ComContador<beast::tcp_stream>>;

  void configurar(const OpcoesDoSocket& o) {
    ws_.read_message_max(o.maior_mensagem);
    ws_.next_layer().contador().limitar(o.maior_quadro);
    teto_de_escrita_ = o.teto_de_escrita;
    // A client takes every frame a server sends unmasked (a masked one is a protocol error),
    // so `aceitar_sem_mascara` has nothing to change on this side.
    ws_.write_buffer_bytes(o.buffer_de_escrita);
    ws_.auto_fragment(false);
    buffer_tamanho_ = o.buffer_de_leitura;
    // The request carries the generated headers and then the page's, which replace them by name.
    ws_.set_option(ws::stream_base::decorator([cab = pedido_.cabecalhos](ws::request_type& r) {
      r.erase(http::field::user_agent);
      for (const auto& [nome, valor] : cab) r.set(beast::string_view(nome), valor);
    }));
  }

  void terminar(std::string erro) {
    if (auto c = std::move(concluir_)) {
      concluir_ = nullptr;
      c(std::move(erro));
    }
  }

  void resolver() {
    resolver_.async_resolve(pedido_.host, std::to_string(pedido_.porta),
                            [self = this->shared_from_this()](ErroBoost e, tcp::resolver::results_type r) {
                              if (self->abortado_) return;
                              if (e) return self->terminar(texto_do_erro(e));
                              if (r.empty()) return self->terminar("IO error: could not resolve to any address");
                              beast::get_lowest_layer(self->ws_).async_connect(
                                  r, [self](ErroBoost e2, const tcp::endpoint&) { self->conectado(e2); });
                            });
  }

  void conectado(ErroBoost e) {
    if (abortado_) return;
    if (e) return terminar(texto_do_erro(e));
    if constexpr (TLS) {
      auto& camada = ws_.next_layer().next_layer();
      ErroBoost ip_erro;
      asio::ip::make_address(pedido_.host, ip_erro);
      if (ip_erro) SSL_set_tlsext_host_name(camada.native_handle(), pedido_.host.c_str());
      camada.set_verify_mode(ssl::verify_peer);
      camada.set_verify_callback(ssl::host_name_verification(pedido_.host));
      camada.async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](ErroBoost e2) {
        if (self->abortado_) return;
        if (e2) return self->terminar(texto_do_erro(e2));
        self->negociar();
      });
    } else {
      negociar();
    }
  }

  void negociar() {
    ws_.async_handshake(resposta_, pedido_.autoridade, pedido_.alvo, [self = this->shared_from_this()](ErroBoost e) {
      if (self->abortado_) return;
      if (e == ws::error::upgrade_declined) {
        const auto s = resposta_status(self->resposta_);
        return self->terminar("HTTP error: " + s);
      }
      if (e) return self->terminar(texto_do_erro(e));
      self->terminar({});
    });
  }

  static std::string resposta_status(const ws::response_type& r) {
    return std::to_string(r.result_int()) + " " + std::string(http::obsolete_reason(r.result()));
  }

  void ler_proxima() {
    buffer_.reserve(std::min<std::size_t>(buffer_tamanho_, 1u << 16));
    ws_.async_read(buffer_, [self = this->shared_from_this()](ErroBoost e, std::size_t) { self->lido(e); });
  }

  void lido(ErroBoost e) {
    if (abortado_ || !item_) return;
    if (!e) {
      const auto d = buffer_.cdata();
      std::string dados(static_cast<const char*>(d.data()), d.size());
      buffer_.consume(buffer_.size());
      item_(ws_.got_text() ? WebSocketMessage::texto(std::move(dados)) : WebSocketMessage::binario(std::move(dados)));
      return ler_proxima();
    }
    if (e == ws::error::closed) {
      WebSocketMessage m;
      m.tipo = WebSocketMessage::Tipo::Close;
      const auto& r = ws_.reason();
      if (r.code != ws::close_code::none) m.close = CloseFrame{static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
      item_(std::move(m));
    } else if (const auto excesso = ws_.next_layer().contador().excesso()) {
      item_("Space limit exceeded: Frame too big: " + std::to_string(*excesso) + " > " +
            std::to_string(ws_.next_layer().contador().limite()));
    } else if (e != asio::error::operation_aborted) {
      item_(fim_sem_close(e) ? std::string(TEXTO_RESET) : texto_do_erro(e));
    }
    auto fim = std::move(fim_);
    item_ = nullptr;
    fim_ = nullptr;
    ErroBoost ignorado;
    beast::get_lowest_layer(ws_).socket().close(ignorado);
    if (fim) fim();
  }

  // The one message being written is all the write buffer holds.
  bool passa_do_teto(const WebSocketMessage& m) const {
    using T = WebSocketMessage::Tipo;
    return (m.tipo == T::Text || m.tipo == T::Binary) && teto_de_escrita_ &&
           tamanho_do_quadro(m.dados.size()) > *teto_de_escrita_;
  }

  void escrever_agora(WebSocketMessage m, std::function<void(Resultado<void>)> pronto) {
    if (abortado_) return pronto(falha("Trying to work with closed connection"));
    auto fim = [self = this->shared_from_this(), pronto = std::move(pronto)](ErroBoost e, std::size_t = 0) {
      if (e) pronto(falha(texto_do_erro(e)));
      else pronto({});
    };
    using T = WebSocketMessage::Tipo;
    switch (m.tipo) {
      case T::Text:
      case T::Binary: {
        if (passa_do_teto(m)) return pronto(falha("Write buffer is full"));
        auto dados = std::make_shared<std::string>(std::move(m.dados));
        ws_.text(m.tipo == T::Text);
        ws_.async_write(asio::buffer(*dados), [dados, fim](ErroBoost e, std::size_t n) { fim(e, n); });
        return;
      }
      case T::Ping:
      case T::Pong: {
        if (m.dados.size() > ws::ping_data::static_capacity)
          return fim(ws::error::bad_control_fragment);
        ws::ping_data p(m.dados.data(), m.dados.size());
        if (m.tipo == T::Ping) ws_.async_ping(p, [fim](ErroBoost e) { fim(e); });
        else ws_.async_pong(p, [fim](ErroBoost e) { fim(e); });
        return;
      }
      case T::Close: {
        ws::close_reason r;
        if (m.close) {
          if (m.close->reason.size() > ws::reason_string::static_capacity) return fim(ws::error::bad_close_size);
          r.code = m.close->code;
          r.reason.assign(m.close->reason.data(), m.close->reason.size());
        }
        ws_.async_close(r, [fim](ErroBoost e) { fim(e); });
        return;
      }
    }
  }

  Executor ex_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream
  tcp::resolver resolver_;
  ws::stream<Camada> ws_;
  ws::response_type resposta_;
  beast::flat_buffer buffer_;
  std::size_t buffer_tamanho_ = 131072;
  std::optional<std::size_t> teto_de_escrita_;
  PedidoDeConexao pedido_;
  std::function<void(std::string)> concluir_;
  std::function<void(ItemRecebido)> item_;
  std::function<void()> fim_;
  std::atomic<bool> abortado_{false};
};

std::shared_ptr<ssl::context> contexto_tls() {
  auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
  ErroBoost e;
  c->set_default_verify_paths(e);  // the system's store (SSL_CERT_FILE / SSL_CERT_DIR honoured)
  c->set_verify_mode(ssl::verify_peer);
  return c;
}

}  // namespace

bool ContadorDeQuadros::passar(const std::uint8_t* p, std::size_t n) {
  if (excesso_) return false;
  for (std::size_t i = 0; i < n;) {
    switch (fase_) {
      case Fase::resposta: {
        static constexpr char FIM[] = "\r\n\r\n";
        const char c = static_cast<char>(p[i++]);
        if (c == FIM[fim_da_resposta_]) {
          if (++fim_da_resposta_ == 4) fase_ = Fase::cabecalho;
        } else {
          fim_da_resposta_ = c == '\r' ? 1 : 0;
        }
        break;
      }
      case Fase::cabecalho: {
        cabecalho_[no_cabecalho_++] = p[i++];
        if (no_cabecalho_ < 2) break;
        const unsigned curto = cabecalho_[1] & 0x7Fu;
        const std::size_t extra = curto == 126 ? 2 : curto == 127 ? 8 : 0;
        if (no_cabecalho_ < 2 + extra + ((cabecalho_[1] & 0x80u) ? 4 : 0)) break;
        std::uint64_t tamanho = curto;
        if (extra) {
          tamanho = 0;
          for (std::size_t k = 0; k < extra; ++k) tamanho = tamanho << 8 | cabecalho_[2 + k];
        }
        no_cabecalho_ = 0;
        if (tamanho > maior_) {
          excesso_ = tamanho;
          return false;
        }
        resta_ = tamanho;
        if (resta_ > 0) fase_ = Fase::carga;
        break;
      }
      case Fase::carga: {
        const std::uint64_t k = std::min<std::uint64_t>(resta_, n - i);
        i += static_cast<std::size_t>(k);
        resta_ -= k;
        if (resta_ == 0) fase_ = Fase::cabecalho;
        break;
      }
    }
  }
  return true;
}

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
  auto ex = asio::make_strand(runtime::contexto());
  std::shared_ptr<SocketWs> socket;
  if (pedido.seguro) {
    auto tls = contexto_tls();
    auto s = std::make_shared<SocketBeast<ComContador<beast::ssl_stream<beast::tcp_stream>>>>(ex, tls, ex, *tls);
    s->conectar(pedido, opcoes, concluir);
    socket = s;
  } else {
    auto s = std::make_shared<SocketBeast<ComContador<beast::tcp_stream>>>(ex, nullptr, ex);
    s->conectar(pedido, opcoes, concluir);
    socket = s;
  }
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

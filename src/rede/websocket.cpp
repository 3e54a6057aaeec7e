#include "rede/websocket.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <cstring>
#include <sys/ioctl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <system_error>
#include <thread>

#include "plataforma/runtime_asio.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/bytes.hpp"
#include "qz-comum/threads.hpp"
#include "rede/pedido_http.hpp"

namespace qz::rede {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErroBoost = boost::system::error_code;
using Tipo = ErroDoWebSocket::Tipo;

// Where the kernel's tcp_info holds tcpi_bytes_acked (Linux 4.1 and later).
constexpr std::size_t DESLOCAMENTO_DOS_CONFIRMADOS = 120;

// How often a read held by its owner looks again.
constexpr auto ESPERA_DA_LEITURA_SEGURA = std::chrono::milliseconds(2);
constexpr std::size_t PEDACO_DA_LEITURA_SEGURA = 4096;

// Read-buffer room a connection keeps between messages; past it the room is given back.
constexpr std::size_t RESERVA_GUARDADA = std::size_t{1} << 20;

ErroDoWebSocket classificar(const ErroBoost& e) {
  ErroDoWebSocket r;
  if (!e) return r;
  r.mensagem = e.message();
  r.do_sistema = e.category() == boost::system::system_category() || e.category() == boost::system::generic_category();
  r.valor = e.value();
  const auto& ws_cat = ErroBoost(ws::error::closed).category();
  if (e == ws::error::closed) r.tipo = Tipo::fechado;
  else if (e == asio::error::eof) r.tipo = Tipo::fim;
  else if (e == asio::error::connection_reset) r.tipo = Tipo::reset;
  else if (e == ssl::error::stream_truncated) r.tipo = Tipo::tls_truncado;
  else if (e == beast::error::timeout) r.tipo = Tipo::prazo;
  else if (e == asio::error::operation_aborted) r.tipo = Tipo::cancelado;
  else if (e.category() == asio::error::get_ssl_category() || e.category() == ssl::error::get_stream_category())
    r.tipo = Tipo::tls;
  else if (e == ws::error::upgrade_declined) r.tipo = Tipo::upgrade_recusado;
  else if (e == ws::error::buffer_overflow || e == ws::error::message_too_big) r.tipo = Tipo::grande;
  else if (e == ws::error::bad_frame_payload) r.tipo = Tipo::utf8;
  else if (e.category() == ws_cat) r.tipo = Tipo::protocolo;
  else if (e.category() == ErroBoost(http::error::end_of_stream).category()) r.tipo = Tipo::http;
  else r.tipo = Tipo::outro;
  return r;
}

// Below the WebSocket layer, under the socket (plain or TLS): counts the server's bytes and
// stops at the header of a frame longer than the limit. A read that brings such a header hands
// up only the bytes before it (the handshake's answer and whole messages that came in the same
// segment are still taken), and every read from then on fails at once. Our own bytes are
// followed too, so that the last byte of a close frame we send can be told.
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
  const ContadorDeQuadros& contador() const noexcept { return contador_; }
  // Called once, on the stream's executor, when a whole close frame of ours has been written.
  void ao_escrever_close(std::function<void()> f) { ao_close_ = std::move(f); }
  bool fim_imediato() const noexcept { return fim_imediato_; }
  void fim_imediato(bool sim) noexcept { fim_imediato_ = sim; }

  void segurar(std::function<bool()> pode_ler) { pode_ler_ = std::move(pode_ler); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (pode_ler_ && !contador_.excesso() && beast::get_lowest_layer(proxima_).socket().is_open() && !pode_ler_()) {
      auto t = std::make_shared<asio::steady_timer>(proxima_.get_executor(), ESPERA_DA_LEITURA_SEGURA);
      return t->async_wait(
          [this, t, b, h = std::forward<Handler>(h)](ErroBoost) mutable { async_read_some(b, std::move(h)); });
    }
    if (pode_ler_ && !contador_.excesso() && contador_.resta_da_carga() < PEDACO_DA_LEITURA_SEGURA) {
      // A held reading takes frames in small pieces, so that what one piece brings (a few
      // thousand pings, say) stays small beside what the owner lets wait; the payload of one
      // long frame, a single message, is read as before.
      const asio::mutable_buffer primeiro = *asio::buffer_sequence_begin(b);
      return ler_algum(asio::mutable_buffer(primeiro.data(), std::min(primeiro.size(), PEDACO_DA_LEITURA_SEGURA)),
                       std::forward<Handler>(h));
    }
    ler_algum(b, std::forward<Handler>(h));
  }

 private:
  template <class Buffers, class Handler>
  void ler_algum(const Buffers& b, Handler&& h) {
    if (contador_.excesso()) {
      return asio::post(proxima_.get_executor(),
                        beast::bind_front_handler(std::forward<Handler>(h), ErroBoost(asio::error::message_size),
                                                  std::size_t{0}));
    }
    proxima_.async_read_some(b, [this, b, h = std::forward<Handler>(h)](ErroBoost e, std::size_t n) mutable {
      std::size_t falta = n, antes = 0;
      for (auto it = asio::buffer_sequence_begin(b); falta > 0 && it != asio::buffer_sequence_end(b); ++it) {
        const asio::mutable_buffer m = *it;
        const std::size_t k = std::min(falta, m.size());
        const std::size_t aceitos = contador_.passar_ate(static_cast<const std::uint8_t*>(m.data()), k);
        antes += aceitos;
        if (aceitos < k) {
          n = antes;
          if (n == 0 && !e) e = asio::error::message_size;
          break;
        }
        falta -= k;
      }
      std::move(h)(e, n);
    });
  }

 public:
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    proxima_.async_write_some(b, [this, b, h = std::forward<Handler>(h)](ErroBoost e, std::size_t n) mutable {
      std::size_t falta = n;
      for (auto it = asio::buffer_sequence_begin(b); falta > 0 && it != asio::buffer_sequence_end(b); ++it) {
        const asio::const_buffer c = *it;
        const std::size_t k = std::min(falta, c.size());
        escritos_.passar(static_cast<const std::uint8_t*>(c.data()), k);
        falta -= k;
      }
      if (ao_close_ && escritos_.close_inteiro()) std::exchange(ao_close_, nullptr)();
      std::move(h)(e, n);
    });
  }

 private:
  Proxima proxima_;
  ContadorDeQuadros contador_;
  ContadorDeQuadros escritos_;  // what we wrote: the upgrade request, then our frames
  std::function<void()> ao_close_;
  bool fim_imediato_ = false;
  std::function<bool()> pode_ler_;
};

template <class Proxima>
void teardown(beast::role_type papel, ComContador<Proxima>& s, ErroBoost& e) {
  using beast::websocket::teardown;
  teardown(papel, s.next_layer(), e);
}

template <class Proxima, class Handler>
void async_teardown(beast::role_type papel, ComContador<Proxima>& s, Handler&& h) {
  if (s.fim_imediato()) {
    // What we had to say is in the kernel already (our close frame, when there was one): our
    // side of TCP ends now, without waiting for the peer's end of TCP or of TLS; the owner
    // closes the socket when the read that failed reaches it.
    ErroBoost e;
    beast::get_lowest_layer(s.next_layer()).socket().shutdown(tcp::socket::shutdown_send, e);
    return asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(h), ErroBoost{}));
  }
  using beast::websocket::async_teardown;
  async_teardown(papel, s.next_layer(), std::forward<Handler>(h));
}

using Simples = ComContador<beast::tcp_stream>;
using Seguro = ComContador<beast::ssl_stream<beast::tcp_stream>>;

// Where the handlers run: a private context (run by the caller or by a thread of its own) or
// a strand of the runtime. Declared before the stream, so that it outlives it.
class Motor {
 public:
  explicit Motor(const OpcoesDoWebSocket& o) {
    if (o.execucao == OpcoesDoWebSocket::Execucao::runtime) {
      executor_ = asio::make_strand(plataforma::contexto());
    } else {
      io_.emplace();
      executor_ = io_->get_executor();
    }
  }
  ~Motor() { parar(); }

  bool iniciar(const OpcoesDoWebSocket& o) {
    if (o.execucao != OpcoesDoWebSocket::Execucao::fio_proprio) return true;
    trabalho_.emplace(asio::make_work_guard(*io_));
    try {
      fio_ = iniciar_thread(o.nome_do_fio, [this] { io_->run(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Stops the own thread (no handler runs after this).
  void parar() {
    if (!fio_.joinable()) return;
    trabalho_.reset();
    io_->stop();
    fio_.join();
  }

  asio::any_io_executor executor() const { return executor_; }
  asio::io_context* io() { return io_ ? &*io_ : nullptr; }
  const asio::io_context* io() const { return io_ ? &*io_ : nullptr; }

 private:
  std::optional<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> trabalho_;
  asio::any_io_executor executor_;
  std::thread fio_;
};

// The system's store (SSL_CERT_FILE / SSL_CERT_DIR honoured) and the extra authorities of the
// settings, the same set the requests to the maker's server trust. A file of them that cannot
// be read leaves `erro` for the handshake to answer; it is read without waiting and bounded.
std::shared_ptr<ssl::context> contexto_tls(std::string& erro) {
  auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
  ErroBoost e;
  c->set_default_verify_paths(e);
  c->set_verify_mode(ssl::verify_peer);
  if (const auto ca = autoridades_extras()) {
    auto pem = arquivos::ler_arquivo(*ca, arquivos::LIMITE_DE_DOCUMENTO);
    ErroBoost e2;
    if (pem) c->add_certificate_authority(asio::buffer(*pem), e2);
    if (!pem || e2) erro = "the extra certificate authority file " + ca->string() + " cannot be read";
  }
  return c;
}

// The close frame's code and reason from the caller's; false when the reason does not fit a frame.
bool razao_do_close(const std::optional<std::pair<std::uint16_t, std::string>>& motivo, ws::close_reason& r) {
  if (!motivo) return true;
  if (motivo->second.size() > ws::reason_string::static_capacity) return false;
  r.code = motivo->first;
  r.reason.assign(motivo->second.data(), motivo->second.size());
  return true;
}

template <class Camada>
class Cliente final : public ClienteWebSocket {
  static constexpr bool TLS = std::is_same_v<Camada, Seguro>;

 public:
  template <class... A>
  Cliente(OpcoesDoWebSocket o, std::shared_ptr<ssl::context> tls, std::string erro_tls, A&&... a)
      : o_(std::move(o)), motor_(o_), tls_(std::move(tls)), erro_tls_(std::move(erro_tls)), resolver_(motor_.executor()),
        ws_(motor_.executor(), std::forward<A>(a)...) {
    ws_.read_message_max(o_.maior_mensagem);
    if (o_.maior_quadro) ws_.next_layer().contador().limitar(*o_.maior_quadro);
    if (o_.buffer_de_escrita) ws_.write_buffer_bytes(*o_.buffer_de_escrita);
    ws_.auto_fragment(false);
    ws_.text(o_.texto);
    ws_.next_layer().fim_imediato(o_.fim_imediato);
    ws_.set_option(ws::stream_base::decorator([sem_agente = o_.sem_agente, cab = o_.cabecalhos](ws::request_type& r) {
      if (sem_agente) r.erase(http::field::user_agent);
      for (const auto& [nome, valor] : cab) r.set(beast::string_view(nome), valor);
    }));
  }
  ~Cliente() override {
    motor_.parar();
    ErroBoost e;
    lowest().socket().close(e);
  }

  bool iniciar() { return motor_.iniciar(o_); }

  void conectar(const std::vector<std::uint8_t>& ip, std::uint32_t escopo, std::uint16_t porta,
                Concluir fim) override {
    tcp::endpoint p;
    if (ip.size() == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(ip.begin(), 4, b.begin());
      p = {asio::ip::address_v4(b), porta};
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(ip.begin(), std::min<std::size_t>(ip.size(), 16), b.begin());
      p = {asio::ip::address_v6(b, escopo), porta};
    }
    lowest().async_connect(p, [fim = std::move(fim)](ErroBoost e) { fim(classificar(e)); });
  }

  void resolver_e_conectar(const std::string& host, std::uint16_t porta, Concluir fim) override {
    resolver_.async_resolve(host, std::to_string(porta),
                            [this, fim = std::move(fim)](ErroBoost e, tcp::resolver::results_type r) mutable {
                              if (e) return fim(classificar(e));
                              if (r.empty()) {
                                ErroDoWebSocket x;
                                x.tipo = Tipo::outro;
                                x.mensagem = "could not resolve to any address";
                                return fim(x);
                              }
                              lowest().async_connect(r, [fim = std::move(fim)](ErroBoost e2, const tcp::endpoint&) {
                                fim(classificar(e2));
                              });
                            });
  }

  void sem_atraso() override {
    ErroBoost e;
    lowest().socket().set_option(tcp::no_delay(true), e);
  }

  void negociar(const std::string& autoridade, const std::string& alvo, const std::string& host_tls,
                Concluir fim) override {
    if constexpr (TLS) {
      if (!erro_tls_.empty()) {
        ErroDoWebSocket x;
        x.tipo = Tipo::tls;
        x.mensagem = erro_tls_;
        return asio::post(motor_.executor(), [fim = std::move(fim), x] { fim(x); });
      }
      auto& camada = ws_.next_layer().next_layer();
      ErroBoost ip_erro;
      asio::ip::make_address(host_tls, ip_erro);
      if (ip_erro) SSL_set_tlsext_host_name(camada.native_handle(), host_tls.c_str());
      camada.set_verify_mode(ssl::verify_peer);
      camada.set_verify_callback(ssl::host_name_verification(host_tls));
      camada.async_handshake(ssl::stream_base::client,
                             [this, autoridade, alvo, fim = std::move(fim)](ErroBoost e) mutable {
                               if (e) return fim(classificar(e));
                               upgrade(autoridade, alvo, std::move(fim));
                             });
    } else {
      (void)host_tls;
      upgrade(autoridade, alvo, std::move(fim));
    }
  }

  std::string status_da_resposta() const override {
    return std::to_string(resposta_.result_int()) + " " + std::string(http::obsolete_reason(resposta_.result()));
  }

  void ler(Concluir fim) override {
    soltar_mensagem();
    if (o_.reserva_de_leitura) buffer_.reserve(o_.reserva_de_leitura);
    ws_.async_read(buffer_, [this, fim = std::move(fim)](ErroBoost e, std::size_t) {
      auto r = classificar(e);
      if (r && r.tipo != Tipo::fechado && ws_.next_layer().contador().excesso()) r.tipo = Tipo::quadro_grande;
      fim(r);
    });
  }
  void soltar_mensagem() override {
    buffer_.consume(buffer_.size());
    // A large message's room goes back to the system instead of staying with the connection.
    if (buffer_.capacity() > std::max<std::size_t>(o_.reserva_de_leitura, RESERVA_GUARDADA)) buffer_.shrink_to_fit();
  }
  bool recebeu_texto() const override { return ws_.got_text(); }
  std::string_view mensagem() const override {
    const auto d = buffer_.cdata();
    return {static_cast<const char*>(d.data()), d.size()};
  }
  std::optional<std::pair<std::uint16_t, std::string>> close_recebido() const override {
    const auto& r = ws_.reason();
    if (r.code != ws::close_code::none)
      return std::pair<std::uint16_t, std::string>{static_cast<std::uint16_t>(r.code),
                                                   std::string(r.reason.data(), r.reason.size())};
    // The library fails the stream on the first error and then drops what it read: the bytes
    // of the frame still went by below it.
    const auto visto = ws_.next_layer().contador().close();
    if (visto && *visto != static_cast<std::uint16_t>(ws::close_code::no_status))
      return std::pair<std::uint16_t, std::string>{*visto, std::string()};
    return std::nullopt;
  }
  bool recebeu_close() const override {
    return ws_.reason().code != ws::close_code::none || ws_.next_layer().contador().close().has_value();
  }
  std::optional<std::uint64_t> excesso_de_quadro() const override { return ws_.next_layer().contador().excesso(); }

  void ao_controle(std::function<void(bool, std::string_view)> f) override {
    ws_.control_callback([f = std::move(f)](ws::frame_type tipo, beast::string_view dados) {
      if (tipo == ws::frame_type::close) return;
      f(tipo == ws::frame_type::ping, std::string_view(dados.data(), dados.size()));
    });
  }

  void escrever(std::string_view dados, Concluir fim) override { escrever(dados, o_.texto, std::move(fim)); }
  void escrever(std::string_view dados, bool texto, Concluir fim) override {
    auto copia = std::make_shared<std::string>(dados);
    ws_.text(texto);
    ws_.async_write(asio::buffer(*copia), [copia, fim = std::move(fim)](ErroBoost e, std::size_t) { fim(classificar(e)); });
  }
  void ping(std::string_view dados, Concluir fim) override { controle(true, dados, std::move(fim)); }
  void pong(std::string_view dados, Concluir fim) override { controle(false, dados, std::move(fim)); }

  void fechar(std::optional<std::pair<std::uint16_t, std::string>> motivo, Concluir fim) override {
    ws::close_reason r;
    if (!razao_do_close(motivo, r)) return fim(classificar(ws::error::bad_close_size));
    ws_.async_close(r, [fim = std::move(fim)](ErroBoost e) { fim(classificar(e)); });
  }

  void enviar_close(std::optional<std::pair<std::uint16_t, std::string>> motivo, Concluir fim) override {
    ws::close_reason r;
    if (!razao_do_close(motivo, r)) return fim(classificar(ws::error::bad_close_size));
    struct Envio {
      Concluir fim;
      // A copy that is never called: what the caller's handler holds (the owner of this client)
      // stays until the library's close has ended, as it would for any other operation.
      Concluir guarda;
      bool escrito = false;
    };
    auto envio = std::make_shared<Envio>();
    envio->guarda = fim;
    envio->fim = std::move(fim);
    // The library's close goes on waiting for the peer's answer; the caller hears once the
    // frame is out, on the executor rather than inside the library's write.
    ws_.next_layer().ao_escrever_close([this, envio] {
      envio->escrito = true;
      asio::post(motor_.executor(), [envio] {
        if (envio->fim) std::exchange(envio->fim, nullptr)({});
      });
    });
    ws_.async_close(r, [envio](ErroBoost e) {
      if (envio->fim) std::exchange(envio->fim, nullptr)(envio->escrito ? ErroDoWebSocket{} : classificar(e));
      envio->guarda = nullptr;
    });
  }

  std::optional<ContaDoEnvio> conta_do_envio() const override {
    auto& socket = const_cast<Cliente*>(this)->lowest().socket();
    if (!socket.is_open()) return std::nullopt;
    const int fd = socket.native_handle();
    // The queue first: an acknowledgement between the two reads makes the count of bytes
    // written larger, never smaller, so a message is never taken as acknowledged too soon.
    int na_fila = 0;
    if (::ioctl(fd, SIOCOUTQ, &na_fila) != 0 || na_fila < 0) return std::nullopt;
    // The kernel's tcp_info goes past the C library's: its acknowledged bytes follow the total
    // of retransmissions and the two pacing rates.
    static_assert(offsetof(::tcp_info, tcpi_total_retrans) + 4 + 16 == DESLOCAMENTO_DOS_CONFIRMADOS);
    std::uint8_t info[256]{};
    socklen_t n = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &n) != 0 || n < DESLOCAMENTO_DOS_CONFIRMADOS + 8)
      return std::nullopt;
    std::uint64_t confirmados = 0;
    std::memcpy(&confirmados, info + DESLOCAMENTO_DOS_CONFIRMADOS, sizeof confirmados);
    return ContaDoEnvio{confirmados + static_cast<std::uint64_t>(na_fila), confirmados};
  }
  void descartar_ao_fechar() override {
    ErroBoost e;
    lowest().socket().set_option(asio::socket_base::linger(true, 0), e);
  }
  void segurar_leitura(std::function<bool()> pode_ler) override { ws_.next_layer().segurar(std::move(pode_ler)); }
  void agendar(std::chrono::nanoseconds d, std::function<void()> f) override {
    auto t = std::make_shared<asio::steady_timer>(motor_.executor(), d);
    t->async_wait([t, f = std::move(f)](ErroBoost) { f(); });
  }

  void cancelar() override {
    ErroBoost e;
    resolver_.cancel();
    lowest().socket().cancel(e);
  }
  void cortar() override {
    ErroBoost e;
    resolver_.cancel();
    lowest().socket().close(e);
  }
  void postar(std::function<void()> f) override { asio::post(motor_.executor(), std::move(f)); }
  void parar() override { motor_.parar(); }

  std::size_t rodar_um_por(std::chrono::nanoseconds d) override { return motor_.io()->run_one_for(d); }
  std::size_t rodar_um_ate(std::chrono::steady_clock::time_point t) override { return motor_.io()->run_one_until(t); }
  std::size_t rodar_pendentes() override { return motor_.io()->poll(); }
  bool parado() const override { return motor_.io()->stopped(); }
  void reiniciar() override { motor_.io()->restart(); }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(ws_); }

  void upgrade(const std::string& autoridade, const std::string& alvo, Concluir fim) {
    ws_.async_handshake(resposta_, autoridade, alvo, [fim = std::move(fim)](ErroBoost e) { fim(classificar(e)); });
  }

  void controle(bool eh_ping, std::string_view dados, Concluir fim) {
    if (dados.size() > ws::ping_data::static_capacity) return fim(classificar(ws::error::bad_control_fragment));
    ws::ping_data p(dados.data(), dados.size());
    auto f = [fim = std::move(fim)](ErroBoost e) { fim(classificar(e)); };
    if (eh_ping) ws_.async_ping(p, std::move(f));
    else ws_.async_pong(p, std::move(f));
  }

  OpcoesDoWebSocket o_;
  Motor motor_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream
  std::string erro_tls_;               // the extra authorities could not be read
  tcp::resolver resolver_;
  ws::stream<Camada> ws_;
  ws::response_type resposta_;
  beast::flat_buffer buffer_;
};

}  // namespace

bool ContadorDeQuadros::passar(const std::uint8_t* p, std::size_t n) {
  if (excesso_) return false;
  passar_ate(p, n);
  return !excesso_;
}

std::size_t ContadorDeQuadros::passar_ate(const std::uint8_t* p, std::size_t n) {
  if (excesso_) return 0;
  std::size_t inicio = 0;  // where the header being read began in these bytes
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
        if (no_cabecalho_ == 0) inicio = i;
        cabecalho_[no_cabecalho_++] = p[i++];
        if (no_cabecalho_ < 2) break;
        const unsigned curto = cabecalho_[1] & 0x7Fu;
        const std::size_t extra = curto == 126 ? 2 : curto == 127 ? 8 : 0;
        if (no_cabecalho_ < 2 + extra + ((cabecalho_[1] & 0x80u) ? 4 : 0)) break;
        std::uint64_t tamanho = curto;
        if (extra == 2) tamanho = ler_u16_be(cabecalho_ + 2);
        if (extra == 8) tamanho = ler_u64_be(cabecalho_ + 2);
        const bool mascarado = cabecalho_[1] & 0x80u;
        if (mascarado) std::copy_n(cabecalho_ + no_cabecalho_ - 4, 4, mascara_);
        else std::fill_n(mascara_, 4, 0);
        no_cabecalho_ = 0;
        if (tamanho > maior_) {
          excesso_ = tamanho;
          return inicio;
        }
        // A close frame (final, opcode 8) whose first two payload bytes are its code; only a
        // well-formed one counts: at most 125 bytes, and none or at least 2.
        quadro_de_close_ = (cabecalho_[0] & 0x8Fu) == 0x88u;
        em_close_ = quadro_de_close_ && tamanho <= 125 && tamanho != 1 && !close_;
        no_codigo_ = 0;
        if (em_close_ && tamanho == 0) {
          close_ = static_cast<std::uint16_t>(ws::close_code::no_status);
          em_close_ = false;
        }
        resta_ = tamanho;
        if (resta_ > 0) fase_ = Fase::carga;
        else if (quadro_de_close_) close_inteiro_ = true;
        break;
      }
      case Fase::carga: {
        const std::uint64_t k = std::min<std::uint64_t>(resta_, n - i);
        for (std::size_t j = 0; em_close_ && j < k; ++j) {
          codigo_[no_codigo_] = static_cast<std::uint8_t>(p[i + j] ^ mascara_[no_codigo_]);
          if (++no_codigo_ == 2) {
            close_ = ler_u16_be(codigo_);
            em_close_ = false;
          }
        }
        i += static_cast<std::size_t>(k);
        resta_ -= k;
        if (resta_ == 0) {
          fase_ = Fase::cabecalho;
          if (quadro_de_close_) close_inteiro_ = true;
        }
        break;
      }
    }
  }
  return n;
}

std::unique_ptr<ClienteWebSocket> ClienteWebSocket::criar(OpcoesDoWebSocket opcoes) {
  if (opcoes.tls) {
    std::string erro;
    auto tls = contexto_tls(erro);
    auto& ref = *tls;
    auto c = std::make_unique<Cliente<Seguro>>(std::move(opcoes), std::move(tls), std::move(erro), ref);
    if (!c->iniciar()) return nullptr;
    return c;
  }
  auto c = std::make_unique<Cliente<Simples>>(std::move(opcoes), nullptr, std::string());
  if (!c->iniciar()) return nullptr;
  return c;
}

}  // namespace qz::rede

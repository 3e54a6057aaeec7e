#include "rede/servidor_websocket.hpp"

#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "qz-comum/cripto.hpp"
#include "qz-comum/relogio.hpp"

namespace qz::rede {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErroBoost = boost::system::error_code;
using namespace std::chrono_literals;

// How long one turn of the connection's I/O runs before the caller's condition is looked at.
constexpr auto PASSO = 50ms;
constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// ---- the strict upgrade ----

std::string minusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string_view aparar_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool contem_elemento(std::string_view lista, std::string_view procurado) {
  while (!lista.empty()) {
    const auto virgula = lista.find(',');
    if (minusculas(aparar_ascii(lista.substr(0, virgula))) == procurado) return true;
    if (virgula == std::string_view::npos) break;
    lista.remove_prefix(virgula + 1);
  }
  return false;
}

// The key of a request's header (up to its blank line) when it is a WebSocket upgrade.
std::optional<std::string> chave_do_upgrade(std::string_view cab) {
  const auto primeira = cab.find("\r\n");
  const auto linha = cab.substr(0, primeira);
  if (!linha.starts_with("GET ") || !linha.ends_with(" HTTP/1.1")) return std::nullopt;
  std::string chave, upgrade, conexao, versao;
  std::string_view resto = primeira == std::string_view::npos ? std::string_view() : cab.substr(primeira + 2);
  while (!resto.empty()) {
    const auto q = resto.find("\r\n");
    const auto l = resto.substr(0, q);
    resto = q == std::string_view::npos ? std::string_view() : resto.substr(q + 2);
    const auto dois = l.find(':');
    if (dois == std::string_view::npos) continue;
    const auto nome = minusculas(aparar_ascii(l.substr(0, dois)));
    const auto valor = std::string(aparar_ascii(l.substr(dois + 1)));
    if (nome == "sec-websocket-key") chave = valor;
    else if (nome == "upgrade") upgrade = valor;
    else if (nome == "connection") conexao = valor;
    else if (nome == "sec-websocket-version") versao = valor;
  }
  if (!contem_elemento(upgrade, "websocket") || !contem_elemento(conexao, "upgrade") || versao != "13")
    return std::nullopt;
  const auto decodificada = cripto::de_base64(chave, cripto::Base64::padrao);
  if (!decodificada || decodificada->size() != 16) return std::nullopt;
  return chave;
}

std::string resposta_do_upgrade(const std::string& chave) {
  const std::string base = chave + std::string(GUID);
  unsigned char resumo[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(base.data()), base.size(), resumo);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         cripto::para_base64(cripto::Vista(resumo, sizeof resumo), cripto::Base64::padrao) + "\r\n\r\n";
}

// ---- below the WebSocket layer ----

// Our frames as they go out (in the strict form, where the upgrade answer does not pass here),
// so that a close frame is known by its first byte: the bytes of the frame in progress still
// to be written (0 between frames).
class SaidaDeQuadros {
 public:
  template <class Buffers>
  bool comeca_close(const Buffers& b) const {
    std::uint8_t primeiro = 0;
    return resta_ == 0 && asio::buffer_copy(asio::buffer(&primeiro, 1), b) == 1 && (primeiro & 0x0F) == 0x8;
  }
  // The length of the frame that starts these bytes (header and payload); nothing when its
  // header is not whole in them.
  template <class Buffers>
  static std::optional<std::size_t> tamanho_do_quadro(const Buffers& b) {
    std::array<std::uint8_t, 10> c{};
    const std::size_t tem = asio::buffer_copy(asio::buffer(c), b);
    if (tem < 2) return std::nullopt;
    const std::size_t curto = c[1] & 0x7F;
    const std::size_t cabecalho = curto == 126 ? 4 : curto == 127 ? 10 : 2;
    if (tem < cabecalho) return std::nullopt;
    std::uint64_t carga = curto;
    if (curto == 126) carga = (std::uint64_t{c[2]} << 8) | c[3];
    if (curto == 127) {
      carga = 0;
      for (int i = 2; i < 10; ++i) carga = (carga << 8) | c[static_cast<std::size_t>(i)];
    }
    return cabecalho + static_cast<std::size_t>(carga);
  }
  // `n` bytes of `b` went out.
  template <class Buffers>
  void passar(const Buffers& b, std::size_t n) {
    beast::buffers_suffix<Buffers> resto(b);
    while (n > 0) {
      if (resta_ == 0) {
        const auto t = tamanho_do_quadro(resto);
        if (!t) return;  // a header split by the kernel: frames are not followed any more
        resta_ = *t;
      }
      const std::size_t k = std::min(n, resta_);
      resta_ -= k;
      n -= k;
      resto.consume(k);
    }
  }

 private:
  std::size_t resta_ = 0;
};

// The accepted socket under the WebSocket layer. In the strict form it hands up first the bytes
// that came with the upgrade request, takes the library's own upgrade answer without sending
// it (ours went out already), and drops the close frames the library writes by itself.
class CamadaDoServidor {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit CamadaDoServidor(asio::io_context& io) : socket_(io) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }

  std::string adiantados;
  bool engolir = false;
  bool estrito = false;
  bool close_permitido = false;

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (!adiantados.empty()) {
      const std::size_t n = asio::buffer_copy(b, asio::buffer(adiantados));
      adiantados.erase(0, n);
      return asio::post(socket_.get_executor(), beast::bind_front_handler(std::forward<Handler>(h), ErroBoost{}, n));
    }
    socket_.async_read_some(b, std::forward<Handler>(h));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    std::optional<std::size_t> tomar;
    if (engolir) tomar = asio::buffer_size(b);
    else if (estrito && !close_permitido && saida_.comeca_close(b))
      tomar = SaidaDeQuadros::tamanho_do_quadro(b).value_or(asio::buffer_size(b));
    if (tomar) {
      const std::size_t n = std::min(*tomar, asio::buffer_size(b));
      return asio::post(socket_.get_executor(), beast::bind_front_handler(std::forward<Handler>(h), ErroBoost{}, n));
    }
    if (!estrito) return socket_.async_write_some(b, std::forward<Handler>(h));
    socket_.async_write_some(b, [this, b, h = std::forward<Handler>(h)](ErroBoost e, std::size_t n) mutable {
      saida_.passar(b, n);
      std::move(h)(e, n);
    });
  }

 private:
  tcp::socket socket_;
  SaidaDeQuadros saida_;
};

template <class Handler>
void async_teardown(beast::role_type papel, CamadaDoServidor& s, Handler&& h) {
  if (s.estrito) {
    // Our side of TCP ends at once, without waiting for the peer's; the owner closes the socket.
    ErroBoost e;
    s.next_layer().shutdown(tcp::socket::shutdown_send, e);
    return asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(h), ErroBoost{}));
  }
  using beast::websocket::async_teardown;
  async_teardown(papel, s.next_layer(), std::forward<Handler>(h));
}

// ---- the connection ----

class Conexao final : public ConexaoDoServidorWebSocket {
 public:
  Conexao(int fd, OpcoesDoServidorWebSocket opcoes) : opcoes_(opcoes), ws_(io_) {
    ErroBoost e;
    socket().assign(tcp::v4(), fd, e);
    if (e) ::close(fd);
    ws_.next_layer().estrito = opcoes_.estrito;
    ws_.read_message_max(opcoes_.maior_mensagem);
    if (opcoes_.buffer_de_escrita) ws_.write_buffer_bytes(*opcoes_.buffer_de_escrita);
    ws_.auto_fragment(opcoes_.fragmentar);
    if (!opcoes_.estrito)
      ws_.set_option(ws::stream_base::decorator([](ws::response_type& r) { r.erase(http::field::server); }));
    ws_.control_callback([this](ws::frame_type, beast::string_view) {
      if (ao_controle_) ao_controle_();
    });
  }
  Conexao(const Conexao&) = delete;
  Conexao& operator=(const Conexao&) = delete;
  // Every operation started on the stream has finished before the stream goes.
  ~Conexao() override { cortar(); }

  bool aberta() const override { return ws_.next_layer().next_layer().is_open(); }

  std::optional<std::string> endereco_remoto() const override {
    ErroBoost e;
    const auto fim = ws_.next_layer().next_layer().remote_endpoint(e);
    if (e) return std::nullopt;
    return fim.address().to_string();
  }

  bool aceitar(std::chrono::milliseconds prazo, const std::function<bool()>& desistir) override {
    if (!aberta()) return false;
    const auto fim = relogio().agora() + prazo;
    auto desiste = [&] { return desistir && desistir(); };
    if (opcoes_.estrito && !responder_upgrade(fim, desiste)) {
      interromper();
      return false;
    }
    ++em_curso_;
    auto concluir = [this](ErroBoost ec) {
      --em_curso_;
      erro_do_aceite_ = ec;
      aceito_ = true;
    };
    if (opcoes_.estrito) {
      // Our answer went out: the library's own is taken without a byte sent.
      http::request<http::empty_body> pedido{http::verb::get, "/", 11};
      pedido.set(http::field::host, "qz");
      pedido.set(http::field::connection, "Upgrade");
      pedido.set(http::field::upgrade, "websocket");
      pedido.set(http::field::sec_websocket_key, chave_);
      pedido.set(http::field::sec_websocket_version, "13");
      ws_.next_layer().engolir = true;
      ws_.async_accept(pedido, std::move(concluir));
      rodar_ate([this] { return aceito_; }, std::max(fim, relogio().agora() + 1s));
      ws_.next_layer().engolir = false;
    } else {
      ws_.async_accept(std::move(concluir));
      rodar_ate([&] { return aceito_ || desiste(); }, fim);
    }
    if (!aceito_ || erro_do_aceite_) {
      interromper();
      return false;
    }
    return true;
  }

  Leitura ler(std::chrono::milliseconds espera, std::string& mensagem, bool& texto) override {
    if (fim_da_leitura_) return Leitura::fim;
    if (!lendo_) {
      lendo_ = true;
      lido_ = false;
      ++em_curso_;
      ws_.async_read(entrada_, [this](ErroBoost ec, std::size_t) {
        --em_curso_;
        erro_de_leitura_ = ec;
        lido_ = true;
      });
    }
    acordado_ = false;
    rodar_ate([this] { return lido_ || acordado_; }, relogio().agora() + espera);
    if (!lido_) return Leitura::nada;
    lendo_ = false;
    if (erro_de_leitura_) {
      // Closed by the peer, too large, broken.
      fim_da_leitura_ = true;
      return Leitura::fim;
    }
    texto = ws_.got_text();
    mensagem = beast::buffers_to_string(entrada_.data());
    entrada_.consume(entrada_.size());
    return Leitura::mensagem;
  }

  std::function<void()> acordador() override {
    return [this] { asio::post(io_, [this] { acordado_ = true; }); };
  }

  void ao_controle(std::function<void()> f) override { ao_controle_ = std::move(f); }

  bool enviar_texto(std::string_view texto, std::chrono::milliseconds prazo) override {
    saida_.assign(texto);
    ws_.text(true);
    return escrever_com_limite([this](auto h) { ws_.async_write(asio::buffer(saida_), std::move(h)); }, prazo);
  }

  bool ping(std::chrono::milliseconds prazo) override {
    return escrever_com_limite([this](auto h) { ws_.async_ping({}, std::move(h)); }, prazo);
  }

  void fechar(std::chrono::milliseconds prazo) override {
    if (quebrado_ || fechando_ || (opcoes_.estrito && fim_da_leitura_)) return;
    fechando_ = true;
    ws_.next_layer().close_permitido = true;
    ++em_curso_;
    ws_.async_close(ws::close_reason{}, [this](ErroBoost) {
      --em_curso_;
      fechado_ = true;
    });
    rodar_ate([this] { return fechado_; }, relogio().agora() + prazo);
  }

  void cortar() override {
    ErroBoost e;
    socket().close(e);
    rodar_ate([this] { return em_curso_ == 0; }, relogio().agora() + opcoes_.limite_da_drenagem);
  }

 private:
  tcp::socket& socket() { return ws_.next_layer().next_layer(); }

  // Ends what is pending on the socket and waits for it. The strict form keeps the descriptor
  // open (shut down) until the connection goes, so that its number cannot pass to another
  // socket while its owner's listener may still shut it down by that number.
  void interromper() {
    ErroBoost e;
    if (opcoes_.estrito) {
      socket().shutdown(tcp::socket::shutdown_both, e);
      socket().cancel(e);
    } else {
      socket().close(e);
    }
    rodar_ate([this] { return em_curso_ == 0; }, relogio().agora() + opcoes_.limite_da_drenagem);
  }

  // Runs the connection's own I/O until `pronto` or `fim`; false at `fim`. Every handler
  // started here records its outcome in this object, never in a caller's frame, so that an
  // operation left behind at a limit is finished later, when the I/O runs again.
  template <class F>
  bool rodar_ate(F pronto, Relogio::Instante fim) {
    while (!pronto()) {
      const auto agora = relogio().agora();
      if (agora >= fim) return false;
      io_.restart();
      io_.run_one_for(std::min<Relogio::Duracao>(fim - agora, PASSO));
    }
    return true;
  }

  // The strict form's upgrade: the request read here, within `fim` in all (a client that
  // dribbles its bytes does not hold the place longer), and answered; nothing is sent when it
  // is not an upgrade. Bytes after it belong to the first frames.
  template <class F>
  bool responder_upgrade(Relogio::Instante fim, F desiste) {
    std::string pedido;
    while (pedido.find("\r\n\r\n") == std::string::npos) {
      if (pedido.size() > opcoes_.maior_pedido) return false;
      lido_ = false;
      ++em_curso_;
      socket().async_read_some(asio::buffer(pedaco_), [this](ErroBoost e, std::size_t n) {
        --em_curso_;
        erro_de_leitura_ = e;
        lidos_ = n;
        lido_ = true;
      });
      if (!rodar_ate([&] { return lido_ || desiste(); }, fim) || !lido_ || erro_de_leitura_) return false;
      pedido.append(pedaco_.data(), lidos_);
    }
    const auto fim_do_cabecalho = pedido.find("\r\n\r\n");
    auto chave = chave_do_upgrade(std::string_view(pedido).substr(0, fim_do_cabecalho));
    if (!chave) return false;
    chave_ = std::move(*chave);
    ws_.next_layer().adiantados = pedido.substr(fim_do_cabecalho + 4);
    saida_ = resposta_do_upgrade(chave_);
    const auto resta = std::max<Relogio::Duracao>(fim - relogio().agora(), 1ms);
    return escrever_com_limite([this](auto h) { asio::async_write(socket(), asio::buffer(saida_), std::move(h)); },
                               std::chrono::duration_cast<std::chrono::milliseconds>(resta));
  }

  // One write at a time, each with its limit; a peer that does not take it is cut off.
  template <class Iniciar>
  bool escrever_com_limite(Iniciar iniciar, std::chrono::milliseconds prazo) {
    if (quebrado_) return false;
    escrito_ = false;
    ++em_curso_;
    iniciar([this](ErroBoost ec, std::size_t = 0) {
      --em_curso_;
      erro_de_escrita_ = ec;
      escrito_ = true;
    });
    if (!rodar_ate([this] { return escrito_; }, relogio().agora() + prazo)) {
      // The write finishes, with an error, once the socket has gone.
      quebrado_ = true;
      interromper();
      return false;
    }
    if (erro_de_escrita_) quebrado_ = true;
    return !erro_de_escrita_;
  }

  OpcoesDoServidorWebSocket opcoes_;
  asio::io_context io_;
  ws::stream<CamadaDoServidor> ws_;
  std::function<void()> ao_controle_;
  beast::flat_buffer entrada_;
  std::string saida_;
  std::string chave_;
  std::array<char, 1024> pedaco_{};
  std::size_t lidos_ = 0;
  // Operations started on the stream whose handlers have not run yet.
  int em_curso_ = 0;
  bool aceito_ = false;
  ErroBoost erro_do_aceite_;
  bool escrito_ = false;
  ErroBoost erro_de_escrita_;
  bool fechando_ = false;
  bool fechado_ = false;
  bool lendo_ = false;
  bool lido_ = false;
  bool acordado_ = false;
  bool quebrado_ = false;
  bool fim_da_leitura_ = false;
  ErroBoost erro_de_leitura_;
};

}  // namespace

std::unique_ptr<ConexaoDoServidorWebSocket> ConexaoDoServidorWebSocket::criar(int fd,
                                                                              OpcoesDoServidorWebSocket opcoes) {
  return std::make_unique<Conexao>(fd, opcoes);
}

}  // namespace qz::rede

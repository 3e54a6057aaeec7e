#include "mesas/ui/ui_websocket.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cerrno>
#include <fmt/format.h>
#include <optional>

#include "mesas/endereco.hpp"
#include "mesas/x32/x32_udp.hpp"
#include "qz-comum/relogio.hpp"

namespace qz::mesas {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using ErroBoost = boost::system::error_code;
using Duracao = std::chrono::nanoseconds;
using Instante = Relogio::Instante;
using Leitura = TransporteUi::Leitura;

std::string texto_de(const ErroBoost& e) {
  if (e.category() == boost::system::system_category() || e.category() == boost::system::generic_category())
    return texto_do_erro(e.value());
  return e.message();
}

// One WebSocket to one console. Its I/O runs on the calling thread: every operation starts
// one asynchronous step and runs the handlers until it is done or its time is up, so that no
// wait on the console is unbounded. One thread at a time (the opener, then the session).
class ConexaoUi final : public TransporteUi {
 public:
  explicit ConexaoUi(LimitesDoWebSocketUi l) : lim_(l), ws_(io_) {
    ws_.read_message_max(lim_.maior_mensagem);
    ws_.text(true);
    ws_.auto_fragment(false);
    // The upgrade request carries nothing but what the URL gives.
    ws_.set_option(ws::stream_base::decorator([](ws::request_type& r) { r.erase(beast::http::field::user_agent); }));
  }
  ConexaoUi(const ConexaoUi&) = delete;
  ConexaoUi& operator=(const ConexaoUi&) = delete;
  ~ConexaoUi() override { cortar(); }

  Resultado<void> conectar(const tcp::endpoint& destino, Duracao prazo) {
    bool feito = false;
    ErroBoost erro;
    beast::get_lowest_layer(ws_).async_connect(destino, [&](ErroBoost e) {
      feito = true;
      erro = e;
    });
    if (!rodar_ate([&] { return feito; }, relogio().agora() + prazo)) {
      cortar([&] { return feito; });
      return falha(fmt::format("não conectou na mesa: {}", texto_do_erro(ETIMEDOUT)));
    }
    if (erro) return falha(fmt::format("não conectou na mesa: {}", texto_de(erro)));
    ErroBoost ignorado;
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignorado);
    return {};
  }

  Resultado<void> negociar(const std::string& autoridade, Duracao prazo) {
    bool feito = false;
    ErroBoost erro;
    ws_.async_handshake(autoridade, "/", [&](ErroBoost e) {
      feito = true;
      erro = e;
    });
    if (!rodar_ate([&] { return feito; }, relogio().agora() + prazo)) {
      cortar([&] { return feito; });
      return falha(fmt::format("a mesa recusou o WebSocket: {}", texto_do_erro(ETIMEDOUT)));
    }
    if (erro) return falha(fmt::format("a mesa recusou o WebSocket: {}", texto_de(erro)));
    return {};
  }

  Leitura ler() override {
    if (quebrada_) return {Leitura::Tipo::erro, motivo_};
    if (!lido_ && !lendo_) {
      lendo_ = true;
      ws_.async_read(buffer_, [this](ErroBoost e, std::size_t) {
        lendo_ = false;
        lido_ = e;
      });
    }
    const auto fim = std::chrono::steady_clock::now() + lim_.tique;
    while (!lido_) {
      if (io_.stopped()) io_.restart();
      if (io_.run_one_until(fim) == 0) break;
    }
    if (!lido_) return {};
    const ErroBoost e = *lido_;
    lido_.reset();
    if (e) {
      if (e == ws::error::closed || e == asio::error::eof) {
        quebrar("a mesa fechou a ligação");
        return {Leitura::Tipo::fechada, {}};
      }
      quebrar(texto_de(e));
      return {Leitura::Tipo::erro, motivo_};
    }
    const bool texto = ws_.got_text();
    std::string conteudo = texto ? beast::buffers_to_string(buffer_.data()) : std::string();
    buffer_.consume(buffer_.size());
    if (!texto) return {Leitura::Tipo::outra, {}};
    return {Leitura::Tipo::texto, std::move(conteudo)};
  }

  Resultado<void> enviar(std::string_view texto) override {
    if (quebrada_ || fechada_) return falha(motivo_.empty() ? std::string("ligação fechada") : motivo_);
    bool feito = false;
    ErroBoost erro;
    ws_.async_write(asio::buffer(texto.data(), texto.size()), [&](ErroBoost e, std::size_t) {
      feito = true;
      erro = e;
    });
    if (!rodar_ate([&] { return feito; }, relogio().agora() + lim_.envio)) {
      quebrar("a mesa parou de receber");
      cortar([&] { return feito; });  // the aborted write must end before its buffer goes
      return falha(motivo_);
    }
    if (erro) {
      quebrar(texto_de(erro));
      return falha(motivo_);
    }
    return {};
  }

  void fechar() override {
    if (fechada_) return;
    fechada_ = true;
    if (!quebrada_) {
      bool feito = false;
      ws_.async_close(ws::close_reason{}, [&](ErroBoost) { feito = true; });
      rodar_ate([&] { return feito; }, relogio().agora() + lim_.fechamento);
      cortar([&] { return feito; });
    }
    cortar();
  }

 private:
  // Runs handlers until `pronto` or the deadline of the process clock; real waits are cut in
  // ticks so that a test clock is looked at often.
  template <class Pronto>
  bool rodar_ate(Pronto pronto, Instante prazo) {
    while (!pronto()) {
      const auto agora = relogio().agora();
      if (agora >= prazo) return false;
      const Duracao fatia = std::min<Duracao>(prazo - agora, lim_.tique);
      if (io_.stopped()) io_.restart();
      if (io_.run_one_for(fatia) == 0 && io_.stopped()) return pronto();
    }
    return true;
  }

  void quebrar(std::string motivo) {
    if (quebrada_) return;
    quebrada_ = true;
    motivo_ = std::move(motivo);
  }

  // Closes the socket and runs what the close aborted, until `tambem` holds as well: no
  // handler that refers to the caller's frame may outlive it.
  template <class Pronto>
  void cortar(Pronto tambem) {
    ErroBoost ignorado;
    beast::get_lowest_layer(ws_).close(ignorado);
    for (;;) {
      if (io_.stopped()) io_.restart();
      if (io_.poll() > 0) continue;
      if (tambem() || io_.stopped()) return;
      io_.run_one_for(std::chrono::milliseconds(1));
    }
  }
  void cortar() {
    cortar([] { return true; });
  }

  LimitesDoWebSocketUi lim_;
  asio::io_context io_;
  ws::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  bool lendo_ = false;
  std::optional<ErroBoost> lido_;
  bool quebrada_ = false;
  bool fechada_ = false;
  std::string motivo_;
};

}  // namespace

std::string url_da_mesa_ui(const std::string& host, std::uint16_t porta) {
  if (porta == 80) return "ws://" + host;
  return fmt::format("ws://{}:{}", host, porta);
}

Resultado<std::unique_ptr<TransporteUi>> conectar_ui(const std::string& host, std::uint16_t porta,
                                                     std::chrono::nanoseconds prazo, LimitesDoWebSocketUi limites) {
  auto ip = ipv4_da_mesa(host, porta, SOCK_STREAM);
  if (!ip) return falha(std::move(ip).error());
  const tcp::endpoint destino(asio::ip::address_v4(*ip), porta);

  auto c = std::make_unique<ConexaoUi>(limites);
  QZ_VERIFICAR(c->conectar(destino, prazo));
  const std::string url = url_da_mesa_ui(host, porta);
  QZ_VERIFICAR(c->negociar(url.substr(5), prazo));
  return std::unique_ptr<TransporteUi>(std::move(c));
}

}  // namespace qz::mesas

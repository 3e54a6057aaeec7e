#include "mesas/ui/ui_websocket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <fmt/format.h>
#include <optional>

#include "mesas/endereco.hpp"
#include "mesas/socket_udp.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/ipv4.hpp"
#include "qz-comum/relogio.hpp"
#include "rede/websocket.hpp"

namespace qz::mesas {

namespace {

using ErroWs = rede::ErroDoWebSocket;
using Duracao = std::chrono::nanoseconds;
using Instante = Relogio::Instante;
using Leitura = TransporteUi::Leitura;

std::string texto_de(const ErroWs& e) { return e.do_sistema ? texto_do_errno(e.valor) : e.mensagem; }

rede::OpcoesDoWebSocket opcoes_da_mesa(const LimitesDoWebSocketUi& l) {
  rede::OpcoesDoWebSocket o;
  o.maior_mensagem = l.maior_mensagem;
  o.texto = true;
  return o;
}

// One WebSocket to one console. Its I/O runs on the calling thread: every operation starts
// one asynchronous step and runs the handlers until it is done or its time is up, so that no
// wait on the console is unbounded. One thread at a time (the opener, then the session).
class ConexaoUi final : public TransporteUi {
 public:
  // The upgrade request carries nothing but what the URL gives.
  explicit ConexaoUi(LimitesDoWebSocketUi l) : lim_(l), ws_(rede::ClienteWebSocket::criar(opcoes_da_mesa(l))) {}
  ConexaoUi(const ConexaoUi&) = delete;
  ConexaoUi& operator=(const ConexaoUi&) = delete;
  ~ConexaoUi() override { cortar(); }

  Resultado<void> conectar(std::uint32_t ip, std::uint16_t porta, Duracao prazo) {
    bool feito = false;
    ErroWs erro;
    const auto ip4 = bytes_do_ipv4(ip);
    const std::vector<std::uint8_t> bytes(ip4.begin(), ip4.end());
    ws_->conectar(bytes, 0, porta, [&](const ErroWs& e) {
      feito = true;
      erro = e;
    });
    if (!rodar_ate([&] { return feito; }, relogio().agora() + prazo)) {
      cortar([&] { return feito; });
      return falha(fmt::format("não conectou na mesa: {}", texto_do_errno(ETIMEDOUT)));
    }
    if (erro) return falha(fmt::format("não conectou na mesa: {}", texto_de(erro)));
    ws_->sem_atraso();
    return {};
  }

  Resultado<void> negociar(const std::string& autoridade, Duracao prazo) {
    bool feito = false;
    ErroWs erro;
    ws_->negociar(autoridade, "/", {}, [&](const ErroWs& e) {
      feito = true;
      erro = e;
    });
    if (!rodar_ate([&] { return feito; }, relogio().agora() + prazo)) {
      cortar([&] { return feito; });
      return falha(fmt::format("a mesa recusou o WebSocket: {}", texto_do_errno(ETIMEDOUT)));
    }
    if (erro) return falha(fmt::format("a mesa recusou o WebSocket: {}", texto_de(erro)));
    return {};
  }

  Leitura ler() override {
    if (quebrada_) return {Leitura::Tipo::erro, motivo_};
    if (!lido_ && !lendo_) {
      lendo_ = true;
      ws_->ler([this](const ErroWs& e) {
        lendo_ = false;
        lido_ = e;
      });
    }
    const auto fim = std::chrono::steady_clock::now() + lim_.tique;
    while (!lido_) {
      if (ws_->parado()) ws_->reiniciar();
      if (ws_->rodar_um_ate(fim) == 0) break;
    }
    if (!lido_) return {};
    const ErroWs e = *lido_;
    lido_.reset();
    if (e) {
      if (e.tipo == ErroWs::Tipo::fechado || e.tipo == ErroWs::Tipo::fim) {
        quebrar("a mesa fechou a ligação");
        return {Leitura::Tipo::fechada, {}};
      }
      quebrar(texto_de(e));
      return {Leitura::Tipo::erro, motivo_};
    }
    const bool texto = ws_->recebeu_texto();
    std::string conteudo = texto ? std::string(ws_->mensagem()) : std::string();
    if (!texto) return {Leitura::Tipo::outra, {}};
    return {Leitura::Tipo::texto, std::move(conteudo)};
  }

  Resultado<void> enviar(std::string_view texto) override {
    if (quebrada_ || fechada_) return falha(motivo_.empty() ? std::string("ligação fechada") : motivo_);
    bool feito = false;
    ErroWs erro;
    ws_->escrever(texto, [&](const ErroWs& e) {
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
      ws_->fechar(std::nullopt, [&](const ErroWs&) { feito = true; });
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
      if (ws_->parado()) ws_->reiniciar();
      if (ws_->rodar_um_por(fatia) == 0 && ws_->parado()) return pronto();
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
    ws_->cortar();
    for (;;) {
      if (ws_->parado()) ws_->reiniciar();
      if (ws_->rodar_pendentes() > 0) continue;
      if (tambem() || ws_->parado()) return;
      ws_->rodar_um_por(std::chrono::milliseconds(1));
    }
  }
  void cortar() {
    cortar([] { return true; });
  }

  LimitesDoWebSocketUi lim_;
  std::unique_ptr<rede::ClienteWebSocket> ws_;
  bool lendo_ = false;
  std::optional<ErroWs> lido_;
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
  auto c = std::make_unique<ConexaoUi>(limites);
  QZ_VERIFICAR(c->conectar(*ip, porta, prazo));
  const std::string url = url_da_mesa_ui(host, porta);
  QZ_VERIFICAR(c->negociar(url.substr(5), prazo));
  return std::unique_ptr<TransporteUi>(std::move(c));
}

}  // namespace qz::mesas

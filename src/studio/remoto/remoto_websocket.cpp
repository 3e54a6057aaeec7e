/*
 * Adapts the shared WebSocket server connection to a tablet session: the options are fixed at
 * construction, and a read comes down to whole text messages, nothing, or the end.
 */
#include "studio/remoto/remoto_websocket.hpp"

namespace qz::studio::remoto {

using namespace std::chrono_literals;

namespace {

rede::OpcoesDoServidorWebSocket opcoes_do_tablet(std::size_t limite) {
  rede::OpcoesDoServidorWebSocket o;
  o.maior_mensagem = limite;
  // Outgoing messages are not split, so a tablet gets each one in a single frame.
  o.fragmentar = false;
  o.estrito = true;
  return o;
}

}  // namespace

WebSocketDoServidor::WebSocketDoServidor(int fd, std::size_t limite)
    : ws_(rede::ConexaoDoServidorWebSocket::criar(fd, opcoes_do_tablet(limite))) {}

bool WebSocketDoServidor::aceitar(std::chrono::milliseconds prazo) { return ws_->aceitar(prazo, nullptr); }

WebSocketDoServidor::Leitura WebSocketDoServidor::ler(std::chrono::milliseconds espera, std::string& texto) {
  std::string m;
  bool de_texto = false;
  switch (ws_->ler(espera, m, de_texto)) {
    case rede::ConexaoDoServidorWebSocket::Leitura::fim:
      return Leitura::fim;
    case rede::ConexaoDoServidorWebSocket::Leitura::nada:
      return Leitura::nada;
    case rede::ConexaoDoServidorWebSocket::Leitura::mensagem:
      break;
  }
  // A binary message is dropped and reported as nothing, so the session goes on. The caller's
  // `texto` is written only when the answer is Leitura::texto.
  if (!de_texto) return Leitura::nada;
  texto = std::move(m);
  return Leitura::texto;
}

bool WebSocketDoServidor::enviar_texto(std::string_view texto, std::chrono::milliseconds prazo) {
  return ws_->enviar_texto(texto, prazo);
}

void WebSocketDoServidor::fechar() { ws_->fechar(300ms); }

}  // namespace qz::studio::remoto

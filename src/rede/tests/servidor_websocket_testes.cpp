// The WebSocket server connection as a peer sees it, byte for byte, in both its forms: the
// strict one of the studio remote (its own upgrade answer, silence on a refusal, no close frame
// but its own) and the library's one of the in-ear-monitor host (HTTP errors and close codes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "qz-comum/bytes.hpp"
#include "rede/servidor_websocket.hpp"

namespace qz::rede {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Runs the real server connection over a loopback TCP pair and compares all it sends with expected
// bytes. `conversa` opens the sockets, starts `servir` on a thread with the accepted end, sends
// one prepared string and gathers the reply until the server closes. The client's frames come from
// `quadro`, so the strings in the table are raw bytes and no WebSocket client takes part. The two
// sets of options share one table, and the test's loop treats the upgrade answer differently for
// each.
const std::string CHAVE = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string PEDIDO =
    "GET /qualquer HTTP/1.1\r\nhost: x\r\nupgrade: websocket\r\nconnection: keep-alive, Upgrade\r\n"
    "sec-websocket-version: 13\r\nsec-websocket-key: " +
    CHAVE + "\r\n\r\n";
// The accept value is derived from `CHAVE`, so the two change together. The strict cases compare
// this answer whole, header order and capitals included.
const std::string RESPOSTA_ESTRITA =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// One frame from the client, masked.
std::string quadro(std::uint8_t primeiro, const std::string& carga) {
  // `primeiro` is the whole first byte, final bit and opcode together: 0x81 is a complete text,
  // 0x89 a ping, 0x88 a close.
  std::string q(1, static_cast<char>(primeiro));
  if (carga.size() < 126) {
    q.push_back(static_cast<char>(0x80 | carga.size()));
  } else {
    q.push_back(static_cast<char>(0x80 | 126));
    // The length has 16 bits at most here, so a payload must stay within 65535 bytes. A text of
    // 4097 gives 0x81 0xFE 0x10 0x01, then the mask.
    acrescentar_u16_be(q, static_cast<std::uint16_t>(carga.size()));
  }
  const char mascara[4] = {0x11, 0x22, 0x33, 0x44};
  q.append(mascara, 4);
  for (std::size_t i = 0; i < carga.size(); ++i) q.push_back(static_cast<char>(carga[i] ^ mascara[i % 4]));
  return q;
}
std::string texto(const std::string& t) { return quadro(0x81, t); }
// The payload is the code in network order: 0x03E8 is 1000.
const std::string CLOSE_1000 = quadro(0x88, "\x03\xe8"s);

// The server side: the upgrade, then each text echoed, "fechar" answered by its close and
// "longo" by a text of 70000 bytes, until the read ends; then the socket closes.
void servir(int fd, OpcoesDoServidorWebSocket o) {
  auto c = ConexaoDoServidorWebSocket::criar(fd, o);
  if (!c->aceitar(20s, nullptr)) return;
  std::string m;
  bool de_texto = false;
  // Silent turns of 50 ms add up to about 50 s over 1000 rounds, less than the 60 s `conversa`
  // goes on reading, so a stuck case ends by itself.
  for (int i = 0; i < 1000; ++i) {
    const auto r = c->ler(50ms, m, de_texto);
    if (r == ConexaoDoServidorWebSocket::Leitura::fim) return;
    // Pings never show up here as a text; the answer the test expects for them must come from
    // inside the connection.
    if (r == ConexaoDoServidorWebSocket::Leitura::nada || !de_texto) continue;
    if (m == "fechar") return c->fechar(5s);
    if (!c->enviar_texto(m == "longo" ? std::string(70000, 'g') : m, 20s)) return;
  }
}

// Everything the server sends until it closes, for the bytes the client sent. Once `basta`
// holds for what came, the client ends its side of TCP (the library's end waits for it).
template <class Basta>
std::string conversa(const std::string& enviado, OpcoesDoServidorWebSocket o, Basta basta) {
  const int escuta = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one at the bind; `getsockname` writes it
  // back into `a`, which the connect then uses.
  socklen_t tam = sizeof a;
  EXPECT_EQ(::bind(escuta, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(escuta, 4), 0);
  EXPECT_EQ(::getsockname(escuta, reinterpret_cast<sockaddr*>(&a), &tam), 0);
  const int cliente = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The listen queue completes this connection before anyone accepts it, so one thread can do both
  // in turn.
  EXPECT_EQ(::connect(cliente, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int aceito = ::accept4(escuta, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(escuta);
  std::thread servidor(servir, aceito, o);
  // Request and frames leave in one send, so frames can reach the server along with the upgrade.
  // MSG_NOSIGNAL turns a server that has already closed into a failed expectation instead of a
  // signal that kills the test.
  EXPECT_EQ(::send(cliente, enviado.data(), enviado.size(), MSG_NOSIGNAL), static_cast<ssize_t>(enviado.size()));
  std::string recebido;
  const auto fim = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < fim) {
    pollfd p{cliente, POLLIN, 0};
    // The short wait lets the loop look at its deadline again even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[8192];
    const auto n = ::recv(cliente, buf, sizeof buf, 0);
    if (n <= 0) break;  // end, or a reset
    recebido.append(buf, static_cast<std::size_t>(n));
    // Only the sending side ends: reading goes on, so bytes sent beyond the expected ones are
    // still collected and make an exact comparison fail.
    if (basta(recebido)) ::shutdown(cliente, SHUT_WR);
  }
  servidor.join();
  ::close(cliente);
  return recebido;
}

TEST(ServidorWebSocket, OQueOParVe) {
  OpcoesDoServidorWebSocket estrito;
  estrito.maior_mensagem = 4096;
  estrito.fragmentar = false;
  estrito.estrito = true;
  OpcoesDoServidorWebSocket biblioteca;
  biblioteca.maior_mensagem = 4096;
  biblioteca.buffer_de_escrita = 4096;
  // 70000 does not fit in 16 bits, so the header announces 127 and an eight-byte length follows.
  std::string longo = "\x81\x7f"s;
  acrescentar_u64_be(longo, 70000);
  longo += std::string(70000, 'g');
  struct Caso {
    const char* nome;
    // A reference, not a copy: the loop tells the library's cases by the address of these options.
    const OpcoesDoServidorWebSocket& opcoes;
    std::string enviado;
    std::string esperado;  // exactly, or only its start
    bool so_o_comeco = false;
  };
  // Strings holding a zero byte need the `s` suffix, or they would end at it. The pong is split
  // before "ab" because those letters are hex digits and would be swallowed by the \x02 escape. In
  // the last case the first byte is 0x01, a text frame without its final bit, which shows that the
  // message was split.
  const Caso casos[] = {
      {"strict: its own answer on any path, a frame sent with the request, the peer's close unanswered", estrito,
       PEDIDO + texto("oi") + CLOSE_1000, RESPOSTA_ESTRITA + "\x81\x02oi"},
      {"strict: a bad upgrade gets no byte", estrito,
       "GET / HTTP/1.1\r\nupgrade: websocket\r\nconnection: upgrade\r\nsec-websocket-version: 12\r\n"
       "sec-websocket-key: " +
           CHAVE + "\r\n\r\n",
       ""},
      {"strict: no Host is needed", estrito,
       "GET / HTTP/1.1\r\nupgrade: websocket\r\nconnection: upgrade\r\nsec-websocket-version: 13\r\n"
       "sec-websocket-key: " +
           CHAVE + "\r\n\r\n" + texto("fechar"),
       RESPOSTA_ESTRITA + "\x88\x00"s},
      {"strict: a message over the limit ends TCP without a frame", estrito, PEDIDO + texto(std::string(4097, 'x')),
       RESPOSTA_ESTRITA},
      {"strict: an unmasked frame ends TCP without a frame", estrito, PEDIDO + "\x81\x02oi", RESPOSTA_ESTRITA},
      {"strict: pings answered, its close without a code", estrito, PEDIDO + quadro(0x89, "ab") + texto("fechar"),
       RESPOSTA_ESTRITA + "\x8a\x02"s + "ab\x88\x00"s},
      {"strict: a long message in one frame", estrito, PEDIDO + texto("longo") + CLOSE_1000, RESPOSTA_ESTRITA + longo},
      {"library: a bad version is answered 426", biblioteca,
       "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Version: 12\r\n"
       "Sec-WebSocket-Key: " +
           CHAVE + "\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required\r\n", true},
      {"library: the peer's close is answered with its code", biblioteca, PEDIDO + texto("oi") + CLOSE_1000,
       "\x81\x02oi\x88\x02\x03\xe8"s},
      {"library: a message over the limit gets 1009", biblioteca, PEDIDO + texto(std::string(4097, 'x')),
       "\x88\x02\x03\xf1"s},
      {"library: a long message in frames of the write buffer", biblioteca, PEDIDO + texto("longo") + CLOSE_1000,
       "\x01"s, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // The library chooses the headers of its own 101, so these cases check its status line and
    // compare only what follows the blank line. The 426 case is compared from its first byte.
    const bool depois_do_101 = &c.opcoes == &biblioteca && !c.esperado.starts_with("HTTP");
    auto r = conversa(c.enviado, c.opcoes, [&](const std::string& veio) {
      const auto fim = veio.find("\r\n\r\n");
      // The 4 is the blank line's own length. For the echoed "oi" and its close, eight bytes must
      // follow it before the client ends its side.
      return depois_do_101 ? fim != std::string::npos && veio.size() - fim - 4 >= c.esperado.size()
                           : veio.size() >= c.esperado.size();
    });
    if (depois_do_101) {
      const auto fim = r.find("\r\n\r\n");
      ASSERT_TRUE(r.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << r.substr(0, 200);
      r.erase(0, fim + 4);
    }
    if (c.so_o_comeco) EXPECT_TRUE(r.starts_with(c.esperado)) << r.substr(0, 200);
    else EXPECT_EQ(r, c.esperado);
  }
}

}  // namespace
}  // namespace qz::rede

#include "studio/remoto/remoto_websocket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "qz-comum/bytes.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::studio::remoto {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t MAIOR_PEDIDO = 8192;
constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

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

int ms_ate(Relogio::Instante fim) {
  const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - relogio().agora()).count();
  return resta <= 0 ? 0 : static_cast<int>(std::min<long long>(resta, 1000));
}

}  // namespace

WebSocketDoServidor::~WebSocketDoServidor() {
  if (fd_ >= 0) ::close(fd_);
}

bool WebSocketDoServidor::escrever(std::string_view bytes, std::chrono::milliseconds prazo) {
  if (quebrado_) return false;
  const auto fim = relogio().agora() + prazo;
  while (!bytes.empty()) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int espera = ms_ate(fim);
      pollfd p{fd_, POLLOUT, 0};
      if (espera > 0 && ::poll(&p, 1, espera) >= 0) continue;
    }
    quebrado_ = true;
    return false;
  }
  return true;
}

bool WebSocketDoServidor::aceitar(std::chrono::milliseconds prazo) {
  const auto fim = relogio().agora() + prazo;
  std::string pedido;
  while (pedido.find("\r\n\r\n") == std::string::npos) {
    if (pedido.size() > MAIOR_PEDIDO) return false;
    const int espera = ms_ate(fim);
    if (espera <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, espera);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[1024];
    const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    pedido.append(buf, static_cast<std::size_t>(n));
  }
  const auto fim_do_cabecalho = pedido.find("\r\n\r\n");
  // Bytes after the request belong to the first frames.
  buffer_ = pedido.substr(fim_do_cabecalho + 4);
  std::string_view cab(pedido.data(), fim_do_cabecalho);
  const auto primeira = cab.find("\r\n");
  const auto linha = cab.substr(0, primeira);
  if (!linha.starts_with("GET ") || !linha.ends_with(" HTTP/1.1")) return false;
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
  if (!contem_elemento(upgrade, "websocket") || !contem_elemento(conexao, "upgrade") || versao != "13") return false;
  const auto decodificada = cripto::de_base64(chave, cripto::Base64::padrao);
  if (!decodificada || decodificada->size() != 16) return false;
  const std::string base = chave + std::string(GUID);
  unsigned char resumo[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(base.data()), base.size(), resumo);
  const std::string resposta = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               cripto::para_base64(cripto::Vista(resumo, sizeof resumo), cripto::Base64::padrao) +
                               "\r\n\r\n";
  return escrever(resposta, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::max<Relogio::Duracao>(fim - relogio().agora(), 1ms)));
}

std::optional<WebSocketDoServidor::Leitura> WebSocketDoServidor::quadro_do_buffer(std::string& texto) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(buffer_.data());
  const std::size_t tem = buffer_.size();
  if (tem < 2) return std::nullopt;
  const bool fin = (b[0] & 0x80) != 0;
  const std::uint8_t reservados = b[0] & 0x70;
  const std::uint8_t opcode = b[0] & 0x0F;
  const bool mascarado = (b[1] & 0x80) != 0;
  std::uint64_t tamanho = b[1] & 0x7F;
  std::size_t cabecalho = 2;
  if (reservados != 0 || !mascarado) return Leitura::fim;
  if (tamanho == 126) {
    if (tem < 4) return std::nullopt;
    tamanho = ler_u16_be(b + 2);
    cabecalho = 4;
  } else if (tamanho == 127) {
    if (tem < 10) return std::nullopt;
    tamanho = ler_u64_be(b + 2);
    cabecalho = 10;
  }
  const bool controle = (opcode & 0x08) != 0;
  if (controle && (!fin || tamanho > 125)) return Leitura::fim;
  if (tamanho > limite_) return Leitura::fim;
  if (tem < cabecalho + 4 + tamanho) return std::nullopt;
  const std::uint8_t* mascara = b + cabecalho;
  std::string carga(static_cast<std::size_t>(tamanho), '\0');
  for (std::size_t i = 0; i < carga.size(); ++i)
    carga[i] = static_cast<char>(b[cabecalho + 4 + i] ^ mascara[i % 4]);
  buffer_.erase(0, cabecalho + 4 + static_cast<std::size_t>(tamanho));

  switch (opcode) {
    case 0x8: return Leitura::fim;  // close
    case 0x9: {                     // ping: the same bytes back as a pong
      std::string pong;
      pong.push_back(static_cast<char>(0x8A));
      pong.push_back(static_cast<char>(carga.size()));
      pong += carga;
      return escrever(pong, 3000ms) ? Leitura::nada : Leitura::fim;
    }
    case 0xA: return Leitura::nada;  // pong
    case 0x1:
    case 0x2:
      if (em_mensagem_) return Leitura::fim;
      em_mensagem_ = true;
      mensagem_de_texto_ = opcode == 0x1;
      mensagem_.clear();
      break;
    case 0x0:
      if (!em_mensagem_) return Leitura::fim;
      break;
    default: return Leitura::fim;
  }
  if (mensagem_.size() + carga.size() > limite_) return Leitura::fim;
  mensagem_ += carga;
  if (!fin) return Leitura::nada;
  em_mensagem_ = false;
  if (!mensagem_de_texto_) return Leitura::nada;
  if (!utf8::valido(mensagem_)) return Leitura::fim;
  texto = std::move(mensagem_);
  mensagem_.clear();
  return Leitura::texto;
}

WebSocketDoServidor::Leitura WebSocketDoServidor::ler(std::chrono::milliseconds espera, std::string& texto) {
  if (quebrado_) return Leitura::fim;
  const auto fim = relogio().agora() + espera;
  while (true) {
    // Whatever whole frames the buffer holds come first.
    while (true) {
      auto r = quadro_do_buffer(texto);
      if (!r) break;
      if (*r == Leitura::fim) quebrado_ = true;
      if (*r != Leitura::nada) return *r;
    }
    const int resta = ms_ate(fim);
    if (resta <= 0) return Leitura::nada;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, resta);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      quebrado_ = true;
      return Leitura::fim;
    }
    if (r == 0) return Leitura::nada;
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      quebrado_ = true;
      return Leitura::fim;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

bool WebSocketDoServidor::enviar_texto(std::string_view texto, std::chrono::milliseconds prazo) {
  std::string quadro;
  quadro.push_back(static_cast<char>(0x81));
  if (texto.size() < 126) {
    quadro.push_back(static_cast<char>(texto.size()));
  } else if (texto.size() <= 0xFFFF) {
    quadro.push_back(static_cast<char>(126));
    acrescentar_u16_be(quadro, static_cast<std::uint16_t>(texto.size()));
  } else {
    quadro.push_back(static_cast<char>(127));
    acrescentar_u64_be(quadro, texto.size());
  }
  quadro += texto;
  return escrever(quadro, prazo);
}

void WebSocketDoServidor::fechar() {
  if (quebrado_) return;
  escrever(std::string_view("\x88\x00", 2), 300ms);
  quebrado_ = true;
}

}  // namespace qz::studio::remoto

// What tablets send the studio remote (src/studio/remoto), chosen by the input's first byte:
//   0 the bytes of a connection: the upgrade request and the WebSocket frames after it, read by
//     the server side over a real socket pair; each text message that comes whole is read as an
//     envelope under a fixed session key;
//   1 envelopes the harness signs (steps: counter, message, a flag to spoil the code): a signed
//     one past the last counter opens to exactly its counter and message, a spoiled or repeated
//     one never opens; the message inside is read as a command;
//   2 a search answer from a given address, and the address text a search is aimed at.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "apoio.hpp"
#include "qz-comum/utf8.hpp"
#include "studio/remoto/remoto.hpp"

using namespace qz::studio::remoto;
using namespace std::chrono_literals;
using qz::fuzz::Fita;

namespace {

const Chave SESSAO = [] {
  Chave k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();

void comando(std::string_view m) {
  auto c = comando_do_tablet(m);
  if (!c) return;
  QZ_EXIGIR(c->is_object() && c->contains("t") && (*c)["t"].is_string());
}

void conexao(std::string_view bytes) {
  int par[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par) != 0) std::abort();
  // The whole input fits the socket's buffer (libFuzzer's inputs stay far below it).
  if (!bytes.empty() && ::send(par[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  ::shutdown(par[1], SHUT_WR);
  {
    auto ws = websocket_do_tablet(par[0]);
    if (ws->aceitar(2s, nullptr)) {
      std::string texto;
      bool de_texto = false;
      for (int i = 0; i < 10000; ++i) {
        const auto r = ws->ler(1s, texto, de_texto);
        if (r == qz::rede::ConexaoDoServidorWebSocket::Leitura::fim) break;
        if (r != qz::rede::ConexaoDoServidorWebSocket::Leitura::mensagem || !de_texto) continue;
        QZ_EXIGIR(texto.size() <= MAIOR_MENSAGEM);
        if (auto e = abrir_envelope(texto, SESSAO, 0)) comando(e->m);
      }
    }
  }  // the server side closes its end
  ::close(par[1]);
}

void envelopes(Fita& f) {
  std::uint64_t ultimo = 0;
  while (!f.acabou()) {
    const std::uint64_t ch = f.u16();
    std::string m = f.texto();
    if (!qz::utf8::valido(m)) m = qz::utf8::decodificar_com_perdas(m);
    const std::uint8_t estragar = f.u8();
    std::string h = codigo_do_envelope(SESSAO, DIRECAO_DE_RECEBIMENTO, ch, m);
    if (estragar & 1) h[estragar / 2 % h.size()] = h[estragar / 2 % h.size()] == '0' ? '1' : '0';
    qz::json::Json o = qz::json::Json::object();
    o["ch"] = ch;
    o["h"] = h;
    o["m"] = m;
    const auto e = abrir_envelope(qz::json::escrever(o), SESSAO, ultimo);
    const bool vale = !(estragar & 1) && ch > ultimo;
    QZ_EXIGIR(e.has_value() == vale);
    if (!e) continue;
    QZ_EXIGIR(e->ch == ch && e->m == m);
    ultimo = ch;
    comando(m);
  }
}

void procura(Fita& f) {
  const std::uint32_t ip = f.u32();
  const std::string alvo = f.texto();
  if (auto a = alvo_da_procura(alvo)) QZ_EXIGIR(*a != 0 && *a != 0xFFFFFFFF && (*a >> 28) != 0xE);
  const auto resto = f.resto_todo();
  const std::string texto_do_ip = std::to_string(ip >> 24) + "." + std::to_string(ip >> 16 & 255) + "." +
                                  std::to_string(ip >> 8 & 255) + "." + std::to_string(ip & 255);
  auto r =
      ler_resposta_da_procura(std::string_view(reinterpret_cast<const char*>(resto.data()), resto.size()), texto_do_ip);
  if (!r) return;
  QZ_EXIGIR((*r)["ip"] == texto_do_ip);
  const auto porta = (*r)["porta"].get<std::int64_t>();
  QZ_EXIGIR(porta >= 1 && porta <= 65535);
  QZ_EXIGIR((*r)["f"].get<std::string>().size() == 8);
  const auto nome = (*r)["nome"].get<std::string>();
  QZ_EXIGIR(qz::utf8::valido(nome) && limpar_nome_do_tablet(nome, 60) == nome);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  if (tamanho == 0) return 0;
  Fita f(dados + 1, tamanho - 1);
  switch (dados[0] % 3) {
    case 0:
      conexao(std::string_view(reinterpret_cast<const char*>(dados + 1), tamanho - 1));
      break;
    case 1:
      envelopes(f);
      break;
    default:
      procura(f);
      break;
  }
  return 0;
}

/*
 * Sends each part in lockstep: a frame is written, then the reply is awaited, and silence leads to
 * a resend while attempts remain. `enviar_pecas` picks the parts and `enviar_peca` runs one
 * through connection, start, blocks and end. All traffic of a part goes through one `Conexao`,
 * where `escrever_quadro` records what has been sent and `esperar` uses that record to judge each
 * frame read. Writes must therefore go through `escrever_quadro`, or valid acknowledgements would
 * look premature.
 */
#include "korva-updater/envio.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "qz-comum/bytes.hpp"
#include "qz-comum/erros.hpp"

namespace qz::korva {

namespace {

using Relogio = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint8_t TIPO_INICIO = 0xFE;
constexpr std::uint8_t TIPO_DADOS = 0xFF;
constexpr std::uint8_t TIPO_FIM = 0xFC;
// Longest single wait in `recv`. It must stay below one second, because `esperar` puts it entirely
// in the microseconds field of a timeval.
constexpr milliseconds LEITURA_MAXIMA{200};
constexpr std::string_view MESA_ENCERROU = "a mesa encerrou a conexão";

ErroDeEnvio caiu(std::string t) { return {ErroDeEnvio::Tipo::ConexaoCaiu, std::move(t), 0}; }

// State of one part's connection. It owns the socket, so every early return in `conectar` and
// `enviar_peca` closes it.
struct Conexao {
  int fd = -1;
  Bytes recebidos;
  std::array<std::uint8_t, 2048> leitura{};
  // What the console can have seen when each received byte arrived: the bytes at the front of
  // `recebidos` that came before the last write, the highest block address written before that
  // write, and the highest written since. An acknowledgement is taken only for a block already
  // sent when it arrived.
  std::size_t antigos = 0;
  // Both limits are empty until a block is written, and an empty limit refuses any
  // acknowledgement, for instance one sent during the start handshake.
  std::optional<std::uint32_t> enviado_antes;
  std::optional<std::uint32_t> enviado;
  ~Conexao() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects without blocking so that `prazo` bounds the attempt instead of the system's own
// timeout, then returns the socket to blocking mode, which the timed sends and receives rely on.
std::expected<void, std::string> conectar(Conexao& c, Ipv4 mesa, std::uint16_t porta, milliseconds prazo) {
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (c.fd < 0) return std::unexpected(texto_do_errno(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(mesa);
  a.sin_port = htons(porta);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(texto_do_errno(errno));
    const auto fim = Relogio::now() + prazo;
    for (;;) {
      const auto resta = std::chrono::duration_cast<milliseconds>(fim - Relogio::now()).count();
      if (resta <= 0) return std::unexpected(texto_do_errno(ETIMEDOUT));
      pollfd p{c.fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(resta));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(texto_do_errno(errno));
      if (r == 0) continue;
      // POLLOUT is also reported when the attempt failed; SO_ERROR tells the two apart.
      int erro = 0;
      socklen_t n = sizeof erro;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &erro, &n);
      if (erro != 0) return std::unexpected(texto_do_errno(erro));
      break;
    }
  }
  const int f = ::fcntl(c.fd, F_GETFL);
  if (f < 0 || ::fcntl(c.fd, F_SETFL, f & ~O_NONBLOCK) != 0) return std::unexpected(texto_do_errno(errno));
  const int sim = 1;
  // Each frame waits for its reply, so a small one must not be held back to be merged with later
  // data.
  if (::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &sim, sizeof sim) != 0) return std::unexpected(texto_do_errno(errno));
  return {};
}

std::expected<void, ErroDeEnvio> escrever_quadro(Conexao& c, Vista q, milliseconds prazo,
                                                 std::optional<std::uint32_t> bloco = std::nullopt) {
  // These two lines must run before `enviado` changes: they freeze what was buffered and what had
  // been sent up to this write. `esperar` takes out every whole frame, so the bytes counted here
  // are at most the beginning of an incomplete one.
  c.antigos = c.recebidos.size();
  c.enviado_antes = c.enviado;
  if (bloco) c.enviado = std::max(c.enviado.value_or(0), *bloco);
  // A console that stops reading must not hold the writer forever.
  timeval tv{static_cast<time_t>(prazo.count() / 1000), static_cast<suseconds_t>((prazo.count() % 1000) * 1000)};
  if (::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::unexpected(caiu(texto_do_errno(errno)));
  std::size_t feito = 0;
  while (feito < q.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process. An expired send timeout also arrives here as an error and
    // becomes ConexaoCaiu.
    const ssize_t n = ::send(c.fd, q.data() + feito, q.size() - feito, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(caiu(texto_do_errno(errno)));
    if (n == 0) return std::unexpected(caiu("failed to write whole buffer"));
    feito += static_cast<std::size_t>(n);
  }
  return {};
}

bool eh_confirmacao(const QuadroRecebido& q) { return q.tipo == TIPO_DADOS && q.payload.size() == 3; }

// An acknowledgement of a block that had not been written when it arrived: the console is
// confirming data it never got, so nothing it confirms can be trusted any more.
std::optional<ErroDeEnvio> confirmacao_adiantada(const Conexao& c, const QuadroRecebido& q, bool antigo) {
  if (!eh_confirmacao(q)) return std::nullopt;
  const std::uint32_t e = ler_u24_be(q.payload.data());
  // With blocks 0 and 256 written, an acknowledgement of 256, or a late repeat of 0, passes, while
  // 512 ends the transfer. A frame that began before the write of 256 is held to the earlier
  // limit, 0.
  const auto enviado = antigo ? c.enviado_antes : c.enviado;
  if (enviado && e <= *enviado) return std::nullopt;
  return caiu(fmt::format("a mesa confirmou a posição {} antes de recebê-la", e));
}

// The next whole frame of the buffer, and whether it began before the last write.
std::optional<std::pair<QuadroRecebido, bool>> proximo_quadro(Conexao& c) {
  const std::size_t antes = c.recebidos.size();
  auto q = ler_quadro_do_fluxo(c.recebidos);
  const std::size_t consumido = antes - c.recebidos.size();
  // The consumed bytes are dropped noise plus the frame, which is its payload and 5 bytes, so the
  // difference is where the frame began. Two noise bytes and an 8-byte acknowledgement consume 10
  // and start at 2: old if `antigos` is 4, new if it is 2.
  const bool antigo = q && consumido - (q->payload.size() + 5) < c.antigos;
  // Done even when no frame came out, since dropped noise also moves the boundary.
  c.antigos -= std::min(c.antigos, consumido);
  if (!q) return std::nullopt;
  return std::pair{std::move(*q), antigo};
}

// Waits for a frame that passes `aceita(quadro, antigo)` until `fim`: true when it came, false
// when the time ran out; a closed or failed connection, or an acknowledgement of a block not yet
// sent (looked for in every frame read, also those behind the one taken), is ConexaoCaiu.
template <class Teste>
std::expected<bool, ErroDeEnvio> esperar(Conexao& c, Relogio::time_point fim, Teste aceita) {
  bool veio = false;
  for (;;) {
    // The buffer is emptied before the clock is checked, so a reply brought by the last read still
    // counts after the deadline. Frames that `aceita` refuses are discarded.
    while (auto q = proximo_quadro(c)) {
      if (auto e = confirmacao_adiantada(c, q->first, q->second)) return std::unexpected(std::move(*e));
      if (!veio && aceita(q->first, q->second)) veio = true;
    }
    if (veio) return true;
    const auto agora = Relogio::now();
    if (agora >= fim) return false;
    // The lower bound matters: a zero timeval means no timeout, and `recv` would then block
    // indefinitely.
    const auto resta = std::clamp(std::chrono::duration_cast<milliseconds>(fim - agora), milliseconds(1), LEITURA_MAXIMA);
    timeval tv{0, static_cast<suseconds_t>(resta.count() * 1000)};
    if (::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(caiu(texto_do_errno(errno)));
    const ssize_t n = ::recv(c.fd, c.leitura.data(), c.leitura.size(), 0);
    if (n == 0) return std::unexpected(caiu(std::string(MESA_ENCERROU)));
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::unexpected(caiu(texto_do_errno(errno)));
    }
    c.recebidos.insert(c.recebidos.end(), c.leitura.begin(), c.leitura.begin() + n);
  }
}

// Calling an empty std::function throws, so a caller that wants no notices can pass one.
void avisar_se(const AoAvisar& a, AvisoDoEnvio aviso) {
  if (a) a(aviso);
}

}  // namespace

std::string ErroDeEnvio::texto() const {
  switch (tipo) {
    case Tipo::NaoConectou: return fmt::format("não conectou na porta de atualização da mesa ({})", detalhe);
    case Tipo::InicioRecusado: return "a mesa não aceitou o início da atualização";
    case Tipo::SemConfirmacao: return fmt::format("a mesa parou de confirmar os dados (posição {})", posicao);
    case Tipo::FimNaoConfirmado: return "a mesa não confirmou o fim da gravação";
    case Tipo::ConexaoCaiu: return fmt::format("a conexão com a mesa caiu ({})", detalhe);
  }
  return {};
}

milliseconds prazo_do_fim(const ConfigDeEnvio& c, std::uint8_t sp) { return sp == 6 ? c.prazo_fim_sp6 : c.prazo_fim; }

std::expected<void, ErroDeEnvio> enviar_peca(Ipv4 mesa, const PecaDeFirmware& peca, const ConfigDeEnvio& c,
                                             const AoAvisar& avisar) {
  using T = AvisoDoEnvio::Tipo;
  const std::uint8_t sp = peca.sp;
  avisar_se(avisar, {T::Conectando, sp});
  Conexao con;
  if (auto r = conectar(con, mesa, c.porta, c.prazo_conexao); !r)
    return std::unexpected(ErroDeEnvio{ErroDeEnvio::Tipo::NaoConectou, r.error(), 0});

  const std::uint8_t um[] = {sp};
  const Bytes inicio = montar_quadro_comum(TIPO_INICIO, um);
  bool aceito = false;
  // Only silence or an unrelated reply leads to another attempt; a dropped connection ends the
  // part at once. The expected answer is the kind with its high bit set, so kind 5 is accepted by
  // 0x85.
  for (std::uint32_t t = 0; t < c.tentativas_inicio && !aceito; ++t) {
    if (auto w = escrever_quadro(con, inicio, c.prazo_inicio); !w) return std::unexpected(w.error());
    auto r = esperar(con, Relogio::now() + c.prazo_inicio, [&](const QuadroRecebido& q, bool) {
      return q.tipo == TIPO_INICIO && !q.payload.empty() && q.payload[0] == (sp | 0x80);
    });
    if (!r) return std::unexpected(r.error());
    aceito = *r;
  }
  if (!aceito) return std::unexpected(ErroDeEnvio{ErroDeEnvio::Tipo::InicioRecusado, {}, 0});
  avisar_se(avisar, {T::Iniciado, sp});

  // An image of 600 bytes gives 3 blocks at 0, 256 and 512, the last with 88 bytes of data and 168
  // zeros. An empty image gives none and goes straight to the end frame.
  const std::uint64_t total = blocos_de(peca.dados.size());
  std::array<std::uint8_t, TAMANHO_DO_BLOCO> bloco{};
  for (std::uint64_t k = 0; k < total; ++k) {
    const std::size_t de = static_cast<std::size_t>(k) * TAMANHO_DO_BLOCO;
    const std::size_t n = std::min(TAMANHO_DO_BLOCO, peca.dados.size() - de);
    // The array is reused, so without this a short last block would carry the tail of the one
    // before it.
    bloco.fill(0);
    std::copy_n(peca.dados.begin() + static_cast<std::ptrdiff_t>(de), n, bloco.begin());
    const auto endereco = static_cast<std::uint32_t>(de);
    const auto quadro = montar_quadro_de_dados(endereco, bloco);
    // The frame holds only the low 24 bits of the address, so the acknowledgement is compared in
    // that form.
    const std::uint32_t e24 = endereco & 0xFFFFFF;
    bool confirmado = false;
    // The count includes the first send: 5 attempts are one send and up to four resends. A late
    // acknowledgement of an earlier send of the same block also confirms it.
    for (std::uint32_t t = 0; t < c.tentativas_bloco && !confirmado; ++t) {
      if (t > 0) avisar_se(avisar, {T::Reenvio, sp, 0, 0, endereco});
      if (auto w = escrever_quadro(con, quadro, c.prazo_confirmacao, e24); !w) return std::unexpected(w.error());
      auto r = esperar(con, Relogio::now() + c.prazo_confirmacao, [&](const QuadroRecebido& q, bool) {
        return eh_confirmacao(q) && ler_u24_be(q.payload.data()) == e24;
      });
      if (!r) return std::unexpected(r.error());
      confirmado = *r;
    }
    if (!confirmado) return std::unexpected(ErroDeEnvio{ErroDeEnvio::Tipo::SemConfirmacao, {}, endereco});
    // Progress counts blocks, not bytes, and moves only after the acknowledgement.
    avisar_se(avisar, {T::Progresso, sp, k + 1, total, 0});
  }

  avisar_se(avisar, {T::Gravando, sp});
  const std::uint8_t ff[] = {0xFF};
  if (auto w = escrever_quadro(con, montar_quadro_comum(TIPO_FIM, ff), c.prazo_confirmacao); !w)
    return std::unexpected(w.error());
  // Only a confirmation that began after the end frame went out stands for the written part.
  auto r = esperar(con, Relogio::now() + prazo_do_fim(c, sp), [](const QuadroRecebido& q, bool antigo) {
    return !antigo && q.tipo == TIPO_FIM && q.payload == Bytes{0xFF};
  });
  // Once the end frame is out, a timeout, a closed connection and a premature acknowledgement are
  // all reported as FimNaoConfirmado. The frame is sent once, without resends.
  if (!r || !*r) return std::unexpected(ErroDeEnvio{ErroDeEnvio::Tipo::FimNaoConfirmado, {}, 0});
  avisar_se(avisar, {T::Concluido, sp});
  return {};
}

std::expected<void, FalhaDoEnvio> enviar_pecas(Ipv4 mesa, const std::vector<PecaDeFirmware>& pecas, std::uint8_t desde,
                                               const ConfigDeEnvio& c, const AoAvisar& avisar) {
  // Cleared only when a part is about to be sent, so skipped parts cost no pause. With kinds 1, 5
  // and 6 and `desde` 5, kind 5 goes out at once and the pause falls before 6. If nothing
  // qualifies, the result is success.
  bool primeira = true;
  for (const auto& p : pecas) {
    if (p.sp < desde) continue;
    if (!primeira) std::this_thread::sleep_for(c.pausa_entre_pecas);
    primeira = false;
    if (auto r = enviar_peca(mesa, p, c, avisar); !r) return std::unexpected(FalhaDoEnvio{p.sp, r.error()});
  }
  return {};
}

}  // namespace qz::korva

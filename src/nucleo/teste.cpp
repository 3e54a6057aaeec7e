/*
 * Lets a session run over a local TCP stream in place of the network transports, for test runs.
 * abridor_de_fluxo connects and hands the socket to a transport whose own thread turns the stream
 * back into frames for the session's queue. The test command starts a session with that opener,
 * waits for it to go live and registers it as a connection. The command and the settings depend on
 * an environment switch read once per process.
 */
#include "nucleo/teste.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "nucleo/ponte.hpp"
#include "qz-comum/bytes.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/threads.hpp"

namespace qz::nucleo {

namespace {

using namespace std::chrono_literals;
using json::Json;

// Fills exactly n bytes, however recv splits them. It returns false if the stream ends or fails
// first, even midway, and true at once for n = 0, as with an empty datagram.
bool ler_tudo(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Owns the descriptor and the reader thread. The thread captures the descriptor by value and not
// the object.
class TransporteDeFluxo final : public Transporte {
 public:
  TransporteDeFluxo(int fd, TipoDeLigacao tipo, RemetenteDoTransporte entrada) : fd_(fd), tipo_(tipo) {
    leitor_ = std::thread([fd, entrada = std::move(entrada)] {
      corpo_protegido("nucleo-fluxo", [&] {
        for (;;) {
          std::uint8_t cabeca[2];
          if (!ler_tudo(fd, cabeca, 2)) break;
          // The length bytes 0x01 0x2C announce 300 bytes, for example. One datagram may hold
          // several frames, and each is queued as a copy of its own.
          Bytes d(ler_u16_be(cabeca));
          if (!ler_tudo(fd, d.data(), d.size())) break;
          for (auto q : separar_quadros(d)) entrada.quadro(Bytes(q.begin(), q.end()));
        }
        entrada.fim(MotivoDoFechamento::de(MotivoDoFechamento::Tipo::LeituraAcabou));
      });
    });
  }
  ~TransporteDeFluxo() override {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown makes a blocked recv return, so the join can end. Closing waits for the join,
    // since the system could otherwise give the same descriptor number to another socket while the
    // reader still uses it.
    if (leitor_.joinable()) leitor_.join();
    ::close(fd_);
  }
  TipoDeLigacao tipo() const override { return tipo_; }
  std::optional<MotivoDoFechamento> enviar(Vista bytes) override {
    Bytes d;
    acrescentar_u16_be(d, static_cast<std::uint16_t>(bytes.size()));
    d.insert(d.end(), bytes.begin(), bytes.end());
    std::size_t feito = 0;
    while (feito < d.size()) {
      // send may take only part of the data, so the loop goes on from feito. MSG_NOSIGNAL turns a
      // write to a closed peer into an error return instead of a SIGPIPE that would end the
      // process.
      const ssize_t r = ::send(fd_, d.data() + feito, d.size() - feito, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return MotivoDoFechamento::erro(texto_do_errno_com_codigo(errno));
      feito += static_cast<std::size_t>(r);
    }
    return std::nullopt;
  }
  void fechar(const MotivoDoFechamento& motivo) override {
    // The reason is recorded before the shutdown wakes the reader. The descriptor itself stays
    // open until the destructor.
    motivo_->registrar(motivo);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  TipoDeLigacao tipo_;
  std::thread leitor_;
};

// ---- the test command ----

constexpr Duracao PRAZO_DE_ABERTURA = 10s;

// Runs until the subscription reports Fechado. A result that is neither that nor an event just
// starts the next wait.
void relatar_eventos(Assinatura a, plataforma::Canal canal) {
  for (;;) {
    auto r = a.receber(1s);
    if (std::holds_alternative<Fechado>(r)) return;
    if (auto* e = std::get_if<EventoDaSessao>(&r)) {
      Json m = Json::object();
      m["data"] = evento_em_json(*e);
      m["type"] = "Teste";
      canal.enviar(m);
    }
  }
}

void nucleo_teste_ligar(plataforma::Respondedor resposta, contrato::JanelaQueChama janela, std::uint16_t porta,
                        std::optional<std::uint8_t> sku, std::optional<std::uint32_t> canais,
                        std::optional<bool> significado, std::optional<bool> tabela, plataforma::Canal canal) {
  ConfiguracaoDaSessao c;
  c.ip = rede::ipv4(127, 0, 0, 1);
  c.abridor = abridor_de_fluxo(porta);
  auto [ponte, receptor] = CanalDaPonte::criar();
  // Having a bridge channel makes correr end the session after a failed open, so the wait below
  // needn't sit through back-offs.
  c.canal_da_ponte = ponte;
  auto s = nova_sessao(std::move(c));
  // The subscription is taken on the calling thread, before the wait for the open; the detached
  // thread ends with it.
  std::thread([a = s.assinar(), canal] { corpo_protegido("nucleo-teste", [&] { relatar_eventos(a, canal); }); })
      .detach();
  using E = EstadoDaSessao::Estagio;
  // Relies on the order of the stages: those from AoVivo on settle the wait, except Reconectando.
  // On a time-out the current state is read instead, so a session that went live at the last
  // moment still counts.
  const auto estado =
      esperar_e_ler_estado(
          s, [](const EstadoDaSessao& e) { return e.estagio >= E::AoVivo && e.estagio != E::Reconectando; },
          PRAZO_DE_ABERTURA)
          .value_or(ler_estado(s));
  if (estado.estagio != E::AoVivo) {
    fechar_sessao(s);
    resposta.rejeitar(Json(estado.motivo ? texto_do_erro_de_conexao(*estado.motivo)
                                         : std::string("timeout ao conectar (QZ_E31, teste)")));
    return;
  }
  ConexaoDoNucleo con;
  con.janela = janela.label;
  con.sessao = s;
  // Stamped before registration, so the connection doesn't start out with an old presence time.
  con.presenca->store(agora_ms());
  auto driver = mesas::criar_driver(sku, canais);
  // significado wins when both flags are set. The driver's place then decides which table read
  // starts below, once the connection is registered.
  if (significado.value_or(false)) con.driver_de_escrita = driver;
  else if (tabela.value_or(false)) con.driver_da_tabela = driver;
  const std::uint32_t id = proximo_id();
  registrar_conexao(id, con);
  if (con.driver_de_escrita) ler_tabela_em_lotes(s, *con.driver_de_escrita);
  if (con.driver_da_tabela) ler_tabela_inteira(s, *con.driver_da_tabela);
  // What the session forwards for the page is dropped with the receiver: the page side of a
  // real connection reads it.
  resposta.resolver(Json(id));
}

using namespace contrato::arg;
constexpr contrato::Comando NUCLEO_TESTE_LIGAR =
    contrato::comando<"nucleo_teste_ligar", contrato::Forma::T, &nucleo_teste_ligar, JanelaP,
                      Req<std::uint16_t, "porta">, Opt<std::uint8_t, "sku">, Opt<std::uint32_t, "canais">,
                      Opt<bool, "significado">, Opt<bool, "tabela">, Canal<"canal">>();

}  // namespace

AbridorDeTransporte abridor_de_fluxo(std::uint16_t porta, TipoDeLigacao tipo) {
  // The requested link type is ignored: the transport reports the type given to abridor_de_fluxo,
  // even when the session asked for a WebSocket.
  return [porta, tipo](const ConfiguracaoDaSessao&, TipoDeLigacao, RemetenteDoTransporte entrada) -> TransporteAberto {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return MotivoDoFechamento::erro(texto_do_errno_com_codigo(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(porta);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // The text is built before close, which may change errno.
      auto m = MotivoDoFechamento::erro(texto_do_errno_com_codigo(errno));
      ::close(fd);
      return m;
    }
    // Without TCP_NODELAY, small datagrams could be held back to be joined with later ones.
    int um = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
    return std::unique_ptr<Transporte>(new TransporteDeFluxo(fd, tipo, std::move(entrada)));
  };
}

namespace {

// Only the exact value "1" turns the mode on, and a change after the first call has no effect.
bool modo_de_teste() {
  static const bool ligado = [] {
    const char* v = std::getenv(VARIAVEL_DO_NUCLEO_DE_TESTE);
    return v && std::string_view(v) == "1";
  }();
  return ligado;
}

// Accepts plain digits up to maximo; an unset or empty variable, a sign or a space gives nothing.
std::optional<std::uint64_t> numero_do_ambiente(const char* nome, std::uint64_t maximo) {
  const char* v = std::getenv(nome);
  if (!v || !*v) return std::nullopt;
  std::uint64_t n = 0;
  for (const char* p = v; *p; ++p) {
    // Checked before multiplying, so n can't overflow. With a maximum of 65535, "70000" stops here
    // at its last digit, as 7000 exceeds 6553, while "65536" passes and is refused after the loop.
    if (*p < '0' || *p > '9' || n > maximo / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  if (n > maximo) return std::nullopt;
  return n;
}

}  // namespace

const AjustesDeTeste& ajustes_de_teste() {
  static const AjustesDeTeste a = [] {
    AjustesDeTeste r;
    // Without the test mode every setting stays empty, whatever the other variables hold.
    if (!modo_de_teste()) return r;
    if (auto n = numero_do_ambiente("QZ_NUCLEO_PORTA_UDP", 65535)) r.porta_udp = static_cast<std::uint16_t>(*n);
    if (auto n = numero_do_ambiente("QZ_NUCLEO_PORTA_TCP", 65535)) r.porta_tcp = static_cast<std::uint16_t>(*n);
    r.silencio_ms = numero_do_ambiente("QZ_NUCLEO_SILENCIO_MS", UINT32_MAX);
    return r;
  }();
  return a;
}

const contrato::Comando* comando_de_teste(std::string_view nome) {
  // An unknown name and a switched-off mode give the same null answer.
  if (!modo_de_teste() || nome != NUCLEO_TESTE_LIGAR.nome) return nullptr;
  return &NUCLEO_TESTE_LIGAR;
}

}  // namespace qz::nucleo

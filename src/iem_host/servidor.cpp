#include "iem_host/servidor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "iem_host/conexao.hpp"
#include "iem_host/estado.hpp"
#include "iem_host/rotas.hpp"
#include "nucleo/soquete.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/ipv4.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/threads.hpp"
#include "qz-comum/utf8.hpp"
#include "rede/escuta.hpp"
#include "rede/redes_locais.hpp"
#include "rede/servidor_websocket.hpp"

namespace qz::iem {

namespace {

using namespace std::chrono_literals;
using Contador = std::shared_ptr<std::atomic<std::uint64_t>>;
using Bandeira = std::shared_ptr<std::atomic<bool>>;

constexpr auto LIMITE_DO_HANDSHAKE = 5s;
// A phone that takes no data for this long is dropped rather than hold its thread.
constexpr auto LIMITE_DO_ENVIO = 3s;
constexpr auto LIMITE_DO_CLOSE = 300ms;
// Closed, the socket's operations finish at once; this only bounds the wait for them.
constexpr auto LIMITE_DA_DRENAGEM = 2s;
constexpr auto PASSO = 50ms;
constexpr auto SILENCIO = 45s;
constexpr auto INTERVALO_DO_PING = 5s;
// How often a connection that has not entered looks whether its time to enter is over.
constexpr auto REVISAO_DA_ENTRADA = 200ms;

// ---- the places ----

// The host's bounds (servidor.hpp): loopback counted only in all, a cut connection's flag looked
// at by its own thread, and counted among its address's places until it ends.
rede::LimitesDaAdmissao limites_do_host() {
  rede::LimitesDaAdmissao l;
  l.maximo_de_conexoes = MAXIMO_DE_CONEXOES;
  l.maximo_por_endereco = MAXIMO_POR_ENDERECO;
  l.maximo_sem_prova_por_endereco = MAXIMO_SEM_ENTRADA_POR_ENDERECO;
  l.maximo_sem_prova = MAXIMO_SEM_ENTRADA;
  l.base_dos_cortes = MAXIMO_SEM_ENTRADA;
  l.cortes_so_quando_cheio = false;
  l.intervalo_dos_cortes = INTERVALO_DOS_CORTES_POR_ENDERECO;
  l.loopback_contado = false;
  l.loopback_sem_trava = true;
  l.cortada_segue_no_endereco = true;
  l.cortar_com_shutdown = false;
  return l;
}

// Outlives every session: an address's connections count whichever session let them in.
rede::AdmissaoDeConexoes& admissao() {
  static const auto a = rede::AdmissaoDeConexoes::criar(limites_do_host());
  return *a;
}

using rede::Vaga;

// ---- one phone ----

class ConexaoDoTelefone {
 public:
  ConexaoDoTelefone(int fd, Bandeira parar, std::uint16_t canais, Vaga& vaga)
      : ws_(rede::ConexaoDoServidorWebSocket::criar(preparar(fd), opcoes_do_telefone())),
        sessao_(std::move(parar), canais,
                [this](const std::string& t) { return ws_->enviar_texto(t, LIMITE_DO_ENVIO); }),
        vaga_(vaga) {}
  ConexaoDoTelefone(const ConexaoDoTelefone&) = delete;
  ConexaoDoTelefone& operator=(const ConexaoDoTelefone&) = delete;
  // Whatever way the connection ends, nothing else reaches it any more, and every operation
  // started on its stream has finished before the stream and this object go.
  ~ConexaoDoTelefone() {
    sessao_.caixa()->fechar();
    ws_->cortar();
  }

  void atender() {
    if (!ws_->aberta()) return;
    if (auto e = ws_->endereco_remoto()) sessao_.definir_endereco(*e);
    ws_->ao_controle([this] {
      ultimo_recebido_ = relogio().agora();
      sessao_.recebeu_algo();
    });
    if (!ws_->aceitar(LIMITE_DO_HANDSHAKE, [this] { return vaga_.cortada(); })) return;
    sessao_.caixa()->ao_enfileirar(ws_->acordador());
    ultimo_recebido_ = ultimo_ping_ = aberta_em_ = ultima_revisao_ = relogio().agora();
    const bool silencio = laco();
    sessao_.encerrar(silencio);
    ws_->cortar();
  }

 private:
  // No Nagle, and TCP keep-alives from 10 s of idleness on, 5 s apart.
  static int preparar(int fd) {
    const int sim = 1, ocioso = 10, intervalo = 5;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &sim, sizeof sim);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &sim, sizeof sim);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &ocioso, sizeof ocioso);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalo, sizeof intervalo);
    return fd;
  }

  static rede::OpcoesDoServidorWebSocket opcoes_do_telefone() {
    rede::OpcoesDoServidorWebSocket o;
    o.maior_mensagem = MAIOR_MENSAGEM_DO_TELEFONE;
    o.buffer_de_escrita = 128 * 1024;
    o.limite_da_drenagem = LIMITE_DA_DRENAGEM;
    return o;
  }

  // The passes of the connection; true when it ended for the phone's silence.
  bool laco() {
    using S = SessaoDoTelefone::Seguir;
    std::string conteudo;
    while (true) {
      switch (sessao_.passo()) {
        case S::sim: break;
        case S::fechar:
          ws_->fechar(LIMITE_DO_CLOSE);
          return false;
        case S::encerrar: return false;
      }
      // Cut by the listener to make room for a newer connection (it had not entered): it goes
      // at once, without waiting for a close handshake, so that its place is free again soon.
      if (vaga_.cortada()) return false;
      const auto agora = relogio().agora();
      if (agora - ultimo_ping_ >= INTERVALO_DO_PING) {
        ultimo_ping_ = agora;
        if (!ws_->ping(LIMITE_DO_ENVIO)) {
          ws_->fechar(LIMITE_DO_CLOSE);
          return false;
        }
      }
      // A connection that never enters only holds a place; one that waits for the operator
      // has entered and stays.
      if (!sessao_.entrou() && agora - ultima_revisao_ >= REVISAO_DA_ENTRADA) {
        ultima_revisao_ = agora;
        if (agora - aberta_em_ >= PRAZO_SEM_ENTRADA) {
          ws_->fechar(LIMITE_DO_CLOSE);
          return false;
        }
      }
      bool texto = false;
      const auto lido = ws_->ler(PASSO, conteudo, texto);
      if (lido == rede::ConexaoDoServidorWebSocket::Leitura::nada) {
        if (relogio().agora() - ultimo_recebido_ > SILENCIO) return true;
        continue;
      }
      if (lido == rede::ConexaoDoServidorWebSocket::Leitura::fim)
        return false;  // closed by the phone, too large, broken
      ultimo_recebido_ = relogio().agora();
      sessao_.recebeu_algo();
      if (!texto) continue;
      vaga_.marcar_fala();
      const auto seguir = sessao_.texto(conteudo);
      // Counted at once, before the phone reads the answer to its join.
      if (sessao_.entrou()) vaga_.provar();
      switch (seguir) {
        case S::sim: break;
        case S::fechar:
          ws_->fechar(LIMITE_DO_CLOSE);
          return false;
        case S::encerrar: return false;
      }
    }
  }

  std::unique_ptr<rede::ConexaoDoServidorWebSocket> ws_;
  SessaoDoTelefone sessao_;
  Relogio::Instante ultimo_recebido_{};
  Relogio::Instante ultimo_ping_{};
  Vaga& vaga_;
  Relogio::Instante aberta_em_{};
  Relogio::Instante ultima_revisao_{};
};

void thread_conexao_iem(int fd, Bandeira parar, Contador vivas, std::uint16_t canais, Vaga vaga) {
  try {
    ConexaoDoTelefone c(fd, std::move(parar), canais, vaga);
    c.atender();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[IEM host] conexão caiu: %s\n", e.what());
  }
  vivas->fetch_sub(1);
  vaga.liberar();
}

// ---- the listener ----

Resultado<int> ligar_tcp(std::uint16_t porta, int& erro) {
  erro = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    erro = errno;
    return falha(texto_do_errno_com_codigo(erro));
  }
  const int sim = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &sim, sizeof sim);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    erro = errno;
    ::close(fd);
    return falha(texto_do_errno_com_codigo(erro));
  }
  const int f = ::fcntl(fd, F_GETFL, 0);
  if (f < 0 || ::fcntl(fd, F_SETFL, f | O_NONBLOCK) != 0) {
    erro = -1;
    const int e = errno;
    ::close(fd);
    return falha(texto_do_errno_com_codigo(e));
  }
  return fd;
}

bool transitorio(int e) { return e == ECONNRESET || e == ECONNABORTED || e == ETIMEDOUT || e == EINTR; }

// Admits or refuses one accepted connection (rede/escuta.hpp), under the session's count of
// live connections.
void admitir(int fd, const sockaddr_in& de, const Bandeira& parar, const Contador& vivas, std::uint16_t canais) {
  auto vaga = admissao().admitir(ntohl(de.sin_addr.s_addr), fd, vivas->load());
  if (!vaga) {
    ::close(fd);
    return;
  }
  vivas->fetch_add(1);
  const int f = ::fcntl(fd, F_GETFL, 0);
  if (f >= 0) ::fcntl(fd, F_SETFL, f & ~O_NONBLOCK);
  const bool ok = iniciar_thread_solta(
      "iem-conexao", [fd, parar, vivas, canais, v = *vaga] { thread_conexao_iem(fd, parar, vivas, canais, v); });
  if (!ok) {
    ::close(fd);
    vivas->fetch_sub(1);
    vaga->liberar();
  }
}

void escutar_conexoes_iem(int fd, Bandeira parar, Contador vivas, std::uint16_t canais) {
  while (true) {
    const int e = rede::escutar_conexoes(
        fd, *parar, 100ms, [&](int c, const sockaddr_in& de) { admitir(c, de, parar, vivas, canais); },
        [](int erro, int seguidos) -> std::optional<Relogio::Duracao> {
          if (transitorio(erro) && seguidos < 40) return 50ms;
          return std::nullopt;
        });
    if (parar->load()) {
      ::close(fd);
      return;
    }
    if (!transitorio(e))
      std::fprintf(stderr, "[IEM host] listener falhou (%s); refazendo o bind na porta %u\n",
                   texto_do_errno_com_codigo(e).c_str(), static_cast<unsigned>(portas_do_iem().tcp));
    // Down: bind again on a fixed schedule.
    escuta_ativa().store(false);
    ::close(fd);
    fd = -1;
    for (auto espera : {300ms, 1000ms, 2000ms, 5000ms, 5000ms}) {
      if (parar->load()) return;
      relogio().dormir(espera);
      int erro = 0;
      if (auto novo = ligar_tcp(portas_do_iem().tcp, erro)) {
        fd = *novo;
        break;
      }
    }
    if (fd < 0) {
      if (!parar->load()) plataforma::emitir("iem_listener_down", nullptr);
      return;
    }
    escuta_ativa().store(true);
    plataforma::emitir("iem_listener_recovered", nullptr);
  }
}

// ---- discovery ----

Json resposta_de_descoberta(const std::string& codigo, const std::string& nome, const std::optional<std::string>& mesa,
                            std::uint64_t online) {
  std::string nome_anunciado = nome;
  std::optional<std::string> id = mesa;
  if (auto e = estado_do_host().travar(); e && (*e)->ativa && (*e)->mesa_anunciada) {
    nome_anunciado = (*e)->mesa_anunciada->first;
    if ((*e)->mesa_anunciada->second) id = (*e)->mesa_anunciada->second;
  }
  Json o = Json::object();
  o["code"] = codigo;
  o["inst"] = id_da_instancia();
  // The answer stays one small datagram whatever name and id the session was started with.
  nome_anunciado = utf8::primeiros_caracteres(nome_anunciado, MAIOR_TEXTO_ANUNCIADO);
  o["mesa_id"] = id ? Json(utf8::primeiros_caracteres(*id, MAIOR_TEXTO_ANUNCIADO)) : Json(nullptr);
  o["mixer_name"] = nome_anunciado;
  o["musicians_online"] = online;
  return o;
}

bool responder_descoberta_iem(std::string codigo, std::string nome, std::optional<std::string> mesa, Bandeira parar,
                              Contador vivas) {
  int fd = -1;
  for (int tentativa = 0; tentativa < 6 && fd < 0; ++tentativa) {
    if (parar->load()) return true;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(portas_do_iem().udp);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) relogio().dormir(200ms);
  }
  if (fd < 0) return parar->load();
  const std::string com_codigo = "QZIEM?" + codigo;
  while (!parar->load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 300) <= 0) continue;
    // A query is a handful of bytes: anything longer than the buffer is no query.
    char buf[256];
    sockaddr_in de{};
    socklen_t tam = sizeof de;
    const auto n = ::recvfrom(fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&de), &tam);
    if (n <= 0 || static_cast<std::size_t>(n) > sizeof buf || !escuta_ativa().load()) continue;
    // Only the local networks are answered, so that the host cannot be made to send its
    // answers elsewhere.
    if (de.sin_family != AF_INET || !rede::endereco_da_rede_local(ntohl(de.sin_addr.s_addr))) continue;
    const std::string texto(utf8::aparar(utf8::decodificar_com_perdas(std::string_view(buf, static_cast<std::size_t>(n)))));
    std::string resposta;
    if (texto == "QZIEM?") resposta = "QZIEM!" + json::escrever(resposta_de_descoberta(codigo, nome, mesa, vivas->load()));
    else if (texto == com_codigo) resposta = "QZIEM!";
    else continue;
    ::sendto(fd, resposta.data(), resposta.size(), 0, reinterpret_cast<sockaddr*>(&de), tam);
  }
  ::close(fd);
  return true;
}

// ---- the batches ----

void enviar_lotes_de_envios(Bandeira parar) {
  while (!parar->load()) {
    relogio().dormir(40ms);
    std::vector<EntradaDoLote> envios, pans;
    {
      auto e = estado_do_host().travar();
      if (!e) continue;
      envios = coletar_pendentes(std::exchange((*e)->envios_pendentes, {}));
      pans = coletar_pendentes(std::exchange((*e)->pans_pendentes, {}));
    }
    if (envios.empty() && pans.empty()) continue;
    const auto gravados = mapear_lote_para_rotas(coletar_chaves_de_rota(envios, pans));
    for (std::size_t i = 0; i < gravados.size(); ++i)
      (i < envios.size() ? envios[i] : pans[i - envios.size()]).gravado = gravados[i];
    auto lista = [](const std::vector<EntradaDoLote>& v) {
      Json a = Json::array();
      for (const auto& x : v) a.push_back(entrada_do_lote_em_json(x));
      return a;
    };
    if (!envios.empty()) plataforma::emitir("musician_aux_send_batch", lista(envios));
    if (!pans.empty()) plataforma::emitir("musician_aux_pan_batch", lista(pans));
  }
}

// Listener threads of this program's own sessions still running (a stopped session's closes within
// its poll's 100 ms): while one runs, a busy port is this program's previous session, not another
// program.
std::atomic<int>& escutas_proprias() {
  static std::atomic<int> n{0};
  return n;
}

std::string texto_porta_de_outro_programa(std::uint16_t porta) {
  return fmt::format("Outro programa está usando a porta {}. Feche o outro QZ Control aberto neste computador.", porta);
}

}  // namespace

PortasDoIem& portas_do_iem() {
  static PortasDoIem p;
  return p;
}

Resultado<void> abrir_porta_e_iniciar_threads(std::string codigo, std::string nome_da_mesa,
                                              std::optional<std::string> mesa_id, std::uint16_t canais,
                                              Bandeira parar, Contador vivas) {
  const auto porta = portas_do_iem().tcp;
  int fd = -1;
  for (int tentativa = 0; tentativa < 6; ++tentativa) {
    int erro = 0;
    auto r = ligar_tcp(porta, erro);
    if (r) {
      fd = *r;
      break;
    }
    if (erro == -1) return falha(r.error());
    if (erro != EADDRINUSE) return falha(fmt::format("Falha ao abrir a porta {}: {}", porta, r.error()));
    // Held with no session of this program closing on it: another program holds it, and waiting
    // will not free it.
    if (escutas_proprias().load() == 0) return falha(texto_porta_de_outro_programa(porta));
    relogio().dormir(200ms);
  }
  if (fd < 0) {
    if (escutas_proprias().load() == 0) return falha(texto_porta_de_outro_programa(porta));
    return falha(fmt::format("Porta {} ainda ocupada (sessão anterior encerrando). Tente de novo.", porta));
  }
  escuta_ativa().store(true);
  iniciar_thread_solta("iem-lotes", [parar] { enviar_lotes_de_envios(parar); });
  iniciar_thread_solta("iem-descoberta", [codigo, nome_da_mesa, mesa_id, parar, vivas] {
    if (!responder_descoberta_iem(codigo, nome_da_mesa, mesa_id, parar, vivas)) plataforma::emitir("iem_discovery_down", nullptr);
  });
  escutas_proprias().fetch_add(1);
  if (!iniciar_thread_solta("iem-escuta", [fd, parar, vivas, canais] {
        struct Contada {
          ~Contada() { escutas_proprias().fetch_sub(1); }
        } contada;
        escutar_conexoes_iem(fd, parar, vivas, canais);
      })) {
    escutas_proprias().fetch_sub(1);
    ::close(fd);
    return falha("Falha ao abrir a porta " + std::to_string(porta) + ": thread");
  }
  return {};
}

}  // namespace qz::iem

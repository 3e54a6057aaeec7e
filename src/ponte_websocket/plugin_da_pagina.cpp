#include "ponte_websocket/plugin_da_pagina.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "contrato/argumentos.hpp"
#include "plataforma/runtime.hpp"
#include "plataforma/texto_no_canal.hpp"
#include "ponte_websocket/cliente.hpp"
#include "qz-comum/aleatorio.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/threads.hpp"

namespace qz {

namespace ponte_ws {

namespace {

using namespace std::chrono_literals;
using Instante = Relogio::Instante;
using Respondedor = std::shared_ptr<plataforma::Respondedor>;

constexpr auto LIMITE_DO_ENVIO = 1s;
constexpr auto LIMITE_DO_CLOSE = 300ms;
constexpr std::size_t VAGAS_DA_FILA = 64;
// What a connection's messages may hold in the page's outbox before its reading waits.
constexpr std::size_t ESPERA_MAXIMA_NA_PAGINA = 32u << 10;
// How long a write cut off by the end of its connection may take to report what became of it
// (at once, unless the runtime is held up).
constexpr auto ESPERA_DO_DESFECHO = 1s;

struct PedidoDeEnvio {
  WebSocketMessage mensagem;
  Respondedor resposta;
  Instante limite;  // the page stops waiting here
  std::uint64_t numero = 0;  // its place among the connection's writes
};

// The sending side of one connection: the bounded queue and its send thread, which writes one
// message at a time. What the page is told holds at the server: a send is answered null only
// once the server's TCP has acknowledged every byte of it, so nothing this side does later (a
// cut, a reset, the program's end) can lose it; the writes go on one after another meanwhile.
// An entry whose page stopped waiting before its write began is never written. A write still
// going, or still unacknowledged, when its page's second passes ends the connection: what was
// not acknowledged is dropped with it (never to arrive late) and answered as failed.
class FilaDeEnvio : public std::enable_shared_from_this<FilaDeEnvio> {
 public:
  FilaDeEnvio(std::uint32_t id, std::shared_ptr<SocketWs> socket) : id_(id), socket_(std::move(socket)) {}

  bool iniciar() {
    return iniciar_thread_solta("qz-ws-envio", [self = shared_from_this()] { self->executar(); });
  }

  // Without waiting: queued, or waiting for room (answered by the send thread); false once
  // the queue has closed.
  bool enfileirar(PedidoDeEnvio p) {
    {
      std::lock_guard l(m_);
      if (fechada_) return false;
      if (fila_.size() < VAGAS_DA_FILA) fila_.push_back(std::move(p));
      else if (esperando_.size() < MAIS_ESPERANDO_VAGA) esperando_.push_back(std::move(p));
      else p.resposta->rejeitar(Json(TEXTO_ENVIO_DEMOROU));
      mudou_ = true;
    }
    cv_.notify_all();
    return true;
  }

  void fechar() {
    {
      std::lock_guard l(m_);
      fechada_ = true;
      mudou_ = true;
    }
    cv_.notify_all();
  }

 private:
  void executar() {
    std::unique_lock l(m_);
    for (;;) {
      mudou_ = false;
      const Instante agora = relogio().agora();
      // Outcomes before any limit: one that came in the same turn is the answer.
      if (!desfechos_.empty()) {
        responder_desfechos();
        continue;
      }
      if (atual_ && escrito_) {
        // Its bytes are in the kernel: the next write may begin while it waits for the server.
        atual_->mensagem = {};
        em_voo_.emplace(atual_->numero, std::move(*atual_));
        atual_.reset();
        escrito_ = false;
      }
      if (fechada_) {
        for (auto* d : {&fila_, &esperando_})
          for (auto& p : *d) p.resposta->rejeitar(Json(texto_conexao_nao_encontrada(id_)));
        fila_.clear();
        esperando_.clear();
        if (!atual_ && em_voo_.empty()) return;
        // The writes in progress end at once on a closed socket: their outcomes say whether
        // the server has each whole.
        if (!espera_do_desfecho_) espera_do_desfecho_ = agora + ESPERA_DO_DESFECHO;
        if (agora >= *espera_do_desfecho_) {
          if (atual_) atual_->resposta->rejeitar(Json(texto_da_falha()));
          for (auto& [n, p] : em_voo_) p.resposta->rejeitar(Json(texto_da_falha()));
          atual_.reset();
          em_voo_.clear();
          return;
        }
        relogio().esperar_ate(cv_, l, *espera_do_desfecho_, [&] { return mudou_; });
        continue;
      }
      vencer(agora);
      while (fila_.size() < VAGAS_DA_FILA && !esperando_.empty()) {
        fila_.push_back(std::move(esperando_.front()));
        esperando_.pop_front();
      }
      const bool atrasado =
          (atual_ && atual_->limite <= agora) ||
          std::any_of(em_voo_.begin(), em_voo_.end(), [&](const auto& e) { return e.second.limite <= agora; });
      if (atrasado) {
        // The page stops waiting now, and the bytes already given to the socket cannot be
        // taken back: the connection ends, with the page told why on its reading.
        cortado_ = true;
        fechada_ = true;
        socket_->interromper(TEXTO_ENVIO_DEMOROU);
        continue;
      }
      if (!atual_ && !fila_.empty()) {
        auto p = std::move(fila_.front());
        fila_.pop_front();
        if (p.resposta->respondido()) continue;  // its send gave up: never written late
        p.numero = ++escritas_;
        atual_ = std::move(p);
        auto msg = atual_->mensagem;
        const auto numero = atual_->numero;
        l.unlock();
        std::weak_ptr<FilaDeEnvio> fraca = shared_from_this();
        socket_->escrever(
            std::move(msg),
            [fraca, numero] {
              if (auto self = fraca.lock())
                self->avisar([&] { self->escrito_ = self->atual_ && self->atual_->numero == numero; });
            },
            [self = shared_from_this(), numero](Resultado<void> r) {
              self->avisar([&] { self->desfechos_.emplace_back(numero, std::move(r)); });
            });
        l.lock();
        continue;
      }
      std::optional<Instante> proximo;
      auto ver = [&](const PedidoDeEnvio& p) {
        if (!p.resposta->respondido() && (!proximo || p.limite < *proximo)) proximo = p.limite;
      };
      for (const auto& p : fila_) ver(p);
      for (const auto& p : esperando_) ver(p);
      if (atual_) ver(*atual_);
      for (const auto& [n, p] : em_voo_) ver(p);
      if (proximo) relogio().esperar_ate(cv_, l, *proximo, [&] { return mudou_; });
      else cv_.wait(l, [&] { return mudou_; });
    }
  }

  template <class F>
  void avisar(F mudar) {
    {
      std::lock_guard g(m_);
      mudar();
      mudou_ = true;
    }
    cv_.notify_all();
  }

  void responder_desfechos() {
    for (auto& [numero, r] : desfechos_) {
      std::optional<PedidoDeEnvio> p;
      if (atual_ && atual_->numero == numero) {
        p = std::move(atual_);
        atual_.reset();
        escrito_ = false;
      } else if (auto it = em_voo_.find(numero); it != em_voo_.end()) {
        p = std::move(it->second);
        em_voo_.erase(it);
      }
      if (!p) continue;
      if (r) p->resposta->resolver(nullptr);
      else if (cortado_ || fechada_ || r.error() == TEXTO_FIM_ANTES_DA_CONFIRMACAO)
        p->resposta->rejeitar(Json(texto_da_falha()));
      else p->resposta->rejeitar(Json(r.error()));
    }
    desfechos_.clear();
  }

  // A write that did not finish, or was not acknowledged, because the connection ended.
  std::string texto_da_falha() const {
    return cortado_ ? std::string(TEXTO_ENVIO_DEMOROU) : texto_conexao_nao_encontrada(id_);
  }

  // Answers the send-limit text to every entry not yet written whose page has waited its
  // second; those waiting for room leave, queued ones are dropped when the thread reaches them.
  void vencer(Instante agora) {
    auto vencido = [&](const PedidoDeEnvio& p) { return !p.resposta->respondido() && p.limite <= agora; };
    for (auto* d : {&fila_, &esperando_})
      for (auto& p : *d)
        if (vencido(p)) p.resposta->rejeitar(Json(TEXTO_ENVIO_DEMOROU));
    std::erase_if(esperando_, [](const PedidoDeEnvio& p) { return p.resposta->respondido(); });
  }

  const std::uint32_t id_;
  std::shared_ptr<SocketWs> socket_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<PedidoDeEnvio> fila_;
  std::deque<PedidoDeEnvio> esperando_;
  std::optional<PedidoDeEnvio> atual_;  // being written
  bool escrito_ = false;                // ... and all of it is in the kernel now
  // Written whole, waiting for the server's acknowledgement, by their place.
  std::map<std::uint64_t, PedidoDeEnvio> em_voo_;
  std::vector<std::pair<std::uint64_t, Resultado<void>>> desfechos_;
  std::uint64_t escritas_ = 0;
  bool fechada_ = false;
  bool cortado_ = false;  // the connection was ended for the page's limit of a write in progress
  std::optional<Instante> espera_do_desfecho_;
  bool mudou_ = false;
};

struct ConexaoAberta {
  std::string rotulo;
  std::shared_ptr<FilaDeEnvio> envio;
  std::shared_ptr<SocketWs> socket;
};

// Retires a record already taken out of the table: no close frame, the socket just closes.
void encerrar_conexao(ConexaoAberta& c) {
  c.socket->abortar();
  c.envio->fechar();
}

struct Estado {
  std::mutex conexoes_m;  // ConnectionManager: before epocas_m
  std::map<std::uint32_t, ConexaoAberta> conexoes;
  std::mutex epocas_m;
  std::map<std::string, std::uint64_t, std::less<>> epocas;
};

Estado& estado() {
  static Estado* e = new Estado;  // outlives the runtime's last tasks
  return *e;
}

bool nome_de_cabecalho_valido(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    const bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok || c >= 0x80) return false;
  }
  return true;
}

bool valor_de_cabecalho_valido(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

bool mesmo_nome(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::uint64_t entre(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return std::clamp(v, lo, hi); }

Resultado<OpcoesDoSocket> opcoes_do_socket(const std::optional<ConnectionConfig>& config) {
  OpcoesDoSocket o;
  if (!config) return o;
  const auto& c = *config;
  if (c.readBufferSize) o.buffer_de_leitura = entre(*c.readBufferSize, MENOR_BUFFER, MAIOR_BUFFER);
  if (c.writeBufferSize) o.buffer_de_escrita = entre(*c.writeBufferSize, MENOR_BUFFER, MAIOR_BUFFER);
  if (c.maxWriteBufferSize) {
    if (*c.maxWriteBufferSize <= c.writeBufferSize.value_or(o.buffer_de_escrita))
      return falha("maxWriteBufferSize must be greater than writeBufferSize");
    o.teto_de_escrita = entre(*c.maxWriteBufferSize, MENOR_BUFFER, TETO_DA_MENSAGEM);
  }
  // The client reads a limit of 0 as none: the smallest limit it can hold is one byte.
  if (c.maxMessageSize) o.maior_mensagem = entre(*c.maxMessageSize, 1, TETO_DA_MENSAGEM);
  if (c.maxFrameSize) o.maior_quadro = entre(*c.maxFrameSize, 1, TETO_DA_MENSAGEM);
  o.aceitar_sem_mascara = c.acceptUnmaskedFrames;
  return o;
}

// A fresh id that no filed connection holds (under the table lock), so that one connection's
// end can never take another out of the table.
std::uint32_t id_livre(const std::map<std::uint32_t, ConexaoAberta>& conexoes) {
  for (;;) {
    const auto id = static_cast<std::uint32_t>(aleatorio().u64());
    if (!conexoes.contains(id)) return id;
  }
}

// The reader's end of the stream: the connection leaves the table (only this very one).
void fim_da_leitura(std::uint32_t id, const std::shared_ptr<FilaDeEnvio>& envio) {
  std::optional<ConexaoAberta> tirada;
  {
    auto& e = estado();
    std::lock_guard l(e.conexoes_m);
    auto it = e.conexoes.find(id);
    if (it != e.conexoes.end() && it->second.envio == envio) {
      tirada = std::move(it->second);
      e.conexoes.erase(it);
    }
  }
  if (tirada) tirada->envio->fechar();
}

Resultado<Json> conectar_websocket(const std::string& rotulo, const std::string& url, plataforma::Canal canal,
                                   const std::optional<ConnectionConfig>& config) {
  QZ_TENTAR(auto pedido, preparar_pedido(url));
  const std::uint64_t epoca0 = epoca_da_pagina(rotulo);
  const auto prazo = config ? prazo_de_conexao(config->prazoMs) : std::nullopt;
  std::optional<Instante> limite;
  if (prazo) limite = relogio().agora() + *prazo;
  if (config && config->headers) {
    QZ_TENTAR(pedido.cabecalhos, conferir_cabecalhos(*config->headers));
  }
  QZ_TENTAR(auto opcoes, opcoes_do_socket(config));

  auto r = conectar_socket(pedido, opcoes, limite);
  if (std::holds_alternative<PrazoPassou>(r)) return falha(texto_prazo_de_conexao(static_cast<std::uint64_t>(prazo->count())));
  if (auto* erro = std::get_if<std::string>(&r)) return falha(std::move(*erro));
  auto socket = std::get<std::shared_ptr<SocketWs>>(std::move(r));

  auto& e = estado();
  std::unique_lock l(e.conexoes_m);
  if (epoca_da_pagina(rotulo) != epoca0) {
    l.unlock();
    socket->fechar_sem_codigo(LIMITE_DO_CLOSE);
    return falha(TEXTO_PAGINA_RECARREGOU);
  }
  const auto id = id_livre(e.conexoes);
  auto envio = std::make_shared<FilaDeEnvio>(id, socket);
  if (!envio->iniciar()) {
    l.unlock();
    socket->abortar();
    return falha("IO error: no thread for the connection's sends");
  }
  e.conexoes.emplace(id, ConexaoAberta{rotulo, envio, socket});
  // The reader's turn holds each message until the page has it: the next is read only then.
  socket->ler(
      [canal](ItemRecebido item) {
        // The text moves into the page's outbox whole: a large message is held once as text.
        plataforma::MensagemDoCanal m;
        m.partes.push_back({mensagem_recebida_em_texto(item), {}});
        item = ItemRecebido{};  // the bytes go before their text is written out
        canal.enviar(std::move(m));
      },
      [id, envio] { fim_da_leitura(id, envio); },
      // The next message is read only once the page has taken most of what came before: a
      // server that floods (a million small texts, pings, a 16 MiB message) is held back by
      // the socket's flow control, and the shell's answers never queue behind more than this.
      [canal] {
        const auto n = canal.em_espera();
        return !n || *n < ESPERA_MAXIMA_NA_PAGINA;
      });
  return Json(id);
}

// Without waiting: the entry goes into the queue (or waits there for room) and the send thread
// answers within the second.
void enviar(plataforma::Chamada& c) {
  std::string erro;
  auto args = contrato::ler_argumentos<contrato::arg::Req<std::uint32_t, "id">,
                                       contrato::arg::Req<WebSocketMessage, "message">>(c, erro);
  if (!args) return c.resposta.rejeitar(Json(erro));
  auto& [id, mensagem] = *args;
  auto resposta = std::make_shared<plataforma::Respondedor>(std::move(c.resposta));
  auto& e = estado();
  std::lock_guard l(e.conexoes_m);
  auto it = e.conexoes.find(id);
  if (it == e.conexoes.end() ||
      !it->second.envio->enfileirar(PedidoDeEnvio{std::move(mensagem), resposta, relogio().agora() + LIMITE_DO_ENVIO}))
    resposta->rejeitar(Json(texto_conexao_nao_encontrada(id)));
}

void forcar_desconexao(plataforma::Chamada& c) {
  std::string erro;
  auto args = contrato::ler_argumentos<contrato::arg::Req<std::uint32_t, "id">>(c, erro);
  if (!args) return c.resposta.rejeitar(Json(erro));
  auto& e = estado();
  {
    std::lock_guard l(e.conexoes_m);
    auto it = e.conexoes.find(std::get<0>(*args));
    if (it != e.conexoes.end()) {
      encerrar_conexao(it->second);
      e.conexoes.erase(it);
    }
  }
  c.resposta.resolver(nullptr);
}

void fechar_websockets_da_pagina(const std::string& rotulo) {
  auto& e = estado();
  std::lock_guard l(e.conexoes_m);
  for (auto it = e.conexoes.begin(); it != e.conexoes.end();) {
    if (it->second.rotulo == rotulo) {
      encerrar_conexao(it->second);
      it = e.conexoes.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

std::optional<std::chrono::milliseconds> prazo_de_conexao(std::optional<std::uint64_t> prazo_ms) {
  if (!prazo_ms) return std::nullopt;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*prazo_ms, 500, 15000));
}

Resultado<std::vector<std::pair<std::string, std::string>>> conferir_cabecalhos(
    const std::vector<std::pair<std::string, std::string>>& pares) {
  std::vector<std::pair<std::string, std::string>> saida;
  for (const auto& [nome, valor] : pares) {
    if (!nome_de_cabecalho_valido(nome)) return falha(TEXTO_NOME_DE_CABECALHO);
    if (!valor_de_cabecalho_valido(valor)) return falha(TEXTO_VALOR_DE_CABECALHO);
    auto it = std::find_if(saida.begin(), saida.end(), [&](const auto& p) { return mesmo_nome(p.first, nome); });
    if (it != saida.end()) it->second = valor;
    else saida.emplace_back(nome, valor);
  }
  return saida;
}

std::uint64_t epoca_da_pagina(const std::string& rotulo) {
  auto& e = estado();
  std::lock_guard l(e.epocas_m);
  auto it = e.epocas.find(rotulo);
  return it == e.epocas.end() ? 0 : it->second;
}

std::uint64_t avancar_epoca(const std::string& rotulo) {
  auto& e = estado();
  std::lock_guard l(e.epocas_m);
  return ++e.epocas[rotulo];
}

}  // namespace ponte_ws

void fechar_pagina_websocket(const std::string& janela, plataforma::FaseDaCarga fase) {
  if (fase != plataforma::FaseDaCarga::inicio) return;
  ponte_ws::avancar_epoca(janela);
  plataforma::tarefa([janela] { ponte_ws::fechar_websockets_da_pagina(janela); });
}

plataforma::Plugin criar_plugin_websocket() {
  return plataforma::Plugin{"websocket", [](const std::string& comando, plataforma::Chamada&& c) {
                           c.nome = comando;  // the framework's texts name the plug-in's command
                           if (comando == "connect") {
                             // The connect waits on the network up to its deadline: a wait of the runtime.
                             auto resposta = std::move(c.resposta);
                             plataforma::espera_da_chamada(std::move(resposta), [c = std::move(c)](plataforma::Respondedor& resposta) mutable {
                               std::string erro;
                               auto args = contrato::ler_argumentos<
                                   contrato::arg::Req<std::string, "url">, contrato::arg::Canal<"onMessage">,
                                   contrato::arg::Opt<ponte_ws::ConnectionConfig, "config">>(c, erro);
                               if (!args) return resposta.rejeitar(json::Json(erro));
                               auto& [url, canal, config] = *args;
                               auto r = ponte_ws::conectar_websocket(c.janela, url, std::move(canal), config);
                               if (r) resposta.resolver(std::move(*r));
                               else resposta.rejeitar(json::Json(std::move(r).error()));
                             });
                             return true;
                           }
                           // Sends and disconnects never wait, so they run in the page's order.
                           if (comando == "send") {
                             ponte_ws::enviar(c);
                             return true;
                           }
                           if (comando == "force_disconnect") {
                             ponte_ws::forcar_desconexao(c);
                             return true;
                           }
                           return false;
                         }};
}

}  // namespace qz

// The headless shell: the page's IPC over standard input and output, one JSON object per line.
//
//   in  {"id": 7, "cmd": "NAME", "args": {...}, "janela": "main"}   a page call
//       {"id": 7, "cmd": "NAME", "bytes": "..."}                     a call with a raw byte payload
//       {"carregar": "main", "fase": "inicio" | "fim"}               a page load starts or ends
//       {"menu": "qz-studio-sair"}                                   a menu item was chosen
//       {"janela_evento": "detalhe-1", "evento": "fechar" | "destruida"}
//       {"nova_janela": "about:blank#qz-detalhe", "janela": "main"}   the page's window-open
//       {"monitores": [MONITOR...] | null, "cursor": [x, y] | null}   the virtual monitors
//   out {"id": 7, "ok": VALUE} / {"id": 7, "erro": VALUE}
//       {"id": 7, "bytes": BASE64}                                    a raw byte reply (standard base64)
//       {"canal": N, "mensagem": VALUE}
//       {"evento": "NAME", "payload": VALUE[, "janela": "LABEL"]}
//       {"nova_janela": URL, "janela": "detalhe-1" | null}          the request's answer
//       {"janela_mostrada": "main", "x", "y", "largura", "altura", "maximizada"}
//
// MONITOR is {"nome", "x", "y", "largura", "altura", "area_x", "area_y", "area_largura",
// "area_altura", "escala"} (physical pixels; the work area defaults to the whole monitor). The
// variable QZ_MONITORES_VIRTUAIS may hold the same object as the "monitores" line, read at start.
//
// A line longer than ponte::MAXIMO_DA_CHAMADA is not kept: a call on it is answered with an error
// under its id (when the id can be found) and the next line is read as usual. Lines are parsed in
// order on a thread of their own (fila_de_leitura.hpp), within the bounds of ponte_da_pagina.hpp; a
// call's id comes back as it was sent, and a call with a member twice is refused.
//
// What goes out waits in one outbox (caixa_da_pagina.hpp) that a thread of its own writes: no part of
// the program waits for the reader of standard output.
//
// End of input, or the last window going, ends the program once every call has been answered.
// SIGTERM, SIGINT and SIGHUP are the exit request (janelas::SINAIS_DE_SAIDA).
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "plataforma/caixa_da_pagina.hpp"
#include "plataforma/fila_de_leitura.hpp"
#include "plataforma/janela_virtual.hpp"
#include "plataforma/janelas.hpp"
#include "plataforma/ponte_da_pagina.hpp"
#include "plataforma/runtime.hpp"
#include "plataforma/texto_no_canal.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/threads.hpp"

namespace qz::janelas {

namespace {

using json::Json;

constexpr auto ESPERA_MAXIMA_NO_FIM = std::chrono::seconds(30);
// A line this long leaves its parsed remains to be freed off the main thread.
constexpr std::size_t LINHA_GRANDE = std::size_t{1} << 20;
constexpr auto ESPERA_PELA_SAIDA = std::chrono::seconds(5);
// How long the exit waits for the page to take any of what was given to it, and how much one write
// takes.
constexpr auto ESPERA_PELAS_ENTREGAS = std::chrono::seconds(2);
constexpr std::size_t LOTE_DA_SAIDA = std::size_t{256} << 10;
// A text at least this long is written from where it lies rather than copied into the block.
constexpr std::size_t TEXTO_ESCRITO_A_PARTE = std::size_t{1} << 20;

// The write end of the pipe that carries the exit signals to their thread.
std::atomic<int> fd_dos_sinais{-1};

void ao_sinal_de_saida(int sinal) {
  const int e = errno;
  const unsigned char b = static_cast<unsigned char>(sinal);
  if (const int fd = fd_dos_sinais.load(); fd >= 0) (void)!::write(fd, &b, 1);
  errno = e;
}

// One field of a monitor read with the strict typed reader (numbers outside the type's range
// are refused, never converted); `padrao` when the key is missing.
template <class T>
Resultado<T> campo_do_monitor(const Json& m, const char* chave, std::optional<T> padrao) {
  auto it = m.find(chave);
  if (it == m.end()) {
    if (padrao) return *padrao;
    return falha(json::texto_campo_faltando(chave));
  }
  auto v = json::ler<T>(*it);
  if (!v) return falha(std::string(chave) + ": " + v.error());
  return v;
}

// Reads {"monitores": [...] | null, "cursor": [x, y] | null}.
Resultado<std::pair<std::optional<std::vector<janelas::Monitor>>, std::optional<janelas::Ponto>>> ler_monitores(
    const Json& o) {
  std::optional<std::vector<janelas::Monitor>> lista;
  std::optional<janelas::Ponto> cursor;
  auto it = o.find("monitores");
  if (it != o.end() && !it->is_null()) {
    if (!it->is_array()) return falha("monitores deve ser uma lista ou null");
    lista.emplace();
    for (const auto& m : *it) {
      if (!m.is_object()) return falha("um monitor deve ser um objeto");
      janelas::Monitor mon;
      auto ler = [&](auto& saida, const char* chave, auto padrao) -> Resultado<void> {
        using T = std::remove_cvref_t<decltype(saida)>;
        auto v = campo_do_monitor<T>(m, chave, padrao);
        if (!v) return falha("monitor inválido: " + v.error());
        saida = std::move(*v);
        return {};
      };
      QZ_VERIFICAR(ler(mon.nome, "nome", std::optional<std::string>("virtual")));
      QZ_VERIFICAR(ler(mon.x, "x", std::optional<std::int32_t>(0)));
      QZ_VERIFICAR(ler(mon.y, "y", std::optional<std::int32_t>(0)));
      QZ_VERIFICAR(ler(mon.largura, "largura", std::optional<std::uint32_t>()));
      QZ_VERIFICAR(ler(mon.altura, "altura", std::optional<std::uint32_t>()));
      QZ_VERIFICAR(ler(mon.area_x, "area_x", std::optional(mon.x)));
      QZ_VERIFICAR(ler(mon.area_y, "area_y", std::optional(mon.y)));
      QZ_VERIFICAR(ler(mon.area_largura, "area_largura", std::optional(mon.largura)));
      QZ_VERIFICAR(ler(mon.area_altura, "area_altura", std::optional(mon.altura)));
      QZ_VERIFICAR(ler(mon.escala, "escala", std::optional(1.0)));
      if (!(mon.escala > 0)) return falha("monitor inválido: a escala deve ser positiva");
      lista->push_back(mon);
    }
  }
  auto c = o.find("cursor");
  if (c != o.end() && c->is_array() && c->size() == 2 && (*c)[0].is_number() && (*c)[1].is_number())
    cursor = janelas::Ponto{(*c)[0].get<double>(), (*c)[1].get<double>()};
  return std::pair{lista, cursor};
}

class JanelaSemTela final : public janelas::JanelaVirtual {
 public:
  explicit JanelaSemTela(Ganchos g) : ganchos_(std::move(g)), principal_(std::this_thread::get_id()) {
    if (const char* v = std::getenv("QZ_MONITORES_VIRTUAIS"); v && *v) {
      auto o = json::analisar(v);
      if (!o || !o->is_object()) {
        diagnostico("[sem-janela] QZ_MONITORES_VIRTUAIS ignorada: não é um objeto JSON");
      } else if (auto m = ler_monitores(*o)) {
        definir_monitores(m->first, m->second);
      } else {
        diagnostico("[sem-janela] QZ_MONITORES_VIRTUAIS ignorada: {}", m.error());
      }
    }
  }

  void emitir(std::string_view evento, const Json& payload) override {
    Json o = Json::object();
    o["evento"] = evento;
    o["payload"] = payload;
    escrever(o);
  }
  void emitir_para(std::string_view janela, std::string_view evento, const Json& payload) override {
    Json o = Json::object();
    o["evento"] = evento;
    o["payload"] = payload;
    o["janela"] = janela;
    escrever(o);
  }
  bool enviar_no_canal(std::string_view, std::uint32_t canal, const Json& mensagem) override {
    // A message written as text already is put in as it stands.
    const auto texto = janelas::texto_json_da_mensagem(mensagem);
    if (saida_.por_no_canal(canal, texto ? std::string(*texto) : json::escrever(mensagem))) acordar_a_saida();
    return true;
  }
  bool enviar_no_canal(std::string_view, std::uint32_t canal, janelas::MensagemDoCanal mensagem) override {
    if (saida_.por_no_canal(canal, std::move(mensagem))) acordar_a_saida();
    return true;
  }
  // The channel's part of the outbox, and everything given to the page that it has not read yet:
  // the block being written and what lies in the pipe (the page reads in order, so all of it
  // comes before the next message of the channel).
  std::optional<std::size_t> em_espera_no_canal(std::string_view, std::uint32_t canal) override {
    int no_tubo = 0;
    if (::ioctl(STDOUT_FILENO, FIONREAD, &no_tubo) != 0 || no_tubo < 0) no_tubo = 0;
    return saida_.bytes_no_canal(canal) + static_cast<std::size_t>(no_tubo) + por_escrever_.load();
  }
  void no_principal(std::move_only_function<void()> f) override {
    {
      std::lock_guard l(m_);
      fila_.push_back(std::move(f));
    }
    cv_.notify_one();
  }
  // The exit runs on the main thread after the work in hand there, so that an answer being
  // given now (`studio_pode_sair` wakes the exit from inside its own body) is written first.
  // However the exit is asked for (end of input, the last window, the menu, the page), the calls
  // in flight are answered first, within one limit.
  void sair(int codigo) override {
    if (std::this_thread::get_id() != principal_) {
      no_principal([this, codigo] { sair(codigo); });
      // A main thread that stays busy does not hold the exit for ever; one that waits for the
      // calls in flight has their limit.
      std::this_thread::sleep_for(ESPERA_PELA_SAIDA);
      if (esperando_chamadas_.load()) std::this_thread::sleep_for(ESPERA_MAXIMA_NO_FIM);
      terminar(codigo);
    }
    esperar_chamadas_em_voo();
    terminar(codigo);
  }

  int executar() {
    std::thread([this] { escrever_a_saida(); }).detach();
    vigiar_sinais();
    if (ganchos_.preparar) {
      auto r = ganchos_.preparar();
      if (!r) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
        return 1;
      }
    }
    if (ganchos_.execucao) ganchos_.execucao(EventoDeExecucao::pronto, std::nullopt);

    std::thread leitor([this] {
      nomear_thread("qz-entrada");
      // Whole reads off the descriptor: the stream's character-at-a-time path (synchronised
      // with stdio) took seconds over a line of a few megabytes, and every later line waited.
      // Each line is parsed on the reading thread, in order, so that this one goes on reading and
      // the main thread only dispatches; a line past the limit is not kept: the rest of it is only
      // scanned for the call's id.
      std::string linha;
      std::optional<ponte::MembrosEmPedacos> longa;
      std::array<char, 1 << 16> bloco;
      auto fechar_linha = [&] {
        if (longa) {
          leitura_.por(0, [this, m = std::move(*longa)] { responder_longa(m); }, true);
        } else {
          const std::size_t n = linha.size();
          leitura_.por(n, [this, l = std::move(linha)]() mutable { ler_linha(std::move(l)); }, true);
        }
        longa.reset();
        linha = std::string();
      };
      bool algo = false;  // something of the current line was read
      for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, bloco.data(), bloco.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view resto(bloco.data(), static_cast<std::size_t>(n));
        while (!resto.empty()) {
          const auto fim = resto.find('\n');
          const std::string_view pedaco = resto.substr(0, fim);
          algo = algo || !pedaco.empty();
          if (longa) {
            longa->ler(pedaco);
          } else if (linha.size() + pedaco.size() > ponte::MAXIMO_DA_CHAMADA) {
            longa.emplace(std::vector<std::string>{"id", "cmd"});
            longa->ler(linha);
            longa->ler(pedaco);
            linha = std::string();
          } else {
            linha.append(pedaco);
          }
          if (fim == std::string_view::npos) break;
          fechar_linha();
          algo = false;
          resto.remove_prefix(fim + 1);
        }
      }
      if (algo) fechar_linha();
      leitura_.por(0, [this] { no_principal([this] { fim_da_entrada_ = true; }); }, true);
    });
    leitor.detach();

    for (;;) {
      std::move_only_function<void()> tarefa;
      {
        std::unique_lock l(m_);
        if (fim_da_entrada_ && fila_.empty()) break;
        cv_.wait(l, [&] { return !fila_.empty(); });
        tarefa = std::move(fila_.front());
        fila_.pop_front();
      }
      rodar(tarefa);
    }

    // Every call answered (or the grace time over), then the exit request as a window would
    // make it.
    esperar_chamadas_em_voo();
    if (ganchos_.execucao && ganchos_.execucao(EventoDeExecucao::pedido_de_saida, std::nullopt)) {
      // The studio holds the exit and ends the program itself; keep serving the main thread.
      for (;;) {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return !fila_.empty(); });
        auto t = std::move(fila_.front());
        fila_.pop_front();
        l.unlock();
        rodar(t);
      }
    }
    sair(0);
    return 0;
  }

 protected:
  void janela_destruida(const std::string& label) override {
    no_principal([this, label] {
      if (ganchos_.janela) ganchos_.janela(label, EventoDeJanela::destruida);
      // The last window gone ends the program as the end of input does.
      if (janelas().empty()) fim_da_entrada_ = true;
    });
  }
  void janela_mostrada(const std::string& label, const janelas::EstadoDaJanela& e) override {
    Json o = Json::object();
    o["janela_mostrada"] = label;
    o["x"] = e.x;
    o["y"] = e.y;
    o["largura"] = e.largura;
    o["altura"] = e.altura;
    o["maximizada"] = e.maximizada;
    escrever(o);
  }

 private:
  static void rodar(std::move_only_function<void()>& tarefa) {
    try {
      tarefa();
    } catch (const std::exception& e) {
      diagnostico("[sem-janela] falha na thread principal: {}", e.what());
    } catch (...) {
      diagnostico("[sem-janela] falha na thread principal");
    }
  }

  // On the main thread: runs its work (answers may need it) until no call is in flight or the
  // limit, counted once from the first wait, has passed.
  void esperar_chamadas_em_voo() {
    if (!limite_das_chamadas_) limite_das_chamadas_ = std::chrono::steady_clock::now() + ESPERA_MAXIMA_NO_FIM;
    esperando_chamadas_ = true;
    while (pendentes_.load() > 0 && std::chrono::steady_clock::now() < *limite_das_chamadas_) {
      std::unique_lock l(m_);
      cv_.wait_for(l, std::chrono::milliseconds(20), [&] { return !fila_.empty(); });
      while (!fila_.empty()) {
        auto t = std::move(fila_.front());
        fila_.pop_front();
        l.unlock();
        rodar(t);
        l.lock();
      }
    }
  }

  // The exit signals reach a thread of their own through a pipe (a handler may only write), and
  // from there the main loop.
  void vigiar_sinais() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      diagnostico("[sem-janela] os sinais de saída não são vigiados: sem pipe");
      return;
    }
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
    fd_dos_sinais.store(p[1]);
    std::thread([this, leitura = p[0]] {
      nomear_thread("qz-sinais");
      for (;;) {
        unsigned char b = 0;
        const ssize_t n = ::read(leitura, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sinal_de_saida(b);
      }
    }).detach();
    struct sigaction acao {};
    acao.sa_handler = ao_sinal_de_saida;
    sigemptyset(&acao.sa_mask);
    acao.sa_flags = SA_RESTART;
    for (int s : janelas::SINAIS_DE_SAIDA) ::sigaction(s, &acao, nullptr);
  }

  // On the signals' thread. The first is the exit request on the main loop; a later one ends the
  // program from here, whatever the main thread is doing, once the take is finished.
  void sinal_de_saida(int sinal) {
    if (sinais_.fetch_add(1) == 0) {
      diagnostico("[sem-janela] sinal {}: o programa termina", sinal);
      no_principal([this] {
        if (ganchos_.execucao && ganchos_.execucao(EventoDeExecucao::pedido_de_saida, std::nullopt)) return;
        sair(0);
      });
      return;
    }
    diagnostico("[sem-janela] sinal {} enquanto o programa termina: ele termina agora", sinal);
    if (ganchos_.execucao) ganchos_.execucao(EventoDeExecucao::saindo, 0);
    terminar(0);
  }

  // What was given to the page goes out first, for as long as the page goes on taking it: a page
  // that stopped reading does not hold the exit, a slow one still gets every answer.
  [[noreturn]] void terminar(int codigo) {
    {
      std::unique_lock l(m_da_saida_);
      for (;;) {
        const auto antes = escritos_.load();
        if (cv_da_saida_.wait_for(l, ESPERA_PELAS_ENTREGAS, [&] { return saida_.vazia() && !escrevendo_; })) break;
        if (escritos_.load() == antes) break;  // the page took nothing for that long
      }
    }
    std::fflush(stderr);
    ::_exit(codigo);
  }

  void acordar_a_saida() {
    { std::lock_guard l(m_da_saida_); }
    cv_da_saida_.notify_all();
  }

  void escrever_texto(std::string linha) {
    if (saida_.por(std::move(linha))) acordar_a_saida();
  }
  void escrever(const Json& o) { escrever_texto(json::escrever(o)); }

  // Writes every piece in order, as far as standard output takes them; false once it is closed.
  bool escrever_tudo(std::initializer_list<std::string_view> partes) {
    std::vector<iovec> v;
    for (const auto p : partes)
      if (!p.empty()) v.push_back({const_cast<char*>(p.data()), p.size()});
    for (std::size_t i = 0; i < v.size();) {
      const ssize_t k = ::writev(STDOUT_FILENO, v.data() + i, static_cast<int>(v.size() - i));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      escritos_.fetch_add(static_cast<std::size_t>(k));
      for (auto resto = static_cast<std::size_t>(k); resto > 0;) {
        const std::size_t d = std::min(resto, v[i].iov_len);
        v[i].iov_base = static_cast<char*>(v[i].iov_base) + d;
        v[i].iov_len -= d;
        resto -= d;
        if (v[i].iov_len == 0) ++i;
      }
      while (i < v.size() && v[i].iov_len == 0) ++i;
    }
    return true;
  }

  // The outbox's writer: everything the page is given leaves here, one line each, in order.
  void escrever_a_saida() {
    nomear_thread("qz-saida");
    bool fechada = false;  // the reader has gone: what is left is dropped
    for (;;) {
      std::vector<janelas::CaixaDaPagina::Saida> lote;
      {
        std::unique_lock l(m_da_saida_);
        cv_da_saida_.wait(l, [&] { return !saida_.vazia(); });
        lote = saida_.tirar(LOTE_DA_SAIDA);
        escrevendo_ = true;
      }
      // Small texts go out together in one block; a large one goes out from where it lies,
      // between its channel's head and tail, so that it is never held twice.
      std::string bloco;
      std::size_t n = 0, todo = 0;
      for (const auto& s : lote) {
        if (s.texto.size() < TEXTO_ESCRITO_A_PARTE) n += s.texto.size() + 32;
        todo += s.texto.size();
      }
      por_escrever_.store(todo);
      bloco.reserve(n);
      const auto despejar = [&](std::initializer_list<std::string_view> partes) {
        if (!fechada && !escrever_tudo(partes)) {
          diagnostico("[sem-janela] a saída padrão está fechada: o que vai para a página é descartado");
          fechada = true;
        }
      };
      for (auto& s : lote) {
        const std::string cabeca =
            s.canal ? "{\"canal\":" + std::to_string(*s.canal) + ",\"mensagem\":" : std::string();
        const std::string_view cauda = s.canal ? "}\n" : "\n";
        if (s.texto.size() >= TEXTO_ESCRITO_A_PARTE) {
          despejar({bloco});
          bloco.clear();
          despejar({cabeca, s.texto, cauda});
        } else {
          bloco += cabeca;
          bloco += s.texto;
          bloco += cauda;
        }
        s.texto = std::string();
      }
      despejar({bloco});
      por_escrever_.store(0);
      {
        std::lock_guard l(m_da_saida_);
        escrevendo_ = false;
      }
      cv_da_saida_.notify_all();
    }
  }

  janelas::Respondedor respondedor(Json id) {
    pendentes_.fetch_add(1);
    return janelas::Respondedor([this, id = std::move(id)](bool ok, Json valor) {
      // {"id": ID, "ok" | "erro": VALUE}; the id as it was sent. A raw byte reply goes out as
      // {"id": ID, "bytes": BASE64}: JSON lines carry no bytes.
      std::string linha = "{\"id\":" + ponte::texto_do_id(id);
      if (ok && janelas::e_resposta_em_bytes(valor)) {
        linha += ",\"bytes\":\"";
        linha += cripto::para_base64(valor.get_binary(), cripto::Base64::padrao);
        linha += "\"}";
      } else {
        linha += ok ? ",\"ok\":" : ",\"erro\":";
        linha += json::escrever(valor);
        linha += '}';
      }
      escrever_texto(std::move(linha));
      pendentes_.fetch_sub(1);
      cv_.notify_all();
    });
  }

  static std::string texto_de(const Json& o, const char* chave, std::string padrao = {}) {
    auto it = o.find(chave);
    if (it == o.end() || !it->is_string()) return padrao;
    return it->get<std::string>();
  }

  // On the reading thread: parses one line and hands the main thread what it asks for.
  void ler_linha(std::string linha) {
    // A byte-order mark before the object (editors and some pipes put one there) is not JSON.
    std::string_view texto(linha);
    if (texto.starts_with("\xEF\xBB\xBF")) texto.remove_prefix(3);
    if (texto.find_first_not_of(" \t\r") == std::string_view::npos) return;
    auto v = ponte::analisar_chamada(texto);
    if (!v) {
      auto ilegivel = chamada_ilegivel(texto, v.error());
      if (!ilegivel) {
        diagnostico("[sem-janela] linha de entrada ignorada: {}", v.error());
        return;
      }
      no_principal([this, r = std::move(*ilegivel)]() mutable {
        respondedor(std::move(r.first)).rejeitar(Json(std::move(r.second)));
      });
      return;
    }
    if (!v->is_object()) {
      diagnostico("[sem-janela] linha de entrada ignorada: não é um objeto");
      return;
    }
    auto id = v->find("id");
    if (id != v->end()) *id = ponte::id_da_chamada(std::move(*id), texto);
    // A member twice: which one the caller meant is unknown, so nothing of it runs.
    if (auto repetida = ponte::chave_repetida(*v)) {
      if (!v->contains("cmd")) {
        diagnostico("[sem-janela] linha de entrada ignorada: {}", json::texto_campo_duplicado(*repetida));
        return;
      }
      no_principal([this, id = id != v->end() ? std::move(*id) : Json(nullptr),
                    erro = json::texto_campo_duplicado(*repetida)]() mutable {
        respondedor(std::move(id)).rejeitar(Json(std::move(erro)));
      });
      return;
    }
    const bool grande = linha.size() > LINHA_GRANDE;
    linha = std::string();
    no_principal([this, o = std::move(*v), grande]() mutable { tratar_objeto(std::move(o), grande); });
  }

  // On the reading thread: a line past the limit. A call (one with a "cmd") is answered under its
  // id, or under null when its id cannot be found; nothing of it runs.
  void responder_longa(const ponte::MembrosEmPedacos& membros) {
    if (!membros.membro("cmd")) {
      diagnostico("[sem-janela] linha de entrada ignorada: {}", ponte::texto_da_chamada_longa_demais());
      return;
    }
    Json id = nullptr;
    if (auto bruto = membros.membro("id")) id = ponte::id_do_texto(*bruto);
    no_principal([this, id = std::move(id)]() mutable {
      respondedor(std::move(id)).rejeitar(Json(ponte::texto_da_chamada_longa_demais()));
    });
  }

  // On the main thread.
  void tratar_objeto(Json objeto, bool grande) {
    tratar(objeto, grande);
    // What a large call leaves (its arguments, when its body ran here) is freed away from the
    // main thread.
    if (grande) runtime::bloqueante([lixo = std::move(objeto)] {});
  }

  void tratar(Json& o, bool grande) {
    if (o.contains("cmd")) {
      chamar(o, grande);
    } else if (o.contains("carregar")) {
      std::string label = texto_de(o, "carregar", "main");
      std::string fase = texto_de(o, "fase");
      if (fase != "inicio" && fase != "fim") {
        diagnostico("[sem-janela] fase de carga da página desconhecida: {}", fase);
        return;
      }
      if (ganchos_.carregar) ganchos_.carregar(label, fase == "inicio" ? FaseDaCarga::inicio : FaseDaCarga::fim);
    } else if (o.contains("menu")) {
      if (ganchos_.menu) ganchos_.menu(texto_de(o, "menu"));
    } else if (o.contains("janela_evento")) {
      std::string label = texto_de(o, "janela_evento");
      std::string ev = texto_de(o, "evento");
      if (ev == "destruida") {
        destruir_janela(label);
      } else if (ev == "fechar") {
        bool segurado = ganchos_.janela && ganchos_.janela(label, EventoDeJanela::pedido_de_fechar);
        if (!segurado) destruir_janela(label);
      } else if (ganchos_.janela) {
        ganchos_.janela(label, EventoDeJanela::outro);
      }
    } else if (o.contains("nova_janela")) {
      janelas::PedidoDeNovaJanela p;
      p.url = texto_de(o, "nova_janela");
      p.abridora = texto_de(o, "janela", "main");
      auto par = [&](const char* chave) -> std::optional<std::pair<double, double>> {
        auto it = o.find(chave);
        if (it == o.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number() || !(*it)[1].is_number())
          return std::nullopt;
        return std::pair{(*it)[0].get<double>(), (*it)[1].get<double>()};
      };
      p.tamanho = par("tamanho");
      p.posicao = par("posicao");
      auto criada = pedir_nova_janela(p);
      Json r = Json::object();
      r["nova_janela"] = p.url;
      r["janela"] = criada ? Json(*criada) : Json(nullptr);
      escrever(r);
    } else if (o.contains("monitores")) {
      auto m = ler_monitores(o);
      if (m) definir_monitores(m->first, m->second);
      else diagnostico("[sem-janela] lista de monitores ignorada: {}", m.error());
    } else {
      diagnostico("[sem-janela] linha de entrada ignorada: sem cmd, carregar nem menu");
    }
  }

  // A call whose line the strict reader refused (a lone surrogate, nesting past the limit, a
  // number past the range): its id and the reader's text, so that it is answered and nothing
  // runs; nothing when the line holds no call.
  static std::optional<std::pair<Json, std::string>> chamada_ilegivel(std::string_view linha, std::string erro) {
    auto membros = ponte::membros_sem_validar(linha);
    if (!membros || !ponte::membro_sem_validar(*membros, "cmd")) return std::nullopt;
    Json id = nullptr;
    if (auto bruto = ponte::membro_sem_validar(*membros, "id")) id = ponte::id_do_texto(*bruto);
    // The arguments' own refusal, placed within them (past the bound of values it is the call's).
    if (erro != ponte::texto_da_chamada_grande_demais())
      if (auto args = ponte::membro_sem_validar(*membros, "args"))
        if (auto lidos = ponte::analisar_chamada(*args); !lidos) erro = std::move(lidos).error();
    return std::pair{std::move(id), std::move(erro)};
  }

  void chamar(Json& o, bool grande) {
    Json id = o.contains("id") ? o["id"] : Json(nullptr);
    janelas::Chamada c;
    c.resposta = respondedor(id);
    const Json& cmd = o["cmd"];
    if (!cmd.is_string()) {
      c.resposta.rejeitar(Json("the call has no command name"));
      return;
    }
    c.nome = cmd.get<std::string>();
    c.janela = texto_de(o, "janela", "main");
    // The arguments move into the call: a copy here would grow with the line.
    if (o.contains("bytes")) c.argumentos = std::nullopt;
    else if (auto a = o.find("args"); a != o.end()) c.argumentos = std::move(*a);
    else c.argumentos = Json::object();

    rotear_chamada(ganchos_, std::move(c));
    // A body that ran here (synchronous, inline) leaves the arguments in `c`; a task took them.
    if (grande && c.argumentos) runtime::bloqueante([lixo = std::move(c.argumentos)] {});
  }

  Ganchos ganchos_;
  const std::thread::id principal_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> fila_;
  bool fim_da_entrada_ = false;
  std::atomic<long> pendentes_{0};
  std::optional<std::chrono::steady_clock::time_point> limite_das_chamadas_;  // main thread only
  std::atomic<bool> esperando_chamadas_{false};
  std::atomic<int> sinais_{0};
  // What goes out, and its writer's state.
  janelas::CaixaDaPagina saida_;
  std::mutex m_da_saida_;
  std::condition_variable cv_da_saida_;
  bool escrevendo_ = false;
  std::atomic<std::uint64_t> escritos_{0};  // bytes the page has taken
  std::atomic<std::size_t> por_escrever_{0};  // of the block being written (its whole size while it goes)
  // Declared last: its thread parses into the members above until it is stopped.
  janelas::FilaDeLeitura leitura_;
};

}  // namespace

int executar_sem_janela(Ganchos ganchos) {
  auto* c = new JanelaSemTela(std::move(ganchos));  // lives until the process ends
  janelas::definir(c);
  return c->executar();
}

}  // namespace qz::janelas

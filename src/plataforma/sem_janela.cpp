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
// A line longer than plataforma::MAXIMO_DA_CHAMADA is not kept: a call on it is answered with an error
// under its id (when the id can be found) and the next line is read as usual. A line that cannot be
// read (not JSON, or not an object) is answered {"id": null, "erro": TEXT}, beside the note on
// standard error. Lines are parsed in order within the bounds of ipc_da_pagina.hpp; a call's id
// comes back as it was sent, a call with a member twice is refused, and a call field of the wrong
// type ("cmd", "janela") is refused as such.
//
// The main thread reads standard input itself: a small line is parsed and dispatched where it was
// read, so that a synchronous call (and an asynchronous one whose answer is fixed) is answered on the
// thread that read it, in the order of the lines; a large line goes to a thread of its own
// (fila_de_leitura.hpp), and the lines after it wait for it, so that none passes it.
//
// An answer goes straight out when nothing waits before it and standard output takes it at once;
// otherwise it waits in the one outbox (caixa_da_pagina.hpp) that a thread of its own writes: no part
// of the program waits for the reader of standard output.
//
// End of input, or the last window going, ends the program once every call has been answered.
// SIGTERM, SIGINT and SIGHUP are the exit request (plataforma::SINAIS_DE_SAIDA). When the reader of
// standard output goes away, the program ends as a pipe's writer does (SIGPIPE), the take finished
// first.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "plataforma/caixa_da_pagina.hpp"
#include "plataforma/fila_de_leitura.hpp"
#include "plataforma/janela_virtual.hpp"
#include "plataforma/janelas.hpp"
#include "plataforma/ipc_da_pagina.hpp"
#include "plataforma/runtime.hpp"
#include "plataforma/texto_no_canal.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/threads.hpp"

namespace qz::plataforma {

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
// Held answers go out at least once they are this many bytes.
constexpr std::size_t RETIDO_NO_MAXIMO = std::size_t{32} << 10;
// A line at least this long is parsed on a thread of its own, so that the main thread goes on.
constexpr std::size_t LINHA_PARA_O_LEITOR = std::size_t{64} << 10;

// What a line that holds no readable call is answered with.
constexpr std::string_view TEXTO_LINHA_SEM_OBJETO =
    "the line is not a JSON object; a call is {\"id\": ..., \"cmd\": ...}";
std::string texto_da_linha_ilegivel(std::string_view erro) { return fmt::format("the line cannot be read: {}", erro); }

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
Resultado<std::pair<std::optional<std::vector<plataforma::Monitor>>, std::optional<plataforma::Ponto>>> ler_monitores(
    const Json& o) {
  std::optional<std::vector<plataforma::Monitor>> lista;
  std::optional<plataforma::Ponto> cursor;
  auto it = o.find("monitores");
  if (it != o.end() && !it->is_null()) {
    if (!it->is_array()) return falha("monitores deve ser uma lista ou null");
    lista.emplace();
    for (const auto& m : *it) {
      if (!m.is_object()) return falha("um monitor deve ser um objeto");
      plataforma::Monitor mon;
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
    cursor = plataforma::Ponto{(*c)[0].get<double>(), (*c)[1].get<double>()};
  return std::pair{lista, cursor};
}

// What the main loop waits on: standard input, the counter that wakes it and the reader of standard
// output's going. With epoll where the descriptors allow it (set up once, so that each wait costs
// less than a poll of all three); with poll where they do not (a file, /dev/null).
class EsperaDoLaco {
 public:
  struct Pronto {
    bool entrada = false, entrada_invalida = false, acordado = false, saida_fechada = false;
  };

  explicit EsperaDoLaco(int acordar) : acordar_(acordar) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return;
    if (!por(STDIN_FILENO, EPOLLIN) || !por(acordar_, EPOLLIN)) {
      ::close(ep_);
      ep_ = -1;
      return;
    }
    saida_ = por(STDOUT_FILENO, 0);
    entrada_ = true;
  }
  ~EsperaDoLaco() {
    if (ep_ >= 0) ::close(ep_);
  }
  EsperaDoLaco(const EsperaDoLaco&) = delete;
  EsperaDoLaco& operator=(const EsperaDoLaco&) = delete;

  // Waits at most a second.
  Pronto proximo(bool ler_entrada, bool vigiar_saida) {
    Pronto r;
    if (ep_ < 0) {
      pollfd p[3] = {{ler_entrada ? STDIN_FILENO : -1, POLLIN, 0},
                     {acordar_, POLLIN, 0},
                     {vigiar_saida ? STDOUT_FILENO : -1, 0, 0}};
      if (!esperou(::poll(p, 3, 1000))) return r;
      r.entrada = p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL);
      r.entrada_invalida = p[0].revents & POLLNVAL;
      r.acordado = p[1].revents & POLLIN;
      r.saida_fechada = p[2].revents & POLLERR;
      return r;
    }
    if (entrada_ && !ler_entrada) tirar(STDIN_FILENO, entrada_);
    if (saida_ && !vigiar_saida) tirar(STDOUT_FILENO, saida_);
    epoll_event ev[3];
    const int k = ::epoll_wait(ep_, ev, 3, 1000);
    if (!esperou(k)) return r;
    for (int i = 0; i < k; ++i) {
      if (ev[i].data.fd == STDIN_FILENO) r.entrada = true;
      else if (ev[i].data.fd == acordar_) r.acordado = true;
      else if (ev[i].data.fd == STDOUT_FILENO && (ev[i].events & EPOLLERR)) r.saida_fechada = true;
    }
    return r;
  }

 private:
  bool por(int fd, std::uint32_t eventos) {
    epoll_event ev{};
    ev.events = eventos;
    ev.data.fd = fd;
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  void tirar(int fd, bool& posto) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    posto = false;
  }
  static bool esperou(int k) {
    if (k < 0 && errno != EINTR) {
      diagnostico("[sem-janela] the main loop cannot wait: {}", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return k > 0;
  }

  int acordar_;
  int ep_ = -1;
  bool entrada_ = false, saida_ = false;
};

class JanelaSemTela final : public plataforma::JanelaVirtual {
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
    const auto texto = plataforma::texto_json_da_mensagem(mensagem);
    soltar_o_retido();
    if (saida_.por_no_canal(canal, texto ? std::string(*texto) : json::escrever(mensagem))) acordar_a_saida();
    return true;
  }
  bool enviar_no_canal(std::string_view, std::uint32_t canal, plataforma::MensagemDoCanal mensagem) override {
    soltar_o_retido();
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
  std::optional<std::size_t> em_espera_para_a_pagina() override {
    int no_tubo = 0;
    if (::ioctl(STDOUT_FILENO, FIONREAD, &no_tubo) != 0 || no_tubo < 0) no_tubo = 0;
    return saida_.bytes() + static_cast<std::size_t>(no_tubo) + por_escrever_.load();
  }
  void no_principal(std::move_only_function<void()> f) override {
    {
      std::lock_guard l(m_);
      fila_.push_back(std::move(f));
    }
    cv_.notify_one();
    // The main thread waits on standard input and this counter together.
    if (std::this_thread::get_id() != principal_ && acordar_fd_ >= 0) {
      const std::uint64_t um = 1;
      (void)!::write(acordar_fd_, &um, sizeof um);
    }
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
    // A write to a closed standard output is told as an error (EPIPE), so that the take is
    // finished before the program ends as a pipe's writer does (saida_fechou).
    ::signal(SIGPIPE, SIG_IGN);
    abrir_saida_direta();
    acordar_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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

    ler_a_entrada();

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
  void janela_mostrada(const std::string& label, const plataforma::EstadoDaJanela& e) override {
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

  // On the main thread: runs what waits there, in order.
  void rodar_fila() {
    for (;;) {
      std::move_only_function<void()> t;
      {
        std::lock_guard l(m_);
        if (fila_.empty()) return;
        t = std::move(fila_.front());
        fila_.pop_front();
      }
      rodar(t);
    }
  }

  // What a line asks for, handed on: run now on the main thread, queued there from the parser's.
  template <class F>
  void entregar(F&& f) {
    if (std::this_thread::get_id() == principal_) f();
    else no_principal(std::move_only_function<void()>(std::forward<F>(f)));
  }

  // On the main thread: one whole line (or what was kept of one past the limit), in the order the
  // lines came. A small one is read here, unless lines wait for the parser's thread (it then waits
  // behind them); a large one goes there, so that the main thread keeps reading and serving.
  void fechar_linha(std::string linha, std::optional<plataforma::MembrosEmPedacos> longa) {
    const std::size_t n = longa ? 0 : linha.size();
    if (!longa && n < LINHA_PARA_O_LEITOR && na_leitura_.load() == 0) {
      // What the parser handed over before this line goes first.
      rodar_fila();
      ler_linha(linha, &linha);
      return;
    }
    std::move_only_function<void()> trabalho;
    if (longa) trabalho = [this, m = std::move(*longa)] { responder_longa(m); };
    else trabalho = [this, l = std::move(linha)]() mutable { ler_linha(l, &l); };
    por_na_leitura(n, std::move(trabalho));
  }

  // Work for the parser's thread, counted until what it hands the main thread is queued there. While
  // the parser's line is full the main thread goes on with its own work.
  void por_na_leitura(std::size_t bytes, std::move_only_function<void()> trabalho) {
    while (!leitura_.esperar_vaga(bytes, std::chrono::milliseconds(20))) rodar_fila();
    na_leitura_.fetch_add(1);
    leitura_.por(
        bytes,
        [this, t = std::move(trabalho)]() mutable {
          struct Contado {
            std::atomic<long>& n;
            ~Contado() { n.fetch_sub(1); }
          } contado{na_leitura_};
          t();
        },
        true);
  }

  // The main loop: standard input, the work handed to the main thread, and the reader of standard
  // output, until the input ends (or the last window goes) and nothing waits.
  void ler_a_entrada() {
    std::string linha;
    std::optional<plataforma::MembrosEmPedacos> longa;
    std::vector<char> bloco(std::size_t{1} << 16);
    bool algo = false;  // something of the current line was read
    bool entrada_aberta = true;
    EsperaDoLaco esperar(acordar_fd_);
    // Standard input again, through an open file description of its own that never blocks, when it
    // is a pipe (O_NONBLOCK on the shared one would reach the program that gave it).
    const int entrada_sem_espera = reabrir_sem_espera(STDIN_FILENO, O_RDONLY);
    bool de_novo = false;
    auto linha_feita = [&] {
      fechar_linha(std::exchange(linha, std::string()), std::exchange(longa, std::nullopt));
      algo = false;
    };
    for (;;) {
      rodar_fila();
      {
        std::lock_guard l(m_);
        if (fim_da_entrada_ && fila_.empty()) break;
      }
      // Right after a read that gave something, the next line is often there already (a page that
      // sends as soon as it has an answer): it is taken without waiting first.
      ssize_t n = -1;
      if (de_novo && entrada_aberta && !fim_da_entrada_) n = ::read(entrada_sem_espera, bloco.data(), bloco.size());
      if (n < 0) {
        de_novo = false;
        const auto pronto = esperar.proximo(entrada_aberta && !fim_da_entrada_, !saida_fechada_.load());
        if (pronto.saida_fechada) saida_fechou();
        if (pronto.acordado) {
          std::uint64_t lido = 0;
          (void)!::read(acordar_fd_, &lido, sizeof lido);
        }
        if (!pronto.entrada) continue;
        n = pronto.entrada_invalida ? 0 : ::read(STDIN_FILENO, bloco.data(), bloco.size());
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      de_novo = entrada_sem_espera >= 0 && n > 0;
      if (n <= 0) {
        entrada_aberta = false;
        if (algo) linha_feita();
        // The end waits behind the lines before it.
        if (na_leitura_.load() == 0) {
          rodar_fila();
          fim_da_entrada_ = true;
        } else {
          por_na_leitura(0, [this] { no_principal([this] { fim_da_entrada_ = true; }); });
        }
        continue;
      }
      std::string_view resto(bloco.data(), static_cast<std::size_t>(n));
      reter(true);
      while (!resto.empty()) {
        const auto fim = resto.find('\n');
        const std::string_view pedaco = resto.substr(0, fim);
        algo = algo || !pedaco.empty();
        // A small line whole in this read is read where it lies.
        if (fim != std::string_view::npos && !longa && linha.empty() && pedaco.size() < LINHA_PARA_O_LEITOR &&
            na_leitura_.load() == 0) {
          rodar_fila();
          ler_linha(pedaco);
          algo = false;
          resto.remove_prefix(fim + 1);
          continue;
        }
        if (longa) {
          longa->ler(pedaco);
        } else if (linha.size() + pedaco.size() > plataforma::MAXIMO_DA_CHAMADA) {
          longa.emplace(std::vector<std::string>{"id", "cmd"});
          longa->ler(linha);
          longa->ler(pedaco);
          linha = std::string();
        } else {
          // A large line takes its room once, rather than leaving each smaller copy behind as it grows.
          if (linha.size() + pedaco.size() > LINHA_GRANDE && linha.capacity() < plataforma::MAXIMO_DA_CHAMADA)
            linha.reserve(plataforma::MAXIMO_DA_CHAMADA);
          linha.append(pedaco);
        }
        if (fim == std::string_view::npos) break;
        linha_feita();
        resto.remove_prefix(fim + 1);
      }
      reter(false);
    }
  }

  // Standard output again, without O_NONBLOCK's reach beyond this program: when it is a pipe, an
  // open file description of its own that never blocks, through which an answer goes straight out
  // when it fits; a file or /dev/null takes every write at once as it is.
  void abrir_saida_direta() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return;
    if (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == ::makedev(1, 3))) {
      saida_direta_ = STDOUT_FILENO;
      return;
    }
    saida_direta_ = reabrir_sem_espera(STDOUT_FILENO, O_WRONLY);
  }

  // A pipe's end opened again without blocking, in a file description of this program's own; -1 when
  // `fd` is no pipe or it cannot be opened.
  static int reabrir_sem_espera(int fd, int modo) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    const int novo = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), modo | O_NONBLOCK | O_CLOEXEC);
    if (novo < 0) return -1;
    struct stat outro {};
    if (::fstat(novo, &outro) != 0 || outro.st_ino != st.st_ino || outro.st_dev != st.st_dev) {
      ::close(novo);
      return -1;
    }
    return novo;
  }

  // The reader of standard output has gone: the program ends as a pipe's writer does, by SIGPIPE,
  // once the take is finished (from a thread of its own: whoever noticed may hold the outbox).
  void saida_fechou() {
    if (saida_fechada_.exchange(true)) return;
    auto fim = [this] {
      diagnostico("[sem-janela] the reader of standard output has gone: the program ends");
      if (ganchos_.execucao) ganchos_.execucao(EventoDeExecucao::saindo, 0);
      std::fflush(stderr);
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGPIPE);
      ::pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
      ::raise(SIGPIPE);
      ::_exit(128 + SIGPIPE);
    };
    try {
      std::thread(fim).detach();
    } catch (const std::system_error&) {
      diagnostico("[sem-janela] the reader of standard output has gone: the program ends now");
      std::fflush(stderr);
      ::_exit(128 + SIGPIPE);
    }
  }

  // On the main thread: runs its work (answers may need it) until no call is in flight or the
  // limit, counted once from the first wait, has passed.
  void esperar_chamadas_em_voo() {
    reter(false);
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
    for (int s : plataforma::SINAIS_DE_SAIDA) ::sigaction(s, &acao, nullptr);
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
    reter(false);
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

  // Only the main thread writes to standard output itself: any other thread (a worker, the
  // recorder's, a console session's) only puts its lines in line, as it always did.
  void escrever_texto(std::string linha) {
    if (saida_direta_ >= 0) {
      const bool principal = std::this_thread::get_id() == principal_;
      std::unique_lock l(m_da_saida_);
      // While the main thread serves the lines of one read, what is given is held (after what was
      // given before it) and goes out together when it is done (or when it grows large), as the
      // echo of a whole read would.
      if (retendo_) {
        retido_ += linha;
        retido_ += '\n';
        ha_retido_.store(true);
        if (retido_.size() >= RETIDO_NO_MAXIMO) {
          if (principal) soltar(l);
          else passar_para_a_caixa();
        }
        return;
      }
      // Straight out when nothing waits before it.
      if (principal && saida_.vazia() && !escrevendo_ && !saida_fechada_.load() && retido_.empty()) {
        linha += '\n';
        retido_ = std::move(linha);
        soltar(l);
        return;
      }
    }
    if (saida_.por(std::move(linha))) acordar_a_saida();
  }

  // Lines held (`retido_`, each with its end) go out: straight to standard output when nothing waits
  // before them, as far as it takes them now; what it does not take waits in the outbox (whose writer
  // adds the last line's end again).
  void soltar(std::unique_lock<std::mutex>& l) {
    if (retido_.empty()) return;
    std::string_view resto(retido_);
    if (saida_.vazia() && !escrevendo_ && !saida_fechada_.load()) {
      while (!resto.empty()) {
        const ssize_t k = ::write(saida_direta_, resto.data(), resto.size());
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
          if (k < 0 && errno == EPIPE) {
            retido_.clear();
            ha_retido_.store(false);
            l.unlock();
            saida_fechou();
            l.lock();
            return;
          }
          break;
        }
        escritos_.fetch_add(static_cast<std::size_t>(k));
        resto.remove_prefix(static_cast<std::size_t>(k));
      }
    }
    if (resto.empty()) {
      retido_.clear();
      ha_retido_.store(false);
      return;
    }
    retido_.erase(0, retido_.size() - resto.size());
    passar_para_a_caixa();
  }

  // What is held waits in the outbox (under m_da_saida_), its writer woken.
  void passar_para_a_caixa() {
    if (retido_.empty()) return;
    retido_.pop_back();  // the writer ends the last line again
    const bool acordar = saida_.por(std::exchange(retido_, std::string()));
    ha_retido_.store(false);
    if (acordar) cv_da_saida_.notify_all();
  }

  // Before a channel message: what is held goes first.
  void soltar_o_retido() {
    if (saida_direta_ < 0 || !ha_retido_.load()) return;
    std::unique_lock l(m_da_saida_);
    if (std::this_thread::get_id() == principal_) soltar(l);
    else passar_para_a_caixa();
  }

  // The main thread serves a read's lines (true) or is done with them (false).
  void reter(bool sim) {
    if (saida_direta_ < 0) return;
    std::unique_lock l(m_da_saida_);
    retendo_ = sim;
    if (!sim) soltar(l);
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
      std::vector<plataforma::CaixaDaPagina::Saida> lote;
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
          saida_fechou();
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

  plataforma::Respondedor respondedor(Json id) {
    pendentes_.fetch_add(1);
    return plataforma::Respondedor([this, id = std::move(id)](bool ok, Json valor) {
      // {"id": ID, "ok" | "erro": VALUE}; the id as it was sent. A raw byte reply goes out as
      // {"id": ID, "bytes": BASE64}: JSON lines carry no bytes.
      std::string linha;
      linha.reserve(96);
      linha += "{\"id\":";
      if (id.is_number_integer())
        linha +=
            id.is_number_unsigned() ? std::to_string(id.get<std::uint64_t>()) : std::to_string(id.get<std::int64_t>());
      else linha += plataforma::texto_do_id(id);
      if (ok && plataforma::e_resposta_em_bytes(valor)) {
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

  // On the main thread or the parser's: parses one line and hands the main thread what it asks for.
  // `dono`, when given, holds the text and is freed before the call is handed on.
  void ler_linha(std::string_view linha, std::string* dono = nullptr) {
    // A byte-order mark before the object (editors and some pipes put one there) is not JSON.
    std::string_view texto(linha);
    if (texto.starts_with("\xEF\xBB\xBF")) texto.remove_prefix(3);
    if (texto.find_first_not_of(" \t\r") == std::string_view::npos) return;
    auto v = plataforma::analisar_chamada(texto);
    if (!v) {
      auto ilegivel = chamada_ilegivel(texto, v.error());
      if (!ilegivel) {
        diagnostico("[sem-janela] linha de entrada ignorada: {}", v.error());
        recusar_linha(texto_da_linha_ilegivel(v.error()));
        return;
      }
      entregar([this, r = std::move(*ilegivel)]() mutable {
        respondedor(std::move(r.first)).rejeitar(Json(std::move(r.second)));
      });
      return;
    }
    if (!v->is_object()) {
      diagnostico("[sem-janela] linha de entrada ignorada: não é um objeto");
      recusar_linha(std::string(TEXTO_LINHA_SEM_OBJETO));
      return;
    }
    auto id = v->find("id");
    if (id != v->end()) *id = plataforma::id_da_chamada(std::move(*id), texto);
    // A member twice: which one the caller meant is unknown, so nothing of it runs.
    if (auto repetida = plataforma::chave_repetida(*v)) {
      if (!v->contains("cmd")) {
        diagnostico("[sem-janela] linha de entrada ignorada: {}", json::texto_campo_duplicado(*repetida));
        return;
      }
      entregar([this, id = id != v->end() ? std::move(*id) : Json(nullptr),
                erro = json::texto_campo_duplicado(*repetida)]() mutable {
        respondedor(std::move(id)).rejeitar(Json(std::move(erro)));
      });
      return;
    }
    const bool grande = linha.size() > LINHA_GRANDE;
    if (dono) *dono = std::string();
    entregar([this, o = std::move(*v), grande]() mutable { tratar_objeto(std::move(o), grande); });
  }

  // A line that holds no call that can be read: answered under a null id, as a call would be.
  void recusar_linha(std::string erro) {
    entregar([this, e = std::move(erro)]() mutable { respondedor(Json(nullptr)).rejeitar(Json(std::move(e))); });
  }

  // On the main thread or the parser's: a line past the limit. A call (one with a "cmd") is
  // answered under its id, or under null when its id cannot be found; nothing of it runs.
  void responder_longa(const plataforma::MembrosEmPedacos& membros) {
    if (!membros.membro("cmd")) {
      diagnostico("[sem-janela] linha de entrada ignorada: {}", plataforma::texto_da_chamada_longa_demais());
      return;
    }
    Json id = nullptr;
    if (auto bruto = membros.membro("id")) id = plataforma::id_do_texto(*bruto);
    entregar([this, id = std::move(id)]() mutable {
      respondedor(std::move(id)).rejeitar(Json(plataforma::texto_da_chamada_longa_demais()));
    });
  }

  // On the main thread.
  void tratar_objeto(Json objeto, bool grande) {
    tratar(objeto, grande);
    // What a large call leaves (its arguments, when its body ran here) is freed away from the
    // main thread.
    if (grande) plataforma::bloqueante([lixo = std::move(objeto)] {});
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
      plataforma::PedidoDeNovaJanela p;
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
    auto membros = plataforma::membros_sem_validar(linha);
    if (!membros || !plataforma::membro_sem_validar(*membros, "cmd")) return std::nullopt;
    Json id = nullptr;
    if (auto bruto = plataforma::membro_sem_validar(*membros, "id")) id = plataforma::id_do_texto(*bruto);
    // The arguments' own refusal, placed within them (past the bound of values it is the call's).
    if (erro != plataforma::texto_da_chamada_grande_demais())
      if (auto args = plataforma::membro_sem_validar(*membros, "args"))
        if (auto lidos = plataforma::analisar_chamada(*args); !lidos) erro = std::move(lidos).error();
    return std::pair{std::move(id), std::move(erro)};
  }

  // The first of a call's own fields that holds a value of the wrong type, told as such.
  static std::optional<std::string> campo_de_tipo_errado(const Json& o) {
    for (const char* campo : {"cmd", "janela"}) {
      auto it = o.find(campo);
      if (it != o.end() && !it->is_string() && !(it->is_null() && campo != std::string_view("cmd")))
        return fmt::format("invalid call field `{}`: {}", campo, json::texto_tipo_invalido(*it, "a string"));
    }
    return std::nullopt;
  }

  void chamar(Json& o, bool grande) {
    // The call's own fields, in one pass (no member is there twice: that was refused).
    Json *id = nullptr, *cmd = nullptr, *janela = nullptr, *args = nullptr;
    bool bytes = false;
    for (auto& [chave, valor] : o.get_ref<Json::object_t&>()) {
      const std::string_view k = chave;
      if (k == "id") id = &valor;
      else if (k == "cmd") cmd = &valor;
      else if (k == "janela") janela = &valor;
      else if (k == "args") args = &valor;
      else if (k == "bytes") bytes = true;
    }
    plataforma::Chamada c;
    c.resposta = respondedor(id ? std::move(*id) : Json(nullptr));
    if (!cmd || cmd->is_null()) {
      c.resposta.rejeitar(Json("the call has no command name"));
      return;
    }
    if (auto errado = campo_de_tipo_errado(o)) {
      c.resposta.rejeitar(Json(std::move(*errado)));
      return;
    }
    c.nome = std::move(cmd->get_ref<std::string&>());
    if (janela && janela->is_string()) c.janela = std::move(janela->get_ref<std::string&>());
    // The arguments move into the call: a copy here would grow with the line.
    if (bytes) c.argumentos = std::nullopt;
    else if (args) c.argumentos = std::move(*args);
    else c.argumentos = Json::object();

    rotear_chamada(ganchos_, std::move(c));
    // A body that ran here (synchronous, inline) leaves the arguments in `c`; a task took them.
    if (grande && c.argumentos) plataforma::bloqueante([lixo = std::move(c.argumentos)] {});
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
  plataforma::CaixaDaPagina saida_;
  std::mutex m_da_saida_;
  std::condition_variable cv_da_saida_;
  bool escrevendo_ = false;
  std::atomic<std::uint64_t> escritos_{0};  // bytes the page has taken
  std::atomic<std::size_t> por_escrever_{0};  // of the block being written (its whole size while it goes)
  int acordar_fd_ = -1;                       // wakes the main loop (no_principal)
  int saida_direta_ = -1;                     // standard output for the answers that go straight out; none: the outbox
  std::atomic<bool> saida_fechada_{false};
  std::atomic<long> na_leitura_{0};  // lines with the parser's thread, not yet handed on
  bool retendo_ = false;             // the main thread serves a read's lines (under m_da_saida_)
  std::string retido_;               // what they gave, held until then (under m_da_saida_)
  std::atomic<bool> ha_retido_{false};  // retido_ holds something
  // Declared last: its thread parses into the members above until it is stopped.
  plataforma::FilaDeLeitura leitura_;
};

}  // namespace

int executar_sem_janela(Ganchos ganchos) {
  auto* c = new JanelaSemTela(std::move(ganchos));  // lives until the process ends
  plataforma::definir(c);
  return c->executar();
}

}  // namespace qz::plataforma

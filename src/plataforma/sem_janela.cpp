// The headless shell: the page's IPC over standard input and output, one JSON object per line.
//
//   in  {"id": 7, "cmd": "NAME", "args": {...}, "janela": "main"}   a page call
//       {"id": 7, "cmd": "NAME", "bytes": "..."}                     a call with a raw byte payload
//       {"carregar": "main", "fase": "inicio" | "fim"}               a page load starts or ends
//       {"menu": "qz-studio-sair"}                                   a menu item was chosen
//       {"janela_evento": "detalhe-1", "evento": "fechar" | "destruida"}
//   out {"id": 7, "ok": VALUE} / {"id": 7, "erro": VALUE}
//       {"canal": N, "mensagem": VALUE}
//       {"evento": "NAME", "payload": VALUE[, "janela": "LABEL"]}
//
// End of input ends the program once every call has been answered.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "plataforma/janelas.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/threads.hpp"

namespace qz::janelas {

namespace {

using json::Json;

constexpr auto ESPERA_MAXIMA_NO_FIM = std::chrono::seconds(30);

class CascaSemJanela final : public casca::Casca {
 public:
  explicit CascaSemJanela(Ganchos g) : ganchos_(std::move(g)) {}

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
    Json o = Json::object();
    o["canal"] = canal;
    o["mensagem"] = mensagem;
    escrever(o);
    return true;
  }
  void no_principal(std::move_only_function<void()> f) override {
    {
      std::lock_guard l(m_);
      fila_.push_back(std::move(f));
    }
    cv_.notify_one();
  }
  std::vector<std::string> janelas() override {
    std::lock_guard l(m_);
    return {janelas_.begin(), janelas_.end()};
  }
  void destruir_janela(std::string_view janela) override {
    bool existia;
    {
      std::lock_guard l(m_);
      existia = janelas_.erase(std::string(janela)) > 0;
    }
    if (existia && ganchos_.janela) {
      std::string label(janela);
      no_principal([this, label] { ganchos_.janela(label, EventoDeJanela::destruida); });
    }
  }
  std::vector<casca::Monitor> monitores() override {
    casca::Monitor m;
    m.nome = "virtual-1";
    m.largura = m.area_largura = 1920;
    m.altura = 1080;
    m.area_altura = 1040;
    return {m};
  }
  void sair(int codigo) override {
    std::lock_guard l(saida_);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(codigo);
  }

  int executar() {
    {
      std::lock_guard l(m_);
      janelas_.insert("main");
    }
    if (ganchos_.preparar) {
      auto r = ganchos_.preparar();
      if (!r) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
        return 1;
      }
    }
    if (ganchos_.execucao) ganchos_.execucao(Execucao::pronto, std::nullopt);

    std::thread leitor([this] {
      nomear_thread("qz-entrada");
      std::string linha;
      while (std::getline(std::cin, linha)) {
        no_principal([this, linha] { tratar_linha(linha); });
      }
      no_principal([this] { fim_da_entrada_ = true; });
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
      try {
        tarefa();
      } catch (const std::exception& e) {
        diagnostico("[sem-janela] failure on the main thread: {}", e.what());
      }
    }

    // Every call answered (or the grace time over), then the exit request as a window would
    // make it.
    auto limite = std::chrono::steady_clock::now() + ESPERA_MAXIMA_NO_FIM;
    while (pendentes_.load() > 0 && std::chrono::steady_clock::now() < limite) {
      std::unique_lock l(m_);
      cv_.wait_for(l, std::chrono::milliseconds(20), [&] { return !fila_.empty(); });
      while (!fila_.empty()) {
        auto t = std::move(fila_.front());
        fila_.pop_front();
        l.unlock();
        t();
        l.lock();
      }
    }
    if (ganchos_.execucao && ganchos_.execucao(Execucao::pedido_de_saida, std::nullopt)) {
      // The studio holds the exit and ends the program itself; keep serving the main thread.
      for (;;) {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return !fila_.empty(); });
        auto t = std::move(fila_.front());
        fila_.pop_front();
        l.unlock();
        t();
      }
    }
    if (ganchos_.execucao) ganchos_.execucao(Execucao::saindo, std::nullopt);
    sair(0);
    return 0;
  }

 private:
  void escrever(const Json& o) {
    std::string s = json::escrever(o);
    s += '\n';
    std::lock_guard l(saida_);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  }

  casca::Respondedor respondedor(Json id) {
    pendentes_.fetch_add(1);
    return casca::Respondedor([this, id = std::move(id)](bool ok, Json valor) {
      Json o = Json::object();
      o["id"] = id;
      o[ok ? "ok" : "erro"] = std::move(valor);
      escrever(o);
      pendentes_.fetch_sub(1);
      cv_.notify_all();
    });
  }

  static std::string texto_de(const Json& o, const char* chave, std::string padrao = {}) {
    auto it = o.find(chave);
    if (it == o.end() || !it->is_string()) return padrao;
    return it->get<std::string>();
  }

  void tratar_linha(const std::string& linha) {
    if (linha.find_first_not_of(" \t\r") == std::string::npos) return;
    auto v = json::analisar(linha);
    if (!v || !v->is_object()) {
      diagnostico("[sem-janela] ignored input line: {}", v ? "not an object" : v.error());
      return;
    }
    const Json& o = *v;
    if (o.contains("cmd")) {
      chamar(o);
    } else if (o.contains("carregar")) {
      std::string label = texto_de(o, "carregar", "main");
      std::string fase = texto_de(o, "fase");
      if (fase != "inicio" && fase != "fim") {
        diagnostico("[sem-janela] unknown page-load phase: {}", fase);
        return;
      }
      if (ganchos_.carregar) ganchos_.carregar(label, fase == "inicio" ? FaseDaCarga::inicio : FaseDaCarga::fim);
    } else if (o.contains("menu")) {
      if (ganchos_.menu) ganchos_.menu(texto_de(o, "menu"));
    } else if (o.contains("janela_evento")) {
      std::string label = texto_de(o, "janela_evento");
      std::string ev = texto_de(o, "evento");
      if (ev == "destruida") destruir_janela(label);
      else if (ganchos_.janela) ganchos_.janela(label, ev == "fechar" ? EventoDeJanela::pedido_de_fechar : EventoDeJanela::outro);
    } else {
      diagnostico("[sem-janela] ignored input line without cmd, carregar or menu");
    }
  }

  void chamar(const Json& o) {
    Json id = o.contains("id") ? o["id"] : Json(nullptr);
    casca::Chamada c;
    c.resposta = respondedor(id);
    const Json& cmd = o["cmd"];
    if (!cmd.is_string()) {
      c.resposta.rejeitar(Json("the call has no command name"));
      return;
    }
    c.nome = cmd.get<std::string>();
    c.janela = texto_de(o, "janela", "main");
    if (o.contains("bytes")) c.argumentos = std::nullopt;
    else if (o.contains("args")) c.argumentos = o["args"];
    else c.argumentos = Json::object();

    constexpr std::string_view prefixo = "plugin:";
    if (c.nome.starts_with(prefixo)) {
      std::string resto = c.nome.substr(prefixo.size());
      auto barra = resto.find('|');
      std::string nome = resto.substr(0, barra);
      std::string comando = barra == std::string::npos ? std::string() : resto.substr(barra + 1);
      for (auto& p : ganchos_.plugins) {
        if (p.nome != nome) continue;
        if (p.comando && p.comando(comando, std::move(c))) return;
        c.resposta.rejeitar(Json(comando + " not found in plugin " + nome));
        return;
      }
      c.resposta.rejeitar(Json("plugin " + nome + " not found"));
      return;
    }

    // The dispatcher takes the call only when the name is in the table (and leaves it
    // untouched otherwise); the framework answers the unknown ones.
    bool tomada = ganchos_.comando && ganchos_.comando(std::move(c));
    if (!tomada) c.resposta.rejeitar(Json("Command " + c.nome + " not found"));
  }

  Ganchos ganchos_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> fila_;
  std::set<std::string> janelas_;
  bool fim_da_entrada_ = false;
  std::mutex saida_;
  std::atomic<long> pendentes_{0};
};

}  // namespace

int executar_sem_janela(Ganchos ganchos) {
  auto* c = new CascaSemJanela(std::move(ganchos));  // lives until the process ends
  casca::definir(c);
  return c->executar();
}

}  // namespace qz::janelas

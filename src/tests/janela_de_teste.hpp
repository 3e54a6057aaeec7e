#pragma once
// A shell for tests: records events and channel messages, runs main-thread work at once.
#include <mutex>
#include <string>
#include <vector>

#include "plataforma/janela.hpp"

namespace qz::teste {

class JanelaDeTeste final : public janelas::Janela {
 public:
  struct Saida {
    std::string tipo;  // "evento" or "canal"
    std::string janela;
    std::string nome;
    std::uint32_t canal = 0;
    json::Json valor;
  };

  JanelaDeTeste() { janelas::definir(this); }
  ~JanelaDeTeste() override { janelas::definir(nullptr); }

  void emitir(std::string_view e, const json::Json& p) override { gravar({"evento", "", std::string(e), 0, p}); }
  void emitir_para(std::string_view j, std::string_view e, const json::Json& p) override {
    gravar({"evento", std::string(j), std::string(e), 0, p});
  }
  bool enviar_no_canal(std::string_view j, std::uint32_t c, const json::Json& m) override {
    gravar({"canal", std::string(j), "", c, m});
    return true;
  }
  void no_principal(std::move_only_function<void()> f) override { f(); }
  std::vector<std::string> janelas() override {
    std::lock_guard l(m_);
    return abertas;
  }
  void destruir_janela(std::string_view j) override {
    std::lock_guard l(m_);
    std::erase(abertas, std::string(j));
    destruidas.emplace_back(j);
  }
  std::vector<janelas::Monitor> monitores() override { return {}; }
  void sair(int codigo) override {
    std::lock_guard l(m_);
    codigo_de_saida = codigo;
  }

  std::vector<Saida> saidas() {
    std::lock_guard l(m_);
    return saidas_;
  }

  std::vector<std::string> abertas{"main"};
  std::vector<std::string> destruidas;
  std::optional<int> codigo_de_saida;

 private:
  void gravar(Saida s) {
    std::lock_guard l(m_);
    saidas_.push_back(std::move(s));
  }
  std::mutex m_;
  std::vector<Saida> saidas_;
};

}  // namespace qz::teste

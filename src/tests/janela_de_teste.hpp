/*
 * Takes the place of the platform's window for as long as the object lives, so code under test
 * reaches it through the usual interface. What is emitted goes into one list, in order of arrival,
 * which a test reads back as a copy; a mutex guards it because calls may come from several
 * threads.
 */
#pragma once
// A shell for tests: records events and channel messages, runs main-thread work at once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plataforma/janela.hpp"

namespace qz::teste {

class JanelaDeTeste final : public plataforma::Janela {
 public:
  struct Saida {
    std::string tipo;  // "evento" or "canal"
    std::string janela;
    std::string nome;
    std::uint32_t canal = 0;
    json::Json valor;
  };

  JanelaDeTeste() { plataforma::definir(this); }
  ~JanelaDeTeste() override { plataforma::definir(nullptr); }

  void emitir(std::string_view e, const json::Json& p) override { gravar({"evento", "", std::string(e), 0, p}); }
  void emitir_para(std::string_view j, std::string_view e, const json::Json& p) override {
    gravar({"evento", std::string(j), std::string(e), 0, p});
  }
  // Reports success for any window name, open or not.
  bool enviar_no_canal(std::string_view j, std::uint32_t c, const json::Json& m) override {
    gravar({"canal", std::string(j), "", c, m});
    return true;
  }
  // Runs on the caller's thread and finishes before returning, with the mutex free, so the work
  // may call back into this window.
  void no_principal(std::move_only_function<void()> f) override { f(); }
  std::vector<std::string> janelas() override {
    std::lock_guard l(m_);
    return abertas;
  }
  void destruir_janela(std::string_view j) override {
    std::lock_guard l(m_);
    // An unknown name removes nothing but is still noted in destruidas.
    std::erase(abertas, std::string(j));
    destruidas.emplace_back(j);
  }
  std::vector<plataforma::Monitor> monitores() override { return {}; }
  void sair(int codigo) override {
    {
      std::lock_guard l(m_);
      codigo_de_saida_ = codigo;
    }
    saiu_.notify_all();
  }

  // The code `sair` was called with (it may be called from another thread), once it has been or
  // `limite` has passed.
  std::optional<int> codigo_de_saida(std::chrono::milliseconds limite = {}) {
    std::unique_lock l(m_);
    // With the default limit of zero this returns at once, giving nullopt if no exit was asked
    // for.
    saiu_.wait_for(l, limite, [&] { return codigo_de_saida_.has_value(); });
    return codigo_de_saida_;
  }

  std::vector<Saida> saidas() {
    std::lock_guard l(m_);
    return saidas_;
  }

  // Tests touch these two directly, without the mutex, so only while no other thread is using the
  // window.
  std::vector<std::string> abertas{"main"};
  std::vector<std::string> destruidas;

 private:
  void gravar(Saida s) {
    std::lock_guard l(m_);
    saidas_.push_back(std::move(s));
  }
  std::mutex m_;
  std::condition_variable saiu_;
  std::vector<Saida> saidas_;
  std::optional<int> codigo_de_saida_;
};

}  // namespace qz::teste

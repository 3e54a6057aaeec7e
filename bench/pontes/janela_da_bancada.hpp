#pragma once
// The page's side of the bridge benchmarks: a shell installed in the process whose channel
// messages become the very lines the headless shell writes ({"canal": N, "mensagem": VALUE}),
// handed with the message to whoever listens on that channel.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "plataforma/janela_virtual.hpp"
#include "qz-comum/json.hpp"

namespace qz::bench {

class JanelaDaBancada final : public plataforma::JanelaVirtual {
 public:
  using Ouvinte = std::function<void(const json::Json& mensagem, const std::string& linha)>;

  // The process's shell from the first call on.
  static JanelaDaBancada& instalada() {
    static JanelaDaBancada* c = [] {
      auto* nova = new JanelaDaBancada;
      plataforma::definir(nova);
      return nova;
    }();
    return *c;
  }

  void ouvir(std::uint32_t canal, Ouvinte o) {
    std::lock_guard l(m_);
    ouvintes_[canal] = std::move(o);
  }

  void emitir(std::string_view, const json::Json&) override {}
  void emitir_para(std::string_view, std::string_view, const json::Json&) override {}
  bool enviar_no_canal(std::string_view, std::uint32_t canal, const json::Json& mensagem) override {
    json::Json o = json::Json::object();
    o["canal"] = canal;
    o["mensagem"] = mensagem;
    const std::string linha = json::escrever(o);
    Ouvinte ouvinte;
    {
      std::lock_guard l(m_);
      auto it = ouvintes_.find(canal);
      if (it != ouvintes_.end()) ouvinte = it->second;
    }
    if (ouvinte) ouvinte(mensagem, linha);
    return true;
  }
  void no_principal(std::move_only_function<void()> f) override { f(); }
  void sair(int) override {}

 private:
  JanelaDaBancada() = default;
  std::mutex m_;
  std::map<std::uint32_t, Ouvinte> ouvintes_;
};

}  // namespace qz::bench

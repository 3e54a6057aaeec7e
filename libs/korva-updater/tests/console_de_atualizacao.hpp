#pragma once
// The simulated console in update mode (tests/peers/console_atualizacao.py) as a child
// process: its ports, its event lines and its behaviour commands.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apoio/par_em_processo.hpp"

namespace qz::korva::teste {

class ConsoleDeAtualizacao {
 public:
  explicit ConsoleDeAtualizacao(std::vector<std::string> args = {}) : par_("console_atualizacao.py", args) {
    if (auto l = linha(); l && l->rfind("PORTAS ", 0) == 0) {
      std::istringstream s(l->substr(7));
      s >> porta_a_ >> porta_b_ >> porta_tcp_;
    }
  }

  bool pronto() const { return porta_tcp_ != 0; }
  std::uint16_t porta_a() const { return porta_a_; }
  std::uint16_t porta_b() const { return porta_b_; }
  std::uint16_t porta_tcp() const { return porta_tcp_; }

  // A JSON object of `comportamento` arguments; waits for its "OK".
  bool comportamento(const std::string& json) {
    if (!par_.escrever(json)) return false;
    while (auto x = linha()) {
      if (*x == "OK") return true;
      eventos_.push_back(*x);
    }
    return false;
  }

  // Every event line so far (reads what has arrived without waiting long).
  std::vector<std::string> eventos(std::chrono::milliseconds espera = std::chrono::milliseconds(200)) {
    while (auto x = linha(espera)) eventos_.push_back(*x);
    return eventos_;
  }
  // Waits for an event line that starts with `prefixo`.
  std::optional<std::string> esperar(const std::string& prefixo, std::chrono::milliseconds limite = std::chrono::seconds(20)) {
    for (std::size_t i = visto_; i < eventos_.size(); ++i)
      if (eventos_[i].rfind(prefixo, 0) == 0) {
        visto_ = i + 1;
        return eventos_[i];
      }
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fim) {
      auto x = linha(std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now()));
      if (!x) break;
      eventos_.push_back(*x);
      if (x->rfind(prefixo, 0) == 0) {
        visto_ = eventos_.size();
        return x;
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> linha(std::chrono::milliseconds limite = std::chrono::seconds(20)) {
    return par_.linha(limite);
  }

  qz::apoio::ParEmProcesso par_;
  std::uint16_t porta_a_ = 0, porta_b_ = 0, porta_tcp_ = 0;
  std::vector<std::string> eventos_;
  std::size_t visto_ = 0;
};

}  // namespace qz::korva::teste

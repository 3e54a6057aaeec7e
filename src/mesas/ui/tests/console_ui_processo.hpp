#pragma once
// The simulated Ui console (tests/peers/console_ui.py) as a child process: its port, its
// report lines and its commands.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apoio/par_em_processo.hpp"

namespace qz::mesas::teste {

class ConsoleUiProcesso {
 public:
  explicit ConsoleUiProcesso(std::vector<std::string> args = {}) : par_("console_ui.py", args) {
    if (auto l = linha(); l && l->rfind("PORTA ", 0) == 0) porta_ = static_cast<std::uint16_t>(std::stoi(l->substr(6)));
  }

  std::uint16_t porta() const { return porta_; }

  // The next report line, waited for in real time.
  std::optional<std::string> linha(std::chrono::milliseconds limite = std::chrono::seconds(20)) {
    return par_.linha(limite);
  }
  // Skips report lines until one equals `texto`.
  bool esperar(const std::string& texto, std::chrono::milliseconds limite = std::chrono::seconds(20)) {
    while (auto l = linha(limite))
      if (*l == texto) return true;
    return false;
  }
  // A command, and its acknowledgement.
  bool comando(const std::string& c) { return par_.escrever(c) && esperar("feito " + c.substr(0, c.find(' '))); }

 private:
  qz::apoio::ParEmProcesso par_;
  std::uint16_t porta_ = 0;
};

}  // namespace qz::mesas::teste

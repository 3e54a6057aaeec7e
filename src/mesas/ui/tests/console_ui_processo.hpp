#pragma once
// The simulated Ui console (tests/peers/console_ui.py) as a child process: its port, its
// report lines and its commands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qz::mesas::teste {

class ConsoleUiProcesso {
 public:
  explicit ConsoleUiProcesso(std::vector<std::string> args = {}) {
    const char* raiz = std::getenv("QZ_RAIZ");
    const std::string script = std::string(raiz ? raiz : ".") + "/tests/peers/console_ui.py";
    std::vector<std::string> argv{"/usr/bin/python3", script};
    argv.insert(argv.end(), args.begin(), args.end());
    int entrada[2], saida[2];
    if (::pipe2(entrada, O_CLOEXEC) != 0 || ::pipe2(saida, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(entrada[0], 0);
      ::dup2(saida[1], 1);
      std::vector<char*> c;
      for (auto& a : argv) c.push_back(a.data());
      c.push_back(nullptr);
      ::execv(c[0], c.data());
      ::_exit(127);
    }
    ::close(entrada[0]);
    ::close(saida[1]);
    stdin_ = entrada[1];
    stdout_ = saida[0];
    if (auto l = linha(); l && l->rfind("PORTA ", 0) == 0) porta_ = static_cast<std::uint16_t>(std::stoi(l->substr(6)));
  }
  ConsoleUiProcesso(const ConsoleUiProcesso&) = delete;
  ConsoleUiProcesso& operator=(const ConsoleUiProcesso&) = delete;
  // End of input stops it; one stuck anyway is not left behind.
  ~ConsoleUiProcesso() {
    using namespace std::chrono_literals;
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      for (int i = 0; i < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  std::uint16_t porta() const { return porta_; }

  // The next report line, waited for in real time.
  std::optional<std::string> linha(std::chrono::milliseconds limite = std::chrono::seconds(20)) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    for (;;) {
      if (auto p = lido_.find('\n'); p != std::string::npos) {
        std::string l = lido_.substr(0, p);
        lido_.erase(0, p + 1);
        return l;
      }
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
      if (resta.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(resta.count())) <= 0) continue;
      char b[4096];
      const ssize_t n = ::read(stdout_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      lido_.append(b, static_cast<std::size_t>(n));
    }
  }
  // Skips report lines until one equals `texto`.
  bool esperar(const std::string& texto, std::chrono::milliseconds limite = std::chrono::seconds(20)) {
    while (auto l = linha(limite))
      if (*l == texto) return true;
    return false;
  }
  // A command, and its acknowledgement.
  bool comando(const std::string& c) {
    const std::string l = c + "\n";
    if (::write(stdin_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return false;
    return esperar("feito " + c.substr(0, c.find(' ')));
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string lido_;
  std::uint16_t porta_ = 0;
};

}  // namespace qz::mesas::teste

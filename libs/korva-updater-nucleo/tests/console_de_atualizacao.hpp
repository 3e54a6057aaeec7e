/*
 * Runs a Python script as a child process and talks to it over two pipes: commands go to its
 * stdin, and its stdout comes back as lines. The constructor blocks for the first line, which
 * carries the three ports, so `pronto()` has to be checked before anything else is used. After
 * that a single reader, `linha`, feeds both the command replies and the event list. Events read
 * while another answer is awaited are stored, so a later `esperar` still finds them.
 */
#pragma once
// The simulated console in update mode (tests/peers/console_atualizacao.py) as a child
// process: its ports, its event lines and its behaviour commands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qz::korva::teste {

class ConsoleDeAtualizacao {
 public:
  explicit ConsoleDeAtualizacao(std::vector<std::string> args = {}) {
    const char* raiz = std::getenv("QZ_RAIZ");
    const char* py = std::getenv("QZ_PYTHON");
    const std::string script = std::string(raiz ? raiz : ".") + "/tests/peers/console_atualizacao.py";
    std::vector<std::string> argv{py && *py ? py : "/usr/bin/python3", script};
    argv.insert(argv.end(), args.begin(), args.end());
    int entrada[2], saida[2];
    // O_CLOEXEC keeps these descriptors out of the executed program; only the copies `dup2` puts
    // on 0 and 1 survive. Otherwise the child would hold a write end of its own stdin and never
    // see it close.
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
    // "PORTAS " is 7 characters, so the numbers start at index 7. With another first line, or none
    // within 20 seconds, the ports stay 0 and `pronto()` is false.
    if (auto l = linha(); l && l->rfind("PORTAS ", 0) == 0) {
      std::istringstream s(l->substr(7));
      s >> porta_a_ >> porta_b_ >> porta_tcp_;
    }
  }
  ConsoleDeAtualizacao(const ConsoleDeAtualizacao&) = delete;
  ConsoleDeAtualizacao& operator=(const ConsoleDeAtualizacao&) = delete;
  ~ConsoleDeAtualizacao() {
    using namespace std::chrono_literals;
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      // Closing stdin gives the child end of input; it then has 300 turns of 10 ms, about 3
      // seconds, to exit. If the loop reaped it, the next `waitpid` returns -1 rather than 0, so
      // the kill is skipped.
      for (int i = 0; i < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  bool pronto() const { return porta_tcp_ != 0; }
  std::uint16_t porta_a() const { return porta_a_; }
  std::uint16_t porta_b() const { return porta_b_; }
  std::uint16_t porta_tcp() const { return porta_tcp_; }

  // A JSON object of `comportamento` arguments; waits for its "OK".
  bool comportamento(const std::string& json) {
    const std::string l = json + "\n";
    if (::write(stdin_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return false;
    while (auto x = linha()) {
      if (*x == "OK") return true;
      // An event printed before the "OK" is kept for `eventos` and `esperar`.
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
    // The search resumes after the last match. With events A, B, A, waiting for B sets `visto_` to
    // 2, and waiting for A then returns the third. A timeout leaves `visto_` alone, so unmatched
    // lines can still be found by another prefix.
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
  // Returns one line without its newline, or nothing on timeout, end of output or read error.
  // Bytes after the newline stay in `lido_` for the next call, since one read can bring several
  // lines or half of one.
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

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::uint16_t porta_a_ = 0, porta_b_ = 0, porta_tcp_ = 0;
  std::string lido_;
  std::vector<std::string> eventos_;
  std::size_t visto_ = 0;
};

}  // namespace qz::korva::teste

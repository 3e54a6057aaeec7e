#pragma once
// A simulated peer of tests/peers/ run as a child process of the test: its standard input takes
// commands, its standard output gives report lines. End of input stops it; one stuck anyway is
// killed after three seconds, so no peer outlives its test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qz::apoio {

class ParEmProcesso {
 public:
  // `script` is a file name in tests/peers/ (found through QZ_RAIZ), run by QZ_PYTHON or the
  // system Python.
  ParEmProcesso(const std::string& script, const std::vector<std::string>& args) {
    const char* raiz = std::getenv("QZ_RAIZ");
    const char* py = std::getenv("QZ_PYTHON");
    std::vector<std::string> argv{py && *py ? py : "/usr/bin/python3",
                                  std::string(raiz ? raiz : ".") + "/tests/peers/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    int entrada[2], saida[2];
    if (::pipe2(entrada, O_CLOEXEC) != 0) return;
    if (::pipe2(saida, O_CLOEXEC) != 0) {
      ::close(entrada[0]);
      ::close(entrada[1]);
      return;
    }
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
  }
  ParEmProcesso(const ParEmProcesso&) = delete;
  ParEmProcesso& operator=(const ParEmProcesso&) = delete;
  ~ParEmProcesso() {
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

  // The next report line, waited for in real time; nothing at the limit or at end of output.
  std::optional<std::string> linha(std::chrono::milliseconds limite = std::chrono::seconds(20)) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    for (;;) {
      if (auto p = lido_.find('\n'); p != std::string::npos) {
        std::string l = lido_.substr(0, p);
        lido_.erase(0, p + 1);
        return l;
      }
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
      if (resta.count() <= 0 || stdout_ < 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(resta.count())) <= 0) continue;
      char b[4096];
      const ssize_t n = ::read(stdout_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      lido_.append(b, static_cast<std::size_t>(n));
    }
  }

  // One line to the peer's standard input.
  bool escrever(const std::string& texto) {
    const std::string l = texto + "\n";
    return stdin_ >= 0 && ::write(stdin_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string lido_;
};

}  // namespace qz::apoio

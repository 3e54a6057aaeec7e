#pragma once
// A simulated console of tests/peers/ run as a child process for a benchmark: it prints
// "PORTA <n>" once it listens and ends when its standard input closes.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qz::bench {

class Simulador {
 public:
  // `script` is a file name under tests/peers/ of the source tree `raiz`.
  Simulador(const std::string& raiz, const std::string& script, std::vector<std::string> args) {
    int entrada[2], saida[2];
    if (::pipe(entrada) != 0 || ::pipe(saida) != 0) return;
    const std::string caminho = raiz + "/tests/peers/" + script;
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(caminho.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(entrada[0], 0);
      ::dup2(saida[1], 1);
      ::close(entrada[1]);
      ::close(saida[0]);
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(entrada[0]);
    ::close(saida[1]);
    stdin_ = entrada[1];
    FILE* f = ::fdopen(saida[0], "r");
    unsigned porta = 0;
    if (f && std::fscanf(f, "PORTA %u", &porta) == 1) porta_ = static_cast<std::uint16_t>(porta);
    saida_ = f;
  }
  ~Simulador() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (saida_) std::fclose(saida_);
  }
  Simulador(const Simulador&) = delete;
  Simulador& operator=(const Simulador&) = delete;
  // 0 when the console did not start.
  std::uint16_t porta() const { return porta_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* saida_ = nullptr;
  std::uint16_t porta_ = 0;
};

}  // namespace qz::bench

#pragma once
// Small helpers of the tests: whole files, a command's output, and environment variables that
// are put back when the test ends.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::teste {

inline std::string ler(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void escrever(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

struct SaidaDoComando {
  int codigo = -1;
  std::string texto;
};

// Runs a shell command and takes its standard output.
inline SaidaDoComando executar(const std::string& cmd) {
  SaidaDoComando s;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.texto.append(buf, n);
  int st = ::pclose(p);
  s.codigo = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return s;
}

class AmbienteDeTeste {
 public:
  ~AmbienteDeTeste() { restaurar(); }
  // nullopt removes the variable.
  void definir(const std::string& nome, std::optional<std::string> valor) {
    const char* v = std::getenv(nome.c_str());
    antigos_.emplace_back(nome, v ? std::optional<std::string>(v) : std::nullopt);
    if (valor) ::setenv(nome.c_str(), valor->c_str(), 1);
    else ::unsetenv(nome.c_str());
  }
  void restaurar() {
    for (auto it = antigos_.rbegin(); it != antigos_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    antigos_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> antigos_;
};

}  // namespace qz::teste

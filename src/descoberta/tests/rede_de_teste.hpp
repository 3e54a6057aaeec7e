#pragma once
// The network of the discovery tests: the test binary moves into a network namespace of its
// own before any test runs (see rede_main.cpp), and this builds a veth pair there, the
// program's side on 10.77.0.10/24 and the consoles' addresses on the other side, with a route
// for the broadcast address. Nothing reaches the machine's own interfaces.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace qz::descoberta::teste {

// True when the binary runs in its own namespace (set by main).
extern bool rede_propria;

inline constexpr const char* CONSOLES[] = {"10.77.0.21", "10.77.0.22", "10.77.0.23", "10.77.0.24", "10.77.0.25",
                                           "10.77.0.26", "10.77.0.27", "10.77.0.28", "10.77.0.29"};

inline bool preparar_rede() {
  static const bool pronta = [] {
    if (!rede_propria) return false;
    std::string c =
        "ip link add qzt0 type veth peer name qzt1 && ip link set qzt0 up && ip link set qzt1 up && "
        "ip addr add 10.77.0.10/24 dev qzt0 && ip route add 255.255.255.255 dev qzt0";
    for (const char* ip : CONSOLES) c += std::string(" && ip addr add ") + ip + "/24 dev qzt1";
    return std::system(c.c_str()) == 0;
  }();
  return pronta;
}

#define QZ_PRECISA_DA_REDE()                                                       \
  do {                                                                             \
    if (!::qz::descoberta::teste::preparar_rede()) GTEST_SKIP() << "no network namespace (needs root)"; \
  } while (0)

// The simulated consoles of tests/peers/consoles_da_descoberta.py, started with a JSON
// description and stopped when dropped; their request log is kept.
class Consoles {
 public:
  explicit Consoles(const std::string& descricao) {
    const char* raiz = std::getenv("QZ_RAIZ");
    const std::string script = std::string(raiz ? raiz : ".") + "/tests/peers/consoles_da_descoberta.py";
    int para[2], de[2];
    if (::pipe2(para, O_CLOEXEC) != 0 || ::pipe2(de, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_adddup2(&acoes, para[0], 0);
    posix_spawn_file_actions_adddup2(&acoes, de[1], 1);
    const char* argv[] = {"/usr/bin/python3", script.c_str(), descricao.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], &acoes, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&acoes);
    ::close(para[0]);
    ::close(de[1]);
    entrada_ = ::fdopen(para[1], "w");
    saida_ = ::fdopen(de[0], "r");
    leitor_ = std::thread([this] {
      char linha[1024];
      while (std::fgets(linha, sizeof linha, saida_)) {
        std::lock_guard l(m_);
        std::string s(linha);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        linhas_.push_back(std::move(s));
        cv_.notify_all();
      }
    });
    if (!esperar("pronto")) ADD_FAILURE() << "the consoles did not start";
  }
  Consoles(const Consoles&) = delete;
  ~Consoles() {
    std::fclose(entrada_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    if (leitor_.joinable()) leitor_.join();
    std::fclose(saida_);
  }

  void comando(const std::string& c) {
    std::fputs((c + "\n").c_str(), entrada_);
    std::fflush(entrada_);
  }
  bool esperar(const std::string& linha, std::chrono::seconds prazo = std::chrono::seconds(20)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, prazo, [&] {
      for (const auto& s : linhas_)
        if (s == linha) return true;
      return false;
    });
  }
  // The log line comes on its own pipe: it may follow the answer it belongs to.
  std::size_t contar(const std::string& linha, std::size_t pelo_menos = 0) {
    std::unique_lock l(m_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return contagem(linha) >= pelo_menos; });
    return contagem(linha);
  }

 private:
  std::size_t contagem(const std::string& linha) {
    std::size_t n = 0;
    for (const auto& s : linhas_) n += s == linha;
    return n;
  }

  pid_t pid_ = 0;
  FILE* entrada_ = nullptr;
  FILE* saida_ = nullptr;
  std::thread leitor_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> linhas_;
};

}  // namespace qz::descoberta::teste

#pragma once
// The discovery network without GoogleTest, shared by the network tests and the discovery
// benchmark: a network namespace of the process's own, a veth pair in it (the program's side
// on 10.77.0.10/24, the consoles' addresses on the other side, a route for the broadcast
// address) and the simulated consoles of tests/peers/consoles_da_descoberta.py. Nothing
// reaches the machine's own interfaces.
#include <fcntl.h>
#include <sched.h>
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

extern char** environ;

namespace qz::descoberta::teste {

inline constexpr const char* CONSOLES[] = {"10.77.0.21", "10.77.0.22", "10.77.0.23", "10.77.0.24", "10.77.0.25",
                                           "10.77.0.26", "10.77.0.27", "10.77.0.28", "10.77.0.29"};

// Moves the calling process into a new network namespace with its loopback up. Call it before
// any thread starts. False without the right to (not root).
inline bool entrar_em_rede_propria() { return ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0; }

// The veth pair and the consoles' addresses, inside the namespace entered above.
inline bool montar_rede_das_consoles() {
  std::string c =
      "ip link add qzt0 type veth peer name qzt1 && ip link set qzt0 up && ip link set qzt1 up && "
      "ip addr add 10.77.0.10/24 dev qzt0 && ip route add 255.255.255.255 dev qzt0";
  for (const char* ip : CONSOLES) c += std::string(" && ip addr add ") + ip + "/24 dev qzt1";
  return std::system(c.c_str()) == 0;
}

// The simulated consoles, started with a JSON description and stopped when dropped; their
// request log is kept. `raiz` is the source tree (QZ_RAIZ, else the working folder).
class ConsolesSimuladas {
 public:
  explicit ConsolesSimuladas(const std::string& descricao, std::string raiz = {}) {
    if (raiz.empty()) {
      const char* r = std::getenv("QZ_RAIZ");
      raiz = r ? r : ".";
    }
    const std::string script = raiz + "/tests/peers/consoles_da_descoberta.py";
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
    pronto_ = esperar("pronto");
  }
  ConsolesSimuladas(const ConsolesSimuladas&) = delete;
  ~ConsolesSimuladas() {
    std::fclose(entrada_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    if (leitor_.joinable()) leitor_.join();
    std::fclose(saida_);
  }

  // Whether they said they were listening.
  bool pronto() const { return pronto_; }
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
  bool pronto_ = false;
};

}  // namespace qz::descoberta::teste

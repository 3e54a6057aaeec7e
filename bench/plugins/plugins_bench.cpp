// One 128-frame stereo block through the audio channel of a real `qz-plugins servir` and the
// test gain plug-in, beside its floors: the same bytes over a bare loopback TCP round trip
// (an echo thread), and the gain's processing called in this process without any socket.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio.hpp"
#include "ida_e_volta.hpp"
#include "modulo.hpp"
#include "qz-comum/json.hpp"

extern char** environ;

namespace json = qz::json;

namespace {

using namespace qz::bench_plugins;

// The host as the desktop runs it, with the gain created as "ganho".
class Host {
 public:
  // Spawns the host with its stdin and stdout on pipes, waits for its first line to learn the
  // audio port, then asks for the plug-in and waits for the answer. Once construction succeeds,
  // the port is known and the instance exists.
  Host() {
    int entrada[2], saida[2];
    if (::pipe(entrada) != 0 || ::pipe(saida) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, entrada[0], 0);
    posix_spawn_file_actions_adddup2(&a, saida[1], 1);
    // The child must not keep the parent's ends: holding the write end of its own stdin, it would
    // never see end of input and the destructor's wait would hang.
    posix_spawn_file_actions_addclose(&a, entrada[1]);
    posix_spawn_file_actions_addclose(&a, saida[0]);
    // This list replaces the whole environment, so the child inherits no other variable from the
    // benchmark.
    std::vector<std::string> env{"QZ_PLUGINS_TOKEN=" + TOKEN, std::string("QZ_PLUGINS_PASTAS=") + QZ_VST3_DE_TESTE,
                                 "HOME=/nonexistent"};
    // These pointers refer into the strings of env, which must stay alive and unchanged until the
    // spawn; the array ends with a null pointer.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* args[] = {const_cast<char*>(QZ_PLUGINS_BIN), const_cast<char*>("servir"), const_cast<char*>("tcp"),
                    const_cast<char*>("48000"), nullptr};
    if (::posix_spawn(&pid_, QZ_PLUGINS_BIN, &a, nullptr, args, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&a);
    ::close(entrada[0]);
    ::close(saida[1]);
    escrita_ = entrada[1];
    leitura_ = ::fdopen(saida[0], "r");
    const auto pronto = linha();
    porta_ = pronto["porta"].get<std::uint16_t>();
    const std::string pedido = json::escrever(json::Json{{"n", 1}, {"cmd", "criar"}, {"inst", ID},
                                                         {"bundle", std::string(QZ_VST3_DE_TESTE) + "/Ganho.vst3"}}) + "\n";
    tudo_no_tubo(pedido);
    if (!linha()["ok"].get<bool>()) throw std::runtime_error("criar");
  }
  ~Host() {
    ::close(escrita_);  // the host ends when its input closes
    int status;
    ::waitpid(pid_, &status, 0);
    std::fclose(leitura_);
  }
  std::uint16_t porta() const { return porta_; }

 private:
  // Blocks until the host writes a full line or closes its output. getline allocates the buffer,
  // so it is released here with free.
  json::Json linha() {
    char* l = nullptr;
    std::size_t tam = 0;
    if (::getline(&l, &tam, leitura_) <= 0) throw std::runtime_error("the host said nothing");
    auto v = json::analisar(l);
    std::free(l);
    if (!v) throw std::runtime_error("not JSON");
    return *v;
  }
  void tudo_no_tubo(const std::string& s) {
    // A short write counts as a failure and is not resumed.
    if (::write(escrita_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) throw std::runtime_error("write");
  }
  pid_t pid_ = -1;
  int escrita_ = -1;
  std::FILE* leitura_ = nullptr;
  std::uint16_t porta_ = 0;
};

void BM_BlocoPeloHostDePlugins(benchmark::State& st) {
  Host host;
  const int fd = conectar(host.porta());
  // The token goes first, once per connection and with no length before it; block frames follow on
  // the same socket.
  tudo(fd, TOKEN.data(), TOKEN.size());
  const auto q = quadro();
  std::vector<char> r(1 + 8 * N);
  for (auto _ : st) {
    tudo(fd, q.data(), q.size());
    receber(fd, r.data(), r.size());
    // The reply is one status byte and then 1024 bytes of samples; any status but 1 stops the run.
    if (r[0] != 1) {
      st.SkipWithError("the block was not processed");
      break;
    }
  }
  ::close(fd);
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * N);
}
// Wall-clock time is needed because much of each round trip passes in another process while this
// thread sleeps in recv, which its CPU time would not count.
BENCHMARK(BM_BlocoPeloHostDePlugins)->UseRealTime();

void BM_IdaEVoltaTcpLocal(benchmark::State& st) { ida_e_volta_tcp_local(st); }
BENCHMARK(BM_IdaEVoltaTcpLocal)->UseRealTime();

// The other floor: the gain's block in this process, as a connection thread processes it.
void BM_GanhoNoProprioProcesso(benchmark::State& st) {
  auto modulo = qz::plugins::carregar_modulo(std::string(QZ_VST3_DE_TESTE) + "/Ganho.vst3");
  auto classes = qz::plugins::classes_de_audio(qz::plugins::listar_classes(**modulo));
  auto inst = qz::plugins::criar_instancia(*modulo, classes[0], 48000, 4096, false);
  qz::plugins::InstanciaCompartilhada c{*modulo, std::move(*inst), {}};
  qz::plugins::MemoriaDaConexao m;
  for (auto _ : st) {
    // Both channels are refilled on every pass, so each block starts from the same input whatever
    // the last call left in m. The refill is part of the measured time.
    m.esquerda.assign(N, 0.25f);
    m.direita.assign(N, -0.25f);
    benchmark::DoNotOptimize(qz::plugins::processar_estereo(c, m, N));
  }
  // Items are sample frames, so 1000 iterations count as 128000, comparable with the socket
  // benchmarks.
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * N);
}
BENCHMARK(BM_GanhoNoProprioProcesso);

}  // namespace

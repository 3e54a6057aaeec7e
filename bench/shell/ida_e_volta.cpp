// The headless shell's round trip (`qz-control --sem-janela`, one JSON call a line on standard
// input, its answer a line on standard output) beside a bare echo of the same calls
// (qz-eco-json: one thread that parses each line with nlohmann and writes the same answer).
// BM_IdaEVolta/nucleo:P/em_voo:K: the client on the first core the benchmark may use, each
// program on the second (P = 0) or on the client's (P = 1); K = 1 is ping-pong (a call, its
// answer, the next call), K = 64 keeps 64 calls in flight. The call is get_network_permission,
// whose body is a fixed answer (answered where the shell reads it, as the synchronous calls are). Nine rounds of 2000 calls each side, in turns (who goes first
// alternates): nosso_us and eco_us per call (the least round, with _mediana), nosso_sobre_eco
// (least over least, and the median of the rounds' ratios). Each call must be answered once (the
// run fails otherwise); fora_de_ordem counts our answers that came before one of a call made
// earlier (none for quick calls, which are answered in order; a long call may be overtaken).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "comum/rodadas.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<int> nucleos_permitidos() {
  cpu_set_t c;
  CPU_ZERO(&c);
  std::vector<int> v;
  if (sched_getaffinity(0, sizeof c, &c) == 0)
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &c)) v.push_back(i);
  return v;
}

void fixar_em(int nucleo) {
  cpu_set_t c;
  CPU_ZERO(&c);
  CPU_SET(nucleo, &c);
  (void)sched_setaffinity(0, sizeof c, &c);
}

// A program on pipes, pinned to one core, in a process group of its own that ends with it.
class Processo {
 public:
  Processo(const std::vector<std::string>& argv, int nucleo, const fs::path& casa) {
    int para[2], de[2];
    if (::pipe2(para, O_CLOEXEC) != 0 || ::pipe2(de, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      fixar_em(nucleo);
      ::dup2(para[0], STDIN_FILENO);
      ::dup2(de[1], STDOUT_FILENO);
      const int nulo = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(nulo, STDERR_FILENO);
      const std::string h = (casa / "h").string(), d = (casa / "d").string(), c = (casa / "c").string();
      ::setenv("HOME", h.c_str(), 1);
      ::setenv("XDG_DATA_HOME", d.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", c.c_str(), 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qz-bus", 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    ::close(para[0]);
    ::close(de[1]);
    entrada_ = para[1];
    saida_ = de[0];
  }
  ~Processo() {
    if (entrada_ >= 0) ::close(entrada_);
    if (saida_ >= 0) ::close(saida_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;

  bool ok() const { return pid_ > 0 && entrada_ >= 0; }
  bool escrever(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
      const ssize_t k = ::write(entrada_, s.data() + i, s.size() - i);
      if (k <= 0) return false;
      i += static_cast<std::size_t>(k);
    }
    return true;
  }
  // The next line, within 30 s; empty at the end or past the limit.
  std::string linha() {
    for (;;) {
      if (const auto fim = buffer_.find('\n'); fim != std::string::npos) {
        std::string l = buffer_.substr(0, fim);
        buffer_.erase(0, fim + 1);
        return l;
      }
      pollfd p{saida_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return {};
      char b[1 << 16];
      const ssize_t n = ::read(saida_, b, sizeof b);
      if (n <= 0) return {};
      buffer_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int entrada_ = -1, saida_ = -1;
  std::string buffer_;
};

// `chamadas` calls with `em_voo` in flight; seconds per call, or negative when an answer was
// missing or came twice. Answers that come before one made earlier are counted in fora_de_ordem.
double rodada(Processo& p, std::uint64_t& proximo_id, int chamadas, int em_voo, std::uint64_t& fora_de_ordem) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int feitas = 0; feitas < chamadas; feitas += em_voo) {
    const std::uint64_t primeiro = proximo_id;
    std::string lote;
    for (int k = 0; k < em_voo; ++k)
      lote += "{\"id\":" + std::to_string(proximo_id++) + ",\"cmd\":\"get_network_permission\"}\n";
    if (!p.escrever(lote)) return -1;
    std::vector<bool> vistos(static_cast<std::size_t>(em_voo), false);
    std::uint64_t maior = 0;
    for (int k = 0; k < em_voo;) {
      const std::string l = p.linha();
      if (l.empty()) return -1;
      if (!l.starts_with("{\"id\":")) continue;  // an event of the program
      const std::uint64_t id = std::strtoull(l.c_str() + 6, nullptr, 10);
      if (id < primeiro || id >= primeiro + static_cast<std::uint64_t>(em_voo) || vistos[id - primeiro]) return -1;
      vistos[id - primeiro] = true;
      if (id < maior) ++fora_de_ordem;
      maior = std::max(maior, id);
      ++k;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / chamadas;
}

// The cores the benchmark may use, as it started (each run pins the client to one of them).
const std::vector<int>& nucleos_do_inicio() {
  static const std::vector<int> v = nucleos_permitidos();
  return v;
}
const bool nucleos_lidos = !nucleos_do_inicio().empty();

void BM_IdaEVolta(benchmark::State& state) {
  const bool mesmo_nucleo = state.range(0) == 1;
  const int em_voo = static_cast<int>(state.range(1));
  const auto& nucleos = nucleos_do_inicio();
  if (nucleos.empty() || (!mesmo_nucleo && nucleos.size() < 2))
    return state.SkipWithError("two cores are needed (taskset -c A,B)");
  const int cliente = nucleos[0], programa = mesmo_nucleo ? nucleos[0] : nucleos[1];
  fixar_em(cliente);
  char modelo[] = "/tmp/qz-ida-e-volta-XXXXXX";
  if (::mkdtemp(modelo) == nullptr) return state.SkipWithError("mkdtemp");
  const fs::path casa = modelo;
  {
    Processo nosso({QZ_CONTROL, "--sem-janela"}, programa, casa);
    Processo eco({QZ_ECO_JSON}, programa, casa);
    std::uint64_t id_nosso = 1, id_eco = 1, fora_nosso = 0, fora_eco = 0;
    constexpr int CHAMADAS = 2048;
    if (!nosso.ok() || !eco.ok() || rodada(nosso, id_nosso, 256, em_voo, fora_nosso) < 0 ||
        rodada(eco, id_eco, 256, em_voo, fora_eco) < 0) {
      state.SkipWithError("a program did not answer");
    } else {
      qz::bench::Tempos t_nosso, t_eco;
      std::vector<double> razoes;
      bool eco_primeiro = true;
      for (auto _ : state) {
        double e = 0;
        if (eco_primeiro) e = rodada(eco, id_eco, CHAMADAS, em_voo, fora_eco);
        const double n = rodada(nosso, id_nosso, CHAMADAS, em_voo, fora_nosso);
        if (!eco_primeiro) e = rodada(eco, id_eco, CHAMADAS, em_voo, fora_eco);
        eco_primeiro = !eco_primeiro;
        if (n < 0 || e < 0) {
          state.SkipWithError("an answer was missing or came twice");
          break;
        }
        state.SetIterationTime(n);
        t_nosso.acrescentar(n);
        t_eco.acrescentar(e);
        razoes.push_back(n / e);
      }
      state.counters["nosso_us"] = t_nosso.minimo() * 1e6;
      state.counters["nosso_us_mediana"] = t_nosso.mediana() * 1e6;
      state.counters["eco_us"] = t_eco.minimo() * 1e6;
      state.counters["eco_us_mediana"] = t_eco.mediana() * 1e6;
      if (t_eco.minimo() > 0) state.counters["nosso_sobre_eco"] = t_nosso.minimo() / t_eco.minimo();
      state.counters["nosso_sobre_eco_mediana"] = qz::bench::mediana(razoes);
      state.counters["fora_de_ordem"] = static_cast<double>(fora_nosso);
    }
  }
  std::error_code ec;
  fs::remove_all(casa, ec);
}
BENCHMARK(BM_IdaEVolta)
    ->ArgNames({"nucleo", "em_voo"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 64})
    ->Args({1, 64})
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

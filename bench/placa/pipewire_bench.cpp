// Frames lost per hour of capture through PipeWire's ALSA plugin (the `pipewire` PCM), goal 0:
// a session of the benchmark's own (tests/peers/sessao_pipewire.py --servir) feeds its default
// source with a ramp, frame i holding i, so every skipped frame shows as a jump; the capture runs
// for QZ_BENCH_SEGUNDOS (default 20) seconds and the count is scaled to an hour. The graph runs
// at 2048-frame periods (QZ_BENCH_PERIODO; 0: its own).
// Reference in the same run: a plain blocking read loop on the same PCM with arecord's buffer
// (half a second), counted the same way.
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qz-comum/json.hpp"
#include "qz-studio-motor/placa/alsa.hpp"
#include "qz-studio-motor/placa/placa.hpp"

extern char** environ;

namespace {

constexpr std::uint32_t TAXA = 48000;
constexpr std::int64_t VOLTA = 1 << 23;

int numero_do_ambiente(const char* nome, int padrao) {
  const char* v = std::getenv(nome);
  return v && *v ? std::atoi(v) : padrao;
}

// Counts the frames a ramp lacks, from its first non-zero frame to the end of the feed.
struct Contador {
  std::int64_t anterior = -1;
  std::uint64_t perdidos = 0;
  std::uint64_t quadros = 0;
  bool acabou = false;
  void ver(float x) {
    if (acabou) return;
    const auto v = static_cast<std::int64_t>(std::lround(static_cast<double>(x) * VOLTA));
    if (anterior < 0) {
      if (v != 0) anterior = v;
      return;
    }
    if (v == 0) {  // the feed ended
      acabou = true;
      return;
    }
    ++quadros;
    const std::int64_t esperado = (anterior + 1) % VOLTA;
    if (v != esperado) perdidos += static_cast<std::uint64_t>(((v - esperado) % VOLTA + VOLTA) % VOLTA);
    anterior = v;
  }
};

// The session, held while the benchmark runs: the helper's process group ends with it.
class Sessao {
 public:
  Sessao(int periodo, int segundos) {
    int entrada[2], saida[2];
    if (::pipe2(entrada, O_CLOEXEC) != 0 || ::pipe2(saida, O_CLOEXEC) != 0) return;
    const std::string script = std::string(QZ_RAIZ) + "/tests/peers/sessao_pipewire.py";
    const std::string p = std::to_string(periodo), s = std::to_string(segundos + 10), t = std::to_string(TAXA);
    std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"),
                            const_cast<char*>(script.c_str()),
                            const_cast<char*>("--servir"),
                            const_cast<char*>(t.c_str()),
                            const_cast<char*>(p.c_str()),
                            const_cast<char*>(s.c_str()),
                            nullptr};
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_adddup2(&acoes, entrada[0], 0);
    posix_spawn_file_actions_adddup2(&acoes, saida[1], 1);
    posix_spawnattr_t atributos;
    posix_spawnattr_init(&atributos);
    posix_spawnattr_setpgroup(&atributos, 0);
    posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid_, argv[0], &acoes, &atributos, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&acoes);
    posix_spawnattr_destroy(&atributos);
    ::close(entrada[0]);
    ::close(saida[1]);
    escrita_ = entrada[1];
    std::string linha;
    char c;
    while (pid_ > 0 && ::read(saida[0], &c, 1) == 1 && c != '\n') linha += c;
    ::close(saida[0]);
    auto v = qz::json::analisar(linha);
    if (!v || !v->is_object()) return;
    for (const auto& [k, valor] : v->items())
      if (valor.is_string()) ::setenv(k.c_str(), valor.get<std::string>().c_str(), 1);
    pronta_ = true;
  }
  ~Sessao() {
    if (escrita_ >= 0) ::close(escrita_);  // the helper closes the session at end of input
    if (pid_ > 0) {
      int estado = 0;
      for (int i = 0; i < 200 && ::waitpid(pid_, &estado, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &estado, 0);
    }
  }
  bool pronta() const { return pronta_; }

 private:
  pid_t pid_ = -1;
  int escrita_ = -1;
  bool pronta_ = false;
};

// arecord's way: blocking reads of one period, a half-second buffer.
void ler_como_o_arecord(std::atomic<bool>& parar, Contador& c, std::string& erro) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "pipewire", SND_PCM_STREAM_CAPTURE, 0) < 0) {
    erro = "the reference could not open the PCM";
    return;
  }
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, TAXA, 0, 500000) < 0) {
    erro = "the reference could not set the PCM up";
    snd_pcm_close(pcm);
    return;
  }
  std::vector<float> bloco(2 * 1024);
  while (!parar.load()) {
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm, bloco.data(), 1024);
    if (n < 0) {
      if (snd_pcm_recover(pcm, static_cast<int>(n), 1) < 0) break;
      continue;
    }
    for (snd_pcm_sframes_t i = 0; i < n; ++i) c.ver(bloco[static_cast<std::size_t>(2 * i)]);
  }
  snd_pcm_close(pcm);
}

void BM_PerdasPeloPipewire(benchmark::State& state) {
  const int segundos = numero_do_ambiente("QZ_BENCH_SEGUNDOS", 20);
  Sessao sessao(numero_do_ambiente("QZ_BENCH_PERIODO", 2048), segundos);
  if (!sessao.pronta()) {
    state.SkipWithError("no PipeWire session could be started (pipewire, wireplumber, pw-cat and numpy are needed)");
    return;
  }
  for (auto _ : state) {
    qz::motor::PlacaDoSistema placa(qz::motor::criar_backend_alsa());
    Contador nosso, referencia;
    std::atomic<bool> parar{false};
    std::string erro;
    std::thread outro([&] { ler_como_o_arecord(parar, referencia, erro); });
    auto fluxo = placa.abrir_entrada(
        {std::string("pipewire"), 2, TAXA, {}},
        [&](const float* a, std::size_t n, bool, std::uint64_t, std::uint64_t perdidos) {
          nosso.perdidos += perdidos;
          for (std::size_t i = 0; i < n; i += 2) nosso.ver(a[i]);
        },
        [](qz::motor::AvisoDaPlaca) {});
    if (fluxo) std::this_thread::sleep_for(std::chrono::seconds(segundos));
    if (fluxo) fluxo->reset();
    parar = true;
    outro.join();
    if (!erro.empty()) {
      state.SkipWithError(erro.c_str());
      return;
    }
    const double hora = 3600.0 * TAXA;
    state.counters["perdidos_por_hora"] =
        static_cast<double>(nosso.perdidos) * hora / static_cast<double>(std::max<std::uint64_t>(nosso.quadros, 1));
    state.counters["referencia_perdidos_por_hora"] =
        static_cast<double>(referencia.perdidos) * hora /
        static_cast<double>(std::max<std::uint64_t>(referencia.quadros, 1));
    state.counters["quadros"] = static_cast<double>(nosso.quadros);
    state.counters["referencia_quadros"] = static_cast<double>(referencia.quadros);
  }
}
BENCHMARK(BM_PerdasPeloPipewire)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

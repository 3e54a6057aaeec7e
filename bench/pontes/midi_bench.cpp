// Latency of a MIDI event from a peer's JACK port to its line on the page's channel: the note is
// written into the peer's port buffer in a JACK cycle, the controller opened with `midi_abrir`
// (through the command table, RtMidi on JACK) takes it, its batch thread hands it on at its next
// 8 ms turn, and the line is the one the headless shell would print. Beside it, the floor JACK
// itself sets: the same event seen by a bare libjack client connected to the same port.
//
// The benchmark starts its own JACK server with the dummy driver (`jackd`, jackd2) and skips
// when jackd is not installed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "janela_da_bancada.hpp"
#include "comandos/despachante.hpp"
#include "midi/midi.hpp"
#include "plataforma/runtime.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;
using qz::json::Json;

constexpr std::uint32_t CANAL_MIDI = 1;
constexpr jack_nframes_t PERIODO = 256;  // frames per JACK cycle at 48 kHz: 5.3 ms
constexpr double LOTE_MS = 8;            // the controller's batch period
// How long one note is awaited before it counts as lost, and how often it is sent.
constexpr auto ESPERA = 500ms;
constexpr int TENTATIVAS = 4;

std::int64_t agora_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Relogio::now().time_since_epoch()).count();
}

// libjack's complaints while the server is still starting are expected; later ones are shown.
std::atomic<bool> jack_calado{false};
void erro_do_jack(const char* texto) {
  if (!jack_calado.load()) std::fprintf(stderr, "jack: %s\n", texto);
}

// jackd -d dummy under a name of its own, stopped when dropped.
class ServidorJack {
 public:
  ServidorJack() : nome_("qzbancada-" + std::to_string(::getpid())) {
    const std::string periodo = std::to_string(PERIODO);
    const char* argv[] = {"jackd", "-n", nome_.c_str(), "--no-realtime", "-d", "dummy", "-r", "48000", "-p",
                          periodo.c_str(), nullptr};
    std::vector<std::string> ambiente;
    for (char** e = environ; *e; ++e) ambiente.emplace_back(*e);
    ambiente.emplace_back("JACK_NO_AUDIO_RESERVATION=1");
    std::vector<char*> envp;
    for (auto& e : ambiente) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
    const int r = posix_spawnp(&pid_, "jackd", &acoes, nullptr, const_cast<char**>(argv), envp.data());
    posix_spawn_file_actions_destroy(&acoes);
    if (r != 0) {
      pid_ = 0;
      erro_ = "jackd is not installed (jackd2)";
      return;
    }
    // Ready once a client can join it (15 s at most).
    jack_set_error_function(&erro_do_jack);
    jack_set_info_function(&erro_do_jack);
    jack_calado.store(true);
    struct Falar {
      ~Falar() { jack_calado.store(false); }
    } falar;
    const auto fim = Relogio::now() + 15s;
    while (Relogio::now() < fim) {
      jack_status_t st;
      if (auto* c = jack_client_open("qzsonda", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &st,
                                     nome_.c_str())) {
        jack_client_close(c);
        return;
      }
      int estado = 0;
      if (::waitpid(pid_, &estado, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    erro_ = "jackd did not start";
  }
  ~ServidorJack() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServidorJack(const ServidorJack&) = delete;
  const std::string& nome() const { return nome_; }
  const std::optional<std::string>& erro() const { return erro_; }

 private:
  std::string nome_;
  pid_t pid_ = 0;
  std::optional<std::string> erro_;
};

// The peer: client "qzbancada" with an output port "saida" that writes one note-on when asked,
// stamping the cycle that wrote it; and the reference, client "qzref", whose input "entrada" is
// connected to that port and stamps the cycle that saw the note.
class ParJack {
 public:
  explicit ParJack(const std::string& servidor) {
    auto abrir = [&](const char* nome) {
      jack_status_t st;
      return jack_client_open(nome, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &st,
                              servidor.c_str());
    };
    par_ = abrir("qzbancada");
    ref_ = abrir("qzref");
    if (!par_ || !ref_) return;
    saida_ = jack_port_register(par_, "saida", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    entrada_ = jack_port_register(ref_, "entrada", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!saida_ || !entrada_) return;
    jack_set_process_callback(par_, &ParJack::processar_par, this);
    jack_set_process_callback(ref_, &ParJack::processar_ref, this);
    if (jack_activate(par_) != 0 || jack_activate(ref_) != 0) return;
    pronto_ = jack_connect(ref_, "qzbancada:saida", "qzref:entrada") == 0;
  }
  ~ParJack() {
    for (auto* c : {par_, ref_})
      if (c) {
        jack_deactivate(c);
        jack_client_close(c);
      }
  }
  ParJack(const ParJack&) = delete;
  bool pronto() const { return pronto_; }

  // The note goes out in the next cycle; its stamp is read with enviada_em().
  void enviar(int nota) { pendente_.store(nota); }
  std::int64_t enviada_em() const { return enviada_ns_.load(); }
  std::uint64_t ciclos() const { return ciclos_.load(); }
  // The reference's stamp of `nota`, once it has seen it.
  std::optional<std::int64_t> vista_pela_referencia(int nota) const {
    if (nota_vista_.load() != nota) return std::nullopt;
    return vista_ns_.load();
  }

 private:
  static int processar_par(jack_nframes_t n, void* p) {
    auto* self = static_cast<ParJack*>(p);
    self->ciclos_.fetch_add(1);
    void* buf = jack_port_get_buffer(self->saida_, n);
    jack_midi_clear_buffer(buf);
    const int nota = self->pendente_.exchange(-1);
    if (nota >= 0) {
      const jack_midi_data_t m[3] = {0x90, static_cast<jack_midi_data_t>(nota), 100};
      self->enviada_ns_.store(agora_ns());
      jack_midi_event_write(buf, 0, m, 3);
    }
    return 0;
  }
  static int processar_ref(jack_nframes_t n, void* p) {
    auto* self = static_cast<ParJack*>(p);
    void* buf = jack_port_get_buffer(self->entrada_, n);
    const auto eventos = jack_midi_get_event_count(buf);
    for (std::uint32_t i = 0; i < eventos; ++i) {
      jack_midi_event_t e;
      if (jack_midi_event_get(&e, buf, i) != 0 || e.size != 3 || e.buffer[0] != 0x90) continue;
      self->vista_ns_.store(agora_ns());
      self->nota_vista_.store(e.buffer[1]);
    }
    return 0;
  }

  jack_client_t* par_ = nullptr;
  jack_client_t* ref_ = nullptr;
  jack_port_t* saida_ = nullptr;
  jack_port_t* entrada_ = nullptr;
  bool pronto_ = false;
  std::atomic<int> pendente_{-1};
  std::atomic<std::int64_t> enviada_ns_{0};
  std::atomic<std::int64_t> vista_ns_{0};
  std::atomic<int> nota_vista_{-1};
  std::atomic<std::uint64_t> ciclos_{0};
};

// The notes seen on the page's channel, with the time their line was made.
struct LinhasDoCanal {
  std::mutex m;
  std::condition_variable cv;
  int nota = -1;
  std::int64_t em_ns = 0;
  void ouvir(const Json& mensagem) {
    const auto agora = agora_ns();
    const auto it = mensagem.find("mensagens");
    if (it == mensagem.end() || !it->is_array()) return;
    for (const auto& m : *it)
      if (m.is_array() && m.size() == 3 && m[0] == 0x90) {
        std::lock_guard l(this->m);
        nota = m[1].get<int>();
        em_ns = agora;
        cv.notify_all();
      }
  }
  std::optional<std::int64_t> esperar(int n, std::chrono::milliseconds prazo) {
    std::unique_lock l(m);
    if (!cv.wait_for(l, prazo, [&] { return nota == n; })) return std::nullopt;
    return em_ns;
  }
};

// Everything the two benchmarks share, made on first use and taken down at exit.
struct Montagem {
  std::optional<std::string> erro;
  std::unique_ptr<ServidorJack> jack;
  std::unique_ptr<ParJack> par;
  LinhasDoCanal linhas;
  bool aberto = false;
  // Each note differs from the one before, also from one run of a benchmark to the next.
  int nota = 0;
  int proxima_nota() { return nota = nota % 120 + 1; }

  Montagem() {
    jack = std::make_unique<ServidorJack>();
    if (jack->erro()) {
      erro = *jack->erro();
      return;
    }
    // The program's RtMidi clients join this server.
    ::setenv("JACK_DEFAULT_SERVER", jack->nome().c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    par = std::make_unique<ParJack>(jack->nome());
    if (!par->pronto()) {
      erro = "the JACK peer could not be made";
      return;
    }
    auto& casca = qz::bench::JanelaDaBancada::instalada();
    casca.ouvir(CANAL_MIDI, [this](const Json& m, const std::string&) { linhas.ouvir(m); });
    qz::plataforma::iniciar();
    // midi_abrir as the page calls it.
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::pair<bool, Json>> resposta;
    qz::plataforma::Chamada c;
    c.nome = "midi_abrir";
    c.argumentos = Json{{"nome", "qzbancada:saida"}, {"canal", "__CHANNEL__:" + std::to_string(CANAL_MIDI)}};
    c.resposta = qz::plataforma::Respondedor([&](bool ok, Json v) {
      std::lock_guard l(m);
      resposta.emplace(ok, std::move(v));
      cv.notify_all();
    });
    qz::comandos::despachar_comando(std::move(c));
    std::unique_lock l(m);
    if (!cv.wait_for(l, 20s, [&] { return resposta.has_value(); })) {
      erro = "midi_abrir did not answer";
    } else if (!resposta->first) {
      erro = "midi_abrir: " + qz::json::escrever(resposta->second);
    } else {
      aberto = true;
    }
  }
  ~Montagem() {
    if (aberto) qz::midi::fechar_controlador_midi("qzbancada:saida");
    par.reset();
    jack.reset();
  }
};

std::unique_ptr<Montagem> a_montagem;

Montagem& montagem() {
  if (!a_montagem) a_montagem = std::make_unique<Montagem>();
  return *a_montagem;
}

// A note lost on the way (a JACK cycle that overran on a loaded machine drops what its late
// clients had not read) is sent again with a fresh stamp, and counted.
template <class Medir>
void medir_latencia(benchmark::State& s, Medir medir) {
  auto& mt = montagem();
  if (mt.erro) {
    s.SkipWithError(mt.erro->c_str());
    return;
  }
  double maior = 0;
  std::uint64_t perdidas = 0;
  for (auto _ : s) {
    const int nota = mt.proxima_nota();
    std::optional<std::int64_t> chegou;
    for (int tentativa = 0; tentativa < TENTATIVAS && !chegou; ++tentativa) {
      if (tentativa > 0) ++perdidas;
      mt.par->enviar(nota);
      chegou = medir(mt, nota);
    }
    if (!chegou) {
      const std::string e = "the note did not arrive in " + std::to_string(TENTATIVAS) + " tries (" +
                            std::to_string(mt.par->ciclos()) + " JACK cycles so far)";
      s.SkipWithError(e.c_str());
      break;
    }
    const double segundos = static_cast<double>(*chegou - mt.par->enviada_em()) / 1e9;
    maior = std::max(maior, segundos);
    s.SetIterationTime(segundos);
  }
  s.counters["max_ms"] = maior * 1e3;
  s.counters["perdidas"] = static_cast<double>(perdidas);
  s.counters["periodo_jack_ms"] = PERIODO * 1e3 / 48000;
}

void BM_MidiAteALinhaDoCanal(benchmark::State& s) {
  medir_latencia(s, [](Montagem& mt, int nota) { return mt.linhas.esperar(nota, ESPERA); });
  s.counters["lote_ms"] = LOTE_MS;
}

void BM_MidiJackDireto(benchmark::State& s) {
  medir_latencia(s, [](Montagem& mt, int nota) -> std::optional<std::int64_t> {
    const auto fim = Relogio::now() + ESPERA;
    while (Relogio::now() < fim) {
      if (auto v = mt.par->vista_pela_referencia(nota)) return v;
      std::this_thread::sleep_for(100us);
    }
    return std::nullopt;
  });
}

BENCHMARK(BM_MidiAteALinhaDoCanal)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MidiJackDireto)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace qz::bench {
// The controller closes before the JACK server goes.
void desmontar_midi() { a_montagem.reset(); }
}  // namespace qz::bench

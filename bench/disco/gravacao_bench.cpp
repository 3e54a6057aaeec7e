// Recording 64, 128 and 256 channels at 48 kHz from a virtual device paced in real time, beside
// the disk's own figures measured in the same run: sequential write speed and the cost of one
// checkpoint's worth of appends, header rewrites and fsyncs one after another. The take's own
// checkpoints sync their tracks in parallel; audio_em_risco_s is what a crash could lose.
// With the disk taken away, the ring drain's cost per sample beside memcpy of the same bytes.
// The start of a 1024-track take beside its floor: 1024 files of 80 bytes created, then all
// synced, on many threads, then one folder sync; and beside the same files each synced as soon
// as it is made. Each of these measures ours and its floor in the same iteration, in turns
// (nosso_sobre_piso is the median of ours over the floor, _p25, _p75, _min and _max the
// spread of those ratios).
//
// QZ_BENCH_PASTA: folder to record into (default: the system's temporary folder).
// QZ_BENCH_SEGUNDOS: length of each take (default 5).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qz-studio-motor/placa/placa_virtual.hpp"
#include "tomada_de_teste.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz::motor;

void apagar_medida(const fs::path& pasta) {
  std::error_code ec;
  fs::remove_all(pasta, ec);
  fs::remove(pasta.parent_path(), ec);  // only once it is empty
}

fs::path pasta_de_medida(const std::string& nome) {
  const char* base = std::getenv("QZ_BENCH_PASTA");
  fs::path p = (base && *base ? fs::path(base) : fs::temp_directory_path()) /
               ("qz-bench-gravacao-" + std::to_string(::getpid())) / nome;
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
  return p;
}

double segundos_de_tomada() {
  const char* s = std::getenv("QZ_BENCH_SEGUNDOS");
  return s && *s ? std::max(1.0, std::atof(s)) : 5.0;
}

// A virtual device of `canais` inputs of noise, paced in real time, and a take of one track
// per input into `pasta`.
struct TomadaVirtual {
  PlacaVirtual placa;
  PedidoDaTomadaDeTeste pedido;
  TomadaVirtual(std::uint16_t canais, std::uint32_t taxa, const fs::path& pasta) {
    AparelhoVirtual ap;
    ap.id = "virtual";
    ap.canais = canais;
    ap.taxa = taxa;
    ap.gerador = gerador_ruido(1, 0.8f);
    ap.roteiro = {{PacoteDeCaptura{480}}, true, RitmoDaCaptura::tempo_real};
    placa.acrescentar_aparelho(ap);
    pedido.pasta = pasta / "Take 1";
    pedido.aparelho = ap.id;
    pedido.canais = canais;
    pedido.taxa = taxa;
    for (std::uint16_t c = 0; c < canais; ++c) pedido.canais_das_faixas.push_back(c);
  }
};

void BM_Gravar(benchmark::State& state) {
  const auto canais = static_cast<std::uint16_t>(state.range(0));
  constexpr std::uint32_t taxa = 48000;
  for (auto _ : state) {
    const fs::path pasta = pasta_de_medida("tomada-" + std::to_string(canais));
    TomadaVirtual v(canais, taxa, pasta);
    const PedidoDaTomadaDeTeste& p = v.pedido;
    auto t = TomadaDeTeste::abrir(v.placa, p);
    if (!t) {
      state.SkipWithError(t.error().c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(segundos_de_tomada()));
    auto r = (*t)->fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou));
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    const auto& e = (*t)->estado();
    state.counters["quadros_perdidos"] = static_cast<double>(r->quadros_perdidos);
    state.counters["quadros_de_lacuna"] = static_cast<double>(r->quadros_de_lacuna);
    state.counters["quadros"] = static_cast<double>(r->escritor.quadros_escritos);
    state.counters["checkpoints"] = static_cast<double>(e.checkpoints.load());
    state.counters["checkpoint_max_ms"] = static_cast<double>(e.checkpoint_mais_longo_ns.load()) / 1e6;
    // Audio not yet confirmed at worst: what arrives as a checkpoint starts waits for the
    // next period and that checkpoint's own length.
    state.counters["audio_em_risco_s"] =
        std::chrono::duration<double>(p.periodo).count() + static_cast<double>(e.checkpoint_mais_longo_ns.load()) / 1e9;
    state.counters["pendentes_max_MiB"] = static_cast<double>(e.pico_de_bytes_pendentes.load()) / (1 << 20);
    state.counters["MB_por_s"] = benchmark::Counter(
        static_cast<double>(r->escritor.quadros_escritos) * 3.0 * canais / 1e6 / segundos_de_tomada());
    if (r->quadros_perdidos != 0 || r->escritor.motivo.tipo != MotivoDaParada::Tipo::parou)
      state.SkipWithError("frames were lost or the take ended with an error");
    apagar_medida(pasta);
  }
}
BENCHMARK(BM_Gravar)->Arg(64)->Arg(128)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the recorder with the disk taken away ---------------------------------------------------

constexpr std::uint32_t TAXA_SEM_DISCO = 48000;
// 9 s (what a 10 s ring holds), or fewer at many channels so that a ring stays within 256 MiB.
std::uint64_t quadros_sem_disco(std::uint64_t canais) {
  return std::min<std::uint64_t>(9 * TAXA_SEM_DISCO, (std::uint64_t{1} << 26) / canais / 4800 * 4800);
}

// What the capture callback hands over: noise, including full scale and beyond.
std::vector<float> captura_de_ruido(std::uint16_t canais, std::uint64_t quadros) {
  std::vector<float> v(canais * quadros);
  std::uint32_t r = 12345;
  for (float& x : v) {
    r = r * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<std::int32_t>(r)) / 2147483648.0f * 1.1f;
  }
  return v;
}

double segundos_desde(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The processor time of the whole process, in seconds: all its threads, and nothing else that
// the system ran on the same cores meanwhile (the wall clock counts that too on a shared
// machine).
double segundos_de_processador() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One round: ours and its floor, in seconds, measured one right after the other; and, where
// there is one, a second floor measured in the same round.
struct Rodada {
  double nosso = 0, piso = 0;
  std::optional<double> segundo_piso;
};

double quantil(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const auto i = static_cast<std::size_t>(pos);
  return i + 1 < v.size() ? v[i] + (v[i + 1] - v[i]) * (pos - static_cast<double>(i)) : v[i];
}

// The median of the ratios under `nome`, and their spread beside it.
void contar_razoes(benchmark::State& state, const std::string& nome, const std::vector<double>& razoes) {
  state.counters[nome] = mediana(razoes);
  state.counters[nome + "_p25"] = quantil(razoes, 0.25);
  state.counters[nome + "_p75"] = quantil(razoes, 0.75);
  state.counters[nome + "_min"] = razoes.empty() ? 0.0 : *std::min_element(razoes.begin(), razoes.end());
  state.counters[nome + "_max"] = razoes.empty() ? 0.0 : *std::max_element(razoes.begin(), razoes.end());
}

// One round per iteration, `rodar(rodada)` changing with the round's number which of ours and
// the floor(s) goes first, so that the machine's own swings (a shared disk's latency, or the
// memory bandwidth other work leaves) weigh on both alike; it gives nothing, with the error
// set, when ours failed. The time shown is ours; nosso_sobre_piso is the median over the
// rounds of ours over the floor's in the same round (with its spread, contar_razoes), piso_ms
// the floor's median; nosso_sobre_segundo_piso and segundo_piso_ms the same for a second
// floor. With `unidades` (samples) per round, por_unidade and piso_por_unidade are the
// medians per sample of ours and of the floor.
template <class Rodar>
void em_rodadas(benchmark::State& state, double unidades, Rodar rodar) {
  std::vector<double> nossos, pisos, razoes, segundos, razoes_do_segundo;
  int rodada = 0;
  for (auto _ : state) {
    const std::optional<Rodada> r = rodar(rodada++);
    if (!r) return;
    state.SetIterationTime(r->nosso);
    nossos.push_back(r->nosso);
    pisos.push_back(r->piso);
    razoes.push_back(r->nosso / r->piso);
    if (r->segundo_piso) {
      segundos.push_back(*r->segundo_piso);
      razoes_do_segundo.push_back(r->nosso / *r->segundo_piso);
    }
  }
  state.counters["piso_ms"] = mediana(pisos) * 1e3;
  contar_razoes(state, "nosso_sobre_piso", razoes);
  if (!segundos.empty()) {
    state.counters["segundo_piso_ms"] = mediana(segundos) * 1e3;
    contar_razoes(state, "nosso_sobre_segundo_piso", razoes_do_segundo);
  }
  if (unidades > 0) {
    state.counters["por_amostra"] = benchmark::Counter(mediana(nossos) / unidades);
    state.counters["piso_por_amostra"] = benchmark::Counter(mediana(pisos) / unidades);
  }
}

// The ring drain alone, the stage that turns the ring's frames into 24-bit track blocks: a full
// ring drained after a stop, to a receiver that only hands each block's buffer back. Beside it
// in every round, right before or right after, the floor: memcpy of the same ring's floats into
// a buffer of their size (see em_rodadas). Both in processor time: the drain's thread and the
// receiver's, and the copy's.
void BM_DrenoDoGravador(benchmark::State& state) {
  const auto canais = static_cast<std::uint16_t>(state.range(0));
  constexpr std::uint64_t pacote = 4800;
  const std::uint64_t quadros_do_anel = quadros_sem_disco(canais);
  const std::size_t amostras = static_cast<std::size_t>(quadros_do_anel * canais);
  const std::vector<float> fonte = captura_de_ruido(canais, pacote);
  std::vector<float> copia(amostras, 1.0f);
  em_rodadas(state, static_cast<double>(amostras), [&](int rodada) -> std::optional<Rodada> {
    const bool piso_primeiro = rodada % 2 == 0;
    auto montada = std::make_unique<CapturaMontada>(
        montar_captura(canais, TAXA_SEM_DISCO, static_cast<float>(quadros_do_anel) / TAXA_SEM_DISCO + 1.0f));
    CapturaMontada& m = *montada;
    for (std::uint64_t q = 0; q < quadros_do_anel; q += pacote)
      ao_capturar(m.captura, fonte.data(), fonte.size(), false, 0);
    const auto pedacos = m.anel_de_audio.ler(amostras);
    auto piso = [&] {
      const double t0 = segundos_de_processador();
      std::memcpy(copia.data(), pedacos.primeiro.data(), pedacos.primeiro.size_bytes());
      std::memcpy(copia.data() + pedacos.primeiro.size(), pedacos.segundo.data(), pedacos.segundo.size_bytes());
      benchmark::DoNotOptimize(copia.data());
      benchmark::ClobberMemory();
      return segundos_de_processador() - t0;
    };
    // On this kind of machine the first copy out of memory just filled costs two to three
    // times a later one: made here once, untimed, so that it falls on neither.
    (void)piso();
    Rodada r;
    if (piso_primeiro) r.piso = piso();

    auto [remetente, receptor] = criar_canal_do_escritor();
    // A ring is full after a take has run a while, when the writer has long been handing
    // blocks back: so it has here, and the drain fills buffers it already holds.
    for (std::size_t k = 0; k < BUFFERS_DEVOLVIDOS; ++k)
      receptor.devolver(BytesDoBloco(static_cast<std::size_t>(QUADROS_POR_BLOCO * 3 * canais), 1));
    EstadoDoAnel a;
    a.anel_de_audio = std::move(m.anel_de_audio);
    a.anel_de_lacunas = std::move(m.anel_de_lacunas);
    a.canais = canais;
    for (std::uint16_t c = 0; c < canais; ++c) a.canais_das_faixas.push_back(c);
    a.taxa = TAXA_SEM_DISCO;
    a.remetente.emplace(std::move(remetente));
    a.contadores = m.contadores;
    a.estado = std::make_shared<EstadoDoGravador>();
    a.controle = std::make_shared<ControleDaParada>();
    a.controle->parar.store(true);
    auto estado = a.estado;
    std::uint64_t quadros = 0;
    std::thread devolve([&, r = std::move(receptor)]() mutable {
      MensagemAoEscritor msg;
      while (r.receber_ate(qz::relogio().agora() + std::chrono::seconds(10), msg) == ReceptorDoEscritor::Estado::mensagem) {
        auto* b = std::get_if<MensagemAoEscritor::Bloco>(&msg.conteudo);
        if (!b) break;
        quadros += b->quadros;
        estado->bytes_pendentes.fetch_sub(b->bytes.size());
        r.devolver(std::move(b->bytes));
      }
    });
    const double t0 = segundos_de_processador();
    (void)drenar_anel_de_gravacao(std::move(a));
    devolve.join();
    r.nosso = segundos_de_processador() - t0;
    if (!piso_primeiro) r.piso = piso();
    if (quadros != quadros_do_anel) {
      state.SkipWithError("not every frame was drained");
      return std::nullopt;
    }
    return r;
  });
}
BENCHMARK(BM_DrenoDoGravador)->Arg(64)->Arg(1024)->Iterations(9)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- the start of a take ---------------------------------------------------------------------

// The floor: `arquivos` files of an 80-byte header each, created on 64 threads, then all of
// them synced on the same threads, then the folder synced once. Seconds. With `intercalado`,
// each thread syncs each file as soon as it has made it instead (the second floor): the
// syncs then commit a few creations at a time while the others go on.
double piso_da_criacao(const fs::path& pasta, int arquivos, bool intercalado) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int> fds(static_cast<std::size_t>(arquivos), -1);
  std::atomic<bool> falhou{false};
  auto em_paralelo = [&](auto&& fazer) {
    std::atomic<int> proximo{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 64; ++t)
      threads.emplace_back([&] {
        for (int i = proximo++; i < arquivos; i = proximo++) fazer(static_cast<std::size_t>(i));
      });
    for (auto& t : threads) t.join();
  };
  em_paralelo([&](std::size_t i) {
    const char cabecalho[80] = {};
    const int fd =
        ::open((pasta / fmt::format("{:04} piso.wav", i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, cabecalho, sizeof cabecalho) != sizeof cabecalho || (intercalado && ::fsync(fd) != 0))
      falhou = true;
    fds[i] = fd;
  });
  if (!intercalado)
    em_paralelo([&](std::size_t i) {
      if (fds[i] >= 0 && ::fsync(fds[i]) != 0) falhou = true;
    });
  const int d = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0 || ::fsync(d) != 0) falhou = true;
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (d >= 0) ::close(d);
  for (int fd : fds)
    if (fd >= 0) ::close(fd);  // the take keeps its files open too; closing is not timed
  return falhou ? -1 : t;
}

// Writes out whatever the file system holds for the folder's disk, so that each measure starts
// with nothing left over from the one before (the files a round removed, a take's final
// headers) to commit on its behalf.
void assentar_o_disco(const fs::path& pasta) {
  const int d = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    (void)::syncfs(d);
    ::close(d);
  }
}

// Runs `medir(pasta)` (seconds, or negative with the error set) beside the two floors of as
// many files, on the same file system, in rounds (em_rodadas) that take the three in turns
// (ours first, then the floor first, then the second floor first): the disk's latency moves
// several times over from one second to the next on a shared machine.
template <class Medir>
void contra_o_piso(benchmark::State& state, const std::string& nome, Medir medir) {
  const auto faixas = static_cast<int>(state.range(0));
  em_rodadas(state, 0, [&](int rodada) -> std::optional<Rodada> {
    const fs::path pasta = pasta_de_medida(nome + "-" + std::to_string(faixas));
    fs::create_directories(pasta / "piso");
    fs::create_directories(pasta / "segundo piso");
    Rodada r;
    double segundo = 0;
    for (int k = 0; k < 3; ++k) {
      assentar_o_disco(pasta);
      switch ((rodada + k) % 3) {
        case 0:
          r.nosso = medir(pasta, faixas);
          if (r.nosso < 0) return std::nullopt;
          break;
        case 1:
          r.piso = piso_da_criacao(pasta / "piso", faixas, false);
          if (r.piso < 0) return state.SkipWithError("the floor's files failed"), std::nullopt;
          break;
        default:
          segundo = piso_da_criacao(pasta / "segundo piso", faixas, true);
          if (segundo < 0) return state.SkipWithError("the second floor's files failed"), std::nullopt;
          r.segundo_piso = segundo;
      }
    }
    apagar_medida(pasta);
    return r;
  });
}

constexpr int RODADAS_DO_INICIO = 30;

// Opening a take of 1024 tracks: files, folder, journal, disk reserve, ring, threads and the
// device's stream. A ring of one second; BM_InicioDaTomadaComAnelDe10s makes the ten seconds
// (two gigabytes) a take really asks for.
void inicio_da_tomada(benchmark::State& state, float segundos_de_anel) {
  contra_o_piso(state, "inicio", [&](const fs::path& pasta, int faixas) {
    TomadaVirtual v(static_cast<std::uint16_t>(faixas), 48000, pasta);
    v.pedido.segundos_de_anel = segundos_de_anel;
    const auto t0 = std::chrono::steady_clock::now();
    auto t = TomadaDeTeste::abrir(v.placa, v.pedido);
    const double n = segundos_desde(t0);
    if (!t) {
      state.SkipWithError(t.error().c_str());
      return -1.0;
    }
    (void)(*t)->fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou));
    return n;
  });
}
void BM_InicioDaTomada(benchmark::State& state) { inicio_da_tomada(state, 1.0f); }
BENCHMARK(BM_InicioDaTomada)->Arg(1024)->Iterations(RODADAS_DO_INICIO)->Unit(benchmark::kMillisecond)->UseManualTime();
void BM_InicioDaTomadaComAnelDe10s(benchmark::State& state) { inicio_da_tomada(state, 10.0f); }
BENCHMARK(BM_InicioDaTomadaComAnelDe10s)
    ->Arg(1024)
    ->Iterations(RODADAS_DO_INICIO)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The track files alone, as the start makes them.
void BM_CriarFaixas(benchmark::State& state) {
  contra_o_piso(state, "faixas", [&](const fs::path& pasta, int faixas) {
    const fs::path nossa = pasta / "Take 1";
    fs::create_directories(nossa);
    std::vector<fs::path> caminhos;
    for (int i = 0; i < faixas; ++i) caminhos.push_back(nossa / fmt::format("{:04} Canal.wav", i + 1));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = criar_wavs_de_faixas(nossa, caminhos, 48000, sistema_de_arquivos_real());
    const double n = segundos_desde(t0);
    if (!r) {
      state.SkipWithError(r.error().descrever().c_str());
      return -1.0;
    }
    return n;
  });
}
BENCHMARK(BM_CriarFaixas)->Arg(1024)->Iterations(RODADAS_DO_INICIO)->Unit(benchmark::kMillisecond)->UseManualTime();

// The disk alone: 256 MiB in 1 MiB writes, then fsync.
void BM_DiscoEscritaSequencial(benchmark::State& state) {
  const fs::path pasta = pasta_de_medida("sequencial");
  std::vector<char> bloco(1 << 20, 1);
  constexpr int blocos = 256;
  for (auto _ : state) {
    const int fd = ::open((pasta / "seq.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int i = 0; i < blocos; ++i)
      if (::write(fd, bloco.data(), bloco.size()) != static_cast<ssize_t>(bloco.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * blocos * (1 << 20));
  apagar_medida(pasta);
}
BENCHMARK(BM_DiscoEscritaSequencial)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under one checkpoint: per file, one second of 48 kHz 24-bit audio appended, 80
// bytes rewritten at the start, fsync; for as many files as a take has tracks.
void BM_DiscoFsyncDeCheckpoint(benchmark::State& state) {
  const auto arquivos = static_cast<int>(state.range(0));
  const fs::path pasta = pasta_de_medida("fsync-" + std::to_string(arquivos));
  std::vector<int> fds;
  for (int i = 0; i < arquivos; ++i)
    fds.push_back(::open((pasta / fmt::format("f{}", i)).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::vector<char> segundo(48000 * 3, 2);
  char cabecalho[80] = {};
  for (auto _ : state) {
    for (int fd : fds) {
      ::lseek(fd, 0, SEEK_END);
      if (::write(fd, segundo.data(), segundo.size()) < 0) state.SkipWithError("write");
      if (::pwrite(fd, cabecalho, sizeof cabecalho, 0) < 0) state.SkipWithError("pwrite");
    }
    for (int fd : fds) ::fsync(fd);
  }
  for (int fd : fds) ::close(fd);
  apagar_medida(pasta);
}
BENCHMARK(BM_DiscoFsyncDeCheckpoint)->Arg(64)->Arg(128)->Arg(256)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

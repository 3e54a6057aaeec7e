// StudioLive timings.
//
// AbrirAteAoVivo: from `abrir_studiolive` to ao-vivo against the simulated console with a
// 32-channel state (connect, subscribe, the state in "CK" pieces, unpacking, the mirror and
// the whole neutral state sent as events). Beside it, PisoDaTransferencia: a bare TCP client
// that connects, subscribes and reads until the last piece has arrived: the floor the console
// and the loopback set.
//
// LerEstadoCompleto: one full state from its compressed bytes to the neutral changes (inflate,
// UBJSON, flattening, counting, the reader on every key). Beside it, InflarZlib: a bare zlib
// inflate of the same bytes; and AbrirZb: inflate plus UBJSON, to show where the time goes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "comum/eventos.hpp"
#include "comum/simulador.hpp"
#include "mesas/studiolive/studiolive.hpp"
#include "mesas/studiolive/studiolive_leitor.hpp"
#include "mesas/studiolive/studiolive_tabela.hpp"
#include "mesas/studiolive/ucnet.hpp"
#include "mesas/studiolive/ucnet_estado.hpp"

using namespace qz::mesas;
using namespace std::chrono_literals;

namespace {

const std::string PAR = std::string(QZ_RAIZ_DO_FONTE) + "/tests/peers/console_studiolive.py";

qz::bench::Simulador& simulador() {
  static qz::bench::Simulador s(QZ_RAIZ_DO_FONTE, "console_studiolive.py", {"--porta", "0", "--canais", "32"});
  return s;
}

// The same 32-channel state, as the console's compressed bytes.
const Bytes& estado_comprimido() {
  static const Bytes b = [] {
    Bytes r;
    const std::string cmd = "/usr/bin/python3 " + PAR + " --estado --canais 32";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      int c;
      while ((c = std::fgetc(p)) != EOF) r.push_back(static_cast<std::uint8_t>(c));
      ::pclose(p);
    }
    return r;
  }();
  return b;
}

void AbrirAteAoVivo(benchmark::State& state) {
  const auto porta = simulador().porta();
  if (!porta) {
    state.SkipWithError("the simulated console did not start");
    return;
  }
  std::size_t mudancas = 0;
  for (auto _ : state) {
    qz::bench::EventosDaSessao ev;
    auto s = abrir_studiolive("127.0.0.1", porta, std::nullopt, cadencia_studiolive(), ev.canal());
    if (!s || !ev.esperar("ao-vivo")) {
      state.SkipWithError("the session did not go live");
      return;
    }
    state.PauseTiming();
    mudancas = ev.mudancas;
    (*s)->fechar();
    state.ResumeTiming();
  }
  state.counters["mudancas"] = static_cast<double>(mudancas);
}
BENCHMARK(AbrirAteAoVivo)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void PisoDaTransferencia(benchmark::State& state) {
  const auto porta = simulador().porta();
  const Bytes jm = montar_quadro_ucnet("JM", carga_jm(json_de_inscricao("QZ Control", "0123456789abcdef")), ENDERECO_UCNET);
  std::vector<std::uint8_t> buf(65536);
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(porta);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::send(fd, jm.data(), jm.size(), 0) < 0) {
      state.SkipWithError("no connection");
      ::close(fd);
      return;
    }
    Bytes fluxo;
    MontagemDePedacos m;
    bool completo = false;
    while (!completo) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      fluxo.insert(fluxo.end(), buf.begin(), buf.begin() + n);
      for (const auto& q : separar_quadros_ucnet(fluxo))
        if (q.e("CK"))
          if (auto pd = ler_pedaco_ck(q.carga); pd && reunir_pedacos_ucnet(m, pd->deslocamento, pd->total, pd->pedaco))
            completo = true;
    }
    ::close(fd);
    if (!completo) {
      state.SkipWithError("the state did not arrive");
      return;
    }
  }
}
BENCHMARK(PisoDaTransferencia)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void LerEstadoCompleto(benchmark::State& state) {
  const Bytes& z = estado_comprimido();
  std::size_t mudancas = 0;
  for (auto _ : state) {
    auto arvore = abrir_zb(z);
    if (!arvore) {
      state.SkipWithError("the state did not unpack");
      return;
    }
    EstadoStudioLive e;
    achatar_estado(*arvore, "", e.valores);
    e.listas = listas_de_fontes_geq(*arvore);
    e.contagens = contar_faixas_studiolive(e.valores);
    auto m = ler_estado_completo_studiolive(e, e.contagens);
    mudancas = m.size();
    benchmark::DoNotOptimize(m);
  }
  state.counters["mudancas"] = static_cast<double>(mudancas);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * z.size()));
}
BENCHMARK(LerEstadoCompleto)->Unit(benchmark::kMicrosecond);

void AbrirZb(benchmark::State& state) {
  const Bytes& z = estado_comprimido();
  for (auto _ : state) {
    auto arvore = abrir_zb(z);
    benchmark::DoNotOptimize(arvore);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * z.size()));
}
BENCHMARK(AbrirZb)->Unit(benchmark::kMicrosecond);

void InflarZlib(benchmark::State& state) {
  const Bytes& z = estado_comprimido();
  for (auto _ : state) {
    auto b = inflar_zlib(z, DESCOMPRIMIDO_MAXIMO_UCNET);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * z.size()));
}
BENCHMARK(InflarZlib)->Unit(benchmark::kMicrosecond);

}  // namespace

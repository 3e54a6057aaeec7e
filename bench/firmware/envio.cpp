// The block transfer of a 40 MiB image to the simulated console in update mode on loopback,
// beside its floor: the same 163,840 data frames of 264 bytes, each waiting for its 8-byte
// acknowledgement before the next leaves (one frame in flight), against an echo that answers
// at once.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <thread>

#include "console_de_atualizacao.hpp"
#include "korva-updater/envio.hpp"

namespace {

using namespace qz::korva;

constexpr std::size_t TAMANHO = 40u << 20;
constexpr Ipv4 LOCAL = 0x7F000001;

PecaDeFirmware imagem() {
  PecaDeFirmware p;
  p.sp = 1;
  p.nome = "QZ32.SP1";
  p.dados.resize(TAMANHO);
  // The product is cut to its low byte. As 31 is odd, 256 consecutive bytes take each value once:
  // 0, 31, 62 and so on, with i = 9 giving 279 - 256 = 23.
  for (std::size_t i = 0; i < TAMANHO; ++i) p.dados[i] = static_cast<std::uint8_t>(i * 31);
  return p;
}

void EnvioParaAMesaSimulada(benchmark::State& s) {
  ::setenv("QZ_RAIZ", QZ_RAIZ_PADRAO, 0);
  teste::ConsoleDeAtualizacao mesa({"--sem-blocos"});
  if (!mesa.pronto()) {
    s.SkipWithError("the simulated console did not start");
    return;
  }
  // Built before the timed loop, so filling 40 MiB stays out of the figure.
  const auto p = imagem();
  ConfigDeEnvio c;
  c.porta = mesa.porta_tcp();
  for (auto _ : s) {
    auto r = enviar_peca(LOCAL, p, c, {});
    if (!r) s.SkipWithError(r.error().texto().c_str());
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * TAMANHO));
  s.counters["blocos"] = static_cast<double>(blocos_de(TAMANHO));
}

// The floor: write a 264-byte frame, read the 8-byte acknowledgement, 163,840 times.
void PisoDeUmQuadroEmVoo(benchmark::State& s) {
  int servidor = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(LOCAL);
  ::bind(servidor, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(servidor, 1);
  // The port was left at zero, so the kernel picks a free one at bind. getsockname writes it back
  // into `a`, which the client's connect then uses.
  socklen_t n = sizeof a;
  ::getsockname(servidor, reinterpret_cast<sockaddr*>(&a), &n);
  std::thread eco([servidor] {
    int c = ::accept(servidor, nullptr, nullptr);
    const int sim = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &sim, sizeof sim);
    std::uint8_t b[TAMANHO_DO_QUADRO_DE_DADOS];
    std::uint8_t ack[8] = {0x80, 6, 0xFF, 0, 0, 0, 0, 0};
    for (;;) {
      // TCP keeps no frame boundaries and recv may return part of a frame, so the echo counts
      // bytes up to a whole frame before it answers.
      std::size_t lido = 0;
      while (lido < sizeof b) {
        const ssize_t k = ::recv(c, b + lido, sizeof b - lido, 0);
        // Zero means that the client has closed its end. This is how the thread finishes once the
        // measurement is over.
        if (k <= 0) {
          ::close(c);
          return;
        }
        lido += static_cast<std::size_t>(k);
      }
      ::send(c, ack, sizeof ack, MSG_NOSIGNAL);
    }
  });
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Without Nagle's algorithm a small frame leaves at once instead of being held back to be joined
  // with later data.
  const int sim = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &sim, sizeof sim);
  std::array<std::uint8_t, TAMANHO_DO_BLOCO> bloco{};
  const auto blocos = blocos_de(TAMANHO);
  for (auto _ : s) {
    for (std::uint64_t k = 0; k < blocos; ++k) {
      // The offset advances 256 bytes per frame, the last being 163,839 * 256 = 41,942,784, well
      // within 32 bits. Building the frame is timed along with the exchange.
      const auto q = montar_quadro_de_dados(static_cast<std::uint32_t>(k * 256), bloco);
      ::send(c, q.data(), q.size(), MSG_NOSIGNAL);
      std::uint8_t ack[8];
      std::size_t lido = 0;
      // The next frame leaves only after this loop, which is what keeps a single frame in flight.
      while (lido < sizeof ack) {
        const ssize_t r = ::recv(c, ack + lido, sizeof ack - lido, 0);
        if (r <= 0) break;
        lido += static_cast<std::size_t>(r);
      }
    }
  }
  ::close(c);
  // The join has to follow the close of the client socket: the echo would otherwise stay blocked
  // in recv and the join would not return.
  eco.join();
  ::close(servidor);
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * TAMANHO));
  s.counters["blocos"] = static_cast<double>(blocos);
}

}  // namespace

// One iteration already holds 163,840 round trips. Wall time is used because the thread spends
// much of each trip waiting, which its processor time would leave out.
BENCHMARK(PisoDeUmQuadroEmVoo)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(EnvioParaAMesaSimulada)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Peak computation against the floor of the same job: reading the file sequentially in the
// same 16384-frame blocks, page cache warm in both cases.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qz-studio-projeto/picos.hpp"

namespace {

namespace fs = std::filesystem;

// One row of the benchmarks' table: nome ends up in the file name and the label, and etiqueta goes
// straight into the WAV header's format tag, where 1 is integer PCM and 3 is IEEE float.
struct Formato {
  const char* nome;
  std::uint16_t etiqueta, canais, bits;
};
constexpr Formato FORMATOS[] = {{"s24-mono", 1, 1, 24}, {"s16-stereo", 1, 2, 16}, {"f32-stereo", 3, 2, 32}};
constexpr std::uint32_t TAXA = 48000;
constexpr std::uint64_t SEGUNDOS = 60;

// Appends the low `bytes` bytes of v, least significant first, as WAV fields and samples need:
// 48000 (0xBB80) in 4 bytes gives 80 BB 00 00.
void por(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One minute of a decaying sine with noise, written once per format.
fs::path arquivo_de(const Formato& f) {
  const fs::path p = fs::temp_directory_path() / (std::string("qz-bench-picos-") + f.nome + ".wav");
  // A file left by an earlier run is used as it is, so a change to the samples or the header shows
  // only once the old file is deleted.
  if (fs::exists(p)) return p;
  const std::uint64_t amostras = TAXA * SEGUNDOS * f.canais;
  const std::uint64_t bytes = amostras * f.bits / 8;
  std::string s = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data header make 36.
  por(s, 36 + bytes, 4);
  s += "WAVEfmt ";
  por(s, 16, 4);
  por(s, f.etiqueta, 2);
  por(s, f.canais, 2);
  por(s, TAXA, 4);
  por(s, TAXA * f.canais * f.bits / 8, 4);
  por(s, f.canais * f.bits / 8, 2);
  por(s, f.bits, 2);
  s += "data";
  por(s, bytes, 4);
  s.reserve(s.size() + bytes);
  std::uint32_t ruido = 12345;
  // i counts samples over all channels, so the 96000-sample decay restarts every 2 s in mono and
  // every 1 s in stereo.
  for (std::uint64_t i = 0; i < amostras; ++i) {
    ruido = ruido * 1664525u + 1013904223u;
    const double x = 0.8 * std::sin(static_cast<double>(i) * 0.0371) * std::exp(-static_cast<double>(i % 96000) / 40000.0) +
                     0.05 * (static_cast<double>(ruido >> 8) / 16777216.0 - 0.5);
    if (f.etiqueta == 3) {
      float v = static_cast<float>(x);
      std::uint32_t u;
      std::memcpy(&u, &v, 4);
      por(s, u, 4);
    } else {
      // Full scale is 32767 at 16 bits; |x| stays under 0.83, so nothing overflows. A negative
      // sample is sign-extended to 64 bits and por keeps its low bytes: -1 in 24 bits becomes FF
      // FF FF.
      const double escala = std::ldexp(1.0, f.bits - 1) - 1;
      por(s, static_cast<std::uint64_t>(static_cast<std::int64_t>(std::lround(x * escala))), f.bits / 8);
    }
  }
  std::ofstream(p, std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
  return p;
}

void BM_CalcularPicos(benchmark::State& estado) {
  const Formato& f = FORMATOS[estado.range(0)];
  const fs::path p = arquivo_de(f);
  estado.SetLabel(f.nome);
  for (auto _ : estado) {
    auto picos = qz::projeto::calcular_picos(p);
    if (!picos) estado.SkipWithError(picos.error().c_str());
    benchmark::DoNotOptimize(picos);
  }
  estado.SetBytesProcessed(static_cast<std::int64_t>(estado.iterations()) * static_cast<std::int64_t>(fs::file_size(p)));
}

void BM_LeituraSequencial(benchmark::State& estado) {
  const Formato& f = FORMATOS[estado.range(0)];
  const fs::path p = arquivo_de(f);
  estado.SetLabel(f.nome);
  // Frames turned into bytes: 16384 frames of s24-mono are 49152 bytes, of f32-stereo 131072.
  std::vector<char> bloco(qz::projeto::QUADROS_POR_BLOCO_DE_LEITURA * f.canais * f.bits / 8);
  for (auto _ : estado) {
    // Opening and closing are timed too, since calcular_picos also starts from a path.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd, bloco.data(), bloco.size());
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  estado.SetBytesProcessed(static_cast<std::int64_t>(estado.iterations()) * static_cast<std::int64_t>(fs::file_size(p)));
}

// The range's values index FORMATOS, so a format added there needs the upper bound raised in both
// registrations.
BENCHMARK(BM_CalcularPicos)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeituraSequencial)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

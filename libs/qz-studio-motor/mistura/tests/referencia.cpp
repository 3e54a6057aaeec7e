// The block mixer driven from the command line for the numpy reference:
//   misturar PLANO.json PASTA INICIO QUADROS CANAIS SAIDA.f32   the plan rendered in 4096-frame blocks
// Samples travel as raw little-endian f32.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qz-studio-motor/mistura/mistura.hpp"

using namespace qz;
using namespace qz::motor;

namespace {

// A file that can't be opened gives an empty string rather than an error, so the failure only
// shows up in whatever parses the text.
std::string ler_texto(const char* c) {
  std::ifstream f(c, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A failed open leaves the stream in a failed state, so the write does nothing and the result is
// false.
bool escrever_f32(const char* c, const std::vector<float>& v) {
  std::ofstream f(c, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  return static_cast<bool>(f);
}

json::Json ler_json(const char* c) { return json::Json::parse(ler_texto(c)); }

constexpr std::size_t B = QUADROS_POR_BLOCO_DA_MISTURA;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  // Eight counts the program name, the command and its six arguments.
  if (cmd == "misturar" && argc == 8) {
    auto plano = plano::ler_plano(ler_json(argv[2]));
    if (!plano) {
      std::fprintf(stderr, "%s\n", plano.error().c_str());
      return 1;
    }
    auto e = preparar_mistura(argv[3]);
    const std::uint64_t inicio = std::stoull(argv[4]), quadros = std::stoull(argv[5]);
    const auto canais = static_cast<std::uint16_t>(std::stoul(argv[6]));
    std::vector<float> saida(quadros * canais);
    for (std::uint64_t f = 0; f < quadros; f += B) {
      // The last block may be short: 10000 frames run as 4096, 4096 and 1808.
      const std::uint64_t n = std::min<std::uint64_t>(B, quadros - f);
      // `f` indexes the output from 0 while `inicio + f` is the position in the plan. The same `e`
      // serves every block and carries the mixer's state forward, so blocks go in ascending order.
      preparar_bloco(*plano, *e, inicio + f, n, canais, std::span<float>(saida.data() + f * canais, n * canais), {});
    }
    // Warnings don't affect the exit code.
    for (const auto& a : e->avisos) std::fprintf(stderr, "aviso: %s\n", a.c_str());
    return escrever_f32(argv[7], saida) ? 0 : 1;
  }
  return 2;
}

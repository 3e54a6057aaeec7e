// Renders the demo mixer natively, as the page's worklet does with the WebAssembly module:
// the parameters applied, a fade in, then the input in 128-frame quanta.
//   qz-mesa-referencia <canais> <taxa> <quadros> <parametros.f32> <entrada.f32> <saida.f32>
// The input holds each channel's frames one channel after the other; the output the left
// channel's frames, then the right's. Floats are little-endian 32-bit.
#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "qz-mesa-web/mesa_do_demo.hpp"

namespace {
std::vector<float> ler(const char* caminho) {
  std::ifstream f(caminho, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(f)), {});
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "use: qz-mesa-referencia <canais> <taxa> <quadros> <parametros> <entrada> <saida>\n";
    return 2;
  }
  const auto canais = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const float taxa = std::strtof(argv[2], nullptr);
  const std::size_t quadros = std::strtoull(argv[3], nullptr, 10);
  const auto parametros = ler(argv[4]);
  const auto entrada = ler(argv[5]);
  if (entrada.size() != canais * quadros) {
    std::cerr << "the input holds " << entrada.size() << " samples, not " << canais * quadros << "\n";
    return 1;
  }
  qz::mesaweb::MesaDoDemo mesa;
  if (!mesa.preparar(canais, taxa)) return 1;
  mesa.aplicar(parametros);
  mesa.surgir();
  std::vector<float> saida(2 * quadros);
  for (std::size_t q = 0; q < quadros; q += qz::mesaweb::QUANTUM) {
    const std::size_t n = std::min<std::size_t>(qz::mesaweb::QUANTUM, quadros - q);
    for (std::uint32_t c = 0; c < canais; ++c) {
      float* e = mesa.entrada(c);
      std::fill(e, e + qz::mesaweb::QUANTUM, 0.0f);
      std::copy_n(entrada.data() + c * quadros + q, n, e);
    }
    mesa.processar(qz::mesaweb::QUANTUM);
    std::copy_n(mesa.saida(0), n, saida.data() + q);
    std::copy_n(mesa.saida(1), n, saida.data() + quadros + q);
  }
  std::ofstream(argv[6], std::ios::binary).write(reinterpret_cast<const char*>(saida.data()),
                                                 static_cast<std::streamsize>(saida.size() * 4));
  return 0;
}

// The program's native MP3 reader (FFmpeg) decoding a whole file, for the page tests, which
// compare qz-mp3.wasm with it.
//   qz-mp3-referencia <arquivo.mp3> <saida.f32>
// Writes the playable mono samples as little-endian 32-bit floats and prints "<total> <taxa>".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "qz-studio-motor/importar/mp3_em_blocos.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "use: qz-mp3-referencia <arquivo.mp3> <saida.f32>\n";
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  auto leitor = qz::motor::montar_leitor_de_mp3(bytes);
  if (!leitor) {
    std::cerr << leitor.error() << "\n";
    return 1;
  }
  std::vector<float> amostras(leitor->total);
  qz::motor::ler_mp3_em_blocos(*leitor, 0, amostras);
  std::ofstream s(argv[2], std::ios::binary);
  s.write(reinterpret_cast<const char*>(amostras.data()), static_cast<std::streamsize>(amostras.size() * 4));
  std::cout << leitor->total << " " << leitor->taxa << "\n";
  return s ? 0 : 1;
}

/*
 * Decodes one MP3 with both the native reader and LeitorEmBlocos, prints what each found on
 * opening, then shows where their samples differ most.
 */
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>
#include "qz-mp3/leitor.hpp"
#include "qz-studio-motor/importar/mp3_em_blocos.hpp"
int main(int, char** argv) {
  std::ifstream f(argv[1], std::ios::binary);
  std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(f)), {});
  auto n = qz::motor::montar_leitor_de_mp3(b);
  if (!n) { std::printf("native fail\n"); return 1; }
  qz::mp3::LeitorEmBlocos m;
  int r = (int)m.abrir(b.data(), b.size());
  std::printf("native: frames %llu atraso %llu total %llu pos0 %llu ini0 %u taxa %u\n", (unsigned long long)n->quadros_mp3(),
    (unsigned long long)n->atraso, (unsigned long long)n->total, (unsigned long long)n->posicoes[0], n->inicios[0], n->taxa);
  std::printf("mine: r %d frames %zu atraso %llu total %llu taxa %u\n", r, m.quadros_mp3(), (unsigned long long)m.atraso(), (unsigned long long)m.total(), m.taxa());
  // The native total sizes both buffers and both reads, so the comparison covers the native
  // reader's range even if the totals printed above differ.
  std::size_t N = n->total;
  std::vector<float> a(N), c(N);
  qz::motor::ler_mp3_em_blocos(*n, 0, a);
  m.ler(0, c.data(), N);
  double mx = 0; std::size_t at = 0;
  // The strict comparison keeps the earliest index when several samples tie for the largest error.
  for (std::size_t i = 0; i < N; ++i) if (std::fabs(a[i]-c[i]) > mx) { mx = std::fabs(a[i]-c[i]); at = i; }
  // Adding atraso turns a playable index into one counted from the first decoded sample: with
  // atraso 1105, sample 47 gives 1152 / 1152, frame 1.
  std::printf("max err %g at %zu (frame %zu)\n", mx, at, (at + m.atraso())/1152);
  for (std::size_t i = at; i < at + 5 && i < N; ++i) std::printf("  %zu %f %f\n", i, a[i], c[i]);
  return 0;
}

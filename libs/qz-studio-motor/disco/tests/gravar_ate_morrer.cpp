// Records from a virtual device at real pace until it is killed. The crash test starts it,
// waits for a few checkpoints, kills it with SIGKILL and recovers the take it leaves.
// Usage: qz-gravar-ate-morrer FOLDER CHANNELS RATE SEED PERIOD_MS
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qz-studio-motor/placa/placa_virtual.hpp"
#include "tomada_de_teste.hpp"

int main(int argc, char** argv) {
  using namespace qz::motor;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s FOLDER CHANNELS RATE SEED PERIOD_MS\n", argv[0]);
    return 2;
  }
  const auto canais = static_cast<std::uint16_t>(std::stoul(argv[2]));
  const auto taxa = static_cast<std::uint32_t>(std::stoul(argv[3]));
  AparelhoVirtual ap;
  ap.id = "virtual";
  ap.canais = canais;
  ap.taxa = taxa;
  ap.gerador = gerador_ruido(std::stoull(argv[4]), 0.8f);
  ap.roteiro = {{PacoteDeCaptura{480}}, true, RitmoDaCaptura::tempo_real};
  PlacaVirtual placa;
  placa.acrescentar_aparelho(ap);

  PedidoDaTomadaDeTeste p;
  p.pasta = argv[1];
  p.aparelho = ap.id;
  p.canais = canais;
  p.taxa = taxa;
  p.periodo = std::chrono::milliseconds(std::stoul(argv[5]));
  for (std::uint16_t c = 0; c < canais; ++c) p.canais_das_faixas.push_back(c);
  auto tomada = TomadaDeTeste::abrir(placa, p);
  if (!tomada) {
    std::fprintf(stderr, "%s\n", tomada.error().c_str());
    return 1;
  }
  std::printf("gravando\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

// The firmware image decoder (libs/korva-updater, pacote): any input either fails with
// one of its texts or decodes to half its body; encoding the result again with the file's own
// alphabet gives the body back.
#include <cstdint>

#include "apoio.hpp"
#include "korva-updater/pacote.hpp"

using namespace qz::korva;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const Vista d(dados, tamanho);
  auto r = decodificar_sp(d);
  if (!r) {
    QZ_EXIGIR(!r.error().empty() && r.error().starts_with("arquivo .SP "));
    return 0;
  }
  QZ_EXIGIR(tamanho >= 260 && tamanho % 2 == 0);
  QZ_EXIGIR(r->dados.size() == (tamanho - CABECALHO_DO_SP) / 2 && r->dados.size() <= IMAGEM_MAXIMA);
  QZ_EXIGIR(r->tipo == (d[256] | d[257] << 8));
  const std::size_t a = d[1];
  for (std::size_t i = 0; i < r->dados.size(); ++i) {
    QZ_EXIGIR(d[CABECALHO_DO_SP + 2 * i] == d[a + (r->dados[i] >> 4)]);
    QZ_EXIGIR(d[CABECALHO_DO_SP + 2 * i + 1] == d[a + (r->dados[i] & 15)]);
  }
  return 0;
}

// The firmware package reader (libs/korva-updater, pacote) on a ZIP archive in memory:
// any archive either fails with a text or gives a package whose parts are sorted, of distinct
// known kinds, of one known model, and within the image limit.
#include <cstdint>

#include "apoio.hpp"
#include "korva-updater/pacote.hpp"

using namespace qz::korva;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  auto r = ler_pacote_em_memoria(Vista(dados, tamanho));
  if (!r) {
    QZ_EXIGIR(!r.error().empty());
    return 0;
  }
  QZ_EXIGIR(r->modelo != nullptr && !r->pecas.empty() && r->pecas.size() <= 3);
  std::uint8_t anterior = 0;
  for (const auto& p : r->pecas) {
    QZ_EXIGIR(p.sp == 1 || p.sp == 5 || p.sp == 6);
    QZ_EXIGIR(p.sp > anterior);
    anterior = p.sp;
    QZ_EXIGIR(!p.dados.empty() && p.dados.size() <= IMAGEM_MAXIMA);
    QZ_EXIGIR(tipo_da_peca(p.nome) == p.sp);
    QZ_EXIGIR(modelo_pelo_nome(p.nome) == r->modelo);
    QZ_EXIGIR(p.sp != 5 || r->modelo->tem_sp5);
  }
  return 0;
}

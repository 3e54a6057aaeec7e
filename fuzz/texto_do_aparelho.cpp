// The device text of the link (src/mesas/texto_do_aparelho): the input is the text a console
// answers, read both as the payload of a well-formed type-57 frame and as a raw frame.
#include <cstdint>

#include "apoio.hpp"
#include "mesas/texto_do_aparelho.hpp"
#include "nucleo/quadro.hpp"

using namespace qz;

namespace {

bool hex_maiusculo(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

void conferir(const std::optional<mesas::TextoDoAparelho>& t) {
  if (!t) return;
  QZ_EXIGIR(t->nome_do_aparelho || t->versao_do_firmware || t->build_do_firmware || t->uid_do_chip);
  if (t->uid_do_chip) {
    QZ_EXIGIR(t->uid_do_chip->size() == 24 && hex_maiusculo(*t->uid_do_chip));
    // An identified console's code is the one its uid gives.
    QZ_EXIGIR(t->codigo_de_identidade == mesas::codigo_do_chip(*t->uid_do_chip));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const nucleo::Vista d(dados, tamanho);
  conferir(mesas::ler_texto_do_aparelho(d));
  if (auto q = nucleo::montar_quadro(nucleo::TIPO_TEXTO, d.first(std::min(d.size(), nucleo::CARGA_MAXIMA))))
    conferir(mesas::ler_texto_do_aparelho(*q));
  return 0;
}

// The link frame codec (src/nucleo/quadro): any datagram splits into frames that each pass the
// check and read back; a frame read and rebuilt gives the same bytes; the pair and id readers
// take any payload.
#include <cstdint>
#include <variant>

#include "apoio.hpp"
#include "nucleo/quadro.hpp"

using namespace qz::nucleo;

namespace {

// Type byte and payload of a parsed frame, as the builder takes them.
std::pair<std::uint8_t, Bytes> tipo_e_carga(Vista q) { return {tipo_do_quadro(q), Bytes(carga_do_quadro(q).begin(), carga_do_quadro(q).end())}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const Vista d(dados, tamanho);
  const auto quadros = separar_quadros(d);
  std::size_t pos = 0;
  for (const Vista q : quadros) {
    // Back to back from the start of the datagram.
    QZ_EXIGIR(q.data() == d.data() + pos);
    pos += q.size();
    QZ_EXIGIR(quadro_valido(q));
    QZ_EXIGIR(ler_quadro(q).has_value());
    const auto [tipo, carga] = tipo_e_carga(q);
    const auto refeito = montar_quadro(tipo, carga);
    QZ_EXIGIR(refeito.has_value());
    QZ_EXIGIR(Bytes(q.begin(), q.end()) == *refeito);
  }
  QZ_EXIGIR(pos <= d.size());

  if (auto r = ler_quadro(d)) QZ_EXIGIR(quadro_valido(d));
  const auto pares = ler_pares(d);
  QZ_EXIGIR(pares.size() == d.size() / 4);
  QZ_EXIGIR(pares_em_bytes(pares) == Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(pares.size() * 4)));
  const auto ids = ler_ids(d);
  QZ_EXIGIR(ids.size() == d.size() / 2);
  // The whole input as the payload of a frame: built when it fits, and then it reads back.
  if (auto q = montar_quadro(d.empty() ? 0 : d[0], d)) {
    QZ_EXIGIR(d.size() <= CARGA_MAXIMA);
    QZ_EXIGIR(quadro_valido(*q) && separar_quadros(*q).size() == 1);
  } else {
    QZ_EXIGIR(d.size() > CARGA_MAXIMA);
  }
  return 0;
}

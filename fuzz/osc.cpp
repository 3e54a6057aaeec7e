// The OSC codec (src/mesas/osc): any datagram decodes to messages without a fault, and every
// decoded message encodes back to a datagram that decodes to the same message. The meter blob
// readers take any blob.
#include <bit>
#include <cstdint>
#include <variant>
#include <vector>

#include "apoio.hpp"
#include "mesas/osc.hpp"

using namespace qz::mesas;

namespace {

bool iguais(const ArgOsc& a, const ArgOsc& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<float>(&a)) return std::bit_cast<std::uint32_t>(*x) == std::bit_cast<std::uint32_t>(std::get<float>(b));
  return a == b;
}

bool iguais(const MensagemOsc& a, const MensagemOsc& b) {
  if (a.endereco != b.endereco || a.args.size() != b.args.size()) return false;
  for (std::size_t i = 0; i < a.args.size(); ++i)
    if (!iguais(a.args[i], b.args[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::span<const std::uint8_t> d(dados, tamanho);
  for (const auto& m : decodificar_osc(d)) {
    // An address the codec writes holds no NUL (the decoder stops at the first one).
    const auto escrito = codificar_osc(m.endereco, m.args);
    QZ_EXIGIR(escrito.size() % 4 == 0);
    const auto relido = decodificar_osc(escrito);
    if (!m.endereco.empty() && m.endereco != "#bundle") {
      QZ_EXIGIR(relido.size() == 1);
      QZ_EXIGIR(iguais(relido[0], m));
    }
    for (const auto& a : m.args)
      if (const auto* blob = std::get_if<std::vector<std::uint8_t>>(&a)) {
        const auto palavras = ler_palavras_do_blob(*blob);
        QZ_EXIGIR(palavras.size() * 4 + 4 <= blob->size() || palavras.empty());
        const std::size_t cabem = blob->size() >= 4 ? (blob->size() - 4) / 4 : 0;
        QZ_EXIGIR(palavras_do_blob(*blob, 0, cabem).size() == cabem);
      }
  }
  return 0;
}

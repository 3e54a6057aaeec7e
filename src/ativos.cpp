/*
 * Finds embedded assets by path through a generated hash table and unpacks them with Brotli.
 */
#include "ativos.hpp"

#include <brotli/decode.h>

#include "ativos_gerados.hpp"

namespace qz::ativos {

std::span<const Ativo> todos() { return gerados::ATIVOS; }

const Ativo* procurar(std::string_view caminho) {
  // The mask replaces a modulo, which requires a power-of-two table size.
  std::uint32_t h = gerados::hash(caminho) & (gerados::TABELA.size() - 1);
  std::uint16_t i = gerados::TABELA[h];
  // Slots hold index plus one, so 0 means empty. There is no probing: a different path in the slot
  // means not found.
  if (i == 0) return nullptr;
  const Ativo& a = gerados::ATIVOS[i - 1];
  return a.caminho == caminho ? &a : nullptr;
}

Resultado<std::string> descomprimir(const Ativo& a) {
  std::string saida(a.tamanho, '\0');
  std::size_t tamanho = saida.size();
  auto r = BrotliDecoderDecompress(a.comprimido.size(), reinterpret_cast<const std::uint8_t*>(a.comprimido.data()),
                                   &tamanho, reinterpret_cast<std::uint8_t*>(saida.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || tamanho != a.tamanho)
    return falha("the embedded asset " + std::string(a.caminho) + " is damaged");
  return saida;
}

}  // namespace qz::ativos

/*
 * Looks embedded files up by path, unpacks them and builds the page policy, all from tables
 * generated at build time.
 */
#include "embutido/ativos.hpp"

#include <brotli/decode.h>

#include "ativos_gerados.hpp"

namespace qz::ativos {

std::span<const Ativo> todos() { return gerados::ATIVOS; }

const Ativo* procurar(std::string_view caminho) {
  // The mask stands in for a modulo because the table size is a power of two. Slots hold index +
  // 1, so 0 means empty.
  std::uint32_t h = gerados::hash(caminho) & (gerados::TABELA.size() - 1);
  std::uint16_t i = gerados::TABELA[h];
  if (i == 0) return nullptr;
  const Ativo& a = gerados::ATIVOS[i - 1];
  // An unknown path can land on a used slot, so the text itself decides.
  return a.caminho == caminho ? &a : nullptr;
}

Resultado<std::string> descomprimir(const Ativo& a) {
  std::string saida(a.tamanho, '\0');
  std::size_t tamanho = saida.size();
  auto r = BrotliDecoderDecompress(a.comprimido.size(), reinterpret_cast<const std::uint8_t*>(a.comprimido.data()),
                                   &tamanho, reinterpret_cast<std::uint8_t*>(saida.data()));
  // A stream that unpacks to fewer bytes than recorded is refused too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || tamanho != a.tamanho)
    return falha("the embedded asset " + std::string(a.caminho) + " is damaged");
  return saida;
}

std::span<const std::string_view> hashes_de_scripts() { return gerados::HASHES_DE_SCRIPTS; }

std::string politica_de_conteudo() {
  std::string scripts = "script-src 'self' 'wasm-unsafe-eval'";
  for (std::string_view h : gerados::HASHES_DE_SCRIPTS) (scripts += ' ') += h;
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
         "connect-src 'self'; worker-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace qz::ativos

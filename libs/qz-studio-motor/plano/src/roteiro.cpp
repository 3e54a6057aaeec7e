/*
 * Reads a set list and a band fade from parsed JSON through the generic record reader, with
 * command-level variants where a missing or null argument succeeds as an empty optional.
 */
#include "qz-studio-motor/plano/roteiro.hpp"

#include "descricoes.hpp"

namespace qz::plano {

Resultado<Roteiro> ler_roteiro(const Json& valor) { return leitura::ler<Roteiro>(valor); }

Resultado<FadeDaBanda> ler_fade_da_banda(const Json& valor) {
  return leitura::ler<FadeDaBanda>(valor);
}

Resultado<std::optional<Roteiro>> ler_roteiro_do_comando(const Json* argumento) {
  if (!argumento || argumento->is_null()) return std::optional<Roteiro>{};
  auto lido = ler_roteiro(*argumento);
  // The detailed error of ler_roteiro is replaced by one fixed text, the same for every malformed
  // set list.
  if (!lido) return falha(std::string(TEXTO_ROTEIRO_ILEGIVEL));
  return std::optional<Roteiro>(std::move(*lido));
}

Resultado<std::optional<FadeDaBanda>> ler_fade_do_comando(const Json* argumento) {
  if (!argumento || argumento->is_null()) return std::optional<FadeDaBanda>{};
  QZ_TENTAR(FadeDaBanda fade, ler_fade_da_banda(*argumento));
  return std::optional<FadeDaBanda>(fade);
}

}  // namespace qz::plano

#pragma once
// A bound on what one input may make the code under test allocate at once: a multiple of the
// input's own size, with a floor. What a peer sends must not size an allocation beyond what it
// carried (a count read before the elements it counts, a reserve for a whole array), so a
// single request past the bound is reported as a fault with the input kept.
#include <cstddef>

namespace qz::fuzz {

inline constexpr std::size_t ALOCACAO_POR_BYTE_DA_ENTRADA = 64;
inline constexpr std::size_t ALOCACAO_MINIMA = std::size_t{1} << 20;

// The bound for the input now running (until the next call, or `sem_limite_de_alocacao`).
void limitar_alocacoes(std::size_t tamanho_da_entrada);
// A bound of its own, for code whose output a cap fixes rather than the input (decompression).
void limitar_alocacoes_a(std::size_t bytes);
void sem_limite_de_alocacao();

}  // namespace qz::fuzz

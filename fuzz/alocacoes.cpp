#include "alocacoes.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace qz::fuzz {

namespace {

std::atomic<std::size_t> limite{0};  // 0: no bound

}  // namespace

void limitar_alocacoes(std::size_t tamanho_da_entrada) {
  limite.store(ALOCACAO_MINIMA + ALOCACAO_POR_BYTE_DA_ENTRADA * tamanho_da_entrada);
}

void limitar_alocacoes_a(std::size_t bytes) { limite.store(bytes); }

void sem_limite_de_alocacao() { limite.store(0); }

}  // namespace qz::fuzz

// Called by the sanitizer's allocator on every allocation; nothing here may allocate.
extern "C" void __sanitizer_malloc_hook(const volatile void*, std::size_t tamanho) {
  const std::size_t l = qz::fuzz::limite.load(std::memory_order_relaxed);
  if (l == 0 || tamanho <= l) return;
  static const char texto[] = "property failed: one allocation is larger than the input allows\n";
  (void)!::write(2, texto, sizeof texto - 1);
  std::abort();
}

// Global operator new that remembers the largest request while a measure runs. Kept in a file
// of its own so that no caller sees it inlined.
#include "maior_alocacao.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> medindo{false};
std::atomic<std::size_t> maior{0};
}  // namespace

void* operator new(std::size_t n) {
  if (medindo.load(std::memory_order_relaxed)) {
    std::size_t atual = maior.load(std::memory_order_relaxed);
    while (n > atual && !maior.compare_exchange_weak(atual, n, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qz::teste {

void comecar_a_medir_alocacoes() {
  maior.store(0);
  medindo.store(true);
}

std::size_t parar_de_medir_alocacoes() {
  medindo.store(false);
  return maior.load();
}

}  // namespace qz::teste

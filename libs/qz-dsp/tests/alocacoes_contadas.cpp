// Global operator new and delete that count allocations while `contando` is set; kept in a file
// of their own so that no caller sees them inlined.
#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<bool> contando{false};
std::atomic<long> alocacoes{0};

void* operator new(std::size_t n) {
  if (contando.load(std::memory_order_relaxed)) alocacoes.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// Global operator new and delete that count allocations while `contando` is set; kept in a file
// of their own so that no caller sees them inlined. Test binaries compile their files in batches,
// so they are also marked noinline: inlined into a caller, GCC pairs the caller's `new` with the
// `free` here and warns of a mismatch that is not one (both go through malloc).
#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<bool> contando{false};
std::atomic<long> alocacoes{0};

[[gnu::noinline]] void* operator new(std::size_t n) {
  if (contando.load(std::memory_order_relaxed)) alocacoes.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

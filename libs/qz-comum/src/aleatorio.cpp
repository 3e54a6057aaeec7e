/*
 * Random bytes come from the installed source or, without one, from the kernel. Integer draws are
 * built on preencher, so the source in use decides them too.
 */
#include "qz-comum/aleatorio.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "qz-comum/bytes.hpp"

namespace qz {

std::uint64_t FonteAleatoria::u64() {
  std::uint8_t b[8];
  preencher(b);
  return ler_u64_le(b);
}

// n must not be zero. limite is a multiple of n: for n = 10, the six highest 64-bit values are
// drawn again.
std::uint64_t FonteAleatoria::abaixo(std::uint64_t n) {
  // Rejection sampling keeps the draw uniform.
  const std::uint64_t limite = UINT64_MAX - (UINT64_MAX % n);
  for (;;) {
    std::uint64_t v = u64();
    if (v < limite) return v % n;
  }
}

void AleatorioDoSistema::preencher(std::span<std::uint8_t> d) {
  std::size_t feito = 0;
  while (feito < d.size()) {
    // A call may give fewer bytes than asked, so the next continues at feito.
    ssize_t n = getrandom(d.data() + feito, d.size() - feito, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");  // broken invariant: no entropy source
    }
    feito += static_cast<std::size_t>(n);
  }
}

void AleatorioDeTeste::preencher(std::span<std::uint8_t> d) {
  for (auto& b : d) {
    // One step per byte: splitting a request across calls leaves the sequence unchanged.
    estado_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = estado_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    b = static_cast<std::uint8_t>(z ^ (z >> 31));
  }
}

namespace {
std::atomic<FonteAleatoria*> instalada{nullptr};
}

FonteAleatoria& aleatorio() {
  static AleatorioDoSistema sistema;
  FonteAleatoria* f = instalada.load();
  return f ? *f : sistema;
}

// Only the pointer is kept, so f must outlive its use; null restores the system source.
void instalar_aleatorio(FonteAleatoria* f) { instalada.store(f); }

}  // namespace qz

#include "qz-studio-motor/tempo_real/anel.hpp"

#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace qz::motor::detalhe_do_anel {

namespace {

std::size_t pagina() {
  static const auto p = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return p;
}

std::size_t em_paginas(std::size_t bytes, std::size_t total) {
  const std::size_t p = pagina();
  return bytes >= total ? total : std::min(total, (bytes + p - 1) / p * p);
}

}  // namespace

// The kernel faults the pages in, all in one call. Zero-filling a fresh allocation does the same
// from user space one fault at a time, which for a ring of hundreds of megabytes is most of a
// take's start (and ten times slower in a virtual machine).
void* reservar_paginas(std::size_t bytes, std::size_t& prontos) {
  const std::size_t total = bytes == 0 ? 1 : bytes;
  void* p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // At least a page, which also tells whether the kernel can fault pages in on request.
  prontos = em_paginas(std::max<std::size_t>(prontos, 1), total);
  if (prontos > 0 && ::madvise(p, prontos, MADV_POPULATE_WRITE) != 0) {
    // A kernel without it: every page written now, while nobody else holds the memory.
    auto* b = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < total; i += pagina()) b[i] = 0;
    prontos = total;
  }
  return p;
}

std::size_t preparar_paginas(void* base, std::size_t bytes, std::size_t prontos, std::size_t passo) noexcept {
  const std::size_t total = bytes == 0 ? 1 : bytes;
  if (prontos >= total) return total;
  const std::size_t fim = em_paginas(prontos + std::min(std::max(passo, pagina()), total - prontos), total);
  if (fim <= prontos) return prontos;
  // Failing (no memory to spare), the pages fault in on first use instead; nothing is lost.
  (void)::madvise(static_cast<unsigned char*>(base) + prontos, fim - prontos, MADV_POPULATE_WRITE);
  return fim;
}

void devolver_paginas(void* p, std::size_t bytes) noexcept {
  if (p) ::munmap(p, bytes == 0 ? 1 : bytes);
}

}  // namespace qz::motor::detalhe_do_anel

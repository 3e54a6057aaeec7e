#include "qz-studio-motor/tempo_real/anel.hpp"

#include <sys/mman.h>

namespace qz::motor::detalhe_do_anel {

// Anonymous memory mapped with every page faulted in by the kernel in one call. Zero-filling a
// fresh allocation does the same from user space one fault at a time, which for a ring of
// hundreds of megabytes is most of a take's start (and ten times slower in a virtual machine).
void* reservar_paginas_residentes(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void devolver_paginas(void* p, std::size_t bytes) noexcept {
  if (p) ::munmap(p, bytes == 0 ? 1 : bytes);
}

}  // namespace qz::motor::detalhe_do_anel

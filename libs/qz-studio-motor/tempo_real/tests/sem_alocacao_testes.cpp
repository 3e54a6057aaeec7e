// The capture callback must not allocate, free, lock or sleep. This binary is linked with
// --wrap for the C allocator, the pthread locks and the sleeping calls, and replaces
// operator new and delete, so every such call made while `contando` is set is counted.
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "qz-studio-motor/tempo_real/captura.hpp"

// Not static: glibc declares the allocator "leaf", which lets the compiler assume it leaves
// this file's static variables alone.
thread_local bool contando = false;
thread_local int chamadas_proibidas = 0;
void contar();
void contar() {
  if (contando) ++chamadas_proibidas;
}

extern "C" {
void* __real_malloc(std::size_t);
void* __real_calloc(std::size_t, std::size_t);
void* __real_realloc(void*, std::size_t);
void __real_free(void*);
void* __real_aligned_alloc(std::size_t, std::size_t);
int __real_posix_memalign(void**, std::size_t, std::size_t);
int __real_pthread_mutex_lock(pthread_mutex_t*);
int __real_pthread_mutex_trylock(pthread_mutex_t*);
int __real_pthread_rwlock_rdlock(pthread_rwlock_t*);
int __real_pthread_rwlock_wrlock(pthread_rwlock_t*);
int __real_sem_wait(sem_t*);
int __real_nanosleep(const struct timespec*, struct timespec*);
int __real_clock_nanosleep(clockid_t, int, const struct timespec*, struct timespec*);
int __real_sched_yield();
ssize_t __real_write(int, const void*, std::size_t);

void* __wrap_malloc(std::size_t n) { contar(); return __real_malloc(n); }
void* __wrap_calloc(std::size_t a, std::size_t b) { contar(); return __real_calloc(a, b); }
void* __wrap_realloc(void* p, std::size_t n) { contar(); return __real_realloc(p, n); }
void __wrap_free(void* p) { if (p) contar(); __real_free(p); }
void* __wrap_aligned_alloc(std::size_t a, std::size_t n) { contar(); return __real_aligned_alloc(a, n); }
int __wrap_posix_memalign(void** p, std::size_t a, std::size_t n) { contar(); return __real_posix_memalign(p, a, n); }
int __wrap_pthread_mutex_lock(pthread_mutex_t* m) { contar(); return __real_pthread_mutex_lock(m); }
int __wrap_pthread_mutex_trylock(pthread_mutex_t* m) { contar(); return __real_pthread_mutex_trylock(m); }
int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* l) { contar(); return __real_pthread_rwlock_rdlock(l); }
int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* l) { contar(); return __real_pthread_rwlock_wrlock(l); }
int __wrap_sem_wait(sem_t* s) { contar(); return __real_sem_wait(s); }
int __wrap_nanosleep(const struct timespec* a, struct timespec* b) { contar(); return __real_nanosleep(a, b); }
int __wrap_clock_nanosleep(clockid_t c, int f, const struct timespec* a, struct timespec* b) {
  contar();
  return __real_clock_nanosleep(c, f, a, b);
}
int __wrap_sched_yield() { contar(); return __real_sched_yield(); }
ssize_t __wrap_write(int fd, const void* b, std::size_t n) { contar(); return __real_write(fd, b, n); }
}

// operator new and delete live in the shared C++ library, whose own malloc calls the linker
// does not wrap, so they are replaced here.
void* operator new(std::size_t n) {
  contar();
  if (void* p = __real_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  contar();
  return __real_malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
  contar();
  void* p = nullptr;
  if (__real_posix_memalign(&p, std::max(static_cast<std::size_t>(a), sizeof(void*)), n ? n : 1) != 0)
    throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept {
  if (p) contar();
  __real_free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

namespace qz::motor {
namespace {

template <class F>
int proibidas_durante(F&& f) {
  chamadas_proibidas = 0;
  contando = true;
  f();
  contando = false;
  return chamadas_proibidas;
}

TEST(SemAlocacao, OContadorVeAlocacoesETravas) {
  std::mutex m;
  // Through a volatile pointer, so the compiler cannot drop the pair.
  EXPECT_GT(proibidas_durante([] {
              int* volatile p = new int(1);
              delete p;
            }),
            0);
  // glibc's allocator attributes let the compiler assume malloc touches no global; calls
  // through opaque pointers keep it from folding the count away.
  static void* (*volatile alocar)(std::size_t) = &std::malloc;
  static void (*volatile soltar)(void*) = &std::free;
  EXPECT_GT(proibidas_durante([] { soltar(alocar(16)); }), 0);
  EXPECT_GT(proibidas_durante([&] { std::lock_guard l(m); }), 0);
  EXPECT_GT(proibidas_durante([] { std::vector<float> v(100); }), 0);
}

TEST(SemAlocacao, ACapturaNaoAlocaNemTrava) {
  constexpr std::uint16_t canais = 64;
  constexpr std::uint32_t taxa = 48000;
  // A small ring (0.05 s) and a one-slot gap ring, so that overflow and a full gap ring occur.
  auto m = montar_captura(canais, taxa, 0.0f, 1);
  std::vector<float> pacote(std::size_t{4096} * canais);
  for (std::size_t i = 0; i < pacote.size(); ++i) pacote[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  pacote[3] = std::numeric_limits<float>::quiet_NaN();
  pacote[5] = std::numeric_limits<float>::infinity();
  auto ns = [](std::uint64_t q) { return q * 1'000'000'000ull / taxa; };

  std::uint64_t quadro = 0;
  const int proibidas = proibidas_durante([&] {
    auto entregar = [&](std::size_t quadros, bool com_tempo) {
      ao_capturar(m.captura, pacote.data(), quadros * canais + 3, com_tempo, ns(quadro));
      quadro += quadros;
    };
    entregar(480, true);
    entregar(480, true);
    quadro += 960;  // a clock gap
    entregar(480, true);
    entregar(480, false);
    entregar(4096, true);  // overflows the 2400-frame ring
    quadro += 2000;
    entregar(480, true);   // a second gap finds the gap ring full
    ao_capturar(m.captura, pacote.data(), 5, true, ns(quadro));  // less than a frame
    // The consumer frees room on its own thread in real use; here in between calls.
    m.anel_de_audio.liberar(m.anel_de_audio.disponiveis());
    EventoDeLacuna e;
    while (m.anel_de_lacunas.tirar(e)) {
    }
    entregar(480, true);
  });
  EXPECT_EQ(proibidas, 0);
  EXPECT_GT(m.contadores->quadros_perdidos.load(), 0u) << "the overflow path ran";
  EXPECT_GT(m.contadores->quadros_de_lacuna.load(), 0u) << "the clock-gap path ran";
}

}  // namespace
}  // namespace qz::motor

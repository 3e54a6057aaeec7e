#pragma once

// The one place that decides how wide a vector path the dispatched routines (the resampler, the
// sample conversions, the MP3 decoder, the compressor) may take: the widest the processor runs,
// capped by the environment setting QZ_SIMD (`avx512`, `avx2` or `sse2`) and, within a test or
// a benchmark, by limitar_largura. Every width gives the same bits; the cap only lets a machine
// measure what a narrower one runs. Header-only and standard-library-only, so that the
// libraries that use nothing else (the effects, the MP3 decoder) can take it too.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace qz::simd {

// sse2 is the portable path (plain x86-64, or any other processor); avx512 needs AVX-512 F and VL.
enum class Largura : int { sse2 = 0, avx2 = 1, avx512 = 2 };

inline std::string_view nome(Largura l) {
  switch (l) {
    case Largura::avx512:
      return "avx512";
    case Largura::avx2:
      return "avx2";
    case Largura::sse2:
      break;
  }
  return "sse2";
}

inline std::optional<Largura> ler_largura(std::string_view texto) {
  for (Largura l : {Largura::sse2, Largura::avx2, Largura::avx512})
    if (texto == nome(l)) return l;
  return std::nullopt;
}

// The widest path this processor runs.
inline Largura largura_do_processador() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const Largura l = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return Largura::avx512;
    if (__builtin_cpu_supports("avx2")) return Largura::avx2;
    return Largura::sse2;
  }();
  return l;
#else
  return Largura::sse2;
#endif
}

// `processador` capped by a value of QZ_SIMD (null or empty: no cap). A value that is none of
// the three caps nothing and is told on standard error.
inline Largura limitar_pelo_ambiente(Largura processador, const char* valor) {
  if (valor == nullptr || *valor == '\0') return processador;
  const std::optional<Largura> pedida = ler_largura(valor);
  if (!pedida) {
    std::fprintf(stderr, "QZ_SIMD=%s ignorada: não é avx512, avx2 nem sse2\n", valor);
    return processador;
  }
  return std::min(processador, *pedida);
}

// The processor's width capped by QZ_SIMD, read once.
inline Largura largura_do_ambiente() {
  static const Largura l = limitar_pelo_ambiente(largura_do_processador(), std::getenv("QZ_SIMD"));
  return l;
}

namespace detalhe {
inline std::atomic<int> limite{-1};  // -1: no cap of the process's own
}

// For tests and benchmarks: caps the width from now on in this process (nullopt lifts the cap).
inline void limitar_largura(std::optional<Largura> l) {
  detalhe::limite.store(l ? static_cast<int>(*l) : -1, std::memory_order_relaxed);
}

// A cap for one scope of a test or a benchmark.
struct LimiteDaLargura {
  explicit LimiteDaLargura(Largura l) { limitar_largura(l); }
  ~LimiteDaLargura() { limitar_largura(std::nullopt); }
  LimiteDaLargura(const LimiteDaLargura&) = delete;
  LimiteDaLargura& operator=(const LimiteDaLargura&) = delete;
};

// The width a dispatched routine takes on this call.
inline Largura largura() {
  const Largura a = largura_do_ambiente();
  const int t = detalhe::limite.load(std::memory_order_relaxed);
  return t < 0 ? a : std::min(a, static_cast<Largura>(t));
}

// Every width QZ_SIMD leaves this processor, narrowest first: what a test compares.
inline std::vector<Largura> larguras_disponiveis() {
  std::vector<Largura> v;
  for (int i = 0; i <= static_cast<int>(largura_do_ambiente()); ++i) v.push_back(static_cast<Largura>(i));
  return v;
}

}  // namespace qz::simd

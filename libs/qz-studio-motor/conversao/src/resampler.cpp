#include "qz-studio-motor/conversao/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "qz-comum/simd.hpp"

namespace qz::motor {

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

std::uint64_t mdc(std::uint64_t a, std::uint64_t b) {
  while (b != 0) {
    const std::uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// As a float-to-integer cast that saturates: negative (and NaN) gives 0, too large the maximum.
std::uint64_t para_u64_saturado(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Modified Bessel function of order 0, by its power series.
double bessel_i0(double z) {
  double soma = 1.0;
  double termo = 1.0;
  double k = 1.0;
  do {
    const double q = z / (2.0 * k);
    termo = termo * (q * q);
    soma = soma + termo;
    k = k + 1.0;
  } while (termo > soma * 1e-12);
  return soma;
}

// Sixteen lanes as four vectors of four: SSE2 on every x86-64, the same lane arithmetic on any
// machine, since each lane is one f32 product and one f32 add.
typedef float Quatro __attribute__((vector_size(16)));

inline Quatro carregar(const float* p) {
  Quatro v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Dot product in a fixed order: lane l (0..15) sums the products k = l, l + 16, l + 32, ...
// in increasing k from -0.0; then the lanes fold as (l, l + 8), then (l, l + 4), (l, l + 2),
// (l, l + 1), in f32 with no fused multiply-add. The order depends only on the tap count, so
// the wider builds below, which keep the same sixteen lanes in one or two registers, give the
// same bits.
float produto_escalar(const float* x, const float* t, std::size_t taps) {
  Quatro a0 = {-0.0f, -0.0f, -0.0f, -0.0f}, a1 = a0, a2 = a0, a3 = a0;
  std::size_t k = 0;
  for (; k + 16 <= taps; k += 16) {
    a0 = a0 + carregar(x + k) * carregar(t + k);
    a1 = a1 + carregar(x + k + 4) * carregar(t + k + 4);
    a2 = a2 + carregar(x + k + 8) * carregar(t + k + 8);
    a3 = a3 + carregar(x + k + 12) * carregar(t + k + 12);
  }
  float l[16];
  std::memcpy(l, &a0, 16);
  std::memcpy(l + 4, &a1, 16);
  std::memcpy(l + 8, &a2, 16);
  std::memcpy(l + 12, &a3, 16);
  for (std::size_t i = 0; k + i < taps; ++i) l[i] = l[i] + x[k + i] * t[k + i];
  for (std::size_t i = 0; i < 8; ++i) l[i] = l[i] + l[i + 8];
  for (std::size_t i = 0; i < 4; ++i) l[i] = l[i] + l[i + 4];
  return (l[0] + l[2]) + (l[1] + l[3]);
}

// A run of output frames from the phase table, all of whose windows lie inside the queues.
// They are computed phase by phase, so that each phase's taps are read from memory once for
// every output of the run that uses it: output i + subida has the phase of output i and its
// window descida input frames later. Each output's arithmetic is that of produto_escalar.
struct Lote {
  const float* const* filas;  // every channel's queue
  std::size_t canais;
  const float* tabela;
  std::size_t taps;
  std::uint64_t descida, subida;
  std::size_t inicio;  // queue offset of the first output's first tap
  std::uint64_t fase;  // the first output's phase
  std::size_t quantos;
  float* saida;  // canais values per output frame
};

template <class Calculo>
inline void percorrer_lote(const Lote& l) {
  const std::size_t fases = static_cast<std::size_t>(std::min<std::uint64_t>(l.subida, l.quantos));
  const auto salto = static_cast<std::size_t>(l.descida);
  const auto periodo = static_cast<std::size_t>(l.subida);
  std::size_t inicio = l.inicio;
  std::uint64_t fase = l.fase;
  for (std::size_t i0 = 0; i0 < fases; ++i0) {
    const float* tap = l.tabela + fase * l.taps;
    // The dot products of this phase go four at a time (channels of one output, then of the
    // next output of the phase).
    const float* janelas[4];
    float* destinos[4];
    unsigned juntos = 0;
    std::size_t x = inicio;
    for (std::size_t i = i0; i < l.quantos; i += periodo, x += salto) {
      float* s = l.saida + i * l.canais;
      for (std::size_t c = 0; c < l.canais; ++c) {
        janelas[juntos] = l.filas[c] + x;
        destinos[juntos] = s + c;
        if (++juntos == 4) {
          Calculo::quatro(janelas, tap, l.taps, destinos);
          juntos = 0;
        }
      }
    }
    // What is left fills a group whose spare places repeat the first window into a spare
    // result: a group costs little more than one product alone, whose sums wait on each other.
    if (juntos == 1 || Calculo::UM_A_UM) {
      for (unsigned k = 0; k < juntos; ++k) *destinos[k] = Calculo::um(janelas[k], tap, l.taps);
    } else if (juntos > 1) {
      float sobra;
      for (unsigned k = juntos; k < 4; ++k) {
        janelas[k] = janelas[0];
        destinos[k] = &sobra;
      }
      Calculo::quatro(janelas, tap, l.taps, destinos);
    }
    fase += l.descida;
    if (fase >= l.subida) {
      const std::uint64_t q = fase / l.subida;
      inicio += static_cast<std::size_t>(q);
      fase -= q * l.subida;
    }
  }
}

struct CalculoPortatil {
  static constexpr bool UM_A_UM = true;  // a group is its products one by one
  static float um(const float* x, const float* t, std::size_t taps) { return produto_escalar(x, t, taps); }
  static void quatro(const float* const* x, const float* t, std::size_t taps, float* const* s) {
    for (unsigned k = 0; k < 4; ++k) *s[k] = produto_escalar(x[k], t, taps);
  }
};

#if defined(__x86_64__)
// The sixteen lanes in one AVX-512 register. Four dot products share each load of the taps,
// and fold together: the same pairs of lanes are added, in the same order, as in
// produto_escalar. The tail of fewer than sixteen taps adds into its own lanes only.
struct CalculoAvx512 {
  static constexpr bool UM_A_UM = false;
  __attribute__((target("avx512f"))) static float dobrar(__m512 a) {
    const __m256 oito = _mm256_add_ps(__builtin_shufflevector(a, a, 0, 1, 2, 3, 4, 5, 6, 7),
                                      __builtin_shufflevector(a, a, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m128 quatro = _mm_add_ps(_mm256_castps256_ps128(oito), _mm256_extractf128_ps(oito, 1));
    const __m128 dois = _mm_add_ps(quatro, _mm_movehl_ps(quatro, quatro));  // (l0 + l2), (l1 + l3)
    return _mm_cvtss_f32(_mm_add_ss(dois, _mm_shuffle_ps(dois, dois, 1)));
  }
  // Quarters 0, 1 of a and 0, 1 of b; then quarters 2, 3 of each.
  __attribute__((target("avx512f"))) static __m512 metades_baixas(__m512 a, __m512 b) {
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
  }
  __attribute__((target("avx512f"))) static __m512 metades_altas(__m512 a, __m512 b) {
    return __builtin_shufflevector(a, b, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
  }
  // Quarters 0, 2 of a and 0, 2 of b; then quarters 1, 3 of each.
  __attribute__((target("avx512f"))) static __m512 quartos_pares(__m512 a, __m512 b) {
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
  }
  __attribute__((target("avx512f"))) static __m512 quartos_impares(__m512 a, __m512 b) {
    return __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
  }
  __attribute__((target("avx512f"))) static __mmask16 cauda(std::size_t taps) {
    return static_cast<__mmask16>((1u << (taps & 15u)) - 1);
  }
  __attribute__((target("avx512f"))) static float um(const float* x, const float* t, std::size_t taps) {
    __m512 a = _mm512_set1_ps(-0.0f);
    const std::size_t inteiros = taps & ~std::size_t{15};
    for (std::size_t k = 0; k < inteiros; k += 16)
      a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_loadu_ps(x + k), _mm512_loadu_ps(t + k)));
    if (const __mmask16 m = cauda(taps))
      a = _mm512_mask_add_ps(a, m, a,
                             _mm512_mul_ps(_mm512_maskz_loadu_ps(m, x + inteiros), _mm512_maskz_loadu_ps(m, t + inteiros)));
    return dobrar(a);
  }
  __attribute__((target("avx512f"))) static void quatro(const float* const* x, const float* t, std::size_t taps,
                                                        float* const* s) {
    const float *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
    __m512 a0 = _mm512_set1_ps(-0.0f), a1 = a0, a2 = a0, a3 = a0;
    const std::size_t inteiros = taps & ~std::size_t{15};
    for (std::size_t k = 0; k < inteiros; k += 16) {
      const __m512 v = _mm512_loadu_ps(t + k);
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_loadu_ps(x0 + k), v));
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(_mm512_loadu_ps(x1 + k), v));
      a2 = _mm512_add_ps(a2, _mm512_mul_ps(_mm512_loadu_ps(x2 + k), v));
      a3 = _mm512_add_ps(a3, _mm512_mul_ps(_mm512_loadu_ps(x3 + k), v));
    }
    if (const __mmask16 m = cauda(taps)) {
      const __m512 v = _mm512_maskz_loadu_ps(m, t + inteiros);
      a0 = _mm512_mask_add_ps(a0, m, a0, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, x0 + inteiros), v));
      a1 = _mm512_mask_add_ps(a1, m, a1, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, x1 + inteiros), v));
      a2 = _mm512_mask_add_ps(a2, m, a2, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, x2 + inteiros), v));
      a3 = _mm512_mask_add_ps(a3, m, a3, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, x3 + inteiros), v));
    }
    // Lanes l + 8 onto l: each product's eight sums in two of its quarters. (The shuffles are
    // vector builtins: g++ 12's AVX-512 shuffle intrinsics warn of an uninitialised operand.)
    const __m512 s01 = _mm512_add_ps(metades_baixas(a0, a1), metades_altas(a0, a1));
    const __m512 s23 = _mm512_add_ps(metades_baixas(a2, a3), metades_altas(a2, a3));
    // Lanes l + 4 onto l: quarter k holds product k's four sums.
    const __m512 q = _mm512_add_ps(quartos_pares(s01, s23), quartos_impares(s01, s23));
    // (l0 + l2), (l1 + l3), then their sum, in the first lane of each quarter.
    const __m512 d = _mm512_add_ps(q, __builtin_shufflevector(q, q, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    const __m512 r = _mm512_add_ps(d, __builtin_shufflevector(d, d, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
    const __m128 v = __builtin_shufflevector(r, r, 0, 4, 8, 12);
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    *s[0] = f[0];
    *s[1] = f[1];
    *s[2] = f[2];
    *s[3] = f[3];
  }
};

// The sixteen lanes as two AVX registers, lanes 0 to 7 and 8 to 15.
struct CalculoAvx2 {
  static constexpr bool UM_A_UM = false;
  __attribute__((target("avx2"))) static float dobrar(__m256 baixo, __m256 alto) {
    const __m256 oito = _mm256_add_ps(baixo, alto);
    const __m128 quatro = _mm_add_ps(_mm256_castps256_ps128(oito), _mm256_extractf128_ps(oito, 1));
    const __m128 dois = _mm_add_ps(quatro, _mm_movehl_ps(quatro, quatro));
    return _mm_cvtss_f32(_mm_add_ss(dois, _mm_shuffle_ps(dois, dois, 1)));
  }
  // The lanes below r (0 to 8) of eight.
  __attribute__((target("avx2"))) static __m256i mascara(std::size_t r) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(r)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  // The taps of a tail of r < 16, per half of eight lanes, with -0.0 in the lanes past the tail:
  // x is loaded as +0.0 there, so the product is -0.0, and adding it leaves the lane's sum as
  // it was (x + -0.0 is x for every x, -0.0, NaN and infinities included), as in
  // produto_escalar, where those lanes get nothing. The taps are shared by the products of a
  // group, and a full half is a plain load.
  struct Cauda {
    std::size_t r;
    __m256i mb, ma;
    __m256 tb, ta;
  };
  __attribute__((target("avx2"))) static Cauda preparar_cauda(const float* t, std::size_t r) {
    const __m256 menos_zero = _mm256_set1_ps(-0.0f);
    Cauda c;
    c.r = r;
    c.mb = mascara(r < 8 ? r : 8);
    c.ma = mascara(r > 8 ? r - 8 : 0);
    c.tb = _mm256_or_ps(_mm256_maskload_ps(t, c.mb), _mm256_andnot_ps(_mm256_castsi256_ps(c.mb), menos_zero));
    c.ta = _mm256_or_ps(_mm256_maskload_ps(t + 8, c.ma), _mm256_andnot_ps(_mm256_castsi256_ps(c.ma), menos_zero));
    return c;
  }
  __attribute__((target("avx2"))) static void somar_cauda(const Cauda& c, const float* x, __m256& baixo, __m256& alto) {
    if (c.r == 0) return;
    const __m256 xb = c.r >= 8 ? _mm256_loadu_ps(x) : _mm256_maskload_ps(x, c.mb);
    baixo = _mm256_add_ps(baixo, _mm256_mul_ps(xb, c.tb));
    if (c.r > 8) alto = _mm256_add_ps(alto, _mm256_mul_ps(_mm256_maskload_ps(x + 8, c.ma), c.ta));
  }
  __attribute__((target("avx2"))) static float um(const float* x, const float* t, std::size_t taps) {
    __m256 b = _mm256_set1_ps(-0.0f), a = b;
    const std::size_t inteiros = taps & ~std::size_t{15};
    for (std::size_t k = 0; k < inteiros; k += 16) {
      b = _mm256_add_ps(b, _mm256_mul_ps(_mm256_loadu_ps(x + k), _mm256_loadu_ps(t + k)));
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(x + k + 8), _mm256_loadu_ps(t + k + 8)));
    }
    somar_cauda(preparar_cauda(t + inteiros, taps - inteiros), x + inteiros, b, a);
    return dobrar(b, a);
  }
  __attribute__((target("avx2"))) static void quatro(const float* const* x, const float* t, std::size_t taps,
                                                     float* const* s) {
    const float *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
    __m256 b0 = _mm256_set1_ps(-0.0f), a0 = b0, b1 = b0, a1 = b0, b2 = b0, a2 = b0, b3 = b0, a3 = b0;
    const std::size_t inteiros = taps & ~std::size_t{15};
    for (std::size_t k = 0; k < inteiros; k += 16) {
      const __m256 tb = _mm256_loadu_ps(t + k), ta = _mm256_loadu_ps(t + k + 8);
      b0 = _mm256_add_ps(b0, _mm256_mul_ps(_mm256_loadu_ps(x0 + k), tb));
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(x0 + k + 8), ta));
      b1 = _mm256_add_ps(b1, _mm256_mul_ps(_mm256_loadu_ps(x1 + k), tb));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(x1 + k + 8), ta));
      b2 = _mm256_add_ps(b2, _mm256_mul_ps(_mm256_loadu_ps(x2 + k), tb));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(x2 + k + 8), ta));
      b3 = _mm256_add_ps(b3, _mm256_mul_ps(_mm256_loadu_ps(x3 + k), tb));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(x3 + k + 8), ta));
    }
    const Cauda c = preparar_cauda(t + inteiros, taps - inteiros);
    somar_cauda(c, x0 + inteiros, b0, a0);
    somar_cauda(c, x1 + inteiros, b1, a1);
    somar_cauda(c, x2 + inteiros, b2, a2);
    somar_cauda(c, x3 + inteiros, b3, a3);
    // Lanes l + 8 onto l, then l + 4 onto l: half k of s01 (s23) holds product k's (2 + k's)
    // four sums.
    const __m256 o0 = _mm256_add_ps(b0, a0), o1 = _mm256_add_ps(b1, a1);
    const __m256 o2 = _mm256_add_ps(b2, a2), o3 = _mm256_add_ps(b3, a3);
    const __m256 s01 = _mm256_add_ps(_mm256_permute2f128_ps(o0, o1, 0x20), _mm256_permute2f128_ps(o0, o1, 0x31));
    const __m256 s23 = _mm256_add_ps(_mm256_permute2f128_ps(o2, o3, 0x20), _mm256_permute2f128_ps(o2, o3, 0x31));
    // (l0 + l2), (l1 + l3) of the four, then their sums: products 0 and 2 in the low half, 1
    // and 3 in the high one.
    const __m256 d = _mm256_add_ps(_mm256_shuffle_ps(s01, s23, 0x44), _mm256_shuffle_ps(s01, s23, 0xEE));
    const __m256 v = _mm256_add_ps(_mm256_shuffle_ps(d, d, 0x88), _mm256_shuffle_ps(d, d, 0xDD));
    alignas(32) float f[8];
    _mm256_store_ps(f, v);
    *s[0] = f[0];
    *s[2] = f[1];
    *s[1] = f[4];
    *s[3] = f[5];
  }
};

__attribute__((flatten, target("avx512f"))) void produzir_lote_avx512(const Lote& l) {
  percorrer_lote<CalculoAvx512>(l);
}
__attribute__((flatten, target("avx2"))) void produzir_lote_avx2(const Lote& l) { percorrer_lote<CalculoAvx2>(l); }
#endif

__attribute__((flatten)) void produzir_lote_portatil(const Lote& l) { percorrer_lote<CalculoPortatil>(l); }

// The dot products with the widest instructions the width allows (qz::simd::largura, asked on
// every call); every choice gives the same bits.
struct Nucleo {
  float (*produto)(const float* x, const float* t, std::size_t taps);
  void (*lote)(const Lote& l);
};

constexpr Nucleo NUCLEO_PORTATIL{produto_escalar, produzir_lote_portatil};

const Nucleo& nucleo() {
#if defined(__x86_64__)
  static constexpr Nucleo AVX512{CalculoAvx512::um, produzir_lote_avx512};
  static constexpr Nucleo AVX2{CalculoAvx2::um, produzir_lote_avx2};
  switch (simd::largura()) {
    case simd::Largura::avx512:
      return AVX512;
    case simd::Largura::avx2:
      return AVX2;
    case simd::Largura::sse2:
      break;
  }
#endif
  return NUCLEO_PORTATIL;
}

// How many phases or output frames go between two questions to the stop check.
constexpr std::uint64_t PASSOS_ENTRE_PERGUNTAS = 256;
// Output frames computed from the table between two questions to the stop check: at most
// this many, in whole periods of the phases where one fits, so that every phase of a run has
// as many outputs (and whole groups of products) as the next.
constexpr std::uint64_t QUADROS_POR_LOTE = 2048;

std::uint64_t quadros_por_lote(std::uint64_t subida) {
  return subida <= QUADROS_POR_LOTE ? QUADROS_POR_LOTE / subida * subida : QUADROS_POR_LOTE;
}

bool deve_parar(Resampler& r, std::uint64_t passo) {
  if (r.parado) return true;
  if (!r.parar || passo % PASSOS_ENTRE_PERGUNTAS != 0) return false;
  r.parado = r.parar();
  return r.parado;
}

std::uint64_t piso_de_quociente(std::uint64_t j, std::uint64_t descida, std::uint64_t subida) {
  return static_cast<std::uint64_t>(static_cast<u128>(j) * descida / subida);
}

}  // namespace

std::uint64_t quadros_apos_resampler(std::uint64_t quadros, std::uint32_t entrada, std::uint32_t saida) {
  const std::uint64_t e = entrada == 0 ? 1 : entrada;
  const std::uint64_t s = saida == 0 ? 1 : saida;
  const u128 v = (static_cast<u128>(quadros) * s + (e - 1)) / e;
  return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(v);
}

Resampler criar_resampler(std::uint32_t taxa_de_entrada, std::uint32_t taxa_de_saida, std::size_t canais,
                          std::function<bool()> parar) {
  const std::uint64_t entrada = taxa_de_entrada == 0 ? 1 : taxa_de_entrada;
  const std::uint64_t saida = taxa_de_saida == 0 ? 1 : taxa_de_saida;
  Resampler r;
  r.parar = std::move(parar);
  r.canais = canais == 0 ? 1 : canais;
  const std::uint64_t g = mdc(entrada, saida);
  r.subida = saida / g;
  r.descida = entrada / g;
  const double lo = static_cast<double>(std::min(entrada, saida));
  const double in = static_cast<double>(entrada);
  // 2000 x lo / 44100 Hz of transition band, in radians per input sample, times 2.285.
  const double d = ((0.045351473922902494 * lo) * 6.283185307179586) / in * 2.285;
  r.meio_comprimento = para_u64_saturado(std::max(std::ceil(92.05 / d * 0.5), 4.0));
  r.corte = lo * 0.47619047619047616 / in;
  r.beta = BETA_DO_RESAMPLER;
  const std::uint64_t n = r.meio_comprimento;
  r.historicos.assign(r.canais, std::vector<float>(n, 0.0f));
  r.base = -static_cast<std::int64_t>(n);
  r.taps_temporarios.assign(2 * n, 0.0f);
  const u128 coeficientes = static_cast<u128>(r.subida) * (2 * static_cast<u128>(n));
  if (coeficientes < LIMITE_DA_TABELA_DO_RESAMPLER + 1) {
    r.tem_tabela = true;
    r.tabela.assign(static_cast<std::size_t>(coeficientes), 0.0f);
    for (std::uint64_t p = 0; p < r.subida; ++p) {
      if (deve_parar(r, p)) break;
      calcular_fase_do_resampler(r, p, std::span<float>(r.tabela).subspan(p * 2 * n, 2 * n));
    }
  }
  return r;
}

void calcular_fase_do_resampler(const Resampler& r, std::uint64_t fase, std::span<float> destino) {
  const std::uint64_t n = r.meio_comprimento;
  const double nd = static_cast<double>(n);
  const double frac = static_cast<double>(fase) / static_cast<double>(r.subida);
  const double i0_beta = bessel_i0(r.beta);
  // The coefficients are kept in f64 until the normalisation.
  thread_local std::vector<double> coef;
  coef.resize(2 * n);
  double soma = -0.0;
  for (std::uint64_t i = 0; i < 2 * n; ++i) {
    const double x = ((nd - 1.0) - static_cast<double>(i)) + frac;
    const double t = 2.0 * r.corte * x;
    double s;
    if (std::fabs(t) < 1e-12) {
      s = 1.0;
    } else {
      const double pt = t * 3.141592653589793;
      s = std::sin(pt) / pt;
    }
    const double rr = x / nd;
    const double w = std::fabs(rr) >= 1.0 ? 0.0 : bessel_i0(r.beta * std::sqrt(1.0 - rr * rr)) / i0_beta;
    coef[i] = (s * 2.0 * r.corte) * w;
    soma = soma + coef[i];
  }
  for (std::uint64_t i = 0; i < 2 * n && i < destino.size(); ++i) destino[i] = static_cast<float>(coef[i] / soma);
}

void avancar_entrada_do_resampler(Resampler& r, std::span<const float> amostras, std::uint64_t canal,
                                  std::uint64_t quadros) {
  auto& fila = r.historicos[canal];
  // Through a small run on the stack, so the queue grows by copies alone (resize would first
  // fill it with zeros).
  constexpr std::size_t RODADA = 1024;
  float rodada[RODADA];
  const float* x = amostras.data() + canal;
  const std::size_t passo = static_cast<std::size_t>(r.canais);
  for (std::uint64_t k0 = 0; k0 < quadros; k0 += RODADA) {
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(RODADA, quadros - k0));
    for (std::size_t k = 0; k < m; ++k) rodada[k] = x[(k0 + k) * passo];
    fila.insert(fila.end(), rodada, rodada + m);
  }
}

void alimentar_resampler(Resampler& r, std::span<const float> amostras, std::vector<float>& saida) {
  const std::uint64_t quadros = amostras.size() / r.canais;
  for (std::uint64_t c = 0; c < r.canais; ++c) avancar_entrada_do_resampler(r, amostras, c, quadros);
  r.entradas_recebidas += quadros;
  produzir_saidas_do_resampler(r, saida, std::numeric_limits<std::uint64_t>::max());
}

void esvaziar_resampler(Resampler& r, std::vector<float>& saida) {
  for (auto& fila : r.historicos) fila.resize(fila.size() + r.meio_comprimento, 0.0f);
  const u128 limite = (static_cast<u128>(r.entradas_recebidas) * r.subida + (r.descida - 1)) / r.descida;
  produzir_saidas_do_resampler(r, saida,
                               limite > std::numeric_limits<std::uint64_t>::max()
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : static_cast<std::uint64_t>(limite));
}

void produzir_saidas_do_resampler(Resampler& r, std::vector<float>& saida, std::uint64_t limite) {
  const std::uint64_t n = r.meio_comprimento;
  const std::size_t taps = static_cast<std::size_t>(2 * n);
  // f = floor(j x descida / subida) and the phase p = j x descida - f x subida once in 128 bits,
  // then stepped: both descida and subida fit 32 bits, so p + descida never overflows.
  std::uint64_t f = 0, p = 0;
  if (r.proxima_saida < limite) {
    const u128 jd = static_cast<u128>(r.proxima_saida) * r.descida;
    f = static_cast<std::uint64_t>(jd / r.subida);
    p = static_cast<std::uint64_t>(jd - static_cast<u128>(f) * r.subida);
  }
  const i128 fim_da_fila = static_cast<i128>(r.base) + static_cast<i128>(r.historicos[0].size());
  // Room for every output the queues allow, so the loop never grows the list.
  // Growth stays geometric, as push_back's, for callers that keep appending to one list.
  if (r.proxima_saida < limite && fim_da_fila > static_cast<i128>(f) + static_cast<i128>(n)) {
    const u128 entradas = static_cast<u128>(fim_da_fila - static_cast<i128>(f) - static_cast<i128>(n));
    const u128 saidas = std::min<u128>(entradas * r.subida / r.descida + 2, limite - r.proxima_saida);
    if (saidas < (u128{1} << 32)) {
      const std::size_t preciso = saida.size() + static_cast<std::size_t>(saidas) * r.canais;
      if (preciso > saida.capacity()) saida.reserve(std::max(preciso, 2 * saida.capacity()));
    }
  }
  const Nucleo& calculo = nucleo();
  const std::size_t canais = static_cast<std::size_t>(r.canais);
  if (r.tem_tabela) {
    // Runs of quadros_por_lote frames (or fewer) whose windows the queues hold, straight into
    // the list, with a question to the stop check before each.
    thread_local std::vector<const float*> filas;
    filas.resize(canais);
    for (std::size_t c = 0; c < canais; ++c) filas[c] = r.historicos[c].data();
    // Output j's window fits while floor(j x descida / subida) + N < the queues' end, that is
    // for j below ceil((end - N) x subida / descida).
    const i128 alem = fim_da_fila - static_cast<i128>(n);
    const u128 ate = alem <= 0 ? 0 : (static_cast<u128>(alem) * r.subida + (r.descida - 1)) / r.descida;
    const std::uint64_t fim = static_cast<std::uint64_t>(std::min<u128>(ate, limite));
    const std::uint64_t por_lote = quadros_por_lote(r.subida);
    while (r.proxima_saida < fim) {
      if (deve_parar(r, 0)) return;
      const auto quantos = static_cast<std::size_t>(std::min<std::uint64_t>(por_lote, fim - r.proxima_saida));
      const u128 jd = static_cast<u128>(r.proxima_saida) * r.descida;
      f = static_cast<std::uint64_t>(jd / r.subida);
      p = static_cast<std::uint64_t>(jd - static_cast<u128>(f) * r.subida);
      const std::size_t antes = saida.size();
      if (antes + quantos * canais > saida.capacity()) saida.reserve(std::max(antes + quantos * canais, 2 * saida.capacity()));
      saida.resize(antes + quantos * canais);
      calculo.lote(Lote{filas.data(), canais, r.tabela.data(), taps, r.descida, r.subida,
                        static_cast<std::size_t>(static_cast<i128>(f) - r.base - static_cast<i128>(n) + 1), p, quantos,
                        saida.data() + antes});
      r.proxima_saida += quantos;
    }
  } else {
    for (std::uint64_t passo = 0; r.proxima_saida < limite; ++passo) {
      if (deve_parar(r, passo)) return;
      // Output j needs input frames f - N + 1 ... f + N.
      if (!(static_cast<i128>(f) + static_cast<i128>(n) < fim_da_fila)) break;
      calcular_fase_do_resampler(r, p, r.taps_temporarios);
      const auto inicio = static_cast<std::size_t>(static_cast<i128>(f) - r.base - static_cast<i128>(n) + 1);
      for (std::size_t c = 0; c < canais; ++c)
        saida.push_back(calculo.produto(r.historicos[c].data() + inicio, r.taps_temporarios.data(), taps));
      r.proxima_saida += 1;
      p += r.descida;
      if (p >= r.subida) {
        const std::uint64_t q = p / r.subida;
        f += q;
        p -= q * r.subida;
      }
    }
  }
  // Leading samples that no later output needs leave in long runs only.
  const i128 sobra = static_cast<i128>(piso_de_quociente(r.proxima_saida, r.descida, r.subida)) -
                     (static_cast<i128>(r.base) + static_cast<i128>(n)) + 1;
  if (sobra >= static_cast<i128>(CORTE_DO_HISTORICO)) {
    const auto d = static_cast<std::ptrdiff_t>(std::min<i128>(sobra, static_cast<i128>(r.historicos[0].size())));
    for (auto& fila : r.historicos) fila.erase(fila.begin(), fila.begin() + d);
    r.base += static_cast<std::int64_t>(d);
  }
}

}  // namespace qz::motor

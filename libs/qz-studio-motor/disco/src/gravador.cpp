#include "qz-studio-motor/disco/gravador.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QZ_DRENO_AVX2 1
#endif

#include "qz-comum/bytes.hpp"
#include "qz-comum/simd.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"
#include "qz-studio-motor/placa/placa.hpp"

namespace qz::motor {

namespace {

constexpr auto PAUSA_DO_ANEL = std::chrono::milliseconds(5);
// Capture-ring memory faulted in per pass, ahead of the capture, until all of it is in: about a
// millisecond of the kernel's work, while 1024 channels fill about one megabyte per pause.
constexpr std::size_t BYTES_DO_ANEL_POR_PASSO = std::size_t{4} << 20;

ErroDeES erro_proprio(const char* texto) { return ErroDeES::proprio(TipoDeErroDeES::outro, texto); }

void subir_maximo(std::atomic<std::uint64_t>& celula, std::uint64_t v) {
  std::uint64_t atual = celula.load(std::memory_order_relaxed);
  while (v > atual && !celula.compare_exchange_weak(atual, v, std::memory_order_relaxed)) {
  }
}

// Samples converted per tile: about 32 KiB of 32-bit values, so that for narrow frames a tile
// stays in the first cache level while every track takes its channel out of it.
constexpr std::uint64_t AMOSTRAS_POR_LADRILHO = 8192;
// Frames per tile at least: each track writes three whole cache lines of its file's bytes at a
// time (with 1024 channels in a tile of 8 frames, each track would write 24 bytes to a page of
// its own).
constexpr std::uint64_t QUADROS_POR_LADRILHO_NO_MINIMO = 64;
// Channels per tile: wider frames are cut into groups of this many. Up to that a tile takes
// whole frames, so the ring is read in order and the processor's own prefetching keeps up with
// it; a tile of 64 frames of 1024 channels (256 KiB) stays in the second cache level. Cut into
// narrower groups, each group read a short run from each of 64 pages, and at 1024 channels the
// same run of frames exactly 4 KiB apart falls in the same few sets of the first level.
constexpr std::uint64_t CANAIS_POR_LADRILHO = 1024;

#if defined(__SSE2__)
// amostra_em_24_bits on four samples. The compiler will not turn the function's NaN-safe
// comparisons into vector code by itself (they may trap), so the same steps are written out:
// NaN to 0, clamp, truncate, and the remainder's half.
inline __m128i quatro_em_24_bits(__m128 x) {
  __m128 v = _mm_mul_ps(x, _mm_set1_ps(8388608.0f));
  v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
  v = _mm_max_ps(_mm_min_ps(v, _mm_set1_ps(8388607.0f)), _mm_set1_ps(-8388608.0f));
  const __m128i t = _mm_cvttps_epi32(v);
  const __m128 resto = _mm_sub_ps(v, _mm_cvtepi32_ps(t));
  const __m128i sobe = _mm_castps_si128(_mm_cmpge_ps(resto, _mm_set1_ps(0.5f)));    // -1 where it rounds up
  const __m128i desce = _mm_castps_si128(_mm_cmple_ps(resto, _mm_set1_ps(-0.5f)));  // -1 where it rounds down
  return _mm_add_epi32(_mm_sub_epi32(t, sobe), desce);
}

// Four 24-bit values (in 32-bit lanes) as 12 bytes, low byte first, in the low 12 bytes of the
// result; the top 4 bytes are 0.
inline __m128i quatro_empacotados(__m128i v) {
  const __m128i baixo = _mm_and_si128(v, _mm_set1_epi64x(0xFFFFFF));               // a in each pair
  const __m128i alto = _mm_and_si128(_mm_srli_epi64(v, 8), _mm_set1_epi64x(0xFFFFFF000000));  // b << 24
  const __m128i pares = _mm_or_si128(baixo, alto);  // 6 bytes per 64-bit half
  const __m128i primeiro = _mm_and_si128(pares, _mm_set_epi64x(0, 0xFFFFFFFFFFFF));
  const __m128i segundo = _mm_srli_si128(_mm_and_si128(pares, _mm_set_epi64x(0xFFFFFFFFFFFF, 0)), 2);
  return _mm_or_si128(primeiro, segundo);
}
#endif

// Where frame q of the ring's two runs starts, or null when the frame straddles the wrap.
inline const float* quadro_do_anel(const PedacosDoAnel<const float>& pedacos, std::size_t q, std::size_t c) {
  const std::size_t p1 = pedacos.primeiro.size();
  const std::size_t de = q * c;
  if (de + c <= p1) return pedacos.primeiro.data() + de;
  if (de >= p1) return pedacos.segundo.data() + (de - p1);
  return nullptr;
}

inline float amostra_do_anel(const PedacosDoAnel<const float>& pedacos, std::size_t posicao) {
  const std::size_t p1 = pedacos.primeiro.size();
  return posicao < p1 ? pedacos.primeiro[posicao] : pedacos.segundo[posicao - p1];
}

// Frames are fetched ahead of the conversion about 16 KiB of the ring on, from eight to 64
// frames on, and of each only the first lines of its channels: the processor fetches the rest
// of a run it has seen start.
constexpr std::size_t BYTES_ADIANTE = std::size_t{16} << 10;
constexpr std::size_t QUADROS_ADIANTE_NO_MINIMO = 8;
constexpr std::size_t QUADROS_ADIANTE_NO_MAXIMO = 64;
constexpr std::size_t BYTES_ADIANTE_POR_QUADRO = 256;

// Points f at channel k0 of the M frames from frame q of the ring (which holds `quadros`
// frames of c channels); false when one of them straddles the wrap. The ring is far larger than
// any cache: the start of the g channels of the frames of the next group is fetched meanwhile,
// so that it streams in while these are converted.
template <std::size_t M>
inline bool quadros_do_grupo(const PedacosDoAnel<const float>& pedacos, std::size_t quadros, std::size_t q,
                             std::size_t c, std::size_t k0, std::size_t g, const float* (&f)[M]) {
  bool inteiros = true;
  for (std::size_t m = 0; m < M; ++m) {
    const float* p = quadro_do_anel(pedacos, q + m, c);
    inteiros = p && inteiros;
    f[m] = p ? p + k0 : nullptr;
  }
  if (!inteiros) return false;
  const std::size_t distancia =
      std::clamp(BYTES_ADIANTE / (c * sizeof(float)), QUADROS_ADIANTE_NO_MINIMO, QUADROS_ADIANTE_NO_MAXIMO);
  if (const std::size_t qa = q + distancia; qa + M <= quadros)
    for (std::size_t m = 0; m < M; ++m)
      if (const float* adiante = quadro_do_anel(pedacos, qa + m, c))
        for (std::size_t b = 0; b < std::min(g * sizeof(float), BYTES_ADIANTE_POR_QUADRO); b += 64)
          __builtin_prefetch(reinterpret_cast<const char*>(adiante + k0) + b);
  return true;
}

// Converts channels k0 to k0 + g - 1 of t frames from frame q0 of the ring (which holds
// `quadros` frames of c channels) into `ladrilho`, channel by channel: channel k0 + k's frames
// are the t values from k x t; frames before `j` are taken as done. On SSE2 four frames of four
// channels go at once, turned from frame order into channel order in registers.
void converter_ladrilho(const PedacosDoAnel<const float>& pedacos, std::size_t quadros, std::size_t q0, std::size_t t,
                        std::size_t c, std::size_t k0, std::size_t g, std::int32_t* ladrilho, std::size_t j = 0) {
#if defined(__SSE2__)
  for (; j + 4 <= t; j += 4) {
    const float* f[4];
    if (!quadros_do_grupo(pedacos, quadros, q0 + j, c, k0, g, f)) break;  // the wrap: sample by sample
    std::size_t k = 0;
    for (; k + 4 <= g; k += 4) {
      __m128 l0 = _mm_loadu_ps(f[0] + k), l1 = _mm_loadu_ps(f[1] + k), l2 = _mm_loadu_ps(f[2] + k),
             l3 = _mm_loadu_ps(f[3] + k);
      _MM_TRANSPOSE4_PS(l0, l1, l2, l3);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ladrilho + k * t + j), quatro_em_24_bits(l0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ladrilho + (k + 1) * t + j), quatro_em_24_bits(l1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ladrilho + (k + 2) * t + j), quatro_em_24_bits(l2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ladrilho + (k + 3) * t + j), quatro_em_24_bits(l3));
    }
    for (; k < g; ++k)
      for (std::size_t m = 0; m < 4; ++m) ladrilho[k * t + j + m] = amostra_em_24_bits(f[m][k]);
  }
#endif
  for (; j < t; ++j)
    for (std::size_t k = 0; k < g; ++k)
      ladrilho[k * t + j] = amostra_em_24_bits(amostra_do_anel(pedacos, (q0 + j) * c + k0 + k));
}

// Stores t values as 24-bit little-endian bytes at d; `cabem` bytes from d may be written,
// at least 3t. On SSE2 four values go as one 16-byte store while the 4 bytes past them still
// belong to the track (the next values overwrite them).
void empacotar(const std::int32_t* origem, std::size_t t, std::size_t cabem, std::uint8_t* d) {
  std::size_t j = 0;
#if defined(__SSE2__)
  for (; j + 4 <= t && 3 * j + 16 <= cabem; j += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * j),
                     quatro_empacotados(_mm_loadu_si128(reinterpret_cast<const __m128i*>(origem + j))));
#endif
  for (; j < t; ++j) escrever_i24_le(d + 3 * j, origem[j]);
}

#if defined(QZ_DRENO_AVX2)
// The same two steps eight lanes wide, for processors that have AVX2 (chosen at run time: the
// build itself targets every x86-64), giving the bytes of the other paths.
// The conversion takes two steps fewer than quatro_em_24_bits and gives what
// amostra_em_24_bits gives for every float: with u = trunc(2v) (2v is exact, and clamped to
// [-2^24, 2^24 - 2] it fits), round(v) with halves away from zero is (|u| + 1) / 2 with u's sign.
__attribute__((target("avx2"))) inline __m256i oito_em_24_bits(__m256 x) {
  __m256 w = _mm256_mul_ps(x, _mm256_set1_ps(16777216.0f));
  w = _mm256_and_ps(w, _mm256_cmp_ps(w, w, _CMP_ORD_Q));
  w = _mm256_max_ps(_mm256_min_ps(w, _mm256_set1_ps(16777214.0f)), _mm256_set1_ps(-16777216.0f));
  const __m256i u = _mm256_cvttps_epi32(w);
  const __m256i metade = _mm256_srli_epi32(_mm256_add_epi32(_mm256_abs_epi32(u), _mm256_set1_epi32(1)), 1);
  return _mm256_sign_epi32(metade, u);
}

__attribute__((target("avx2"))) void converter_ladrilho_avx2(const PedacosDoAnel<const float>& pedacos,
                                                               std::size_t quadros, std::size_t q0, std::size_t t,
                                                               std::size_t c, std::size_t k0, std::size_t g,
                                                               std::int32_t* ladrilho) {
  std::size_t j = 0;
  for (; j + 8 <= t; j += 8) {
    const float* f[8];
    if (!quadros_do_grupo(pedacos, quadros, q0 + j, c, k0, g, f)) break;  // the wrap: as SSE2 does
    std::size_t k = 0;
    for (; k + 8 <= g; k += 8) {
      __m256 l[8];
      for (std::size_t m = 0; m < 8; ++m) l[m] = _mm256_loadu_ps(f[m] + k);
      // 8 x 8 transpose: afterwards l[m] holds channel k + m of the eight frames.
      const __m256 t0 = _mm256_unpacklo_ps(l[0], l[1]), t1 = _mm256_unpackhi_ps(l[0], l[1]);
      const __m256 t2 = _mm256_unpacklo_ps(l[2], l[3]), t3 = _mm256_unpackhi_ps(l[2], l[3]);
      const __m256 t4 = _mm256_unpacklo_ps(l[4], l[5]), t5 = _mm256_unpackhi_ps(l[4], l[5]);
      const __m256 t6 = _mm256_unpacklo_ps(l[6], l[7]), t7 = _mm256_unpackhi_ps(l[6], l[7]);
      const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
      const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
      const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
      const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
      l[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
      l[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
      l[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
      l[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
      l[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
      l[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
      l[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
      l[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
      for (std::size_t m = 0; m < 8; ++m)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(ladrilho + (k + m) * t + j), oito_em_24_bits(l[m]));
    }
    for (; k < g; ++k)
      for (std::size_t m = 0; m < 8; ++m) ladrilho[k * t + j + m] = amostra_em_24_bits(f[m][k]);
  }
  converter_ladrilho(pedacos, quadros, q0, t, c, k0, g, ladrilho, j);
}

// Eight values as 24 bytes, low byte first, in the low 24 bytes (the first six 32-bit lanes) of
// the result.
__attribute__((target("avx2"))) inline __m256i oito_empacotados(const std::int32_t* origem) {
  const __m256i bytes = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                         0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(origem));
  return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, bytes), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
}

// A run that starts on a 32-byte boundary goes 32 values at a time, as three whole 32-byte
// stores that bypass the caches: a block is far larger than they are, and a store that goes
// through them first reads its line from memory. Then eight values as 24 bytes, and the rest
// as empacotar does; the 8 bytes past each 24 still belong to the track. The caller fences
// the streamed stores before the block leaves the thread.
__attribute__((target("avx2"))) void empacotar_avx2(const std::int32_t* origem, std::size_t t, std::size_t cabem,
                                                      std::uint8_t* d) {
  std::size_t j = 0;
  if ((reinterpret_cast<std::uintptr_t>(d) & 31) == 0) {
    for (; j + 32 <= t; j += 32) {
      const __m256i p0 = oito_empacotados(origem + j), p1 = oito_empacotados(origem + j + 8);
      const __m256i p2 = oito_empacotados(origem + j + 16), p3 = oito_empacotados(origem + j + 24);
      // 4 x 24 bytes as 3 x 32: p0 and the first 8 of p1, the other 16 of p1 and the first 16 of
      // p2, the last 8 of p2 and p3.
      const __m256i r0 = _mm256_blend_epi32(p0, _mm256_permutevar8x32_epi32(p1, _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1)), 0xC0);
      const __m256i r1 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(p1, _mm256_setr_epi32(2, 3, 4, 5, 0, 0, 0, 0)),
                                            _mm256_permutevar8x32_epi32(p2, _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3)), 0xF0);
      const __m256i r2 = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(p2, _mm256_setr_epi32(4, 5, 0, 0, 0, 0, 0, 0)),
                                            _mm256_permutevar8x32_epi32(p3, _mm256_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5)), 0xFC);
      _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 3 * j), r0);
      _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 3 * j + 32), r1);
      _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 3 * j + 64), r2);
    }
  }
  for (; j + 8 <= t && 3 * j + 32 <= cabem; j += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 3 * j), oito_empacotados(origem + j));
  empacotar(origem + j, t - j, cabem - 3 * j, d + 3 * j);
}

#endif

// The steps a block is built with: the widest the width allows (qz::simd::largura).
struct Conversao {
  void (*converter)(const PedacosDoAnel<const float>&, std::size_t, std::size_t, std::size_t, std::size_t,
                    std::size_t, std::size_t, std::int32_t*);
  void (*empacotar)(const std::int32_t*, std::size_t, std::size_t, std::uint8_t*);
  bool contorna_caches = false;  // its stores bypass the caches: no line is fetched for them
};

Conversao conversao_do_bloco() {
  constexpr Conversao portatil{[](const PedacosDoAnel<const float>& p, std::size_t quadros, std::size_t q0, std::size_t t,
                                  std::size_t c, std::size_t k0, std::size_t g, std::int32_t* l) {
                                 converter_ladrilho(p, quadros, q0, t, c, k0, g, l);
                               },
                               empacotar, false};
#if defined(QZ_DRENO_AVX2)
  if (simd::largura() >= simd::Largura::avx2) return {converter_ladrilho_avx2, empacotar_avx2, true};
#endif
  return portatil;
}

// Converts n frames at the ring's read position into one block, track after track, in a
// buffer the writer gave back when there is one. Frames go tile by tile, and each tile's
// channels group by group: the group is converted into channel order, then each track on one
// of its channels packs its run into its own part of the block.
MensagemAoEscritor::Bloco montar_bloco(EstadoDoAnel& a, std::uint64_t n) {
  const std::uint64_t c = a.canais;
  const std::size_t faixas = a.canais_das_faixas.size();
  MensagemAoEscritor::Bloco b;
  b.quadros = n;
  if (a.remetente) b.bytes = a.remetente->pegar_buffer();
  b.bytes.resize(static_cast<std::size_t>(faixas * n * 3));  // every byte is written below
  if (n == 0 || faixas == 0) return b;
  const auto pedacos = a.anel_de_audio.ler(static_cast<std::size_t>(n * c));
  if (a.faixas_por_canal.size() != faixas) {
    a.faixas_por_canal.resize(faixas);
    for (std::size_t i = 0; i < faixas; ++i) a.faixas_por_canal[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(a.faixas_por_canal.begin(), a.faixas_por_canal.end(),
                     [&](std::uint32_t x, std::uint32_t y) { return a.canais_das_faixas[x] < a.canais_das_faixas[y]; });
  }
  const Conversao conversao = conversao_do_bloco();
  const std::uint64_t grupo = std::min(c, CANAIS_POR_LADRILHO);
  const std::uint64_t por_ladrilho =
      std::max<std::uint64_t>(AMOSTRAS_POR_LADRILHO / grupo / 4 * 4, QUADROS_POR_LADRILHO_NO_MINIMO);
  a.rascunho.resize(static_cast<std::size_t>(por_ladrilho * grupo));
  std::uint8_t* saida = b.bytes.data();
  const std::size_t por_faixa = static_cast<std::size_t>(3 * n);
  for (std::uint64_t j0 = 0; j0 < n; j0 += por_ladrilho) {
    const auto t = static_cast<std::size_t>(std::min(por_ladrilho, n - j0));
    std::size_t o = 0;  // the next track in channel order
    for (std::uint64_t k0 = 0; k0 < c && o < faixas; k0 += grupo) {
      const std::uint64_t g = std::min(grupo, c - k0);
      if (a.canais_das_faixas[a.faixas_por_canal[o]] >= k0 + g) continue;  // no track on these
      conversao.converter(pedacos, static_cast<std::size_t>(n), static_cast<std::size_t>(j0), t,
                          static_cast<std::size_t>(c), static_cast<std::size_t>(k0), static_cast<std::size_t>(g),
                          a.rascunho.data());
      for (; o < faixas && a.canais_das_faixas[a.faixas_por_canal[o]] < k0 + g; ++o) {
        const std::size_t i = a.faixas_por_canal[o];
        std::uint8_t* d = saida + i * por_faixa + 3 * j0;
        conversao.empacotar(a.rascunho.data() + (a.canais_das_faixas[i] - k0) * t, t,
                            por_faixa - static_cast<std::size_t>(3 * j0), d);
        // The block is as large as the caches: ask for the track's next run before it is written.
        if (!conversao.contorna_caches && j0 + 2 * t <= n)
          for (std::size_t k = 0; k < 3 * t; k += 64) __builtin_prefetch(d + 3 * t + k, 1);
      }
    }
    // Tracks on channels the device lacks (last in channel order) stay silent.
    for (; o < faixas; ++o) std::memset(saida + a.faixas_por_canal[o] * por_faixa + 3 * j0, 0, 3 * t);
  }
#if defined(__SSE2__)
  if (conversao.contorna_caches) _mm_sfence();  // the streamed stores land before the block is sent
#endif
  return b;
}

ResultadoDoEscritor juntar_escritor(EstadoDoAnel& a) {
  std::optional<ResultadoDoEscritor> r;
  if (a.escritor) {
    r = a.escritor->juntar();
    a.escritor.reset();
  }
  if (!r) return {MotivoDaParada::disco(TEXTO_ESCRITOR_PAROU_COM_ERRO), 0, 0};
  return std::move(*r);
}

MotivoDaParada motivo_pedido(ControleDaParada& controle) {
  auto guarda = controle.motivo.travar();
  if (!guarda || !**guarda) return MotivoDaParada::de(MotivoDaParada::Tipo::parou);
  return ***guarda;
}

}  // namespace

void guardar_primeiro_erro(EstadoDoGravador& estado, std::string texto) {
  std::lock_guard l(estado.trava_do_erro);
  if (!estado.erro) estado.erro = std::move(texto);
  estado.erro_no_disco.store(true);
}

void medir_espaco_livre(EstadoDoGravador& estado, SistemaDeArquivos& sistema, const fs::path& pasta) {
  estado.bytes_livres.store(sistema.espaco_livre(pasta).value_or(~0ull));
}

std::optional<std::string> ler_erro_guardado(EstadoDoGravador& estado) {
  std::lock_guard l(estado.trava_do_erro);
  return estado.erro;
}

RemetenteAoEscritor::~RemetenteAoEscritor() {
  if (!n_) return;
  {
    std::lock_guard l(n_->m);
    n_->remetente_vivo = false;
  }
  n_->cv.notify_all();
}

BytesDoBloco RemetenteAoEscritor::pegar_buffer() {
  std::lock_guard l(n_->m);
  if (n_->devolvidos.empty()) return {};
  BytesDoBloco b = std::move(n_->devolvidos.back());
  n_->devolvidos.pop_back();
  return b;
}

void ReceptorDoEscritor::devolver(BytesDoBloco buffer) {
  std::lock_guard l(n_->m);
  if (n_->remetente_vivo && n_->devolvidos.size() < BUFFERS_DEVOLVIDOS) n_->devolvidos.push_back(std::move(buffer));
}

bool RemetenteAoEscritor::enviar(MensagemAoEscritor m) {
  {
    std::lock_guard l(n_->m);
    if (!n_->receptor_vivo) return false;
    n_->fila.push_back(std::move(m));
  }
  n_->cv.notify_one();
  return true;
}

ReceptorDoEscritor::~ReceptorDoEscritor() {
  if (!n_) return;
  std::deque<MensagemAoEscritor> restos;
  std::lock_guard l(n_->m);
  n_->receptor_vivo = false;
  restos.swap(n_->fila);
}

ReceptorDoEscritor::Estado ReceptorDoEscritor::receber_ate(Relogio::Instante prazo, MensagemAoEscritor& destino) {
  std::unique_lock l(n_->m);
  relogio().esperar_ate(n_->cv, l, prazo, [&] { return !n_->fila.empty() || !n_->remetente_vivo; });
  if (!n_->fila.empty()) {
    destino = std::move(n_->fila.front());
    n_->fila.pop_front();
    return Estado::mensagem;
  }
  return n_->remetente_vivo ? Estado::tempo_esgotado : Estado::fechado;
}

std::pair<RemetenteAoEscritor, ReceptorDoEscritor> criar_canal_do_escritor() {
  auto n = std::make_shared<detalhe_do_canal::Nucleo>();
  return {RemetenteAoEscritor(n), ReceptorDoEscritor(n)};
}

ResultadoDeES<void> enviar_ao_escritor(EstadoDoAnel& a, MensagemAoEscritor m) {
  if (const auto* b = std::get_if<MensagemAoEscritor::Bloco>(&m.conteudo)) {
    const std::uint64_t n = b->bytes.size();
    const std::uint64_t total = a.estado->bytes_pendentes.fetch_add(n) + n;
    subir_maximo(a.estado->pico_de_bytes_pendentes, total);
  }
  if (!a.remetente) return FalhaDeES(erro_proprio(TEXTO_ESCRITOR_JA_FECHOU));
  if (!a.remetente->enviar(std::move(m))) return FalhaDeES(erro_proprio(TEXTO_ESCRITOR_PAROU));
  return {};
}

ResultadoDeES<void> aplicar_lacunas(EstadoDoAnel& a) {
  for (;;) {
    if (!a.lacuna_pendente) {
      EventoDeLacuna e;
      if (!a.anel_de_lacunas.tirar(e)) return {};
      a.lacuna_pendente = e;
    }
    if (a.lacuna_pendente->posicao_no_anel > a.quadros_consumidos) return {};
    const std::uint64_t n = a.lacuna_pendente->comprimento;
    if (n != 0) {
      if (auto r = enviar_ao_escritor(a, {MensagemAoEscritor::Lacuna{n}}); !r) return r;
      a.quadros_enviados += n;
    }
    a.lacuna_pendente.reset();
  }
}

ResultadoDoGravador drenar_anel_de_gravacao(EstadoDoAnel a) {
  a.canais = std::max<std::uint64_t>(a.canais, 1);
  const std::uint64_t c = a.canais;
  MotivoDaParada motivo;
  std::optional<ErroDeES> erro;

  for (;;) {
    // The part of the ring the start left out comes in here, far ahead of the capture (the
    // start makes half a second ready), so that the capture never faults a page in. Only once
    // the capture runs: the device's own start does not share the processor with this.
    if (a.contadores->chamadas.load(std::memory_order_relaxed) > 0)
      (void)a.anel_de_audio.preparar_adiante(BYTES_DO_ANEL_POR_PASSO);
    const bool parando = a.controle->parar.load();
    if (a.estado->erro_no_disco.load()) {
      motivo = MotivoDaParada::disco(ler_erro_guardado(*a.estado).value_or(TEXTO_ERRO_NO_DISCO));
      break;
    }
    if (a.estado->aviso_de_disco_cheio.load()) {
      motivo = MotivoDaParada::de(MotivoDaParada::Tipo::disco_cheio);
      break;
    }
    if (!parando && a.estado->bytes_pendentes.load() > a.limite_de_pendentes) {
      relogio().dormir(PAUSA_DO_ANEL);
      continue;
    }
    const std::uint64_t disponiveis = a.anel_de_audio.disponiveis() / c;
    std::uint64_t orcamento = std::min<std::uint64_t>(std::max<std::uint64_t>(a.taxa, QUADROS_POR_BLOCO), disponiveis);
    bool progresso = false;
    for (;;) {
      if (auto r = aplicar_lacunas(a); !r) {
        erro = std::move(r).error();
        break;
      }
      std::uint64_t n = std::min(orcamento, QUADROS_POR_BLOCO);
      if (a.lacuna_pendente) {
        const std::uint64_t p = a.lacuna_pendente->posicao_no_anel;
        n = std::min(n, p > a.quadros_consumidos ? p - a.quadros_consumidos : 0);
      }
      if (n == 0) break;
      if (a.anel_de_audio.disponiveis() < n * c) {
        erro = erro_proprio(TEXTO_ANEL_INCOERENTE);
        break;
      }
      MensagemAoEscritor::Bloco bloco = montar_bloco(a, n);
      a.anel_de_audio.liberar(static_cast<std::size_t>(n * c));
      if (auto r = enviar_ao_escritor(a, {std::move(bloco)}); !r) {
        erro = std::move(r).error();
        break;
      }
      a.quadros_consumidos += n;
      a.quadros_enviados += n;
      a.estado->quadros_drenados.store(a.quadros_consumidos);
      orcamento -= n;
      progresso = true;
    }
    if (erro) {
      guardar_primeiro_erro(*a.estado, erro->descrever());
      motivo = MotivoDaParada::disco(erro->descrever());
      break;
    }
    if (progresso) continue;
    if (!parando) {
      relogio().dormir(PAUSA_DO_ANEL);
      continue;
    }
    // Stopped and the ring is empty: late gaps, then silence up to every frame the device
    // delivered or skipped.
    (void)aplicar_lacunas(a);
    const std::uint64_t esperado = a.contadores->quadros_entregues.load() + a.contadores->quadros_de_lacuna.load();
    if (a.quadros_enviados < esperado) {
      const std::uint64_t falta = esperado - a.quadros_enviados;
      if (enviar_ao_escritor(a, {MensagemAoEscritor::Lacuna{falta}})) a.quadros_enviados += falta;
    }
    motivo = motivo_pedido(*a.controle);
    break;
  }

  if (a.remetente) {
    (void)a.remetente->enviar({MensagemAoEscritor::Fim{motivo}});
    a.remetente.reset();
  }
  ResultadoDoGravador r;
  r.escritor = juntar_escritor(a);
  r.caminhos = std::move(a.caminhos);
  r.quadros_perdidos = a.contadores->quadros_perdidos.load();
  r.quadros_de_lacuna = a.contadores->quadros_de_lacuna.load();
  r.sobrecargas = a.contadores->sobrecargas.load();
  return r;
}

ResultadoDeES<ThreadComResultado<ResultadoDoGravador>> iniciar_drenagem(EstadoDoAnel anel) {
  return ThreadComResultado<ResultadoDoGravador>::iniciar("qz-studio-anel", [a = std::move(anel)]() mutable {
    elevar_prioridade_de_audio(true);
    return drenar_anel_de_gravacao(std::move(a));
  });
}

}  // namespace qz::motor

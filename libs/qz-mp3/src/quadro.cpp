#include "qz-mp3/quadro.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "tabelas.hpp"

#if defined(__x86_64__)
#include "qz-comum/simd.hpp"
#endif

namespace qz::mp3 {

namespace {

constexpr double PI = 3.14159265358979323846;

constexpr std::uint16_t KBPS[2][16] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
constexpr std::uint32_t TAXAS[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// scalefac_compress of MPEG-1: the bits of the first and the second band groups.
constexpr std::uint8_t SLEN[2][16] = {{0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4},
                                      {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3}};
// MPEG-2: bands per scale factor group, by the compress range (rows) and block kind (long,
// short, mixed).
constexpr std::uint8_t BANDAS_POR_GRUPO[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},   {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}}, {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},  {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}}};

constexpr double ALIAS[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};

// Reads bits MSB first; past the end it gives zeros and counts on, so that the caller sees the
// overrun in the position. The end is a whole number of bytes.
struct Bits {
  const std::uint8_t* b;
  std::size_t fim_em_bits;
  std::size_t pos = 0;
  // The next 32 bits, without moving.
  std::uint32_t espiar() const {
    const std::size_t i = pos >> 3, bytes = fim_em_bits >> 3;
    std::uint64_t w = 0;
    if (i + 8 <= bytes) {
      std::memcpy(&w, b + i, 8);
      if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    } else {
      for (std::size_t k = 0; k < 8; ++k) w = w << 8 | (i + k < bytes ? b[i + k] : 0u);
    }
    return static_cast<std::uint32_t>((w << (pos & 7)) >> 32);
  }
  unsigned um() {
    const unsigned v = pos < fim_em_bits ? (b[pos >> 3] >> (7 - (pos & 7))) & 1u : 0u;
    ++pos;
    return v;
  }
  // n up to 24.
  unsigned ler(unsigned n) {
    if (n == 0) return 0;
    const unsigned v = espiar() >> (32 - n);
    pos += n;
    return v;
  }
};

// The Huffman loops' reader: the next bits of the main data in a 64-bit register, refilled four
// bytes at a time, so that a code's lookup waits on no load but the table's. Position and
// values are those Bits gives; the data must be followed by FOLGA_DOS_DADOS zero bytes (which
// stand for the zeros Bits gives past the end). The position passes a granule's end by at most
// one escaped pair (under 64 bits) before the caller sees it, and the loads run at most eight
// bytes ahead of it: within the margin.
constexpr std::size_t FOLGA_DOS_DADOS = 24;

struct BitsRapidos {
  const std::uint8_t* b;
  std::uint64_t reg = 0;     // the next bits, the first at the top
  unsigned validos = 0;      // how many of them are loaded (at least 32)
  std::size_t proximo = 0;   // the next byte to load
  std::size_t pos = 0;       // in bits, as Bits::pos

  static std::uint64_t oito_bytes(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    return w;
  }
  static std::uint32_t quatro_bytes(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    return w;
  }
  void ir_para(std::size_t p) {
    pos = p;
    reg = oito_bytes(b + (p >> 3)) << (p & 7);
    validos = 64 - static_cast<unsigned>(p & 7);
    proximo = (p >> 3) + 8;
  }
  // The next 32 bits, without moving.
  std::uint32_t espiar() const { return static_cast<std::uint32_t>(reg >> 32); }
  // n up to 32.
  void avancar(unsigned n) {
    reg <<= n;
    validos -= n;
    pos += n;
    if (validos < 32) {
      reg |= static_cast<std::uint64_t>(quatro_bytes(b + proximo)) << (32 - validos);
      validos += 32;
      proximo += 4;
    }
  }
};

// A pair table's leaves hold x * 16 + y (x and y below 16), so that no division by the table's
// width is needed; a quadruple table's hold the value as it is.
void montar_arvore(std::int16_t (*filhos)[2], const tabela::Huffman& t, bool pares) {
  std::memset(filhos, 0, sizeof(std::int16_t) * 2 * 512);
  int nos = 1;
  const int n = t.largura * t.largura;
  for (int v = 0; v < n; ++v) {
    int no = 0;
    const unsigned len = t.comprimentos[v];
    const int folha = pares ? (v / t.largura) * 16 + v % t.largura : v;
    for (unsigned i = 0; i < len; ++i) {
      const unsigned bit = (t.codigos[v] >> (len - 1 - i)) & 1u;
      if (i + 1 == len) {
        filhos[no][bit] = static_cast<std::int16_t>(-(folha + 1));
      } else {
        if (filhos[no][bit] <= 0) filhos[no][bit] = static_cast<std::int16_t>(nos++);
        no = filhos[no][bit];
      }
    }
  }
}

// Codes are looked up by their first BITS_DO_ATALHO bits: an entry is a value and its length,
// or the tree node those bits lead to when the code is longer (rare), or 0 for bits that lead
// nowhere.
constexpr unsigned BITS_DO_ATALHO = 10;
constexpr std::uint32_t CONTINUA = 1u << 31;

void montar_atalho(const std::int16_t (*filhos)[2], std::uint32_t* atalho) {
  for (unsigned p = 0; p < (1u << BITS_DO_ATALHO); ++p) {
    std::uint32_t e = 0;
    int no = 0;
    for (unsigned i = 0; i < BITS_DO_ATALHO; ++i) {
      const int proximo = filhos[no][(p >> (BITS_DO_ATALHO - 1 - i)) & 1u];
      if (proximo < 0) {
        e = static_cast<std::uint32_t>(-proximo - 1) << 8 | (i + 1);
        break;
      }
      if (proximo == 0) break;
      no = proximo;
      if (i + 1 == BITS_DO_ATALHO) e = CONTINUA | static_cast<std::uint32_t>(no);
    }
    atalho[p] = e;
  }
}

// The trees and lookups of the 17 pair tables in use (1..16, 4 and 14 empty, and 24 at 0) and
// of the two quadruple tables (17 and 18), made once for every decoder.
struct Codigos {
  std::int16_t filhos[19][512][2];
  std::uint32_t atalho[19][1u << BITS_DO_ATALHO];
};

const Codigos& codigos() {
  static const Codigos* c = [] {
    auto* t = new Codigos();
    for (int i = 1; i < 17; ++i)
      if (tabela::PARES[i].codigos) montar_arvore(t->filhos[i], tabela::PARES[i], true);
    montar_arvore(t->filhos[0], tabela::PARES[24], true);
    montar_arvore(t->filhos[17], tabela::QUADRAS[0], false);
    montar_arvore(t->filhos[18], tabela::QUADRAS[1], false);
    for (int i = 0; i < 19; ++i) montar_atalho(t->filhos[i], t->atalho[i]);
    return t;
  }();
  return *c;
}

// One value of table `arvore`, or -1 when the code runs past `limite` bits or leads nowhere.
int decodificar_valor(const Codigos& c, unsigned arvore, Bits& bits, std::size_t limite) {
  const std::uint32_t e = c.atalho[arvore][bits.espiar() >> (32 - BITS_DO_ATALHO)];
  if (e == 0) return -1;
  if (!(e & CONTINUA)) {
    const unsigned len = e & 31u;
    if (bits.pos + len > limite) return -1;
    bits.pos += len;
    return static_cast<int>(e >> 8);
  }
  // A long code: the rest bit by bit from the node the first bits reached.
  const auto* filhos = c.filhos[arvore];
  if (bits.pos + BITS_DO_ATALHO > limite) return -1;
  bits.pos += BITS_DO_ATALHO;
  int no = static_cast<int>(e & 0xFFFFu);
  for (int passos = 0; passos < 24; ++passos) {
    if (bits.pos >= limite) return -1;
    const int proximo = filhos[no][bits.um()];
    if (proximo < 0) return -proximo - 1;
    if (proximo == 0) return -1;
    no = proximo;
  }
  return -1;
}

// v with its sign flipped when `sinal` (0 or 1) is 1: as -v, in the sign bit alone.
inline double com_sinal(double v, std::uint64_t sinal) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ (sinal << 63));
}

int indice_da_arvore(unsigned tabela) { return tabela >= 24 ? 0 : tabela >= 16 ? 16 : static_cast<int>(tabela); }

}  // namespace

bool ler_cabecalho(const std::uint8_t* b, std::size_t n, Cabecalho& h) {
  if (n < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const unsigned id = (b[1] >> 3) & 3u;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  if (id == 1 || ((b[1] >> 1) & 3u) != 1) return false;
  const unsigned ib = b[2] >> 4, it = (b[2] >> 2) & 3u;
  if (ib == 0 || ib == 15 || it == 3) return false;
  h.versao = id == 3 ? 0 : id == 2 ? 1 : 2;
  h.crc = (b[1] & 1u) == 0;
  h.kbps = KBPS[h.versao == 0 ? 0 : 1][ib];
  h.taxa = TAXAS[h.versao][it];
  h.indice_da_taxa = static_cast<std::uint8_t>(h.versao * 3 + it);
  const unsigned enchimento = (b[2] >> 1) & 1u;
  h.modo = b[3] >> 6;
  h.extensao = (b[3] >> 4) & 3u;
  h.tamanho = (h.versao == 0 ? 144000u : 72000u) * h.kbps / h.taxa + enchimento;
  return true;
}

namespace {

// |v|^(4/3) for every value a Huffman pair can code (15 plus 13 linbits).
constexpr unsigned MAIOR_VALOR = 15 + 8191;
// The powers of two of the requantisation, by their exponents: the global gain's
// 2^((gain - 210) / 4), a long band's 2^(-e / 2) for e half-steps of scale factor (with
// pre-emphasis) and a short window's 2^(m / 4) for m quarter steps, gain, subblock gain and
// scale factor together.
constexpr unsigned MAIOR_MEIO_PASSO = 2 * (15 + 3);
constexpr int MENOR_QUARTO = 0 - 210 - 8 * 7 - 4 * 15, MAIOR_QUARTO = 255 - 210;

// Subband samples of one granule go from the IMDCT to the synthesis subband by subband: slot t of
// subband sb at sb * FAIXAS + t. The two slots past the 18 are zeros, so that the synthesis'
// 32-point DCTs run over the slots in whole vectors.
constexpr unsigned FAIXAS = 20;

// The decoder's constant tables, made once.
struct Constantes {
  double quatro_tercos[MAIOR_VALOR + 1];
  double ganho_global[256];
  double meios_passos[MAIOR_MEIO_PASSO + 1];
  double quartos[MAIOR_QUARTO - MENOR_QUARTO + 1];
  double cs[8], ca[8];  // the alias butterflies' factors
  // [k][j]: the inputs' rows of the long IMDCT's outputs 0 to 8 and 18 to 26; columns from 18
  // on are zero.
  float cos36[18][24];
  float cos12[12][6];
  float janelas[4][36];
  double inversos[31];  // the fast DCT-32's factors, level by level (16, 8, 4, 2, 1)
  float janela[512];
};

const Constantes& constantes() {
  static const Constantes* c = [] {
    auto* k = new Constantes();
    for (unsigned v = 0; v <= MAIOR_VALOR; ++v) k->quatro_tercos[v] = v * std::cbrt(static_cast<double>(v));
    for (unsigned g = 0; g < 256; ++g) k->ganho_global[g] = std::pow(2.0, 0.25 * (static_cast<double>(g) - 210.0));
    for (unsigned e = 0; e <= MAIOR_MEIO_PASSO; ++e) k->meios_passos[e] = std::pow(2.0, -(0.5 * e));
    for (int m = MENOR_QUARTO; m <= MAIOR_QUARTO; ++m) k->quartos[m - MENOR_QUARTO] = std::pow(2.0, 0.25 * m);
    for (unsigned i = 0; i < 8; ++i) {
      k->cs[i] = 1 / std::sqrt(1 + ALIAS[i] * ALIAS[i]);
      k->ca[i] = ALIAS[i] * k->cs[i];
    }
    for (int j = 0; j < 18; ++j) {
      const int i = j < 9 ? j : j + 9;
      for (int n = 0; n < 18; ++n) k->cos36[n][j] = static_cast<float>(std::cos(PI / 72 * (2 * i + 1 + 18) * (2 * n + 1)));
    }
    for (int i = 0; i < 12; ++i)
      for (int n = 0; n < 6; ++n) k->cos12[i][n] = static_cast<float>(std::cos(PI / 24 * (2 * i + 1 + 6) * (2 * n + 1)));
    for (int i = 0; i < 36; ++i) {
      const double longa = std::sin(PI / 36 * (i + 0.5));
      k->janelas[0][i] = static_cast<float>(longa);
      k->janelas[1][i] = static_cast<float>(i < 18 ? longa : i < 24 ? 1.0 : i < 30 ? std::sin(PI / 12 * (i - 18 + 0.5)) : 0.0);
      k->janelas[3][i] = static_cast<float>(i < 6 ? 0.0 : i < 12 ? std::sin(PI / 12 * (i - 6 + 0.5)) : i < 18 ? 1.0 : longa);
      k->janelas[2][i] = static_cast<float>(i < 12 ? std::sin(PI / 12 * (i + 0.5)) : 0.0);
    }
    for (unsigned n = 32, o = 0; n > 1; o += n / 2, n /= 2)
      for (unsigned i = 0; i < n / 2; ++i) k->inversos[o + i] = 1 / (2 * std::cos((2 * i + 1) * PI / (2 * n)));
    // The window's prototype is symmetric about tap 256 once every odd block of 64 taps is
    // negated, which is how the table stores it.
    for (int i = 0; i < 512; ++i) {
      double d;
      if (i <= 256) d = tabela::JANELA_METADE[i];
      else if (i % 64 == 0) d = tabela::JANELA_METADE[512 - i];
      else d = -tabela::JANELA_METADE[512 - i];
      k->janela[i] = static_cast<float>(d / 65536.0);
    }
    return k;
  }();
  return *c;
}

// The three stages that take most of a frame's time, written once and built twice on x86-64: for
// every processor and for AVX2, chosen when the decoder runs. Every result is a sum or product
// in a fixed order, element by element across vector lanes (nothing is contracted or
// reassociated), so both give the same bits, as does the WebAssembly build.

// Requantised lines of a run of one band (or one short window of a band): q holds each line's
// signed |v|^(4/3), f the run's scale.
struct Trecho {
  std::uint16_t de, ate;
  double f;
};

inline void requantizar_corpo(const double* q, float* y, const Trecho* trechos, unsigned n) {
  for (unsigned t = 0; t < n; ++t) {
    const double f = trechos[t].f;
    for (unsigned k = trechos[t].de; k < trechos[t].ate; ++k) y[k] = static_cast<float>(q[k] * f);
  }
}

// Floats operated on lane by lane, four (an SSE or WebAssembly register) or eight (AVX) at once.
typedef float Quatro __attribute__((vector_size(16)));
typedef float Oito __attribute__((vector_size(32)));
typedef float Dezesseis __attribute__((vector_size(64)));
typedef double QuatroDuplos __attribute__((vector_size(32)));

struct Bloco {
  bool curto = false, misto = false, trocou = false;
  unsigned tipo = 0;
};

// One granule of one channel from requantised (and stereo-processed) lines to subband samples:
// short bands into the IMDCT's order, alias reduction, IMDCT, windowing and overlap, frequency
// inversion of the odd subbands.
template <typename V>
inline void transformar_corpo(float* y, float (*sobreposicao)[18], float* bandas, const Bloco& x,
                              const std::uint16_t* curtas, const Constantes& k) {
  // Short bands back into the order the IMDCT takes: line j of window w at 3 j + w.
  if (x.curto) {
    float copia[576];
    std::memcpy(copia, y, sizeof copia);
    for (unsigned b = x.misto ? 3 : 0; b < 13; ++b) {
      const unsigned largura = curtas[b + 1] - curtas[b];
      const unsigned base = curtas[b] * 3;
      for (unsigned w = 0; w < 3; ++w)
        for (unsigned j = 0; j < largura; ++j) y[base + 3 * j + w] = copia[base + w * largura + j];
    }
  }
  // Alias reduction between long-block subbands: the eight butterflies of each boundary in
  // vector lanes, in f64 as the factors are, the lower subband's lines taken from the top down.
  const unsigned limite_alias = x.curto ? (x.misto ? 2u : 0u) : 32u;
  for (unsigned sb = 1; sb < limite_alias; ++sb) {
    float* baixo = y + 18 * sb - 8;  // line 18 sb - 1 - i at baixo[7 - i]
    float* alto = y + 18 * sb;       // line 18 sb + i at alto[i]
    for (unsigned h = 0; h < 8; h += 4) {
      Quatro fb, fa;
      std::memcpy(&fb, baixo + 4 - h, sizeof fb);
      std::memcpy(&fa, alto + h, sizeof fa);
      const QuatroDuplos a = __builtin_convertvector(__builtin_shufflevector(fb, fb, 3, 2, 1, 0), QuatroDuplos);
      const QuatroDuplos b = __builtin_convertvector(fa, QuatroDuplos);
      QuatroDuplos cs, ca;
      std::memcpy(&cs, k.cs + h, sizeof cs);
      std::memcpy(&ca, k.ca + h, sizeof ca);
      const Quatro na = __builtin_convertvector(a * cs - b * ca, Quatro);
      const Quatro nb = __builtin_convertvector(b * cs + a * ca, Quatro);
      fb = __builtin_shufflevector(na, na, 3, 2, 1, 0);
      std::memcpy(baixo + 4 - h, &fb, sizeof fb);
      std::memcpy(alto + h, &nb, sizeof nb);
    }
  }
  // IMDCT, windowing and overlap, then frequency inversion of the odd subbands. Above the last
  // line that is not zero (either sign) there is no IMDCT to run.
  unsigned fim_das_bandas = 576;
  while (fim_das_bandas >= 8) {
    std::uint32_t bits[8];
    std::memcpy(bits, y + fim_das_bandas - 8, sizeof bits);
    std::uint32_t algum = 0;
    for (unsigned i = 0; i < 8; ++i) algum |= bits[i] << 1;
    if (algum != 0) break;
    fim_das_bandas -= 8;
  }
  while (fim_das_bandas > 0 && y[fim_das_bandas - 1] == 0.0f) --fim_das_bandas;
  for (unsigned sb = 0; sb < 32; ++sb) {
    const float* entrada = y + 18 * sb;
    float* saida = bandas + sb * FAIXAS;
    const bool sub_curto = x.curto && !(x.misto && sb < 2);
    if (sb * 18 >= fim_das_bandas) {
      // The overlap alone comes out (added to a zero IMDCT output, as the others are).
      for (unsigned i = 0; i < 18; ++i) {
        float v = 0.0f + sobreposicao[sb][i];
        sobreposicao[sb][i] = 0.0f;
        if ((sb & 1u) && (i & 1u)) v = -v;
        saida[i] = v;
      }
      for (unsigned i = 18; i < FAIXAS; ++i) saida[i] = 0.0f;
      continue;
    }
    float z[36];
    if (!sub_curto) {
      // The long IMDCT's outputs are odd about 8.5 and even about 26.5: 18 of the 36 are
      // computed. Each output's sum runs over the inputs in order, across outputs in vector
      // lanes.
      const float* jan = k.janelas[x.trocou && !(x.misto && sb < 2) ? x.tipo : 0];
      // The 24 sums (18 and padding) in vectors of the machine's width (sixteen lanes and
      // eight), held in registers through the loop.
      float s[24];
      constexpr unsigned L = sizeof(V) / sizeof(float);
      if constexpr (L == 16) {
        V soma = {};
        Oito resto = {};
        for (unsigned n = 0; n < 18; ++n) {
          const float e = entrada[n];
          V c;
          Oito d;
          std::memcpy(&c, k.cos36[n], sizeof c);
          std::memcpy(&d, k.cos36[n] + 16, sizeof d);
          soma += e * c;
          resto += e * d;
        }
        std::memcpy(s, &soma, sizeof soma);
        std::memcpy(s + 16, &resto, sizeof resto);
      } else {
        constexpr unsigned NV = 24 / L;
        V soma[NV] = {};
        for (unsigned n = 0; n < 18; ++n) {
          const float e = entrada[n];
          for (unsigned m = 0; m < NV; ++m) {
            V c;
            std::memcpy(&c, k.cos36[n] + m * L, sizeof c);
            soma[m] += e * c;
          }
        }
        std::memcpy(s, soma, sizeof s);
      }
      for (unsigned i = 0; i < 9; ++i) {
        z[i] = s[i] * jan[i];
        z[17 - i] = -s[i] * jan[17 - i];
        z[18 + i] = s[9 + i] * jan[18 + i];
        z[35 - i] = s[9 + i] * jan[35 - i];
      }
    } else {
      for (unsigned i = 0; i < 36; ++i) z[i] = 0.0f;
      for (unsigned w = 0; w < 3; ++w)
        for (unsigned i = 0; i < 12; ++i) {
          double s = 0;
          for (unsigned n = 0; n < 6; ++n) s += entrada[3 * n + w] * k.cos12[i][n];
          z[6 + 6 * w + i] += static_cast<float>(s * k.janelas[2][i]);
        }
    }
    for (unsigned i = 0; i < 18; ++i) {
      float v = z[i] + sobreposicao[sb][i];
      sobreposicao[sb][i] = z[18 + i];
      if ((sb & 1u) && (i & 1u)) v = -v;
      saida[i] = v;
    }
    for (unsigned i = 18; i < FAIXAS; ++i) saida[i] = 0.0f;
  }
}

// X[m] = sum of x[k] cos((2k + 1) m pi / 2N) for each of the four slots of x[k], in place, by
// Lee's split: the sums and the differences (scaled by 1 / 2cos((2k + 1) pi / 2N)) of the two
// halves are DCTs of half the size that give the even outputs and, added in neighbouring pairs,
// the odd ones. Every slot's arithmetic is its own, so the lanes change no value. The recursion
// is unrolled whole, on values the compiler keeps in registers and on the stack.
template <unsigned N>
__attribute__((always_inline)) inline void dct(QuatroDuplos* x, const double* inversos) {
  if constexpr (N > 1) {
    QuatroDuplos a[N / 2], b[N / 2];
#pragma GCC unroll 16
    for (unsigned k = 0; k < N / 2; ++k) {
      a[k] = x[k] + x[N - 1 - k];
      b[k] = (x[k] - x[N - 1 - k]) * inversos[k];
    }
    dct<N / 2>(a, inversos + N / 2);
    dct<N / 2>(b, inversos + N / 2);
#pragma GCC unroll 16
    for (unsigned m = 0; m + 1 < N / 2; ++m) {
      x[2 * m] = a[m];
      x[2 * m + 1] = b[m] + b[m + 1];
    }
    x[N - 2] = a[N / 2 - 1];
    x[N - 1] = b[N / 2 - 1];
  }
}

// The polyphase synthesis of 18 time slots of 32 subband samples into 576 samples. The
// matrixing's 64 outputs, cos((16 + i)(2k + 1) pi / 64) against the 32 samples, are the 32-point
// DCT's outputs X with signs: X[16 + i] for i < 16, 0 at 16, -X[48 - i] up to 47, -X[i - 48] from
// 48 on. `v` is the channel's ring of 16 slots of 64, `inicio` the newest slot's place in it.
inline void sintetizar_corpo(float* v, unsigned& inicio, const float* bandas, float* saida, const Constantes& k) {
  // The DCT's outputs rounded to float, one row of 32 per slot (rounding commutes with the sign:
  // -(float)X is (float)-X).
  float por_fatia[FAIXAS][32];
  for (unsigned t0 = 0; t0 < FAIXAS; t0 += 4) {
    QuatroDuplos q[32];
    for (unsigned sb = 0; sb < 32; ++sb) {
      const float* b = bandas + sb * FAIXAS + t0;
      q[sb] = QuatroDuplos{b[0], b[1], b[2], b[3]};
    }
    dct<32>(q, k.inversos);
    for (unsigned sb = 0; sb < 32; ++sb)
      for (unsigned j = 0; j < 4; ++j) por_fatia[t0 + j][sb] = static_cast<float>(q[sb][j]);
  }
  for (unsigned t = 0; t < 18; ++t) {
    inicio = (inicio + 1024 - 64) & 1023u;
    float* linha = v + inicio;  // a multiple of 64: the slot lies whole inside the ring
    const float* x = por_fatia[t];
    for (unsigned i = 0; i < 16; ++i) linha[i] = x[16 + i];
    linha[16] = 0.0f;
    for (unsigned i = 17; i < 48; ++i) linha[i] = -x[48 - i];
    for (unsigned i = 48; i < 64; ++i) linha[i] = -x[i - 48];
    // In float, each sum in tap order, the 32 outputs across vector lanes.
    float a[32] = {};
    for (unsigned i = 0; i < 8; ++i) {
      const float* p = v + ((inicio + i * 128) & 1023u);
      const float* q = v + ((inicio + i * 128 + 96) & 1023u);
      const float* w = k.janela + i * 64;
      for (unsigned j = 0; j < 32; ++j) {
        a[j] += p[j] * w[j];
        a[j] += q[j] * w[32 + j];
      }
    }
    std::memcpy(saida + t * 32, a, sizeof a);
  }
}

struct Nucleos {
  void (*requantizar)(const double* q, float* y, const Trecho* trechos, unsigned n);
  void (*transformar)(float* y, float (*sobreposicao)[18], float* bandas, const Bloco& x, const std::uint16_t* curtas,
                      const Constantes& k);
  void (*sintetizar)(float* v, unsigned& inicio, const float* bandas, float* saida, const Constantes& k);
};

#define QZ_MP3_NUCLEOS(sufixo, atributos, vetor)                                                                          \
  atributos void requantizar_##sufixo(const double* q, float* y, const Trecho* trechos, unsigned n) {                \
    requantizar_corpo(q, y, trechos, n);                                                                             \
  }                                                                                                                  \
  atributos void transformar_##sufixo(float* y, float (*sobreposicao)[18], float* bandas, const Bloco& x,            \
                                      const std::uint16_t* curtas, const Constantes& k) {                            \
    transformar_corpo<vetor>(y, sobreposicao, bandas, x, curtas, k);                                                 \
  }                                                                                                                  \
  atributos void sintetizar_##sufixo(float* v, unsigned& inicio, const float* bandas, float* saida,                  \
                                     const Constantes& k) {                                                          \
    sintetizar_corpo(v, inicio, bandas, saida, k);                                                                   \
  }                                                                                                                  \
  constexpr Nucleos NUCLEOS_##sufixo = {requantizar_##sufixo, transformar_##sufixo, sintetizar_##sufixo};

QZ_MP3_NUCLEOS(portateis, __attribute__((flatten)), Quatro)
#if defined(__x86_64__)
QZ_MP3_NUCLEOS(avx2, __attribute__((flatten, target("avx2"))), Oito)
QZ_MP3_NUCLEOS(avx512, __attribute__((flatten, target("avx512f,avx512vl"))), Dezesseis)
#endif
#undef QZ_MP3_NUCLEOS

// The widest build the width allows (qz::simd::largura): every build gives the same bits.
const Nucleos& nucleos() {
#if defined(__x86_64__)
  switch (simd::largura()) {
    case simd::Largura::avx512:
      return NUCLEOS_avx512;
    case simd::Largura::avx2:
      return NUCLEOS_avx2;
    case simd::Largura::sse2:
      break;
  }
#endif
  return NUCLEOS_portateis;
}

}  // namespace

struct Decodificador::Granulo {
  unsigned parte23 = 0, valores_grandes = 0, ganho = 0, compressao = 0;
  unsigned tipo = 0;  // block type: 0 normal, 1 start, 2 short, 3 stop
  bool misto = false, trocou = false;
  unsigned tabelas[3] = {0, 0, 0};
  unsigned subganho[3] = {0, 0, 0};
  unsigned regiao0 = 0, regiao1 = 0;
  bool pre = false;
  unsigned escala = 0, tabela_quadras = 0;
};

Decodificador::Decodificador() {
  (void)codigos();
  (void)constantes();
  zerar();
}

void Decodificador::zerar() {
  no_reservatorio_ = 0;
  std::memset(sobreposicao_, 0, sizeof sobreposicao_);
  std::memset(v_, 0, sizeof v_);
  v_inicio_[0] = v_inicio_[1] = 0;
  danificado_ = false;
}

unsigned Decodificador::decodificar(const std::uint8_t* quadro, std::size_t n, float saida[2][AMOSTRAS_MAX],
                                    bool mono) {
  Cabecalho h;
  if (!ler_cabecalho(quadro, n, h)) return 0;
  const unsigned amostras = h.amostras();
  danificado_ = n < h.tamanho || !decodificar_granulos(h, quadro, n < h.tamanho ? n : h.tamanho, saida, mono);
  if (danificado_) {
    // Silence, and the filters run on it so that the next good frame starts clean.
    float zeros[32 * FAIXAS] = {};
    const Nucleos& nucleo = nucleos();
    for (unsigned c = 0; c < h.canais(); ++c) {
      std::memset(sobreposicao_[c], 0, sizeof sobreposicao_[c]);
      if (c == 0 || !mono)
        for (unsigned g = 0; g < h.granulos(); ++g)
          nucleo.sintetizar(v_[c], v_inicio_[c], zeros, saida[c] + g * 576, constantes());
      for (unsigned i = 0; i < amostras; ++i) saida[c][i] = 0.0f;
    }
  }
  return amostras;
}

bool Decodificador::decodificar_granulos(const Cabecalho& h, const std::uint8_t* quadro, std::size_t n,
                                         float saida[2][AMOSTRAS_MAX], bool mono) {
  const unsigned nc = h.canais(), ng = h.granulos();
  const bool mpeg1 = h.versao == 0;
  const std::size_t inicio_lateral = 4 + (h.crc ? 2 : 0);
  if (n < inicio_lateral + h.lateral()) return false;
  Bits lat{quadro + inicio_lateral, h.lateral() * 8u};
  const unsigned inicio_dos_dados = lat.ler(mpeg1 ? 9 : 8);
  lat.ler(mpeg1 ? (nc == 1 ? 5 : 3) : (nc == 1 ? 1 : 2));
  unsigned scfsi[2][4] = {};
  if (mpeg1)
    for (unsigned c = 0; c < nc; ++c)
      for (unsigned b = 0; b < 4; ++b) scfsi[c][b] = lat.um();
  Granulo gr[2][2];
  for (unsigned g = 0; g < ng; ++g)
    for (unsigned c = 0; c < nc; ++c) {
      Granulo& x = gr[g][c];
      x.parte23 = lat.ler(12);
      x.valores_grandes = lat.ler(9);
      x.ganho = lat.ler(8);
      x.compressao = lat.ler(mpeg1 ? 4 : 9);
      x.trocou = lat.um();
      if (x.trocou) {
        x.tipo = lat.ler(2);
        x.misto = lat.um();
        x.tabelas[0] = lat.ler(5);
        x.tabelas[1] = lat.ler(5);
        for (unsigned w = 0; w < 3; ++w) x.subganho[w] = lat.ler(3);
        if (x.tipo == 0) return false;  // reserved
        x.regiao0 = x.tipo == 2 && !x.misto ? 8 : 7;
        x.regiao1 = 36;
      } else {
        for (unsigned r = 0; r < 3; ++r) x.tabelas[r] = lat.ler(5);
        x.regiao0 = lat.ler(4);
        x.regiao1 = lat.ler(3);
      }
      if (mpeg1) x.pre = lat.um();
      x.escala = lat.um();
      x.tabela_quadras = lat.um();
      if (x.valores_grandes > 288) return false;
      for (unsigned r = 0; r < 3; ++r)
        if (x.tabelas[r] == 4 || x.tabelas[r] == 14) return false;
    }

  // The main data: what the reservoir holds of earlier frames, then this frame's own.
  const std::size_t proprios = n - inicio_lateral - h.lateral();
  const std::uint8_t* dados_proprios = quadro + inicio_lateral + h.lateral();
  const bool reservatorio_ok = inicio_dos_dados <= no_reservatorio_;
  std::uint8_t dados[4096 + MAIOR_QUADRO + FOLGA_DOS_DADOS];
  std::size_t tamanho = 0;
  if (reservatorio_ok) {
    std::memcpy(dados, reservatorio_ + no_reservatorio_ - inicio_dos_dados, inicio_dos_dados);
    tamanho = inicio_dos_dados;
  }
  std::memcpy(dados + tamanho, dados_proprios, proprios);
  tamanho += proprios;
  // Keep the newest bytes for the frames that follow (a reservoir reaches back 511 bytes): when
  // the store is full, only the last 511 move to its front, so a move happens every few frames.
  {
    const std::size_t guardar = proprios >= sizeof reservatorio_ ? sizeof reservatorio_ : proprios;
    if (no_reservatorio_ + guardar > sizeof reservatorio_) {
      const std::size_t manter = std::min<std::size_t>(511, sizeof reservatorio_ - guardar);
      const std::size_t de = no_reservatorio_ > manter ? no_reservatorio_ - manter : 0;
      std::memmove(reservatorio_, reservatorio_ + de, no_reservatorio_ - de);
      no_reservatorio_ -= de;
    }
    std::memcpy(reservatorio_ + no_reservatorio_, dados_proprios + proprios - guardar, guardar);
    no_reservatorio_ += guardar;
  }
  if (!reservatorio_ok) return false;

  std::memset(dados + tamanho, 0, FOLGA_DOS_DADOS);
  Bits bits{dados, tamanho * 8};
  BitsRapidos rapidos{dados};
  const Codigos& cod = codigos();
  const Constantes& tab = constantes();
  const Nucleos& nucleo = nucleos();
  const std::uint16_t* longas = tabela::BANDAS_LONGAS[h.indice_da_taxa];
  const std::uint16_t* curtas = tabela::BANDAS_CURTAS[h.indice_da_taxa];
  std::uint8_t fatores_longos[2][22] = {};     // kept from granule 0 for scfsi
  std::uint8_t fatores_curtos[2][13][3] = {};
  // MPEG-2 intensity: a position of all ones in its band's bits means "no intensity here".
  std::uint8_t ilegal_longo[22], ilegal_curto[13];
  std::memset(ilegal_longo, 7, sizeof ilegal_longo);
  std::memset(ilegal_curto, 7, sizeof ilegal_curto);
  float xr[2][576];
  unsigned fim_nao_nulo[2] = {0, 0};
  float bandas[2][32 * FAIXAS];

  for (unsigned g = 0; g < ng; ++g) {
    for (unsigned c = 0; c < nc; ++c) {
      Granulo& x = gr[g][c];
      const std::size_t comeco = bits.pos;
      const std::size_t fim = comeco + x.parte23;
      if (fim > tamanho * 8) return false;
      const bool curto = x.trocou && x.tipo == 2;
      // Scale factors.
      std::uint8_t* fl = fatores_longos[c];
      auto& fc = fatores_curtos[c];
      if (mpeg1) {
        const unsigned s1 = SLEN[0][x.compressao], s2 = SLEN[1][x.compressao];
        if (curto) {
          std::memset(fc, 0, sizeof fc);
          unsigned b0 = 0;
          if (x.misto) {
            for (unsigned b = 0; b < 8; ++b) fl[b] = static_cast<std::uint8_t>(bits.ler(s1));
            b0 = 3;
          }
          for (unsigned b = b0; b < 12; ++b)
            for (unsigned w = 0; w < 3; ++w) fc[b][w] = static_cast<std::uint8_t>(bits.ler(b < 6 ? s1 : s2));
        } else {
          constexpr unsigned GRUPOS[5] = {0, 6, 11, 16, 21};
          for (unsigned q = 0; q < 4; ++q) {
            if (g == 1 && scfsi[c][q]) continue;  // the first granule's stay
            for (unsigned b = GRUPOS[q]; b < GRUPOS[q + 1]; ++b)
              fl[b] = static_cast<std::uint8_t>(bits.ler(q < 2 ? s1 : s2));
          }
          fl[21] = 0;
        }
      } else {
        // MPEG-2: four groups of bands whose bit counts the 9-bit compress value packs.
        const bool intensidade_direita = c == 1 && h.modo == 1 && (h.extensao & 1u);
        unsigned s[4] = {0, 0, 0, 0}, linha = 0;
        unsigned sfc = x.compressao;
        bool pre = false;
        if (!intensidade_direita) {
          if (sfc < 400) {
            s[0] = (sfc >> 4) / 5; s[1] = (sfc >> 4) % 5; s[2] = (sfc & 15) >> 2; s[3] = sfc & 3; linha = 0;
          } else if (sfc < 500) {
            sfc -= 400; s[0] = (sfc >> 2) / 5; s[1] = (sfc >> 2) % 5; s[2] = sfc & 3; linha = 1;
          } else {
            sfc -= 500; s[0] = sfc / 3; s[1] = sfc % 3; linha = 2; pre = true;
          }
        } else {
          sfc >>= 1;
          if (sfc < 180) {
            s[0] = sfc / 36; s[1] = (sfc % 36) / 6; s[2] = (sfc % 36) % 6; linha = 3;
          } else if (sfc < 244) {
            sfc -= 180; s[0] = (sfc & 63) >> 4; s[1] = (sfc & 15) >> 2; s[2] = sfc & 3; linha = 4;
          } else {
            sfc -= 244; s[0] = sfc / 3; s[1] = sfc % 3; linha = 5;
          }
        }
        x.pre = pre;
        const unsigned coluna = curto ? (x.misto ? 2 : 1) : 0;
        std::uint8_t lidos[40] = {}, maximos[40] = {};
        unsigned k = 0;
        for (unsigned q = 0; q < 4; ++q)
          for (unsigned b = 0; b < BANDAS_POR_GRUPO[linha][coluna][q]; ++b) {
            maximos[k] = static_cast<std::uint8_t>((1u << s[q]) - 1);
            lidos[k++] = static_cast<std::uint8_t>(bits.ler(s[q]));
          }
        std::memset(fl, 0, 22);
        std::memset(fc, 0, sizeof fc);
        k = 0;
        if (curto) {
          unsigned b0 = 0;
          if (x.misto) {
            for (unsigned b = 0; b < 6; ++b, ++k) {
              fl[b] = lidos[k];
              if (c == 1) ilegal_longo[b] = maximos[k];
            }
            b0 = 3;
          }
          for (unsigned b = b0; b < 12 && k + 3 <= 39; ++b)
            for (unsigned w = 0; w < 3; ++w, ++k) {
              fc[b][w] = lidos[k];
              if (c == 1) ilegal_curto[b] = maximos[k];
            }
        } else {
          for (unsigned b = 0; b < 21; ++b, ++k) {
            fl[b] = lidos[k];
            if (c == 1) ilegal_longo[b] = maximos[k];
          }
        }
      }
      if (bits.pos > fim) return false;

      // Huffman: big values in three regions, then quadruples up to the granule's end. Each
      // line keeps its value's signed |v|^(4/3) (values never exceed the table: 15 plus 13
      // extra bits); lines from `ultimo` on are zero.
      const double* tabela43 = tab.quatro_tercos;
      double q[576];
      unsigned ultimo = 0;
      const unsigned limite_grande = x.valores_grandes * 2;
      unsigned r1, r2;
      if (x.trocou) {
        r1 = x.tipo == 2 && !x.misto ? curtas[3] * 3u : longas[8];
        r2 = 576;
      } else {
        const unsigned a = x.regiao0 + 1, b = x.regiao0 + x.regiao1 + 2;
        r1 = a < 23 ? longas[a] : 576;
        r2 = b < 23 ? longas[b] : 576;
      }
      // A code whose value needs no extra bits is read with its sign bits from one look at the
      // next 32 bits; the rest bit field by bit field.
      const unsigned fins[3] = {std::min(r1, limite_grande), std::min(std::max(r1, r2), limite_grande), limite_grande};
      unsigned i = 0;
      rapidos.ir_para(bits.pos);
      for (unsigned regiao = 0; regiao < 3; ++regiao) {
        const unsigned t = x.tabelas[regiao];
        if (t == 0) {
          for (; i < fins[regiao]; i += 2) q[i] = q[i + 1] = 0.0;
          continue;
        }
        const tabela::Huffman& ht = tabela::PARES[t];
        const unsigned arvore = static_cast<unsigned>(indice_da_arvore(t));
        const std::uint32_t* atalho = cod.atalho[arvore];
        for (; i < fins[regiao]; i += 2) {
          const std::uint32_t w = rapidos.espiar();
          const std::uint32_t e = atalho[w >> (32 - BITS_DO_ATALHO)];
          unsigned vx = (e >> 12) & 15u, vy = (e >> 8) & 15u;
          double mx, my;
          if (e != 0 && !(e & CONTINUA) && (!ht.bits_extras || (vx != 15 && vy != 15))) {
            // The sign bits follow the code, one for each value that is not 0; they go into the
            // values' sign without a branch (random signs would mislead a prediction).
            unsigned usados = e & 31u;
            const std::uint64_t sx = vx ? (w << usados++) >> 31 : 0u;
            const std::uint64_t sy = vy ? (w << usados++) >> 31 : 0u;
            mx = com_sinal(tabela43[vx], sx);
            my = com_sinal(tabela43[vy], sy);
            if (rapidos.pos + usados > fim) return false;
            rapidos.avancar(usados);
          } else if (e != 0 && !(e & CONTINUA)) {
            // A value of 15 with extra bits after it: the code, then each value's extra bits
            // and sign, as decodificar_valor and Bits read them.
            const unsigned n = ht.bits_extras;
            const unsigned len = e & 31u;
            if (rapidos.pos + len > fim) return false;
            rapidos.avancar(len);
            if (vx == 15) {
              vx += rapidos.espiar() >> (32 - n);
              rapidos.avancar(n);
            }
            mx = tabela43[vx];
            if (vx) {
              mx = com_sinal(mx, rapidos.espiar() >> 31);
              rapidos.avancar(1);
            }
            if (vy == 15) {
              vy += rapidos.espiar() >> (32 - n);
              rapidos.avancar(n);
            }
            my = tabela43[vy];
            if (vy) {
              my = com_sinal(my, rapidos.espiar() >> 31);
              rapidos.avancar(1);
            }
            if (rapidos.pos > fim) return false;
          } else {
            // A long code: bit by bit, then the fast reader takes up again.
            bits.pos = rapidos.pos;
            const int v = decodificar_valor(cod, arvore, bits, fim);
            if (v < 0) return false;
            vx = static_cast<unsigned>(v) >> 4;
            vy = static_cast<unsigned>(v) & 15u;
            if (ht.bits_extras && vx == 15) vx += bits.ler(ht.bits_extras);
            mx = tabela43[vx];
            if (vx && bits.um()) mx = -mx;
            if (ht.bits_extras && vy == 15) vy += bits.ler(ht.bits_extras);
            my = tabela43[vy];
            if (vy && bits.um()) my = -my;
            if (bits.pos > fim) return false;
            rapidos.ir_para(bits.pos);
          }
          q[i] = mx;
          q[i + 1] = my;
          if (vy) ultimo = i + 2;
          else if (vx) ultimo = i + 1;
        }
      }
      // Quadruple codes are at most 6 bits long: each is one look.
      const std::uint32_t* atalho_quadras = cod.atalho[17 + x.tabela_quadras];
      while (i + 4 <= 576 && rapidos.pos < fim) {
        const std::uint32_t w = rapidos.espiar();
        const std::uint32_t e = atalho_quadras[w >> (32 - BITS_DO_ATALHO)];
        if (e == 0) break;
        const unsigned v = e >> 8;
        unsigned usados = e & 31u;
        double u[4];
        for (unsigned j = 0; j < 4; ++j) {
          const unsigned tem = (v >> (3 - j)) & 1u;
          const std::uint64_t sinal = tem ? (w << usados) >> 31 : 0u;
          usados += tem;
          u[j] = com_sinal(tem ? 1.0 : 0.0, sinal);
        }
        if (rapidos.pos + usados > fim) break;  // the last quadruple ran over: it is not part of the data
        rapidos.avancar(usados);
        for (unsigned j = 0; j < 4; ++j) {
          q[i + j] = u[j];
          if (u[j] != 0.0) ultimo = i + j + 1;
        }
        i += 4;
      }
      bits.pos = fim;
      fim_nao_nulo[c] = ultimo;

      // Requantisation: each band's run (each window's, in short bands) of lines times its
      // scale, up to the last non-zero line.
      const unsigned expoente = x.escala ? 2 : 1;  // half steps per scale factor step
      const double global = tab.ganho_global[x.ganho];
      float* y = xr[c];
      std::memset(y, 0, sizeof xr[c]);
      Trecho trechos[22 + 3 * 13];
      unsigned n_trechos = 0;
      const auto trecho = [&](unsigned de, unsigned ate, double f) {
        ate = std::min(ate, ultimo);
        if (de < ate)
          trechos[n_trechos++] = {static_cast<std::uint16_t>(de), static_cast<std::uint16_t>(ate), f};
      };
      unsigned fronteira_longa = curto ? (x.misto ? longas[8] : 0u) : 576u;
      for (unsigned b = 0; b < 22 && longas[b] < fronteira_longa; ++b) {
        const unsigned e = expoente * (fl[b] + (x.pre ? tabela::PRE_ENFASE[b] : 0u));
        trecho(longas[b], std::min<unsigned>(longas[b + 1], fronteira_longa), global * tab.meios_passos[e]);
      }
      if (curto) {
        for (unsigned b = x.misto ? 3 : 0; b < 13; ++b) {
          const unsigned largura = curtas[b + 1] - curtas[b];
          const unsigned base = curtas[b] * 3;
          for (unsigned w = 0; w < 3; ++w) {
            const int quartos = static_cast<int>(x.ganho) - 210 - 8 * static_cast<int>(x.subganho[w]) -
                                2 * static_cast<int>(expoente * fc[b][w]);
            trecho(base + w * largura, base + (w + 1) * largura, tab.quartos[quartos - MENOR_QUARTO]);
          }
        }
      }
      nucleo.requantizar(q, y, trechos, n_trechos);
    }

    // Stereo processing.
    if (nc == 2 && h.modo == 1) {
      const Granulo& x = gr[g][1];
      const bool ms = h.extensao & 2u, intensidade = h.extensao & 1u;
      const bool curto = x.trocou && x.tipo == 2;
      bool eh_intensidade[576];
      float razao_l[576], razao_r[576];
      if (intensidade) {
        std::memset(eh_intensidade, 0, sizeof eh_intensidade);
        const auto posicao_para = [&](unsigned pos, unsigned ilegal, unsigned k) {
          if (mpeg1) {
            if (pos >= 7) return false;
            const double t = std::tan(pos * PI / 12);
            razao_l[k] = static_cast<float>(t / (1 + t));
            razao_r[k] = static_cast<float>(1 / (1 + t));
          } else {
            if (pos == ilegal) return false;
            const double base = (gr[g][1].compressao & 1u) ? 0.70710678118654752 : 0.84089641525371454;
            if (pos == 0) {
              razao_l[k] = razao_r[k] = 1.0f;
            } else if (pos & 1u) {
              razao_l[k] = static_cast<float>(std::pow(base, (pos + 1) / 2));
              razao_r[k] = 1.0f;
            } else {
              razao_l[k] = 1.0f;
              razao_r[k] = static_cast<float>(std::pow(base, pos / 2));
            }
          }
          return true;
        };
        // The last band of each kind carries no position of its own and takes the one below.
        if (!curto) {
          unsigned b0 = 0;
          while (b0 < 22 && longas[b0 + 1] <= fim_nao_nulo[1]) ++b0;
          if (fim_nao_nulo[1] > longas[b0]) ++b0;
          for (unsigned b = b0; b < 22; ++b) {
            const unsigned d = b < 21 ? b : 20;
            const unsigned pos = fatores_longos[1][d];
            for (unsigned k = longas[b]; k < longas[b + 1]; ++k) eh_intensidade[k] = posicao_para(pos, ilegal_longo[d], k);
          }
        } else {
          for (unsigned w = 0; w < 3; ++w) {
            // The highest band of this window with a non-zero value in the right channel.
            int ultima = -1;
            for (unsigned b = x.misto ? 3 : 0; b < 13; ++b) {
              const unsigned largura = curtas[b + 1] - curtas[b];
              const unsigned base = curtas[b] * 3 + w * largura;
              for (unsigned j = 0; j < largura; ++j)
                if (xr[1][base + j] != 0.0f) ultima = static_cast<int>(b);
            }
            for (unsigned b = ultima < 0 ? (x.misto ? 3u : 0u) : static_cast<unsigned>(ultima) + 1; b < 13; ++b) {
              const unsigned largura = curtas[b + 1] - curtas[b];
              const unsigned base = curtas[b] * 3 + w * largura;
              const unsigned d = b < 12 ? b : 11;
              const unsigned pos = fatores_curtos[1][d][w];
              for (unsigned j = 0; j < largura; ++j) eh_intensidade[base + j] = posicao_para(pos, ilegal_curto[d], base + j);
            }
          }
        }
      }
      constexpr float R = 0.70710678118654752f;
      if (!intensidade) {
        if (ms)
          for (unsigned k = 0; k < 576; ++k) {
            const float l = xr[0][k], r = xr[1][k];
            xr[0][k] = (l + r) * R;
            xr[1][k] = (l - r) * R;
          }
      } else {
        for (unsigned k = 0; k < 576; ++k) {
          const float l = xr[0][k], r = xr[1][k];
          if (eh_intensidade[k]) {
            xr[0][k] = l * razao_l[k];
            xr[1][k] = l * razao_r[k];
          } else if (ms) {
            xr[0][k] = (l + r) * R;
            xr[1][k] = (l - r) * R;
          }
        }
      }
    }

    for (unsigned c = 0; c < nc; ++c) {
      const Granulo& x = gr[g][c];
      const bool curto = x.trocou && x.tipo == 2;
      if (curto) ++granulos_curtos_;
      nucleo.transformar(xr[c], sobreposicao_[c], bandas[c], Bloco{curto, x.misto, x.trocou, x.tipo}, curtas, tab);
      if (!mono || nc == 1) nucleo.sintetizar(v_[c], v_inicio_[c], bandas[c], saida[c] + g * 576, tab);
    }
    if (mono && nc == 2) {
      for (unsigned i = 0; i < 32 * FAIXAS; ++i) bandas[0][i] = bandas[0][i] * 0.5f + bandas[1][i] * 0.5f;
      nucleo.sintetizar(v_[0], v_inicio_[0], bandas[0], saida[0] + g * 576, tab);
    }
  }
  return true;
}

}  // namespace qz::mp3

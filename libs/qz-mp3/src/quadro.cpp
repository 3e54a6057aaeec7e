#include "qz-mp3/quadro.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tabelas.hpp"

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
      for (std::size_t k = 0; k < 8; ++k) w = w << 8 | b[i + k];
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

void montar_arvore(std::int16_t (*filhos)[2], const tabela::Huffman& t) {
  std::memset(filhos, 0, sizeof(std::int16_t) * 2 * 512);
  int nos = 1;
  const int n = t.largura * t.largura;
  for (int v = 0; v < n; ++v) {
    int no = 0;
    const unsigned len = t.comprimentos[v];
    for (unsigned i = 0; i < len; ++i) {
      const unsigned bit = (t.codigos[v] >> (len - 1 - i)) & 1u;
      if (i + 1 == len) {
        filhos[no][bit] = static_cast<std::int16_t>(-(v + 1));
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
      if (tabela::PARES[i].codigos) montar_arvore(t->filhos[i], tabela::PARES[i]);
    montar_arvore(t->filhos[0], tabela::PARES[24]);
    montar_arvore(t->filhos[17], tabela::QUADRAS[0]);
    montar_arvore(t->filhos[18], tabela::QUADRAS[1]);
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

// |v|^(4/3) for every value a Huffman pair can code (15 plus 13 linbits), made once.
constexpr unsigned MAIOR_VALOR = 15 + 8191;
const double* quatro_tercos() {
  static const auto* tabela = [] {
    auto* t = new double[MAIOR_VALOR + 1];
    for (unsigned k = 0; k <= MAIOR_VALOR; ++k) t[k] = k * std::cbrt(static_cast<double>(k));
    return t;
  }();
  return tabela;
}

// The alias butterflies' factors, cs and ca of each of the 8 pairs.
struct Alias {
  double cs[8], ca[8];
  Alias() {
    for (unsigned i = 0; i < 8; ++i) {
      cs[i] = 1 / std::sqrt(1 + ALIAS[i] * ALIAS[i]);
      ca[i] = ALIAS[i] * cs[i];
    }
  }
};
const Alias& alias() {
  static const Alias a;
  return a;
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
  for (int j = 0; j < 18; ++j) {
    const int i = j < 9 ? j : j + 9;
    for (int k = 0; k < 18; ++k) cos36_[k][j] = static_cast<float>(std::cos(PI / 72 * (2 * i + 1 + 18) * (2 * k + 1)));
  }
  for (int i = 0; i < 12; ++i)
    for (int k = 0; k < 6; ++k) cos12_[i][k] = static_cast<float>(std::cos(PI / 24 * (2 * i + 1 + 6) * (2 * k + 1)));
  for (int i = 0; i < 36; ++i) {
    const double longa = std::sin(PI / 36 * (i + 0.5));
    janelas_[0][i] = static_cast<float>(longa);
    janelas_[1][i] = static_cast<float>(i < 18 ? longa : i < 24 ? 1.0 : i < 30 ? std::sin(PI / 12 * (i - 18 + 0.5)) : 0.0);
    janelas_[3][i] = static_cast<float>(i < 6 ? 0.0 : i < 12 ? std::sin(PI / 12 * (i - 6 + 0.5)) : i < 18 ? 1.0 : longa);
    janelas_[2][i] = static_cast<float>(i < 12 ? std::sin(PI / 12 * (i + 0.5)) : 0.0);
  }
  for (unsigned n = 32, o = 0; n > 1; o += n / 2, n /= 2)
    for (unsigned k = 0; k < n / 2; ++k) inversos_[o + k] = 1 / (2 * std::cos((2 * k + 1) * PI / (2 * n)));
  // The window's prototype is symmetric about tap 256 once every odd block of 64 taps is
  // negated, which is how the table stores it.
  for (int i = 0; i < 512; ++i) {
    double d;
    if (i <= 256) d = tabela::JANELA_METADE[i];
    else if (i % 64 == 0) d = tabela::JANELA_METADE[512 - i];
    else d = -tabela::JANELA_METADE[512 - i];
    janela_[i] = static_cast<float>(d / 65536.0);
  }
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
    float zeros[576] = {};
    for (unsigned c = 0; c < h.canais(); ++c) {
      std::memset(sobreposicao_[c], 0, sizeof sobreposicao_[c]);
      if (c == 0 || !mono)
        for (unsigned g = 0; g < h.granulos(); ++g) sintetizar(c, zeros, saida[c] + g * 576);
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
  std::uint8_t dados[4096 + MAIOR_QUADRO];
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

  Bits bits{dados, tamanho * 8};
  const Codigos& cod = codigos();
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
  float bandas[2][576];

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

      // Huffman: big values in three regions, then quadruples up to the granule's end.
      int is[576] = {};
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
      unsigned i = 0;
      for (; i < limite_grande; i += 2) {
        const unsigned t = x.tabelas[i < r1 ? 0 : i < r2 ? 1 : 2];
        if (t == 0) continue;
        const tabela::Huffman& ht = tabela::PARES[t];
        const int v = decodificar_valor(cod, static_cast<unsigned>(indice_da_arvore(t)), bits, fim);
        if (v < 0) return false;
        int vx = v / ht.largura, vy = v % ht.largura;
        if (ht.bits_extras && vx == 15) vx += static_cast<int>(bits.ler(ht.bits_extras));
        if (vx && bits.um()) vx = -vx;
        if (ht.bits_extras && vy == 15) vy += static_cast<int>(bits.ler(ht.bits_extras));
        if (vy && bits.um()) vy = -vy;
        if (bits.pos > fim) return false;
        is[i] = vx;
        is[i + 1] = vy;
      }
      while (i + 4 <= 576 && bits.pos < fim) {
        const int v = decodificar_valor(cod, 17 + x.tabela_quadras, bits, fim);
        if (v < 0) break;
        int q[4] = {(v >> 3) & 1, (v >> 2) & 1, (v >> 1) & 1, v & 1};
        for (int& e : q)
          if (e && bits.um()) e = -e;
        if (bits.pos > fim) break;  // the last quadruple ran over: it is not part of the data
        for (int e = 0; e < 4; ++e) is[i + e] = q[e];
        i += 4;
      }
      bits.pos = fim;
      unsigned ultimo = 0;
      for (unsigned k = 0; k < 576; ++k)
        if (is[k]) ultimo = k + 1;
      fim_nao_nulo[c] = ultimo;

      // Requantisation, and short blocks put into window order within their bands.
      const double mult = x.escala ? 1.0 : 0.5;
      const double global = std::pow(2.0, 0.25 * (static_cast<double>(x.ganho) - 210.0));
      float* y = xr[c];
      std::memset(y, 0, sizeof xr[c]);
      // Huffman values never exceed the table (15 plus 13 extra bits).
      const double* tabela43 = quatro_tercos();
      const auto potencia = [tabela43](int v) {
        const double r = tabela43[v < 0 ? -v : v];
        return v < 0 ? -r : r;
      };
      unsigned fronteira_longa = curto ? (x.misto ? longas[8] : 0u) : 576u;
      for (unsigned b = 0; b < 22 && longas[b] < fronteira_longa; ++b) {
        const double expoente = mult * (fl[b] + (x.pre ? tabela::PRE_ENFASE[b] : 0));
        const double f = global * std::pow(2.0, -expoente);
        for (unsigned k = longas[b]; k < longas[b + 1] && k < fronteira_longa; ++k)
          if (is[k]) y[k] = static_cast<float>(potencia(is[k]) * f);
      }
      if (curto) {
        for (unsigned b = x.misto ? 3 : 0; b < 13; ++b) {
          const unsigned largura = curtas[b + 1] - curtas[b];
          const unsigned base = curtas[b] * 3;
          for (unsigned w = 0; w < 3; ++w) {
            const double f = std::pow(2.0, 0.25 * (static_cast<double>(x.ganho) - 210.0 - 8.0 * x.subganho[w]) -
                                               mult * fc[b][w]);
            for (unsigned j = 0; j < largura; ++j) {
              const int v = is[base + w * largura + j];
              if (v) y[base + w * largura + j] = static_cast<float>(potencia(v) * f);
            }
          }
        }
      }
    }

    // Stereo processing.
    if (nc == 2 && h.modo == 1) {
      const Granulo& x = gr[g][1];
      const bool ms = h.extensao & 2u, intensidade = h.extensao & 1u;
      const bool curto = x.trocou && x.tipo == 2;
      bool eh_intensidade[576] = {};
      float razao_l[576], razao_r[576];
      if (intensidade) {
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

    for (unsigned c = 0; c < nc; ++c) {
      const Granulo& x = gr[g][c];
      float* y = xr[c];
      const bool curto = x.trocou && x.tipo == 2;
      if (curto) ++granulos_curtos_;
      // Short bands back into the order the IMDCT takes: line j of window w at 3 j + w.
      if (curto) {
        float copia[576];
        std::memcpy(copia, y, sizeof copia);
        for (unsigned b = x.misto ? 3 : 0; b < 13; ++b) {
          const unsigned largura = curtas[b + 1] - curtas[b];
          const unsigned base = curtas[b] * 3;
          for (unsigned w = 0; w < 3; ++w)
            for (unsigned j = 0; j < largura; ++j) y[base + 3 * j + w] = copia[base + w * largura + j];
        }
      }
      // Alias reduction between long-block subbands.
      const unsigned limite_alias = curto ? (x.misto ? 2u : 0u) : 32u;
      const Alias& al = alias();
      for (unsigned sb = 1; sb < limite_alias; ++sb)
        for (unsigned i = 0; i < 8; ++i) {
          const float a = y[18 * sb - 1 - i], b = y[18 * sb + i];
          y[18 * sb - 1 - i] = static_cast<float>(a * al.cs[i] - b * al.ca[i]);
          y[18 * sb + i] = static_cast<float>(b * al.cs[i] + a * al.ca[i]);
        }
      // IMDCT, windowing and overlap, then frequency inversion of the odd subbands.
      unsigned fim_das_bandas = 576;
      while (fim_das_bandas > 0 && y[fim_das_bandas - 1] == 0.0f) --fim_das_bandas;
      for (unsigned sb = 0; sb < 32; ++sb) {
        const float* entrada = y + 18 * sb;
        float z[36] = {};
        const bool sub_curto = curto && !(x.misto && sb < 2);
        if (sb * 18 >= fim_das_bandas) {
          // Nothing above the last non-zero line: no IMDCT, the overlap alone comes out.
        } else if (!sub_curto) {
          // The long IMDCT's outputs are odd about 8.5 and even about 26.5: 18 of the 36 are
          // computed, in the inputs' order so that each sum runs as in the direct form.
          // Each output's sum runs over the inputs in order, so it vectorises across outputs
          // and gives the same bits on every machine.
          const float* jan = janelas_[x.trocou && !(x.misto && sb < 2) ? x.tipo : 0];
          float s[18] = {};
          for (unsigned k = 0; k < 18; ++k) {
            const float e = entrada[k];
            for (unsigned j = 0; j < 18; ++j) s[j] += e * cos36_[k][j];
          }
          for (unsigned i = 0; i < 9; ++i) {
            z[i] = s[i] * jan[i];
            z[17 - i] = -s[i] * jan[17 - i];
            z[18 + i] = s[9 + i] * jan[18 + i];
            z[35 - i] = s[9 + i] * jan[35 - i];
          }
        } else {
          for (unsigned w = 0; w < 3; ++w)
            for (unsigned i = 0; i < 12; ++i) {
              double s = 0;
              for (unsigned k = 0; k < 6; ++k) s += entrada[3 * k + w] * cos12_[i][k];
              z[6 + 6 * w + i] += static_cast<float>(s * janelas_[2][i]);
            }
        }
        for (unsigned i = 0; i < 18; ++i) {
          float v = z[i] + sobreposicao_[c][sb][i];
          sobreposicao_[c][sb][i] = z[18 + i];
          if ((sb & 1u) && (i & 1u)) v = -v;
          bandas[c][i * 32 + sb] = v;
        }
      }
      if (!mono || nc == 1) sintetizar(c, bandas[c], saida[c] + g * 576);
    }
    if (mono && nc == 2) {
      for (unsigned i = 0; i < 576; ++i) bandas[0][i] = bandas[0][i] * 0.5f + bandas[1][i] * 0.5f;
      sintetizar(0, bandas[0], saida[0] + g * 576);
    }
  }
  return true;
}

namespace {

// X[m] = sum of x[k] cos((2k + 1) m pi / 2N), in place, by Lee's split: the sums and the
// differences (scaled by 1 / 2cos((2k + 1) pi / 2N)) of the two halves are DCTs of half the size
// that give the even and the odd outputs.
template <unsigned N>
void dct(double* x, const double* inversos) {
  if constexpr (N > 1) {
    double a[N / 2], b[N / 2];
    for (unsigned k = 0; k < N / 2; ++k) {
      a[k] = x[k] + x[N - 1 - k];
      b[k] = (x[k] - x[N - 1 - k]) * inversos[k];
    }
    dct<N / 2>(a, inversos + N / 2);
    dct<N / 2>(b, inversos + N / 2);
    for (unsigned m = 0; m + 1 < N / 2; ++m) {
      x[2 * m] = a[m];
      x[2 * m + 1] = b[m] + b[m + 1];
    }
    x[N - 2] = a[N / 2 - 1];
    x[N - 1] = b[N / 2 - 1];
  }
}

}  // namespace

// The polyphase synthesis of 18 time slots of 32 subband samples (slot-major) into 576 samples.
// The matrixing's 64 outputs, cos((16 + i)(2k + 1) pi / 64) against the 32 samples, are the
// 32-point DCT's outputs X with signs: X[16 + i] for i < 16, 0 at 16, -X[48 - i] up to 47,
// -X[i - 48] from 48 on.
void Decodificador::sintetizar(unsigned c, const float* bandas, float* saida) {
  float* v = v_[c];
  for (unsigned t = 0; t < 18; ++t) {
    const float* s = bandas + t * 32;
    v_inicio_[c] = (v_inicio_[c] + 1024 - 64) & 1023u;
    const unsigned o = v_inicio_[c];
    double x[32];
    for (unsigned k = 0; k < 32; ++k) x[k] = s[k];
    dct<32>(x, inversos_);
    for (unsigned i = 0; i < 16; ++i) v[(o + i) & 1023u] = static_cast<float>(x[16 + i]);
    v[(o + 16) & 1023u] = 0.0f;
    for (unsigned i = 17; i < 48; ++i) v[(o + i) & 1023u] = static_cast<float>(-x[48 - i]);
    for (unsigned i = 48; i < 64; ++i) v[(o + i) & 1023u] = static_cast<float>(-x[i - 48]);
    // o is a multiple of 64, so each run of 32 taps lies whole inside the ring.
    // In float, each sum in tap order: four outputs at a time in vector registers.
    float a[32] = {};
    for (unsigned i = 0; i < 8; ++i) {
      const float* p = v + ((o + i * 128) & 1023u);
      const float* q = v + ((o + i * 128 + 96) & 1023u);
      const float* w = janela_ + i * 64;
      for (unsigned j = 0; j < 32; ++j) {
        a[j] += p[j] * w[j];
        a[j] += q[j] * w[32 + j];
      }
    }
    std::memcpy(saida + t * 32, a, sizeof a);
  }
}

}  // namespace qz::mp3

#include "qz-mp3/leitor.hpp"

#include <algorithm>
#include <cstring>

namespace qz::mp3 {

namespace {

std::size_t tag_id3v2(const std::uint8_t* b, std::size_t n) {
  if (n < 10 || std::memcmp(b, "ID3", 3) != 0) return 0;
  for (int i = 6; i < 10; ++i)
    if (b[i] & 0x80) return 0;
  const std::size_t t = (std::size_t{b[6]} << 21 | std::size_t{b[7]} << 14 | std::size_t{b[8]} << 7 | b[9]) + 10 +
                        ((b[5] & 0x10) ? 10 : 0);
  return t <= n ? t : n;
}

bool mesmo_fluxo(const Cabecalho& a, const Cabecalho& b) { return a.versao == b.versao && a.taxa == b.taxa; }

// A header at p whose frame is followed by another header of the same stream, or by the end.
bool quadro_confirmado(const std::uint8_t* b, std::size_t n, std::size_t p, Cabecalho& h) {
  if (!ler_cabecalho(b + p, n - p, h)) return false;
  const std::size_t q = p + h.tamanho;
  if (q >= n) return q == n;
  Cabecalho seguinte;
  return ler_cabecalho(b + q, n - q, seguinte) && mesmo_fluxo(h, seguinte);
}

std::uint32_t be32(const std::uint8_t* b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// The Xing / Info frame an encoder puts first: the delay and padding of its extension. lame
// signs the extension "LAME", FFmpeg "Lavc" or "Lavf": the fields sit in the same place whatever
// the name. Only an empty name field (an Info frame without the extension, zeros there) means
// there is none.
struct Etiqueta {
  bool tem = false, extensao = false;
  std::uint32_t atraso = 0, enchimento = 0;
};
Etiqueta ler_etiqueta(const std::uint8_t* q, std::size_t n, const Cabecalho& h) {
  Etiqueta e;
  std::size_t i = 4 + (h.crc ? 2 : 0) + h.lateral();
  if (i + 8 > n || (std::memcmp(q + i, "Xing", 4) != 0 && std::memcmp(q + i, "Info", 4) != 0)) return e;
  e.tem = true;
  const std::uint32_t campos = be32(q + i + 4);
  i += 8;
  if (campos & 1u) i += 4;
  if (campos & 2u) i += 4;
  if (campos & 4u) i += 100;
  if (campos & 8u) i += 4;
  // The extension: encoder name (9), revision, low-pass, peak (4), two gains (2 + 2), flags,
  // bit rate, then delay and padding in 12 bits each.
  const auto letra = [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; };
  if (i + 24 <= n && letra(q[i]) && letra(q[i + 1]) && letra(q[i + 2]) && letra(q[i + 3])) {
    const std::uint8_t* d = q + i + 21;
    e.extensao = true;
    e.atraso = std::uint32_t{d[0]} << 4 | d[1] >> 4;
    e.enchimento = (std::uint32_t{d[1]} & 15u) << 8 | d[2];
  }
  return e;
}

}  // namespace

Abertura LeitorEmBlocos::abrir(const std::uint8_t* b, std::size_t n) {
  inicios_.clear();
  atraso_ = total_ = 0;
  taxa_ = por_quadro_ = 0;
  reinicios_ = 0;
  atual_ = SIZE_MAX;
  proximo_ = 0;
  decodificador_.zerar();
  bytes_ = nullptr;
  if (n > MAIOR_ARQUIVO) return Abertura::grande_demais;
  bytes_ = b;
  std::size_t p = tag_id3v2(b, n);
  Cabecalho primeiro;
  while (p + 4 <= n && !quadro_confirmado(b, n, p, primeiro)) ++p;
  if (p + 4 > n) return Abertura::nao_e_mp3;
  const Etiqueta e = ler_etiqueta(b + p, n - p, primeiro);
  if (e.tem) p += primeiro.tamanho;
  std::uint32_t desde_o_ultimo = 0;
  while (p + 4 <= n) {
    Cabecalho h;
    if (ler_cabecalho(b + p, n - p, h) && mesmo_fluxo(h, primeiro) && (desde_o_ultimo == 0 || quadro_confirmado(b, n, p, h))) {
      inicios_.push_back(static_cast<std::uint32_t>(p));
      p += h.tamanho;
      desde_o_ultimo = 0;
    } else {
      // Lost sync: skip to the next header that another one confirms.
      ++p;
      ++desde_o_ultimo;
    }
  }
  if (inicios_.empty()) return Abertura::nao_e_mp3;
  inicios_.push_back(static_cast<std::uint32_t>(p < n ? p : n));
  taxa_ = primeiro.taxa;
  por_quadro_ = primeiro.amostras();
  const std::uint64_t todas = std::uint64_t{por_quadro_} * quadros_mp3();
  if (e.extensao) {
    atraso_ = e.atraso + ATRASO_DO_DECODIFICADOR;
    // The decoder's own delay leaves fewer samples after the skip than the frames hold: a
    // padding smaller than that delay (0 from some encoders) still ends the track there.
    const std::uint64_t cortar = std::uint64_t{e.atraso} + std::max<std::uint64_t>(e.enchimento, ATRASO_DO_DECODIFICADOR);
    total_ = todas > cortar ? todas - cortar : 0;
  } else {
    total_ = todas;
  }
  return Abertura::ok;
}

std::size_t LeitorEmBlocos::inicio_do_pre_rolo(std::size_t k) const {
  // Frame k takes its overlap from the granule before it, and its filter history from that
  // granule's output, which took the overlap of the granule before that: those two granules
  // (frame k - 1 of MPEG-1, frames k - 2 and k - 1 of MPEG-2) must decode as in a run from the
  // start. Go back until the frames before them hold the reservoir bytes they and k take.
  const std::size_t precisos = por_quadro_ == 1152 ? 1 : 2;
  if (k <= precisos) return 0;
  const std::size_t primeiro = k - precisos;
  // The main data bytes a frame carries, and how many it takes from earlier frames.
  const auto dados = [this](std::size_t f, long& proprios) -> long {
    Cabecalho h;
    const std::uint8_t* q = bytes_ + inicios_[f];
    const std::size_t n = inicios_[f + 1] - inicios_[f];
    if (!ler_cabecalho(q, n, h)) return -1;
    const std::size_t cabeca = 4 + (h.crc ? 2 : 0) + h.lateral();
    if (n < cabeca) return -1;
    proprios = static_cast<long>(n - cabeca);
    const std::uint8_t* s = q + 4 + (h.crc ? 2 : 0);
    return h.versao == 0 ? (long{s[0]} << 1 | s[1] >> 7) : long{s[0]};
  };
  constexpr std::size_t SEM_CABECALHO = 10;  // a frame without a header: go back this far
  long falta = 0, depois = 0;
  for (std::size_t j = primeiro; j <= k; ++j) {
    long proprios = 0;
    const long r = dados(j, proprios);
    if (r < 0) return primeiro > SEM_CABECALHO ? primeiro - SEM_CABECALHO : 0;
    if (r - depois > falta) falta = r - depois;
    depois += proprios;
  }
  std::size_t f = primeiro;
  while (falta > 0 && f > 0 && f + 64 > k) {
    --f;
    long proprios = 0;
    if (dados(f, proprios) < 0) break;
    falta -= proprios;
  }
  return f;
}

void LeitorEmBlocos::decodificar(std::size_t k) {
  float saida[2][AMOSTRAS_MAX];
  const std::uint8_t* q = bytes_ + inicios_[k];
  const std::size_t n = inicios_[k + 1] - inicios_[k];
  const unsigned m = decodificador_.decodificar(q, n, saida, true);
  if (m == 0) std::memset(pcm_, 0, sizeof pcm_);
  else std::memcpy(pcm_, saida[0], m * sizeof(float));
  atual_ = k;
  proximo_ = k + 1;
}

void LeitorEmBlocos::ir_para(std::size_t k) {
  if (k == atual_) return;
  if (k != proximo_) {
    ++reinicios_;
    decodificador_.zerar();
    for (std::size_t f = inicio_do_pre_rolo(k); f < k; ++f) decodificar(f);
  }
  decodificar(k);
}

const float* LeitorEmBlocos::quadro(std::size_t k) {
  if (k >= quadros_mp3()) return nullptr;
  ir_para(k);
  return pcm_;
}

void LeitorEmBlocos::ler(std::uint64_t p, float* saida, std::size_t n) {
  if (n == 0) return;
  std::memset(saida, 0, n * sizeof(float));
  if (p >= total_ || por_quadro_ == 0) return;
  if (n > total_ - p) n = static_cast<std::size_t>(total_ - p);
  std::uint64_t e = p + atraso_;
  std::size_t feitos = 0;
  while (feitos < n) {
    const std::size_t k = static_cast<std::size_t>(e / por_quadro_);
    if (k >= quadros_mp3()) return;
    ir_para(k);
    const std::size_t de = static_cast<std::size_t>(e % por_quadro_);
    std::size_t c = por_quadro_ - de;
    if (c > n - feitos) c = n - feitos;
    std::memcpy(saida + feitos, pcm_ + de, c * sizeof(float));
    feitos += c;
    e += c;
  }
}

}  // namespace qz::mp3

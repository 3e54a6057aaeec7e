/*
 * Carries mixed floats to bytes on disk in two steps. The converter resamples when needed and
 * yields 16-bit or 24-bit integers; the writer packs them into a buffer that goes to the file each
 * time it is full. Each holds the state of one file, so both are made anew for the next. The order
 * is: open, convert and write each block, drain the converter, write its tail, finalise.
 */
#include "qz-studio-motor/exportar/wav.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "qz-comum/bytes.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"

namespace qz::motor {

namespace {

// Stops at the largest 32-bit value, where a plain sum would wrap to a small size.
std::uint32_t somar_saturado(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

void converter_amostras(ConversorDeSaida& c, std::span<const float> amostras, std::vector<std::int32_t>& saida) {
  if (c.modo_16) {
    aplicar_dither_16(c, amostras, saida);
    return;
  }
  saida.reserve(saida.size() + amostras.size());
  for (float x : amostras) saida.push_back(amostra_em_24_bits(x));
}

}  // namespace

// The state must not be zero, since the shifts would keep it there and every draw would be 0. The
// top 24 bits of the product fit a float exactly, so the result cannot round up to 1.
float sortear_do_dither(std::uint64_t& s) {
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  const std::uint64_t v = (s * 0x2545F4914F6CDD1Dull) >> 40;
  return static_cast<float>(v) * 5.9604645e-8f;
}

void aplicar_dither_16(ConversorDeSaida& c, std::span<const float> amostras, std::vector<std::int32_t>& saida) {
  saida.reserve(saida.size() + amostras.size());
  for (float x : amostras) {
    // A NaN or infinite sample becomes silence but still draws its two values, so the noise for
    // the samples after it does not shift.
    const float base = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) * 32768.0f : 0.0f;
    const float u1 = sortear_do_dither(c.estado_do_ruido);
    const float u2 = sortear_do_dither(c.estado_do_ruido);
    // The difference of two uniform draws lies between -1 and 1 steps of the 16-bit scale, with a
    // triangular spread. A sample of 0.5 with draws 0.9 and 0.2 gives 16384.7, stored as 16385; a
    // full-scale 1.0 reaches 32768 before noise and may need the clamp below.
    const float v = std::round((u1 - u2) + base);  // ties away from zero
    std::int32_t s;
    if (std::isnan(v)) s = 0;
    else if (v >= 32767.0f) s = 32767;
    else if (v <= -32768.0f) s = -32768;
    else s = static_cast<std::int32_t>(v);
    saida.push_back(s);
  }
}

ConversorDeSaida criar_conversor(bool modo_16, std::uint32_t taxa_do_projeto, std::uint16_t canais) {
  ConversorDeSaida c;
  c.modo_16 = modo_16;
  c.estado_do_ruido = SEMENTE_DO_DITHER;
  if (modo_16 && taxa_do_projeto != 44100) c.resampler = criar_resampler(taxa_do_projeto, 44100, canais);
  return c;
}

void converter_bloco_de_saida(ConversorDeSaida& c, std::span<const float> quadros, std::vector<std::int32_t>& saida) {
  if (!c.resampler) {
    converter_amostras(c, quadros, saida);
    return;
  }
  // Emptied but kept between blocks, so its memory is reused.
  c.rascunho.clear();
  alimentar_resampler(*c.resampler, quadros, c.rascunho);
  converter_amostras(c, c.rascunho, saida);
}

void esvaziar_conversor(ConversorDeSaida& c, std::vector<std::int32_t>& saida) {
  if (!c.resampler) return;
  c.rascunho.clear();
  esvaziar_resampler(*c.resampler, c.rascunho);
  converter_amostras(c, c.rascunho, saida);
}

std::array<std::uint8_t, BYTES_DO_CABECALHO_DO_WAV> montar_cabecalho_do_wav(std::uint32_t taxa, std::uint16_t canais,
                                                                            std::uint16_t bits, std::uint64_t dados) {
  std::array<std::uint8_t, BYTES_DO_CABECALHO_DO_WAV> h{};
  std::uint8_t* p = h.data();
  const auto bloco = static_cast<std::uint16_t>((bits / 8) * canais);
  const std::uint32_t dados32 = dados > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(dados);
  std::memcpy(p, "RIFF", 4);
  // The pad byte counts here but not in the data size further down: 9 data bytes give 46 here and
  // 9 there.
  escrever_u32_le(p + 4, somar_saturado(somar_saturado(dados32, 36), dados & 1u));
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  escrever_u32_le(p + 16, 16);
  escrever_u16_le(p + 20, 1);
  escrever_u16_le(p + 22, canais);
  escrever_u32_le(p + 24, taxa);
  escrever_u32_le(p + 28, taxa * bloco);  // in 32 bits, as the field is
  escrever_u16_le(p + 32, bloco);
  escrever_u16_le(p + 34, bits);
  std::memcpy(p + 36, "data", 4);
  escrever_u32_le(p + 40, dados32);
  return h;
}

EscritorDeWav abrir_wav_de_exportacao(std::unique_ptr<Arquivo> arquivo, std::uint32_t taxa, std::uint16_t canais,
                                      std::uint16_t bits) {
  EscritorDeWav w;
  w.arquivo_ = std::move(arquivo);
  w.taxa_ = taxa;
  w.canais_ = canais;
  w.bits_ = bits;
  w.buffer_.reserve(BYTES_DO_BUFFER_DO_WAV);
  // A header with no data holds the first 44 bytes, so samples land after it. It is not counted in
  // bytes_de_dados_.
  const auto h = montar_cabecalho_do_wav(taxa, canais, bits, 0);
  w.buffer_.assign(h.begin(), h.end());
  return w;
}

EscritorDeWav::~EscritorDeWav() {
  // A writer that was moved from or finalised holds no file and has nothing to flush.
  if (arquivo_) (void)esvaziar();
}

ResultadoDeES<void> EscritorDeWav::esvaziar() {
  auto r = escrever_tudo(*arquivo_, buffer_);
  // Emptied even after a failed write, so the destructor does not send the same bytes again.
  buffer_.clear();
  return r;
}

ResultadoDeES<void> escrever_amostras_do_wav(EscritorDeWav& w, std::span<const std::int32_t> amostras) {
  const std::size_t b = w.bits_ / 8;
  w.rascunho_.resize(amostras.size() * b);
  std::uint8_t* p = w.rascunho_.data();
  for (std::int32_t v : amostras) {
    // Unsigned, so the shifts give the two's complement bytes: -2 in 24 bits is written as FE FF
    // FF.
    const auto u = static_cast<std::uint32_t>(v);
    for (std::size_t i = 0; i < b; ++i) *p++ = static_cast<std::uint8_t>(u >> (8 * i));
  }
  std::span<const std::uint8_t> resto(w.rascunho_);
  while (!resto.empty()) {
    // A full buffer is written only when more bytes are waiting, so it never grows past its
    // reserved size here.
    if (w.buffer_.size() == BYTES_DO_BUFFER_DO_WAV) {
      if (auto r = w.esvaziar(); !r) return r;
    }
    const std::size_t k = std::min(resto.size(), BYTES_DO_BUFFER_DO_WAV - w.buffer_.size());
    w.buffer_.insert(w.buffer_.end(), resto.begin(), resto.begin() + static_cast<std::ptrdiff_t>(k));
    w.bytes_de_dados_ += k;
    resto = resto.subspan(k);
  }
  return {};
}

ResultadoDeES<void> finalizar_wav(EscritorDeWav w) {
  if (w.bytes_de_dados_ >= (1ull << 32))
    return FalhaDeES(ErroDeES::proprio(TipoDeErroDeES::outro, std::string(TEXTO_WAV_GRANDE_DEMAIS)));
  // Added to the buffer without counting it, because the header works out the pad from the odd
  // data size.
  if (w.bytes_de_dados_ & 1u) w.buffer_.push_back(0);
  // The samples must leave the buffer before the move to offset 0, or they would be written over
  // the start of the file.
  if (auto r = w.esvaziar(); !r) return r;
  if (auto r = w.arquivo_->posicionar(0); !r) return r;
  const auto h = montar_cabecalho_do_wav(w.taxa_, w.canais_, w.bits_, w.bytes_de_dados_);
  w.buffer_.assign(h.begin(), h.end());
  if (auto r = w.esvaziar(); !r) return r;
  if (auto r = w.arquivo_->sincronizar(); !r) return r;
  // Closes the file here, so the caller can rename it once this returns, and leaves the destructor
  // nothing to do.
  w.arquivo_.reset();
  return {};
}

std::string mensagem_de_erro_de_gravacao(const ErroDeES& erro) {
  return erro.tipo == TipoDeErroDeES::sem_espaco ? std::string(TEXTO_DISCO_CHEIO)
                                                 : std::string(TEXTO_NAO_GRAVOU_NA_PASTA);
}

}  // namespace qz::motor

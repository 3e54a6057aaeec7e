#pragma once
// Dynamics: a feed-forward compressor (soft knee, peak or RMS detection, side-chain high-pass and
// key, automatic release, drive, mix, output ceiling) and a gate that also serves as downward
// expander and ducker (hold, hysteresis, range, side-chain filters, look-ahead, listen).
//
// One state per channel; a stereo path runs two states with the same parameters and key, with no
// link between them. The meters are read from the states after each block.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "qz-dsp/biquad.hpp"

namespace qz::dsp {

// Decibels to a linear gain in 32-bit floats; -120 dB or less, or NaN, gives exactly 0.
float linear_de_db(float db);

// The compressor's per-sample conversions between level and decibels, by the float's exponent
// and a short series instead of log10f and powf: the same curve to about 1e-4 dB, with the
// same bits on every machine (plain f32 arithmetic, no library calls).

// log2 of a positive, finite, normal float.
inline float log2_rapido(float a) {
  std::uint32_t b = std::bit_cast<std::uint32_t>(a);
  float e = static_cast<float>(static_cast<int>((b >> 23) & 0xFF) - 127);
  float m = std::bit_cast<float>((b & 0x007FFFFFu) | 0x3F800000u);  // [1, 2)
  if (m > 1.41421356f) {
    m = m * 0.5f;
    e = e + 1.0f;
  }
  // log2 m = (2 / ln 2) artanh t with t = (m - 1) / (m + 1), |t| < 0.172: five odd terms.
  const float t = (m - 1.0f) / (m + 1.0f);
  const float t2 = t * t;
  const float serie =
      2.8853900817779268f +
      t2 * (0.9617966939259756f + t2 * (0.5770780163555854f + t2 * (0.4121985831111324f + t2 * 0.3205988979753252f)));
  return e + t * serie;
}

// 20 log10 |x|, at least -120; -120 for 0 and NaN, +infinity for an infinity.
inline float nivel_db_rapido(float x) {
  const float a = std::fabs(x);
  if (!(a > 1e-6f)) return -120.0f;
  if (a > std::numeric_limits<float>::max()) return a;
  return std::max(6.020599913279624f * log2_rapido(a), -120.0f);
}

// 10 log10 m of a mean square, at least -120; m must be finite and positive.
inline float potencia_db_rapida(float m) {
  if (!(m > 1e-12f)) return -120.0f;
  return std::max(3.010299956639812f * log2_rapido(m), -120.0f);
}

// 10^(-A/20): 0 when A >= 120 or NaN, exactly 1 for A = 0.
inline float ganho_de_reducao_rapido(float a) {
  if (!(a < 120.0f)) return 0.0f;
  if (a == 0.0f) return 1.0f;
  if (a < 0.0f) return std::pow(10.0f, -a / 20.0f);  // a boost: never from the envelopes
  // 2^x with x = -A log2(10) / 20, split as 2^n e^(f ln 2), |f| <= 1/2: a degree-7 series.
  const float x = a * -0.16609640474436813f;
  const float n = std::floor(x + 0.5f);
  const float y = (x - n) * 0.6931471805599453f;
  const float p =
      1.0f + y * (1.0f + y * (0.5f + y * (0.16666667f + y * (0.041666668f + y * (0.008333334f + y * (0.0013888889f + y * 0.0001984127f))))));
  const auto escala = std::bit_cast<float>(static_cast<std::uint32_t>(static_cast<int>(n) + 127) << 23);
  return p * escala;
}

// Parameters of a "comp" stage (the plan's record without its key source name).
struct ParametrosDoCompressor {
  // Required in the plan: threshold, ratio (below 1 counts as 1), attack, release, makeup.
  float limiar_db = 0;
  float razao = 1;
  float ataque_ms = 0;
  float solta_ms = 0;
  float ganho_db = 0;
  // Optional in the plan, with its defaults.
  float joelho_db = 0;  // 0 or less: hard knee
  bool rms = false;
  float hpf_hz = 0;     // side-chain high-pass; 0 or less: off
  bool solta_auto = false;
  float entrada_db = 0;
  float cor = 0;        // tanh drive; 0 or less: off
  float mix = 1.0f;
  std::optional<float> teto_db;  // output ceiling
};

struct EstadoDoCompressor {
  SecaoBiquad filtro{0, 0, 0, 0, 0, 0, 0};
  float envelope_db = 0;
  float envelope_lento_db = 0;
  float media_quadratica = 0;
  float filtro_atual_hz = 0;
  float teto_reducao_db = 0;
  float reducao_db = 0;  // meter: largest total gain reduction of the last block, dB
  float ganho_atual = 0;
  float entrada_atual = 0;
  float mix_atual = 0;
  bool preparado = false;
};

// Compresses one channel in place. With a key the detector follows it instead of the block
// (positions past its end read as 0).
void comprimir(EstadoDoCompressor& estado, const ParametrosDoCompressor& parametros, float taxa,
               std::span<float> bloco, std::optional<std::span<const float>> chave);
void comprimir_sem_chave(EstadoDoCompressor& estado, const ParametrosDoCompressor& parametros, float taxa,
                         std::span<float> bloco);
// The same compressor built for every processor, the one comprimir runs where there is no AVX2;
// both give the same samples bit for bit.
void comprimir_portatil(EstadoDoCompressor& estado, const ParametrosDoCompressor& parametros, float taxa,
                        std::span<float> bloco, std::optional<std::span<const float>> chave);

enum class ModeloDoPortao : std::uint8_t { gate, expander, ducker };

// Parameters of a "gate" stage (the plan's record without its key source name).
struct ParametrosDoPortao {
  // Required in the plan. faixa_db is the gain when fully closed (-120 or less: full
  // attenuation); the attack counts as at least 0.05 ms and the release as at least 1 ms.
  float limiar_db = 0;
  float faixa_db = 0;
  float ataque_ms = 0;
  float segura_ms = 0;
  float solta_ms = 0;
  // Optional in the plan, with its defaults.
  float filtro_hz = 0;    // side-chain high-pass; 0 or less: off
  ModeloDoPortao modelo = ModeloDoPortao::gate;
  float razao = 0;        // expander ratio; 0 acts as 2:1
  float filtro_alto_hz = 0;   // side-chain low-pass; 0 or less: off
  float antecipacao_ms = 0;   // look-ahead, 0..10 ms
  float histerese_db = 0;
  bool rms = false;
  bool escutar = false;   // output the filtered side-chain
};

struct EstadoDoPortao {
  std::vector<float> atraso;  // look-ahead ring of the audio
  SecaoBiquad passa_altas{0, 0, 0, 0, 0, 0, 0};
  SecaoBiquad passa_baixas{0, 0, 0, 0, 0, 0, 0};
  std::uint64_t escrita = 0;
  std::uint64_t antecipacao = 0;
  std::uint64_t antecipacao_anterior = 0;
  float envelope = 0;
  std::uint32_t segura = 0;
  float passa_altas_hz = 0;
  float passa_baixas_hz = 0;
  float media_quadratica = 0;
  float reducao_expansor_db = 0;
  float pico = 0;
  float taxa = 0;
  float reducao_db = 0;  // meter: attenuation of the last block, 0..120 dB
  float faixa_atual = 0;
  std::uint32_t troca_antecipacao = 0;
  float ultimo_ganho = 0;
  float ganho_na_troca = 0;
  std::uint32_t troca_modelo = 0;
  float escuta_atual = 0;
  bool aberto = false;
  bool preparado = false;
  std::uint8_t modelo_atual = 0;
};

// Sizes the look-ahead line for the rate (allocates; call off the audio thread). processar_portao
// does it itself when the state was not prepared for this rate.
void preparar_portao(EstadoDoPortao& estado, float taxa);

void processar_portao(EstadoDoPortao& estado, const ParametrosDoPortao& parametros, float taxa,
                      std::span<float> bloco, std::optional<std::span<const float>> chave);
void processar_portao_sem_chave(EstadoDoPortao& estado, const ParametrosDoPortao& parametros, float taxa,
                                std::span<float> bloco);

// The look-ahead in samples, round(clamp(ms, 0, 10) x 0.001 x max(rate, 0)) in 32-bit floats,
// halves away from zero; NaN gives 0 and the count saturates at 4294967295. The engine counts it
// as the stage's latency.
std::uint32_t amostras_de_antecipacao(const ParametrosDoPortao& parametros, std::uint32_t taxa);
std::uint32_t amostras_de_antecipacao(float antecipacao_ms, float taxa);

}  // namespace qz::dsp

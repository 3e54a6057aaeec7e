#pragma once
// Stereo delay with ten models (digital, tape, analog, ping-pong, slapback, multi-tap, dual,
// reverse, lo-fi, modulated). Every model shares: delay times that glide, a feedback path
// coloured by a tone pair and the model's character, ducking of the echoes by the input, stereo
// width, dry/wet mix, and a 10 ms fade around model changes.
//
// Real-time use: preparar_linhas_do_delay makes the lines for a rate (allocates; call it off the
// audio thread when the rate is known). processar_delay calls it too, so an unprepared state
// still works, but then allocates on its first block.

#include <array>
#include <cstdint>
#include <span>

#include "qz-dsp/pecas.hpp"

namespace qz::dsp {

enum class ModeloDoDelayQz : std::uint8_t {
  digital, tape, analog, ping_pong, slapback, multi_tap, dual, reverse, lo_fi, modulated
};

// Parameters of a "delay-qz" stage, with the plan's defaults.
struct ParametrosDoDelay {
  float tempo_ms = 375;       // 1..2000
  float tempo_r_ms = 500;     // right time of the dual model
  float realimentacao = 0.35f;
  float corte_alto_hz = 8000;
  float corte_baixo_hz = 100;
  float modulacao = 0;        // 0..1
  float vel_mod_hz = 0.8f;    // 0.05..8
  float ducking = 0;          // 0..1
  float saturacao = 0.2f;     // 0..1
  float largura = 1;          // 0..1
  float mix = 1;              // 0..1, 1 = echoes only
  float degradacao = 0.5f;    // lo-fi, 0..1
  std::uint8_t padrao = 0;    // multi-tap pattern, 0..3 (larger acts as 3)
  ModeloDoDelayQz modelo = ModeloDoDelayQz::digital;
  bool operator==(const ParametrosDoDelay&) const = default;
};

struct PoloDoDelay {
  float corte = 0, taxa = 0, coeficiente = 0, estado = 0;
};

struct FlutterDoDelay {
  std::uint32_t semente = 0x12345678u;
  float alvo = 0, suavizado = 0, fase = 0;
};

// The model marker `pronto` holds 10 until the first block primes the smoothed values.
inline constexpr std::uint8_t delay_sem_modelo = 10;

struct EstadoDoDelay {
  LinhaDeAtraso linha_esq, linha_dir;
  LeitorReverso reverso_esq, reverso_dir;
  ParDeCortes cortes_esq, cortes_dir;
  std::array<float, 2> atraso_atual{};
  // Analog darkening: left stage 1 (Q 0.54), left stage 2 (Q 1.31), right stage 1, right stage 2.
  std::array<SecaoSvf, 4> escuro{};
  PoloDoDelay polo_esq, polo_dir;
  std::array<float, 2> fase_lfo{};
  FlutterDoDelay flutter_esq, flutter_dir;
  std::array<float, 2> retorno_reverso{};
  std::array<float, 2> retido_lofi{};
  std::uint32_t taxa = 0;
  float envelope_ducking = 0;
  std::uint32_t contador_lofi = 0;
  float mix_atual = 0, realimentacao_atual = 0;
  float ganho_ducking = 0;
  float largura_atual = 0, modulacao_atual = 0;
  float fade_modelo = 0;
  float fade_entrada = 0;
  std::uint8_t modelo_atual = 0, padrao_atual = 0;
  std::uint8_t pronto = delay_sem_modelo;
};

// Processes min(left, right) samples of both channels in place.
void processar_delay(EstadoDoDelay& estado, const ParametrosDoDelay& parametros, std::uint32_t taxa,
                     std::span<float> esquerdo, std::span<float> direito);

// Makes the lines anew when the rate changed (or none exist yet): echoes are lost and the next
// block primes the smoothed values again.
void preparar_linhas_do_delay(EstadoDoDelay& estado, std::uint32_t taxa);

// The channel's main line read at the model's modulated delay (advances its LFOs).
float ler_com_modulacao(EstadoDoDelay& estado, int canal, float vel_mod_hz, ModeloDoDelayQz modelo,
                        std::uint32_t taxa, float atraso);

// The feedback colour of the model: tone pair, then one-pole and saturation (tape, slapback),
// darkening and saturation (analog), saturation (lo-fi) or a clamp to +-2.
float colorir_realimentacao(EstadoDoDelay& estado, int canal, float saturacao, ModeloDoDelayQz modelo,
                            float amostra);

}  // namespace qz::dsp

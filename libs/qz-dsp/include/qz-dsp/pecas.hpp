#pragma once
// Small pieces the time-based effects share: a circular delay line with fractional reads, a
// two-head reverse reader, and a high-pass/low-pass pair of state-variable sections.
//
// Everything here runs per sample on the audio thread: no allocation (except criar_linha), no
// locks, no errors. Delay convention: a read at delay d returns the sample written d writes
// ago, the most recent write counting as 1.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qz::dsp {

inline constexpr float pi_f = 3.14159265358979323846f;
inline constexpr double pi_d = 3.14159265358979323846;

// What a recursive state or a delay line may keep: magnitudes below 1e-15 become 0 (so decaying
// feedback never turns denormal) and so does anything not finite (so one bad sample cannot
// poison a feedback path for good).
inline float guardar(float x) {
  float a = std::fabs(x);
  return (a >= 1e-15f && a <= std::numeric_limits<float>::max()) ? x : 0.0f;
}

// Input samples that are not finite are taken as silence before they reach any state.
inline float entrada_finita(float x) { return std::isfinite(x) ? x : 0.0f; }

// A parameter clamped to [lo, hi]; NaN takes the low end.
inline float limitar(float v, float lo, float hi) {
  if (std::isnan(v)) return lo;
  return v < lo ? lo : (v > hi ? hi : v);
}

// One-pole coefficient exp(-1 / (T x rate)) for a time constant of T seconds, in 32-bit floats.
inline float coeficiente_de_tempo(float segundos, float taxa) { return std::exp(-1.0f / (segundos * taxa)); }

struct LinhaDeAtraso {
  std::vector<float> amostras;
  std::size_t posicao = 0;  // slot the next write fills, which is also the oldest sample
};

// A zeroed line of n samples (n at least 8 in every use). Allocates: call off the audio thread.
LinhaDeAtraso criar_linha(std::size_t n);
// Zeroes the samples and the position without reallocating.
void zerar_linha(LinhaDeAtraso& linha);

void escrever(LinhaDeAtraso& linha, float x);
// Linear read at fractional delay d, clamped to [1, n - 2].
float ler_linear(const LinhaDeAtraso& linha, float d);
// Four-point Hermite (Catmull-Rom) read at fractional delay d, clamped to [1, n - 3].
float ler_cubica(const LinhaDeAtraso& linha, float d);

// Two heads half a period apart play the last window of input backwards, crossfaded with
// sin^2 / cos^2 weights. The line must hold at least 2 x (largest window) + 4 samples.
struct LeitorReverso {
  LinhaDeAtraso linha;
  float janela_a = 0;  // window latched by head A at its wrap
  float janela_b = 0;  // window latched by head B at its wrap
  float fase = 0;      // [0, 1)
  float janela = 0;    // window the owner asks for, in samples
};

// Writes x (delay 1 is x itself) and returns the reversed signal for this sample.
float ler_reverso(LeitorReverso& leitor, float x);

// Trapezoidal state-variable section (Simper's SVF), 32-bit.
struct SecaoSvf {
  float a1 = 0, a2 = 0, a3 = 0, k = 0;
  float ic1 = 0, ic2 = 0;
  float corte = 0, q = 0, taxa = 0;  // inputs of the last coefficient computation
};

struct SaidaSvf {
  float bp, lp;
};

// Coefficients for cutoff fc with damping k = 1/Q; the state is kept.
void calcular_svf(SecaoSvf& secao, float fc, float k, float taxa);
// One step; returns the band-pass and low-pass outputs. The high-pass output is x - k*bp - lp.
SaidaSvf passo_svf(SecaoSvf& secao, float x);

// High-pass (low cut) then low-pass (high cut).
struct ParDeCortes {
  SecaoSvf passa_altas;
  SecaoSvf passa_baixas;
  float ultimo_baixo = 0, ultimo_alto = 0, ultima_taxa = 0;
  bool passa_altas_ligado = false;
  bool passa_baixas_ligado = false;
};

// The low cut is on from 10 Hz; the high cut is on below 0.45 x rate and below 19990 Hz.
// Nothing is computed when the three inputs equal the last ones.
void ajustar_cortes(ParDeCortes& par, float corte_baixo_hz, float corte_alto_hz, float taxa);
float aplicar_cortes(ParDeCortes& par, float x);
// Clears the two sections' states, keeping their coefficients.
void zerar_cortes(ParDeCortes& par);

}  // namespace qz::dsp

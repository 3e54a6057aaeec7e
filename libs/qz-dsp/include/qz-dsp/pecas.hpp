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
#include <algorithm>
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
// Clears the two sections' states, keeping their coefficients.
void zerar_cortes(ParDeCortes& par);

// Per-sample pieces, inline so that the effects' inner loops need no call.

// sin(pi p) for p in [0, 1] (the window of the pitch and reverse heads), by an odd series on the
// nearer half: plain f32 arithmetic, the same bits on every machine, within 2e-7 of the exact
// value; 0 at both ends.
inline float seno_de_meia_volta(float p) {
  const float q = p > 0.5f ? 1.0f - p : p;
  const float x = q * pi_f;
  const float x2 = x * x;
  return x * (1.0f + x2 * (-0.16666667f + x2 * (0.008333334f + x2 * (-0.0001984127f +
                                                                      x2 * (2.7557319e-06f + x2 * -2.5052108e-08f)))));
}

// Slot of an integer delay 0 <= i <= n: one conditional wrap, no modulo.
inline std::size_t slot_do_atraso(const LinhaDeAtraso& linha, std::size_t i) {
  std::size_t n = linha.amostras.size();
  std::size_t s = linha.posicao + n - i;
  if (s >= n) s -= n;
  return s;
}

// Writes one sample (magnitudes below 1e-15, and anything not finite, are stored as 0).
inline void escrever(LinhaDeAtraso& linha, float x) {
  std::size_t n = linha.amostras.size();
  if (n == 0) return;
  linha.amostras[linha.posicao] = guardar(x);
  if (++linha.posicao >= n) linha.posicao = 0;
}

// Linear read at fractional delay d, clamped to [1, n - 2].
inline float ler_linear(const LinhaDeAtraso& linha, float d) {
  std::size_t n = linha.amostras.size();
  if (n < 4) return 0.0f;
  float maximo = static_cast<float>(n - 2);
  if (!(d >= 1.0f)) d = 1.0f;  // also catches NaN
  if (d > maximo) d = maximo;
  auto i = static_cast<std::size_t>(d);
  float f = d - static_cast<float>(i);
  float a = linha.amostras[slot_do_atraso(linha, i)];
  float b = linha.amostras[slot_do_atraso(linha, i + 1)];
  return a + (b - a) * f;
}

// The Catmull-Rom curve through four points at fraction f of the way from y0 to y1.
inline float interpolar_cubica(float ym1, float y0, float y1, float y2, float f) {
  float c0 = y0;
  float c1 = 0.5f * (y1 - ym1);
  float c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
  float c3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
  return ((c3 * f + c2) * f + c1) * f + c0;
}

// The four points and the fraction a cubic read at fractional delay d uses, d clamped to
// [1, n - 3]; a line too short for one gives zeros, which interpolate to 0.
inline void pontos_cubicos(const LinhaDeAtraso& linha, float d, float& ym1, float& y0, float& y1, float& y2,
                           float& f) {
  std::size_t n = linha.amostras.size();
  if (n < 5) {
    ym1 = y0 = y1 = y2 = f = 0.0f;
    return;
  }
  float maximo = static_cast<float>(n - 3);
  if (!(d >= 1.0f)) d = 1.0f;
  if (d > maximo) d = maximo;
  auto i = static_cast<std::size_t>(d);
  f = d - static_cast<float>(i);
  ym1 = linha.amostras[slot_do_atraso(linha, i - 1)];
  y0 = linha.amostras[slot_do_atraso(linha, i)];
  y1 = linha.amostras[slot_do_atraso(linha, i + 1)];
  y2 = linha.amostras[slot_do_atraso(linha, i + 2)];
}

// Four-point Hermite (Catmull-Rom) read at fractional delay d, clamped to [1, n - 3]; at a whole
// delay it returns that sample exactly.
inline float ler_cubica(const LinhaDeAtraso& linha, float d) {
  if (linha.amostras.size() < 5) return 0.0f;
  float ym1, y0, y1, y2, f;
  pontos_cubicos(linha, d, ym1, y0, y1, y2, f);
  return interpolar_cubica(ym1, y0, y1, y2, f);
}

// One step of a section; returns the band-pass and low-pass outputs. The high-pass output is
// x - k*bp - lp.
inline SaidaSvf passo_svf(SecaoSvf& s, float x) {
  float e = x - s.ic2;
  float bp = s.a1 * s.ic1 + s.a2 * e;
  float lp = s.ic2 + s.a2 * s.ic1 + s.a3 * e;
  s.ic1 = guardar(2.0f * bp - s.ic1);
  s.ic2 = guardar(2.0f * lp - s.ic2);
  return {bp, lp};
}

// The pair on one sample. A section that is off still runs, so it is warm when switched on.
inline float aplicar_cortes(ParDeCortes& p, float x) {
  SaidaSvf a = passo_svf(p.passa_altas, x);
  if (p.passa_altas_ligado) x = x - p.passa_altas.k * a.bp - a.lp;
  SaidaSvf b = passo_svf(p.passa_baixas, x);
  if (p.passa_baixas_ligado) x = b.lp;
  return x;
}


}  // namespace qz::dsp

#pragma once
// Eight-band parametric equaliser with high-pass and low-pass cuts of selectable slope,
// per-band dynamics (internal or keyed detector), per-band channel modes, band solo, output
// trim and automatic gain.
//
// All filtering and smoothing run in 64-bit floats. Targets are smoothed over 20 ms per
// 32-sample chunk; switching a band, cut or solo fades; coefficients are redesigned at most once
// per chunk and interpolated sample by sample. The state is fixed-size: nothing here allocates,
// not even on a rate change.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qz::dsp {

enum class TipoDaBanda : std::uint8_t { bell, low_shelf, high_shelf, notch, band_pass, tilt };
enum class CanalDaBanda : std::uint8_t { stereo, l, r, mid, side };
enum class TipoDeCorte : std::uint8_t { passa_altas, passa_baixas };

struct DinamicaDaBanda {
  float limiar_db = 0;
  float faixa_db = 0;  // signed: negative cuts, positive boosts
  float ataque_ms = 0;
  float solta_ms = 0;
  bool operator==(const DinamicaDaBanda&) const = default;
};

// A band in engine form. A default band is off (a band the plan does not give).
struct BandaDoEq {
  std::optional<DinamicaDaBanda> dinamica;
  float freq_hz = 1000;
  float ganho_db = 0;
  float q = 1;
  bool ligada = false;
  CanalDaBanda canal = CanalDaBanda::stereo;
  TipoDaBanda tipo = TipoDaBanda::bell;
  bool operator==(const BandaDoEq&) const = default;
};

struct CorteDoEq {
  float freq_hz = 1000;
  std::uint8_t inclinacao = 12;  // dB per octave
  bool ligado = false;
};

// Built by the engine from the plan's "eq-qz" stage before every call.
struct ParametrosDoEq {
  std::optional<std::uint64_t> solo;  // band being soloed (present only when below 8 and given)
  std::array<BandaDoEq, 8> bandas{};
  CorteDoEq hpf;
  CorteDoEq lpf;
  float saida_db = 0;
  bool auto_ganho = false;
};

// One detector key per band: the samples of the signal named by the band's `fonte`. An empty
// slice, or a sample beyond its end, uses the band's own input.
using ChavesDoEq = std::array<std::span<const float>, 8>;

// b0, b1, b2, a1, a2 with a0 = 1.
using CoeficientesDoEq = std::array<double, 5>;
inline constexpr CoeficientesDoEq coeficientes_unitarios{1.0, 0.0, 0.0, 0.0, 0.0};

// Direct-form-I memory of one channel.
struct MemoriaDf1 {
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

struct FiltroInterpolado {
  CoeficientesDoEq atual = coeficientes_unitarios;
  CoeficientesDoEq incremento{};
  CoeficientesDoEq alvo = coeficientes_unitarios;
  bool interpolando = false;
  bool pulado = true;  // current and target sets are both unity: the section is skipped
  std::array<MemoriaDf1, 2> memoria{};
};

struct EstadoDaBandaDoEq {
  bool iniciada = false;
  TipoDaBanda tipo = TipoDaBanda::bell;      // in force
  CanalDaBanda canal = CanalDaBanda::stereo;  // in force
  double log2_freq = 0, ganho_db = 0, log2_q = 0;            // smoothed
  double rampa = 0;                                          // on ramp, 0..1
  double mix = 1, passo_mix = 0;                             // wet mix
  double envelope = 0, rampa_dinamica = 0, ganho_dinamico_db = 0;
  CoeficientesDoEq detector = coeficientes_unitarios;
  double detector_log2_freq = 0, detector_log2_q = 0;
  bool detector_projetado = false;
  std::array<MemoriaDf1, 2> memoria_detector{};
  FiltroInterpolado filtro;
  double projeto_log2_freq = 0, projeto_ganho_db = 0, projeto_log2_q = 0;
  bool projeto_ligado = false;
  bool projetado = false;
};

struct EstadoDoCorteDoEq {
  bool iniciado = false;
  std::uint8_t inclinacao = 0;  // in force
  double log2_freq = 0;
  double rampa = 0;
  double mix = 0, passo_mix = 0;
  std::array<FiltroInterpolado, 4> secoes{};
  double projeto_log2_freq = 0;
  std::uint8_t projeto_inclinacao = 0;
  bool projeto_ligado = false;
  bool projetado = false;
};

struct EstadoDoEq {
  double taxa = 0;
  std::optional<std::array<BandaDoEq, 8>> bandas_do_auto_ganho;
  double ganho_auto_db = 0;
  double ganho_saida = 1.0, passo_saida = 0, alvo_saida = 1.0;
  std::array<EstadoDaBandaDoEq, 8> bandas{};
  EstadoDoCorteDoEq hpf, lpf;
  FiltroInterpolado solo;
  double mix_solo = 0;
  // Report of the last call: per band the dynamic gain (dB, signed) of largest magnitude, and
  // the largest cut among the bands as a positive number of dB.
  std::array<float, 8> ganho_dinamico_db{};
  float maior_corte_db = 0;
};

EstadoDoEq criar_estado_de_eq();

// Processes min(left, right) samples when a right channel is given, else the left length, in
// place. Returns the call's largest dynamic cut in dB (0 or more); the per-band report stays in
// the state.
float processar_eq(EstadoDoEq& estado, const ParametrosDoEq& parametros, float taxa,
                   std::span<float> esquerdo, std::optional<std::span<float>> direito,
                   const ChavesDoEq& chaves = {});

// One band design (magnitude-matched to the analog prototype at DC, Nyquist and the design
// frequency; cookbook fallback where that fails).
CoeficientesDoEq projetar_banda(TipoDaBanda tipo, double freq_hz, double ganho_db, double q,
                                double taxa);
// Butterworth high-pass or low-pass of the slope's order: four sections, unused ones unity,
// a first-order section first when the order is odd.
std::array<CoeficientesDoEq, 4> projetar_corte(TipoDeCorte tipo, double freq_hz, unsigned inclinacao,
                                               double taxa);
// Audio EQ Cookbook forms (bell, band-pass, shelves) at normalised frequency f / rate.
CoeficientesDoEq projetar_receita(TipoDaBanda tipo, double frequencia_normalizada,
                                  double ganho_db, double q);
// Minus the mean response of the bands that are on over the third-octave frequencies below
// 0.49 x rate, in dB, clamped to +-24.
double ganho_automatico(const std::array<BandaDoEq, 8>& bandas, double taxa);
// The slope a cut actually uses: 6, 12, 18, 24, 36 or 48 dB per octave.
std::uint8_t quantizar_inclinacao(std::uint8_t inclinacao);

}  // namespace qz::dsp

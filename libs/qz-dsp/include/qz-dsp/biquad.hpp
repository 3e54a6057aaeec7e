#pragma once
// Biquad cascades whose coefficients can be exchanged while audio runs, without a click: a new
// set is reached through a 480-sample linear crossfade from the old chain, and a set offered
// during a crossfade waits for its end.
//
// Real-time use: trocar_coeficientes and processar_biquads allocate only when a set has more
// sections than the cascade ever held; reservar_biquads, called off the audio thread, makes
// room beforehand.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qz::dsp {

// One second-order section in transposed direct form II, normalised so that a0 = 1.
struct SecaoBiquad {
  double b0 = 1, b1 = 0, b2 = 0;
  double a1 = 0, a2 = 0;
  double s1 = 0, s2 = 0;
};

// One section as the plan gives it: b0, b1, b2, a1, a2.
using CoeficientesBiquad = std::array<double, 5>;

// y = b0*x + s1; s1 <- b1*x - a1*y + s2; s2 <- b2*x - a2*y.
inline double passo_biquad(SecaoBiquad& s, double x) {
  double y = s.b0 * x + s.s1;
  s.s1 = s.b1 * x - s.a1 * y + s.s2;
  s.s2 = s.b2 * x - s.a2 * y;
  return y;
}

// True when both poles lie strictly inside the unit circle and every coefficient is finite.
bool secao_estavel(const SecaoBiquad& s);

inline constexpr std::uint32_t amostras_da_troca = 480;

struct CadeiaDeBiquads {
  std::vector<SecaoBiquad> secoes;               // current chain; target of a running fade
  std::vector<SecaoBiquad> antigas;              // the chain when the last change began
  std::vector<CoeficientesBiquad> pendente;      // set offered during a fade
  std::uint32_t restante = 0;                    // samples left in the fade; 0 = none
  bool tem_pendente = false;
  bool ja_rodou = false;                         // has processed a block with sections or a fade
  // Unstable or non-finite sections are run as pass-through; these say whether any exists.
  bool secoes_com_instavel = false;
  bool antigas_com_instavel = false;
};

// Makes room for sets of up to n sections, so that later changes do not allocate.
void reservar_biquads(CadeiaDeBiquads& cadeia, std::size_t n);

// Offers a set (possibly empty). An unchanged set costs one pass of comparisons; a set holding
// a NaN always counts as changed.
void trocar_coeficientes(CadeiaDeBiquads& cadeia, std::span<const CoeficientesBiquad> conjunto);

// Runs the cascade over one channel in place, in 64-bit floats.
void processar_biquads(CadeiaDeBiquads& cadeia, std::span<float> bloco);

// Begins a fade to the set (used by trocar_coeficientes and at the end of a fade).
void comecar_troca(CadeiaDeBiquads& cadeia, std::span<const CoeficientesBiquad> conjunto);

}  // namespace qz::dsp

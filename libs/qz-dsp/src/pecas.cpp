/*
 * Building blocks for the effects: delay lines, a reader that plays a line backwards, and a
 * low-cut and high-cut filter pair whose coefficients are recomputed only when their settings
 * change.
 */
#include "qz-dsp/pecas.hpp"

#include <algorithm>

namespace qz::dsp {

namespace {

// 1/0.707 as the 32-bit float the cut sections use.
constexpr float k_dos_cortes = 1.4144272f;

}  // namespace

LinhaDeAtraso criar_linha(std::size_t n) {
  LinhaDeAtraso linha;
  linha.amostras.assign(n, 0.0f);
  return linha;
}

void zerar_linha(LinhaDeAtraso& linha) {
  std::fill(linha.amostras.begin(), linha.amostras.end(), 0.0f);
  linha.posicao = 0;
}

float ler_reverso(LeitorReverso& r, float x) {
  escrever(r.linha, x);
  float p0 = r.fase;
  float p = p0 + 1.0f / r.janela;
  if (p >= 1.0f) p -= 1.0f;
  if (!(p >= 0.0f && p < 1.0f)) p = 0.0f;  // a window of 0 or NaN must not wedge the phase
  r.fase = p;
  if (p0 > p) r.janela_a = r.janela;
  if (p0 < 0.5f && p >= 0.5f) r.janela_b = r.janela;
  float pa = p;
  float sa = seno_de_meia_volta(pa);
  float ya = ler_cubica(r.linha, 2.0f * pa * r.janela_a + 1.0f);
  float pb = p + 0.5f;
  if (pb >= 1.0f) pb -= 1.0f;
  float sb = seno_de_meia_volta(pb);
  float yb = ler_cubica(r.linha, 2.0f * pb * r.janela_b + 1.0f);
  return ya * (sa * sa) + yb * (sb * sb);
}

void calcular_svf(SecaoSvf& s, float fc, float k, float taxa) {
  float g = std::tan(pi_f * fc / taxa);
  s.k = k;
  s.a1 = 1.0f / (1.0f + g * (g + k));
  s.a2 = g * s.a1;
  s.a3 = g * s.a2;
}

void ajustar_cortes(ParDeCortes& p, float lo, float hi, float taxa) {
  if (lo == p.ultimo_baixo && hi == p.ultimo_alto && taxa == p.ultima_taxa) return;
  p.ultimo_baixo = lo;
  p.ultimo_alto = hi;
  p.ultima_taxa = taxa;
  float limite = 0.45f * taxa;
  p.passa_altas_ligado = lo >= 10.0f;
  p.passa_baixas_ligado = hi < limite && hi < 19990.0f;

  float fh = lo >= 10.0f ? lo : 10.0f;
  SecaoSvf& pa = p.passa_altas;
  if (fh != pa.corte || pa.q != 0.707f || taxa != pa.taxa) {
    pa.corte = fh;
    pa.q = 0.707f;
    pa.taxa = taxa;
    calcular_svf(pa, std::min(fh, limite), k_dos_cortes, taxa);
  }
  float fl = p.passa_baixas_ligado ? hi : std::min(limite, 19990.0f);
  SecaoSvf& pb = p.passa_baixas;
  if (fl != pb.corte || pb.q != 0.707f || taxa != pb.taxa) {
    pb.corte = fl;
    pb.q = 0.707f;
    pb.taxa = taxa;
    // At very low rates limite falls below 10, and std::clamp needs its upper bound not to be
    // under the lower one.
    calcular_svf(pb, std::clamp(fl, 10.0f, std::max(limite, 10.0f)), k_dos_cortes, taxa);
  }
}

void zerar_cortes(ParDeCortes& p) {
  p.passa_altas.ic1 = p.passa_altas.ic2 = 0;
  p.passa_baixas.ic1 = p.passa_baixas.ic2 = 0;
}

}  // namespace qz::dsp

/*
 * Measures the RMS level of a signal in a set of frequency bands. criar_tercos builds one cascade
 * of band-pass sections per band, acumular_tercos adds each band's filtered energy to a running
 * sum across any number of blocks, and ler_tercos turns the sums into levels and clears them.
 * Filter memory survives a read, so a new measurement begins with the filters still ringing from
 * earlier sound.
 */
#include "qz-dsp/tercos.hpp"

#include <algorithm>
#include <cmath>

namespace qz::dsp {

EstadoDosTercos criar_tercos(std::uint32_t taxa) {
  EstadoDosTercos e;
  e.taxa = taxa == 0 ? 1 : taxa;
  double fs = e.taxa;
  for (std::size_t i = 0; i < frequencias_dos_tercos.size(); ++i) {
    double f = frequencias_dos_tercos[i];
    FiltroDeTerco& filtro = e.filtros[i];
    // At 44100 Hz the limit is 19845 Hz, so a 20000 Hz band is off; at 48000 Hz it is 21600 Hz.
    filtro.existe = f < 0.45 * fs;
    if (!filtro.existe) continue;
    double w = 2.0 * pi_d * f / fs;
    double alfa = std::sin(w) / 4.4033276361776;
    double a0 = 1.0 + alfa;
    SecaoBiquad s{alfa / a0, 0.0, -alfa / a0, -2.0 * std::cos(w) / a0, (1.0 - alfa) / a0, 0, 0};
    filtro.secoes.fill(s);
  }
  return e;
}

void acumular_tercos(EstadoDosTercos& e, std::span<const float> amostras) {
  for (std::size_t i = 0; i < e.filtros.size(); ++i) {
    FiltroDeTerco& filtro = e.filtros[i];
    if (!filtro.existe) continue;
    double soma = 0;
    for (float amostra : amostras) {
      double y = std::isfinite(amostra) ? static_cast<double>(amostra) : 0.0;
      for (SecaoBiquad& s : filtro.secoes) y = passo_biquad(s, y);
      if (!std::isfinite(y)) {  // a huge input overflowed: start the band afresh
        for (SecaoBiquad& s : filtro.secoes) s.s1 = s.s2 = 0;
        y = 0;
      }
      soma += y * y;
    }
    e.acumuladores[i] += soma;
  }
  e.amostras += amostras.size();
}

std::size_t ler_tercos(EstadoDosTercos& e, std::span<float> saida) {
  std::size_t n = std::min<std::size_t>(saida.size(), e.acumuladores.size());
  // With no samples the sums are 0, and dividing by 1 gives 0 instead of NaN.
  double contagem = e.amostras == 0 ? 1.0 : static_cast<double>(e.amostras);
  for (std::size_t i = 0; i < n; ++i) {
    saida[i] = static_cast<float>(std::sqrt(e.acumuladores[i] / contagem));
  }
  // Every band starts a new measurement, also those the caller did not read.
  e.acumuladores.fill(0.0);
  e.amostras = 0;
  return n;
}

}  // namespace qz::dsp

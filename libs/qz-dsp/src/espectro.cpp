/*
 * Turns a stream of samples into peak levels at logarithmically spaced frequencies. criar_espectro
 * must come first, as it builds the window, the bit-reversal and twiddle tables and the map from
 * points to bins. analisar_espectro fills a ring and transforms the whole of it every passo_da_fft
 * samples, keeping the largest level per point until ler_espectro takes the values and resets
 * them. Reading and analysing change the same values with no lock.
 */
#include "qz-dsp/espectro.hpp"

#include <algorithm>
#include <cmath>

#include "qz-dsp/pecas.hpp"

namespace qz::dsp {

namespace {

constexpr std::size_t N = tamanho_da_fft;

// Reversing 12 bits fits a transform of 4096 only, as does the bin limit 2047 in criar_espectro.
// For example, 1 becomes 2048 and 3 becomes 3072.
std::uint32_t inverter_12_bits(std::uint32_t v) {
  std::uint32_t r = 0;
  for (int b = 0; b < 12; ++b) {
    r = (r << 1) | (v & 1u);
    v >>= 1;
  }
  return r;
}

double magnitude(const EstadoDoEspectro& e, std::size_t k) {
  // The factor 4 / N undoes the halving between positive and negative frequencies and the window's
  // mean of 0.5, so a sine of amplitude 1 centred on a bin reads 1.
  return std::hypot(e.real[k], e.imaginario[k]) * 4.0 / static_cast<double>(N);
}

void transformar(EstadoDoEspectro& e) {
  // Oldest to newest: the slot at the write position is the oldest.
  for (std::size_t n = 0; n < N; ++n) {
    std::size_t i = e.escrita + n;
    if (i >= N) i -= N;
    std::uint32_t destino = e.bits_invertidos[n];
    e.real[destino] = static_cast<double>(e.anel[i]) * e.janela[n];
    e.imaginario[destino] = 0.0;
  }
  for (std::size_t h = 2; h <= N; h <<= 1) {
    std::size_t meio = h / 2;
    std::size_t passo = N / h;
    for (std::size_t base = 0; base < N; base += h) {
      for (std::size_t k = 0; k < meio; ++k) {
        double c = e.cossenos[k * passo];
        double s = e.senos_negativos[k * passo];
        std::size_t t = base + k, b = t + meio;
        // (c + j s) with s = -sin: the kernel e^(-j 2 pi k n / N).
        double tr = e.real[b] * c - e.imaginario[b] * s;
        double ti = e.real[b] * s + e.imaginario[b] * c;
        e.real[b] = e.real[t] - tr;
        e.imaginario[b] = e.imaginario[t] - ti;
        e.real[t] += tr;
        e.imaginario[t] += ti;
      }
    }
  }
  for (std::size_t p = 0; p < pontos_do_espectro; ++p) {
    const PontoDoEspectro& ponto = e.mapa[p];
    double v;
    if (ponto.fracao < 0) {
      v = 0;
    } else if (ponto.fracao > 0 || ponto.ultimo < ponto.primeiro) {
      std::size_t k = std::min<std::size_t>(ponto.primeiro, N / 2 - 2);
      v = magnitude(e, k) * (1.0 - ponto.fracao) + magnitude(e, k + 1) * ponto.fracao;
    } else {
      v = 0;
      for (std::size_t k = ponto.primeiro; k <= ponto.ultimo; ++k) v = std::max(v, magnitude(e, k));
    }
    float f = static_cast<float>(v);
    // Holds the peak between reads. The NaN test is needed because no comparison with a stored NaN
    // succeeds, and the point would stay stuck.
    if (std::isnan(e.valores[p]) || f > e.valores[p]) e.valores[p] = f;
  }
}

}  // namespace

EstadoDoEspectro criar_espectro(std::uint32_t taxa) {
  EstadoDoEspectro e;
  e.taxa = taxa == 0 ? 1 : taxa;
  e.anel.assign(N, 0.0f);
  e.janela.resize(N);
  e.bits_invertidos.resize(N);
  for (std::size_t n = 0; n < N; ++n) {
    e.janela[n] = 0.5 - 0.5 * std::cos(2.0 * pi_d * static_cast<double>(n) / static_cast<double>(N));
    e.bits_invertidos[n] = inverter_12_bits(static_cast<std::uint32_t>(n));
  }
  e.cossenos.resize(N / 2);
  e.senos_negativos.resize(N / 2);
  for (std::size_t k = 0; k < N / 2; ++k) {
    double a = 2.0 * pi_d * static_cast<double>(k) / static_cast<double>(N);
    e.cossenos[k] = std::cos(a);
    e.senos_negativos[k] = -std::sin(a);
  }
  e.real.assign(N, 0.0);
  e.imaginario.assign(N, 0.0);

  const double fs = e.taxa;
  const double delta = fs / static_cast<double>(N);
  const double s = 1.037025590866764;  // 1000^(1/190), half a point's ratio
  for (std::size_t i = 0; i < pontos_do_espectro; ++i) {
    double g = 20.0 * std::pow(1000.0, static_cast<double>(i) / 95.0);
    PontoDoEspectro& p = e.mapa[i];
    if (g >= 0.49 * fs) {
      p = {1, 0, -1.0};
      continue;
    }
    // Takes the bins within half a point on either side of g. At 48000 Hz a bin is 11.72 Hz: 20 Hz
    // gives lo = 2 and hi = 1, so no bin fits and the point interpolates from bin 1 with fraction
    // 0.707, while 20000 Hz spans bins 1646 to 1769 and takes their maximum.
    double lo = std::ceil(g / s / delta);
    double hi = std::floor(g * s / delta);
    if (hi < lo) {
      double b = std::floor(g / delta);
      p = {static_cast<std::uint32_t>(b), 0, g / delta - b};
    } else {
      p = {static_cast<std::uint32_t>(std::max(lo, 1.0)), static_cast<std::uint32_t>(std::min(hi, 2047.0)), 0.0};
    }
  }
  return e;
}

void analisar_espectro(EstadoDoEspectro& e, std::span<const float> amostras) {
  if (e.anel.size() != N) return;  // not made by criar_espectro
  for (float x : amostras) {
    e.anel[e.escrita] = entrada_finita(x);
    if (++e.escrita >= N) e.escrita = 0;
    if (++e.desde_a_ultima >= passo_da_fft) {
      e.desde_a_ultima = 0;
      transformar(e);
    }
  }
}

std::size_t ler_espectro(EstadoDoEspectro& e, std::span<float> saida) {
  std::size_t n = std::min(saida.size(), pontos_do_espectro);
  for (std::size_t i = 0; i < n; ++i) {
    saida[i] = e.valores[i];
    // Restarts the peak hold for the points handed out; points beyond a shorter output span keep
    // theirs.
    e.valores[i] = 0;
  }
  return n;
}

}  // namespace qz::dsp

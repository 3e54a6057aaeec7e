#pragma once
// Spectrum analyser: 96 values on a logarithmic axis from 20 Hz to 20 kHz, from a 4096-point
// Hann-windowed FFT run every 1024 samples (75 % overlap). A full-scale sine reads about 1.0 at
// its bin. Each read returns the peaks since the previous read and clears them.
//
// criar_espectro allocates everything; feeding and reading allocate nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qz::dsp {

inline constexpr std::size_t tamanho_da_fft = 4096;
inline constexpr std::size_t passo_da_fft = 1024;
inline constexpr std::size_t pontos_do_espectro = 96;

// A display point: the FFT bins it covers, or two neighbours to interpolate between.
struct PontoDoEspectro {
  std::uint32_t primeiro = 0;
  std::uint32_t ultimo = 0;
  double fracao = 0;  // < 0: above the usable range; > 0 (or ultimo < primeiro): interpolated
};

struct EstadoDoEspectro {
  std::vector<float> anel;  // 4096 most recent samples
  std::size_t escrita = 0;
  std::size_t desde_a_ultima = 0;  // samples since the last transform
  std::vector<double> janela;      // periodic Hann
  std::vector<std::uint32_t> bits_invertidos;
  std::vector<double> cossenos, senos_negativos;  // twiddles for k = 0..2047
  std::vector<double> real, imaginario;            // work arrays
  std::array<PontoDoEspectro, pontos_do_espectro> mapa{};
  std::array<float, pontos_do_espectro> valores{};
  std::uint32_t taxa = 1;
};

// A new analyser for the rate (0 counts as 1). A rate change needs a new analyser.
EstadoDoEspectro criar_espectro(std::uint32_t taxa);
void analisar_espectro(EstadoDoEspectro& estado, std::span<const float> amostras);
// Copies min(saida.size(), 96) values, clears each copied one and returns how many.
std::size_t ler_espectro(EstadoDoEspectro& estado, std::span<float> saida);

}  // namespace qz::dsp

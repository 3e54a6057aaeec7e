#pragma once
// Third-octave analyser: the RMS level of a mono stream in the 31 ISO bands from 20 Hz to
// 20 kHz. Each band is three identical constant-peak band-pass sections in series (a -3 dB
// width of about a third of an octave). Each read returns the RMS since the previous read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "qz-dsp/biquad.hpp"
#include "qz-dsp/pecas.hpp"

namespace qz::dsp {

// The 31 nominal ISO third-octave centre frequencies, also used by the equaliser's automatic gain.
inline constexpr std::array<double, 31> frequencias_dos_tercos = {
    20,   25,   31.5, 40,   50,   63,   80,   100,  125,   160,   200,   250,   315,   400,   500,  630,
    800,  1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000,  6300,  8000,  10000, 12500, 16000, 20000};

struct FiltroDeTerco {
  bool existe = false;  // the band exists at this rate (centre below 0.45 x rate)
  std::array<SecaoBiquad, 3> secoes{};
};

struct EstadoDosTercos {
  std::array<FiltroDeTerco, 31> filtros{};
  std::array<double, 31> acumuladores{};  // sums of squared outputs since the last read
  std::uint64_t amostras = 0;             // samples fed since the last read
  std::uint32_t taxa = 1;
};

// A new analyser for the rate (0 counts as 1). A rate change needs a new analyser.
EstadoDosTercos criar_tercos(std::uint32_t taxa);
// Runs the samples through every existing band and accumulates the squared outputs.
void acumular_tercos(EstadoDosTercos& estado, std::span<const float> amostras);
// Writes min(saida.size(), 31) band levels (RMS since the last read) and starts a new
// measurement; the filter states run on. Returns how many were written.
std::size_t ler_tercos(EstadoDosTercos& estado, std::span<float> saida);

}  // namespace qz::dsp

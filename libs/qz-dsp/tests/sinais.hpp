#pragma once
// Deterministic test signals shared by the effects tests.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz::dsp::teste {

// Uniform noise in [-amplitude, amplitude) from a fixed linear congruential sequence.
inline std::vector<float> ruido(std::size_t n, unsigned semente = 1, float amplitude = 0.5f) {
  std::vector<float> v(n);
  std::uint32_t r = semente;
  for (float& x : v) {
    r = r * 1664525u + 1013904223u;
    x = (static_cast<float>(r >> 8) / static_cast<float>(1u << 24) - 0.5f) * (2.0f * amplitude);
  }
  return v;
}

inline std::vector<float> seno(std::size_t n, double f, double amplitude = 0.5, double taxa = 48000) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * f * static_cast<double>(i) / taxa));
  }
  return v;
}

}  // namespace qz::dsp::teste

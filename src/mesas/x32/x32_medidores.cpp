/*
 * Turns the linear floats of X32 meter blobs into level and gain reduction entries keyed by
 * neutral names. floats_do_blob reinterprets the blob's words as floats, and the bank functions
 * then pick fixed index ranges out of the result. Nothing is kept between calls, and short input
 * yields fewer entries or none instead of a read past the end.
 */
#include "mesas/x32/x32_medidores.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "mesas/osc.hpp"

namespace qz::mesas {

namespace {

// NaN fails the test too and gives none. Example: 0.5 gives about -6.02 dB.
std::optional<float> nivel(float v) {
  if (v > 0) return static_cast<float>(20.0 * std::log10(static_cast<double>(v)));
  return std::nullopt;
}

// The sign is turned so that reduction is positive: a gain factor of 0.5 gives about 6.02 dB, and
// factors above 1 clamp to 0.
float reducao(float v) {
  // At 1.0 the product is -0, which clamp keeps: adding 0 gives the page a plain 0.
  if (v > 0) return static_cast<float>(std::clamp(-20.0 * std::log10(static_cast<double>(v)), 0.0, 60.0) + 0.0);
  return 60.0f;  // zero, negative or NaN
}

}  // namespace

std::vector<float> floats_do_blob(std::span<const std::uint8_t> blob) {
  std::vector<float> r;
  for (auto w : ler_palavras_do_blob(blob)) r.push_back(std::bit_cast<float>(w));
  return r;
}

std::vector<Medidor> medidores_de_faixa(std::span<const float> v, std::size_t primeiro, std::size_t quantos,
                                        const std::function<std::string(std::size_t)>& chave) {
  std::vector<Medidor> r;
  for (std::size_t k = 0; k < quantos && primeiro + k < v.size(); ++k) r.push_back(Medidor{chave(k), nivel(v[primeiro + k])});
  return r;
}

std::vector<Medidor> medidores_do_banco_0(std::span<const float> v) {
  std::vector<Medidor> r = medidores_de_faixa(v, 0, 32, [](std::size_t k) { return fmt::format("entrada/{}", k + 1); });
  auto juntar = [&r](std::vector<Medidor> x) { r.insert(r.end(), std::make_move_iterator(x.begin()), std::make_move_iterator(x.end())); };
  // Entries are ordered by kind, not by float index: floats 48 to 63 go out before 32 to 47.
  juntar(medidores_de_faixa(v, 48, 16, [](std::size_t k) { return fmt::format("aux/{}", k + 1); }));
  juntar(medidores_de_faixa(v, 32, 8, [](std::size_t k) { return fmt::format("line/{}", k + 1); }));
  juntar(medidores_de_faixa(v, 40, 8, [](std::size_t k) { return fmt::format("fx/{}/{}", k / 2 + 1, k % 2 == 0 ? "L" : "R"); }));
  return r;
}

std::vector<Medidor> medidores_do_banco_2(std::span<const float> v) {
  if (v.size() < 24) return {};
  std::vector<Medidor> r = medidores_de_faixa(v, 16, 6, [](std::size_t k) { return fmt::format("matriz/{}", k + 1); });
  r.push_back(Medidor{"master/L", nivel(v[22])});
  r.push_back(Medidor{"master/R", nivel(v[23])});
  return r;
}

std::vector<Medidor> ler_medidores_x32(std::span<const float> v) {
  std::vector<Medidor> r;
  // A channel is emitted only when both of its values exist: 70 floats give six channels.
  for (std::size_t i = 0; i < 32 && 32 + i < v.size() && 64 + i < v.size(); ++i) {
    r.push_back(Medidor{fmt::format("gr:gate/{}", i + 1), reducao(v[32 + i])});
    r.push_back(Medidor{fmt::format("gr:comp/{}", i + 1), reducao(v[64 + i])});
  }
  return r;
}

}  // namespace qz::mesas

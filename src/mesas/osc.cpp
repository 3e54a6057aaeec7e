#include "mesas/osc.hpp"

#include <algorithm>

namespace qz::mesas {

std::vector<std::int32_t> palavras_do_blob(std::span<const std::uint8_t> blob, std::size_t primeiro,
                                           std::size_t fim) {
  const std::size_t presentes = blob.size() < 4 ? 0 : (blob.size() - 4) / 4;
  fim = std::min(fim, presentes);
  std::vector<std::int32_t> r;
  if (fim <= primeiro) return r;
  r.reserve(fim - primeiro);
  for (std::size_t k = primeiro; k < fim; ++k) {
    const std::uint8_t* b = blob.data() + 4 + 4 * k;
    const std::uint32_t u = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                            std::uint32_t{b[3]} << 24;
    r.push_back(static_cast<std::int32_t>(u));
  }
  return r;
}

}  // namespace qz::mesas

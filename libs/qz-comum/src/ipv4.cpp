#include "qz-comum/ipv4.hpp"

namespace qz {

std::optional<std::uint32_t> ler_ipv4(std::string_view t) {
  if (t.size() > 15) return std::nullopt;
  std::uint32_t r = 0;
  for (int parte = 0; parte < 4; ++parte) {
    if (parte > 0) {
      if (t.empty() || t.front() != '.') return std::nullopt;
      t.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned v = 0;
    while (n < t.size() && n < 4 && t[n] >= '0' && t[n] <= '9') v = v * 10 + static_cast<unsigned>(t[n++] - '0');
    // The scan takes up to four digits so that an overlong part shows as n = 4; "01" is refused,
    // "0" is not.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && t[0] == '0')) return std::nullopt;
    t.remove_prefix(n);
    r = r << 8 | v;
  }
  if (!t.empty()) return std::nullopt;
  return r;
}

std::string texto_do_ipv4(std::uint32_t ip) {
  std::string r;
  r.reserve(15);
  for (int i = 3; i >= 0; --i) {
    r += std::to_string((ip >> (8 * i)) & 255);
    if (i > 0) r += '.';
  }
  return r;
}

}  // namespace qz

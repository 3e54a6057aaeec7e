/*
 * Converts bytes to lowercase hex and back, and percent-encodes text for URLs.
 */
#include "qz-comum/hex.hpp"

namespace qz {

std::string para_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digitos[] = "0123456789abcdef";
  std::string r;
  r.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    r += digitos[b >> 4];
    r += digitos[b & 0xF];
  }
  return r;
}

int valor_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An odd length or a bad pair rejects the whole text; empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> hex_em_bytes(std::string_view t) {
  if (t.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> r;
  r.reserve(t.size() / 2);
  for (std::size_t i = 0; i < t.size(); i += 2) {
    int a = valor_hex(t[i]), b = valor_hex(t[i + 1]);
    // A '+' may stand in for the first digit, so "+f" gives 15, while "2f" gives 47.
    if (t[i] == '+' && b >= 0) {
      r.push_back(static_cast<std::uint8_t>(b));
    } else if (a >= 0 && b >= 0) {
      r.push_back(static_cast<std::uint8_t>(a * 16 + b));
    } else {
      return std::nullopt;
    }
  }
  return r;
}

std::string codificar_por_cento(std::string_view texto, bool manter_barras) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string r;
  // Taken as unsigned so that the shift below stays within the digit table; encoding goes byte by
  // byte, so "é" in UTF-8 becomes %C3%A9.
  for (unsigned char c : texto) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~' || (manter_barras && c == '/')) {
      r.push_back(static_cast<char>(c));
    } else {
      r.push_back('%');
      r.push_back(HEX[c >> 4]);
      r.push_back(HEX[c & 15]);
    }
  }
  return r;
}

}  // namespace qz

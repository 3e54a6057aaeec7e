#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// Each byte as two lower-case hexadecimal digits.
std::string para_hex(std::span<const std::uint8_t> bytes);
inline std::string para_hex(std::string_view bytes) {
  return para_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The value of one hexadecimal digit (either case), or -1.
int valor_hex(char c);

// Pairs of characters read as base-16 numbers ("0a", "FF", and "+7" as 7); nothing when any
// pair does not read. An odd trailing character is refused as well.
std::optional<std::vector<std::uint8_t>> hex_em_bytes(std::string_view texto);

// Each byte that is not an ASCII letter, a digit, "-", ".", "_" or "~" (nor "/" when
// `manter_barras`) becomes "%" and two upper-case hexadecimal digits.
std::string codificar_por_cento(std::string_view texto, bool manter_barras = false);

}  // namespace qz

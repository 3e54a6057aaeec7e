#pragma once
// Fixed-width integers read from and written to bytes in a given order: little-endian for the
// WAV files, the peak files, the sound-card layouts and the StudioLive packets, big-endian for
// the link frame, OSC and the WebSocket header. Readers take a pointer to at least as many
// bytes as the width; the caller has checked the length.
#include <cstdint>

namespace qz {

constexpr std::uint16_t ler_u16_le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
constexpr std::uint32_t ler_u32_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
constexpr std::uint64_t ler_u64_le(const std::uint8_t* p) {
  return std::uint64_t{ler_u32_le(p)} | (std::uint64_t{ler_u32_le(p + 4)} << 32);
}
// A 24-bit two's complement sample, sign extended.
constexpr std::int32_t ler_i24_le(const std::uint8_t* p) {
  const auto alto = (std::uint32_t{p[0]} << 8) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 24);
  return static_cast<std::int32_t>(alto) >> 8;
}
constexpr std::uint16_t ler_u16_be(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
// A 24-bit unsigned field, as the updater's block address.
constexpr std::uint32_t ler_u24_be(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[2]};
}
constexpr std::uint32_t ler_u32_be(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
constexpr std::uint64_t ler_u64_be(const std::uint8_t* p) {
  return (std::uint64_t{ler_u32_be(p)} << 32) | std::uint64_t{ler_u32_be(p + 4)};
}

constexpr void escrever_u16_le(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void escrever_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
constexpr void escrever_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The low 24 bits of a sample, two's complement.
constexpr void escrever_i24_le(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<std::uint8_t>(u);
  p[1] = static_cast<std::uint8_t>(u >> 8);
  p[2] = static_cast<std::uint8_t>(u >> 16);
}
constexpr void escrever_u16_be(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// The low 24 bits of `v`.
constexpr void escrever_u24_be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 16);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v);
}
constexpr void escrever_u32_be(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

// Appends to a byte container (std::vector<std::uint8_t>, std::string).
template <class Destino>
void acrescentar_u16_le(Destino& d, std::uint16_t v) {
  using T = typename Destino::value_type;
  d.push_back(static_cast<T>(v & 0xFF));
  d.push_back(static_cast<T>(v >> 8));
}
template <class Destino>
void acrescentar_u32_le(Destino& d, std::uint32_t v) {
  using T = typename Destino::value_type;
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<T>((v >> (8 * i)) & 0xFF));
}
template <class Destino>
void acrescentar_u64_le(Destino& d, std::uint64_t v) {
  using T = typename Destino::value_type;
  for (int i = 0; i < 8; ++i) d.push_back(static_cast<T>((v >> (8 * i)) & 0xFF));
}
template <class Destino>
void acrescentar_u16_be(Destino& d, std::uint16_t v) {
  using T = typename Destino::value_type;
  d.push_back(static_cast<T>(v >> 8));
  d.push_back(static_cast<T>(v & 0xFF));
}
template <class Destino>
void acrescentar_u32_be(Destino& d, std::uint32_t v) {
  using T = typename Destino::value_type;
  for (int i = 3; i >= 0; --i) d.push_back(static_cast<T>((v >> (8 * i)) & 0xFF));
}
template <class Destino>
void acrescentar_u64_be(Destino& d, std::uint64_t v) {
  using T = typename Destino::value_type;
  for (int i = 7; i >= 0; --i) d.push_back(static_cast<T>((v >> (8 * i)) & 0xFF));
}

}  // namespace qz

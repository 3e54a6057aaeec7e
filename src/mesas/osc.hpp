#pragma once
// OSC 1.0 as X32 and X-Air consoles speak it: the one encoder and decoder of the program.
//
// The writer knows four argument kinds (int32, float32, string, blob); the reader knows the
// same four plus the argument-less tags T, F, N and I, accepts a message without a type-tag
// string, walks bundles up to four levels deep and drops a malformed message without a word.
//
// The meter blobs of these consoles start with a 32-bit count and go on with 32-bit values in
// little-endian order (unlike OSC's own big-endian integers).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qz::mesas {

// One argument; the variant's index is the position of its type tag in "ifsb".
using ArgOsc = std::variant<std::int32_t, float, std::string, std::vector<std::uint8_t>>;

struct MensagemOsc {
  std::string endereco;
  std::vector<ArgOsc> args;
  bool operator==(const MensagemOsc&) const = default;
};

// One message datagram. A message without arguments carries no type-tag string at all
// ("/xinfo" is the eight bytes "/xinfo\0\0"), as the consoles expect.
std::vector<std::uint8_t> codificar_osc(std::string_view endereco, std::span<const ArgOsc> args = {});

// Appends the messages of a datagram (a bundle gives its elements depth first). Callers start
// at depth 0; content below four nested bundles is ignored.
void decodificar_osc(std::span<const std::uint8_t> bytes, std::vector<MensagemOsc>& saida,
                     std::uint8_t profundidade = 0);
std::vector<MensagemOsc> decodificar_osc(std::span<const std::uint8_t> bytes);

// The words of a counted meter blob: min(count, what the blob holds); none for a count <= 0.
std::vector<std::int32_t> ler_palavras_do_blob(std::span<const std::uint8_t> blob);

// Words `primeiro` up to `fim` - 1 of the blob, word k being the four bytes at offset 4 + 4k
// read as a little-endian signed 32-bit integer; the count at offset 0 is never part of it.
// Empty when fim <= primeiro. Callers keep 4 + 4 * fim within the blob; words past its end
// are left out rather than read.
std::vector<std::int32_t> palavras_do_blob(std::span<const std::uint8_t> blob, std::size_t primeiro, std::size_t fim);

}  // namespace qz::mesas

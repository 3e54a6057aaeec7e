#pragma once
// OSC helpers of the mixer layer. The meter blobs of X32 and X-Air consoles start with a
// 32-bit count and go on with 32-bit values in little-endian order (unlike OSC's own
// big-endian integers).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qz::mesas {

// Words `primeiro` up to `fim` - 1 of the blob, word k being the four bytes at offset 4 + 4k
// read as a little-endian signed 32-bit integer; the count at offset 0 is never part of it.
// Empty when fim <= primeiro. Callers keep 4 + 4 * fim within the blob; words past its end
// are left out rather than read.
std::vector<std::int32_t> palavras_do_blob(std::span<const std::uint8_t> blob, std::size_t primeiro, std::size_t fim);

}  // namespace qz::mesas

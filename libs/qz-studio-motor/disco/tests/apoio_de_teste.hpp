/*
 * Gives each test its own directory on disk and lets it compare files byte by byte, without going
 * through the production reader. Paths built from the folder object go into the read and write
 * functions, and the bytes read back are decoded at chosen offsets as little-endian fields or
 * samples.
 */
#pragma once
// Small helpers shared by the recorder's tests: a temporary folder and raw file access.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qz::motor::teste {

namespace fs = std::filesystem;

class PastaTemporaria {
 public:
  PastaTemporaria() {
    static std::atomic<int> n{0};
    // The process id separates test programs running side by side, and the atomic counter
    // separates folders made within one of them.
    caminho_ = fs::temp_directory_path() /
               ("qz-disco-" + std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1)));
    // Process ids get reused, so a folder left by a killed run could otherwise leak its files into
    // this test.
    fs::remove_all(caminho_);
    fs::create_directories(caminho_);
  }
  ~PastaTemporaria() {
    // The error_code overload reports failure without throwing, which matters because an exception
    // leaving a destructor ends the program.
    std::error_code ec;
    fs::remove_all(caminho_, ec);
  }
  const fs::path& operator*() const { return caminho_; }
  fs::path operator/(const std::string& nome) const { return caminho_ / nome; }

 private:
  fs::path caminho_;
};

inline std::vector<std::uint8_t> ler_bytes(const fs::path& c) {
  std::ifstream f(c, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline std::string ler_texto(const fs::path& c) {
  std::ifstream f(c, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void escrever_bytes(const fs::path& c, const std::vector<std::uint8_t>& b) {
  std::ofstream f(c, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void escrever_texto(const fs::path& c, const std::string& t) {
  std::ofstream f(c, std::ios::binary | std::ios::trunc);
  f << t;
}

inline std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t p) {
  // The top byte is widened before its shift because 0x80 or more shifted by 24 does not fit a
  // signed int. The caller must ensure p + 4 <= b.size().
  return b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) | (static_cast<std::uint32_t>(b[p + 3]) << 24);
}
inline std::uint64_t u64(const std::vector<std::uint8_t>& b, std::size_t p) {
  return u32(b, p) | (static_cast<std::uint64_t>(u32(b, p + 4)) << 32);
}
inline std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t p) {
  return static_cast<std::uint16_t>(b[p] | (b[p + 1] << 8));
}
inline std::string tag(const std::vector<std::uint8_t>& b, std::size_t p) {
  return std::string(reinterpret_cast<const char*>(b.data() + p), 4);
}

// The 24-bit samples of a track file after its 80-byte header, sign-extended.
inline std::vector<std::int32_t> amostras_24(const fs::path& c) {
  const auto b = ler_bytes(c);
  std::vector<std::int32_t> r;
  // Trailing bytes that do not form a whole sample are dropped, and a file of 80 bytes or fewer
  // yields an empty list.
  for (std::size_t p = 80; p + 3 <= b.size(); p += 3) {
    std::int32_t v = b[p] | (b[p + 1] << 8) | (b[p + 2] << 16);
    // Bit 23 is the sign: bytes FF FF FF give 16777215, minus 16777216 is -1.
    if (v & 0x800000) v -= 0x1000000;
    r.push_back(v);
  }
  return r;
}

}  // namespace qz::motor::teste

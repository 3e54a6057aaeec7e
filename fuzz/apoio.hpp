#pragma once
// What every harness shares: a failed property ends the run the way a sanitizer does, so that
// libFuzzer keeps the input as a crash; and the tape that step-driven harnesses read their
// steps from, front to back, so that a seed is easy to write by hand (fuzz/semear.py).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::fuzz {

[[noreturn]] inline void falhou(std::string_view o_que, const char* arquivo, int linha) {
  std::fprintf(stderr, "%s:%d: property failed: %.*s\n", arquivo, linha, static_cast<int>(o_que.size()),
               o_que.data());
  std::abort();
}

// Fixed-width fields, little-endian, read in order; past the end every field reads as zero.
class Fita {
 public:
  Fita(const std::uint8_t* dados, std::size_t tamanho) : d_(dados, tamanho) {}

  bool acabou() const { return p_ >= d_.size(); }
  std::size_t resto() const { return acabou() ? 0 : d_.size() - p_; }

  std::uint8_t u8() { return acabou() ? 0 : d_[p_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | static_cast<std::uint32_t>(u16()) << 16; }
  bool sim() { return (u8() & 1) != 0; }
  // A value in 0 ... n - 1 from one byte (n at most 256).
  std::uint8_t escolha(unsigned n) { return static_cast<std::uint8_t>(u8() % n); }

  // `n` bytes, or what is left.
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, resto());
    std::vector<std::uint8_t> r(d_.begin() + static_cast<std::ptrdiff_t>(p_),
                                d_.begin() + static_cast<std::ptrdiff_t>(p_ + n));
    p_ += n;
    return r;
  }
  // A length byte, then that many bytes.
  std::vector<std::uint8_t> curtos() { return bytes(u8()); }
  // A 16-bit length, then that many bytes.
  std::vector<std::uint8_t> longos() { return bytes(u16()); }
  std::string texto() {
    auto b = curtos();
    return std::string(b.begin(), b.end());
  }
  // Everything left.
  std::span<const std::uint8_t> resto_todo() {
    auto r = d_.subspan(std::min(p_, d_.size()));
    p_ = d_.size();
    return r;
  }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t p_ = 0;
};

}  // namespace qz::fuzz

#define QZ_EXIGIR(condicao)                                             \
  do {                                                                  \
    if (!(condicao)) ::qz::fuzz::falhou(#condicao, __FILE__, __LINE__); \
  } while (0)

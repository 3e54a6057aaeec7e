#pragma once
// What the firmware command tests share: a test signing key, signed index files, and the
// environment they run in (folders under a temporary root, the test key as the setting).
#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "qz-comum/cripto.hpp"
#include "qz-comum/hex.hpp"

namespace qz::teste {

namespace fs = std::filesystem;

class ChaveDeTeste {
 public:
  explicit ChaveDeTeste(std::uint8_t semente = 7) {
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> s{};
    s.fill(semente);
    if (sodium_init() < 0) return;
    crypto_sign_seed_keypair(publica_.data(), secreta_.data(), s.data());
  }
  std::string publica() const { return cripto::para_base64(publica_, cripto::Base64::padrao); }
  std::string assinar(const std::string& bytes) const {
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                         secreta_.data());
    return cripto::para_base64(sig, cripto::Base64::padrao);
  }

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publica_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secreta_{};
};

inline std::string sha(const std::string& s) { return para_hex(cripto::sha256(cripto::vista(s))); }

inline void escrever(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}
inline std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace qz::teste

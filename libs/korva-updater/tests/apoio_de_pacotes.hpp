/*
 * Makes input for the package tests: encoded images, predictable image contents, zip archives and
 * files on disk. The usual path is imagem_de to sp_imagem to zip_de or gravar, and the result is
 * then given to the package readers.
 */
#pragma once
// Test packages: ".SP" images and ZIP archives written with libzip (encrypted members too).
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "korva-updater/pacote.hpp"

namespace qz::korva::teste {

// An image file: alphabet 0x30..0x3F at offset 16, the type number, then `corpo` in pairs.
inline std::string sp_imagem(const Bytes& corpo, std::uint16_t tipo) {
  std::string f(256, '\xEE');
  // The reader takes the alphabet's offset from this byte, and the filler 0xEE lies outside the
  // alphabet.
  f[1] = 16;
  for (int i = 0; i < 16; ++i) f[16 + static_cast<std::size_t>(i)] = static_cast<char>(0x30 + i);
  f.push_back(static_cast<char>(tipo & 0xFF));
  f.push_back(static_cast<char>(tipo >> 8));
  // High half first: 0x5C becomes 0x35 0x3C.
  for (auto b : corpo) {
    f.push_back(static_cast<char>(0x30 + (b >> 4)));
    f.push_back(static_cast<char>(0x30 + (b & 15)));
  }
  return f;
}
inline Bytes imagem_de(std::size_t n, std::uint8_t semente) {
  Bytes b(n);
  // The values wrap at 256; from seed 1 they run 1, 8, 15.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(semente + i * 7);
  return b;
}

struct Membro {
  std::string nome;
  std::string bytes;
  bool cifrado = false;
  bool guardado = false;  // stored, not compressed
};

// The archive's bytes; members go in the given order.
inline std::string zip_de(const std::vector<Membro>& membros) {
  const auto tmp = std::filesystem::temp_directory_path() /
                   ("qz-zip-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(&membros)) + ".zip");
  // ZIP_EXCL refuses an existing file, so a leftover of the same name must go first.
  std::filesystem::remove(tmp);
  int erro = 0;
  zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_EXCL, &erro);
  if (!z) return {};
  for (const auto& m : membros) {
    // libzip keeps only a pointer to these bytes and reads them in zip_close, so membros must stay
    // unchanged until then.
    zip_source_t* s = zip_source_buffer(z, m.bytes.data(), m.bytes.size(), 0);
    const auto i = zip_file_add(z, m.nome.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (m.guardado) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    if (m.cifrado) zip_file_set_encryption(z, static_cast<zip_uint64_t>(i), ZIP_EM_AES_256, "senha");
  }
  zip_close(z);
  std::ifstream f(tmp, std::ios::binary);
  std::string r((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::filesystem::remove(tmp);
  return r;
}

inline void gravar(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // function returns.
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace qz::korva::teste

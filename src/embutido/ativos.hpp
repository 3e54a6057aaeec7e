#pragma once
// The embedded front-end: every file of frontend/ compressed with Brotli when the program is
// built, kept in a read-only table with a perfect-hash lookup, served decompressed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qz-comum/resultado.hpp"

namespace qz::ativos {

struct Ativo {
  std::string_view caminho;      // "/index.html"
  std::string_view tipo;         // MIME type
  std::string_view comprimido;   // Brotli stream
  std::uint64_t tamanho = 0;     // decompressed size
};

std::span<const Ativo> todos();
const Ativo* procurar(std::string_view caminho);
Resultado<std::string> descomprimir(const Ativo& a);

// One "'sha256-...'" token per embedded script: each script file, and each inline script of a
// page.
std::span<const std::string_view> hashes_de_scripts();
// The content-security policy the window serves its pages with: scripts only from the table and
// by those hashes (no other inline script, no eval; WebAssembly may compile), everything else
// from the program's own origin.
std::string politica_de_conteudo();

}  // namespace qz::ativos

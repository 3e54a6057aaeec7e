// Build tool: compresses every file of the front-end folder with Brotli and writes the C++
// table the program embeds, with a collision-free hash over the asset paths.
//   qz-gerar-ativos <front-end folder> <output .hpp> [<folder of built assets> ...]
// The built folders (the WebAssembly modules) join the table as if they were in the front-end.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::uint32_t fnv(std::uint32_t semente, std::string_view s) {
  std::uint32_t h = 2166136261u ^ semente;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string tipo_mime(const fs::path& p) {
  static const std::map<std::string, std::string> tipos = {
      {".html", "text/html"},         {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},           {".json", "application/json"}, {".wasm", "application/wasm"},
      {".png", "image/png"},          {".webp", "image/webp"},      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},       {".woff", "font/woff"},       {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  auto it = tipos.find(p.extension().string());
  return it == tipos.end() ? "application/octet-stream" : it->second;
}

std::string literal(const std::string& bytes) {
  std::ostringstream o;
  o << '"';
  int n = 0;
  for (unsigned char c : bytes) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    o << buf;
    if (++n % 64 == 0) o << "\"\n    \"";
  }
  o << '"';
  return o.str();
}

// The "'sha256-...'" token a content-security policy names a script by.
std::string token_sha256(const std::string& texto) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(texto.data()), texto.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, h, sizeof h, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The bodies of the inline <script> elements of a page (those without a src).
std::vector<std::string> scripts_embutidos(const std::string& html) {
  std::vector<std::string> saida;
  std::size_t i = 0;
  while ((i = html.find("<script", i)) != std::string::npos) {
    const std::size_t fim_da_tag = html.find('>', i);
    if (fim_da_tag == std::string::npos) break;
    const std::size_t fecha = html.find("</script>", fim_da_tag);
    if (fecha == std::string::npos) break;
    if (html.substr(i, fim_da_tag - i).find(" src=") == std::string::npos)
      saida.push_back(html.substr(fim_da_tag + 1, fecha - fim_da_tag - 1));
    i = fecha;
  }
  return saida;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "use: qz-gerar-ativos <folder> <output> [<built folder> ...]\n";
    return 2;
  }
  std::vector<fs::path> raizes{argv[1]};
  for (int i = 3; i < argc; ++i) raizes.emplace_back(argv[i]);
  struct Entrada {
    std::string caminho, tipo, comprimido;
    std::uint64_t tamanho;
  };
  std::vector<Entrada> entradas;
  if (sodium_init() < 0) return 1;
  std::set<std::string> vistos;
  std::vector<std::string> hashes;  // one per script file, then one per inline script
  for (const fs::path& raiz : raizes)
  for (const auto& e : fs::recursive_directory_iterator(raiz)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), raiz).generic_string();
    rel.insert(0, 1, '/');
    if (rel.find("/node_modules/") != std::string::npos || rel.find("/tests/") == 0 || rel.ends_with(".tmp")) continue;
    if (!vistos.insert(rel).second) {
      std::cerr << rel << " está no front-end e também entre os construídos\n";
      return 1;
    }
    std::ifstream f(e.path(), std::ios::binary);
    std::string dados((std::istreambuf_iterator<char>(f)), {});
    std::string saida(BrotliEncoderMaxCompressedSize(dados.size()) + 16, '\0');
    std::size_t tam = saida.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, dados.size(),
                               reinterpret_cast<const std::uint8_t*>(dados.data()), &tam,
                               reinterpret_cast<std::uint8_t*>(saida.data()))) {
      std::cerr << "o brotli falhou para " << rel << "\n";
      return 1;
    }
    saida.resize(tam);
    if (e.path().extension() == ".js" || e.path().extension() == ".mjs") hashes.push_back(token_sha256(dados));
    if (e.path().extension() == ".html")
      for (const auto& s : scripts_embutidos(dados)) hashes.push_back(token_sha256(s));
    entradas.push_back({rel, tipo_mime(e.path()), saida, dados.size()});
  }
  std::sort(entradas.begin(), entradas.end(), [](auto& a, auto& b) { return a.caminho < b.caminho; });
  if (entradas.size() >= 65535) {
    std::cerr << "ativos demais\n";
    return 1;
  }

  std::size_t m = 1;
  while (m < entradas.size() * 2) m <<= 1;
  std::uint32_t semente = 0;
  std::vector<std::uint16_t> tabela;
  for (;; ++semente) {
    tabela.assign(m, 0);
    bool ok = true;
    for (std::size_t i = 0; i < entradas.size() && ok; ++i) {
      auto h = fnv(semente, entradas[i].caminho) & (m - 1);
      if (tabela[h]) ok = false;
      else tabela[h] = static_cast<std::uint16_t>(i + 1);
    }
    if (ok) break;
    if (semente > 1000000) {
      m <<= 1;
      semente = 0;
    }
  }

  std::ostringstream o;
  o << "// Generated by qz-gerar-ativos from the front-end folder. Do not edit.\n#pragma once\n"
       "#include <array>\n#include <cstdint>\n#include <string_view>\n\n#include \"embutido/ativos.hpp\"\n\n"
       "namespace qz::ativos::gerados {\n\nusing namespace std::string_view_literals;\n\n";
  o << "inline constexpr std::uint32_t SEMENTE = " << semente << "u;\n";
  o << "constexpr std::uint32_t hash(std::string_view s) {\n  std::uint32_t h = 2166136261u ^ SEMENTE;\n"
       "  for (unsigned char c : s) {\n    h ^= c;\n    h *= 16777619u;\n  }\n  return h;\n}\n\n";
  o << "inline constexpr std::array<Ativo, " << entradas.size() << "> ATIVOS{{\n";
  for (const auto& e : entradas)
    o << "  {\"" << e.caminho << "\"sv, \"" << e.tipo << "\"sv,\n    std::string_view(" << literal(e.comprimido)
      << ", " << e.comprimido.size() << "), " << e.tamanho << "u},\n";
  o << "}};\n\ninline constexpr std::array<std::uint16_t, " << m << "> TABELA{{";
  for (std::size_t i = 0; i < tabela.size(); ++i) o << (i % 16 ? " " : "\n  ") << tabela[i] << ",";
  o << "\n}};\n\n";
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  o << "inline constexpr std::array<std::string_view, " << hashes.size() << "> HASHES_DE_SCRIPTS{{\n";
  for (const auto& h : hashes) o << "  \"" << h << "\"sv,\n";
  o << "}};\n\n}  // namespace qz::ativos::gerados\n";

  std::string novo = o.str();
  std::ifstream antigo(argv[2], std::ios::binary);
  std::string atual((std::istreambuf_iterator<char>(antigo)), {});
  if (atual != novo) {
    std::ofstream(argv[2], std::ios::binary) << novo;
  }
  return 0;
}

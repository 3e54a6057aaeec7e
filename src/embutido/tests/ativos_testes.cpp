/*
 * Checks the embedded table against the files on disk, the script hashes against the served
 * policy, and the entry page and application context against fixed expectations. The first test
 * needs QZ_RAIZ and QZ_BUILD in the environment, since it walks the source and built folders. The
 * others read just what is compiled in.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "embutido/ativos.hpp"
#include "embutido/configuracao.hpp"

using namespace qz;
namespace fs = std::filesystem;

// Every file of frontend/ and every asset the build makes is in the table and decompresses to
// its bytes on disk.
TEST(Ativos, CadaAtivoEhOArquivoDoFrontend) {
  const char* raiz = std::getenv("QZ_RAIZ");
  const char* build = std::getenv("QZ_BUILD");
  ASSERT_NE(raiz, nullptr);
  ASSERT_NE(build, nullptr);
  std::set<std::string> no_disco;
  for (fs::path frontend : {fs::path(raiz) / "frontend", fs::path(build) / "frontend-gerado"})
  for (auto& e : fs::recursive_directory_iterator(frontend)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), frontend).generic_string();
    rel.insert(0, 1, '/');
    // The same folders the generator leaves out; without this the lookup below would fail on them.
    if (rel.find("/node_modules/") != std::string::npos || rel.starts_with("/tests/")) continue;
    no_disco.insert(rel);
    const ativos::Ativo* a = ativos::procurar(rel);
    ASSERT_NE(a, nullptr) << rel;
    auto bytes = ativos::descomprimir(*a);
    ASSERT_TRUE(bytes) << bytes.error();
    std::ifstream f(e.path(), std::ios::binary);
    EXPECT_EQ(*bytes, std::string(std::istreambuf_iterator<char>(f), {})) << rel;
  }
  // The loop proved that each file on disk is in the table; equal counts prove that the table
  // holds nothing more.
  EXPECT_EQ(no_disco.size(), ativos::todos().size());
  EXPECT_EQ(ativos::procurar("/index.html")->tipo, "text/html");
  ASSERT_NE(ativos::procurar("/mesa/qz-mesa.wasm"), nullptr);
  EXPECT_EQ(ativos::procurar("/mesa/qz-mesa.wasm")->tipo, "application/wasm");
  ASSERT_NE(ativos::procurar("/mesa/qz-mp3.wasm"), nullptr);
  EXPECT_EQ(ativos::procurar("/mesa/qz-mp3.wasm")->tipo, "application/wasm");
  // Lookup is exact: a missing slash, other letter case or a trailing space finds nothing.
  for (const char* p : {"/nao-existe", "", "index.html", "/INDEX.html", "/index.html "})
    EXPECT_EQ(ativos::procurar(p), nullptr) << p;
}

// One hash per script file and per inline script of the page, each in the served policy.
TEST(Ativos, HashesDosScriptsNaPolitica) {
  std::size_t arquivos = 0;
  for (const auto& a : ativos::todos()) arquivos += a.tipo == "text/javascript";
  const auto hashes = ativos::hashes_de_scripts();
  // The generator drops repeated hashes, so this sum holds only while no two scripts have the same
  // bytes.
  EXPECT_EQ(hashes.size(), arquivos + 2);  // index.html holds two inline scripts
  const std::string politica = ativos::politica_de_conteudo();
  for (std::string_view h : hashes) {
    // 8 characters of 'sha256- with its opening quote, 44 of base64 for 32 bytes, and the closing
    // quote: 53.
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(h.starts_with("'sha256-")) << h;
    EXPECT_NE(politica.find(fmt::format(" {}", h)), std::string::npos) << h;
  }
  // The opening quote matters: 'wasm-unsafe-eval' does not contain this text.
  EXPECT_EQ(politica.find("'unsafe-eval'"), std::string::npos);
  // The first 'unsafe-inline' must be the one for styles, 17 characters into that directive (9 + 1
  // + 6 + 1), so none comes earlier among the scripts.
  EXPECT_EQ(politica.find("'unsafe-inline'"), politica.find("style-src 'self' 'unsafe-inline'") + 17);
  EXPECT_EQ(politica.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-"), politica.find("script-src"));
}

TEST(Ativos, PaginaDeEntrada) {
  auto pagina = ativos::descomprimir(*ativos::procurar("/index.html"));
  ASSERT_TRUE(pagina);
  for (const char* trecho : {"<html lang=\"en\">", "<title>QZ Control</title>", "#020617", "id=\"root\"",
                             "id=\"qz-escala\"", "qz_boot_fail_v1", "viewport-fit=cover", "user-scalable=no",
                             "Não foi possível abrir o QZ Control", "__qzBootLoadId", "__qzBootMounted",
                             "nada montou em 15 s (WebView antigo, sem aspect-ratio)"})
    EXPECT_NE(pagina->find(trecho), std::string::npos) << trecho;
}

TEST(Ativos, ContextoDoApp) {
  configuracao::Contexto c;
  std::string erro;
  ASSERT_TRUE(configuracao::criar_contexto(c, erro)) << erro;
  EXPECT_EQ(c.ativos, ativos::todos().size());
  EXPECT_EQ(configuracao::ARGUMENTOS_DO_NAVEGADOR.size(), 174u);
}

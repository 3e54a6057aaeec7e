// Finding installed bundles, the binary of a bundle, and which paths "criar" may load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "bundles.hpp"

namespace qz::plugins {
namespace {

// Gives a test its own directory tree and removes it when the test's scope ends, also when an
// ASSERT returns early.
class PastaTemporaria {
 public:
  PastaTemporaria() {
    // mkdtemp writes the unique suffix over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char modelo[] = "/tmp/qz-plugins-testes-XXXXXX";
    raiz_ = ::mkdtemp(modelo);
  }
  ~PastaTemporaria() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. Symbolic
    // links in the tree are removed themselves, not followed.
    std::error_code e;
    fs::remove_all(raiz_, e);
  }
  const fs::path& raiz() const { return raiz_; }
  fs::path pasta(const std::string& rel) const {
    fs::create_directories(raiz_ / rel);
    return raiz_ / rel;
  }
  fs::path arquivo(const std::string& rel) const {
    fs::create_directories((raiz_ / rel).parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before its path is returned.
    std::ofstream(raiz_ / rel) << "x";
    return raiz_ / rel;
  }

 private:
  fs::path raiz_;
};

std::vector<std::string> relativos(const std::vector<fs::path>& v, const fs::path& raiz) {
  std::vector<std::string> r;
  // The relation is worked out on the text alone; a path found through a link keeps the link's
  // name, as in "Link/X.vst3".
  for (const auto& p : v) r.push_back(p.lexically_relative(raiz).string());
  return r;
}

// Byte order puts "." (0x2E) before capitals and capitals before small letters, hence
// ".vst3/Z.vst3" first and "a.vst3" last. Alpha is listed twice, once through Link, but the link
// from Vendor back into itself adds nothing; following it would descend without end.
TEST(Bundles, BuscaEmProfundidadeEmOrdemDeBytes) {
  PastaTemporaria t;
  t.pasta("Zeta/Y.vst3");
  t.pasta("Vendor/Echo.vst3");
  t.pasta("Vendor/Delay.vst3");
  t.pasta("Alpha/X.vst3");
  t.pasta("Reverb.VST3/Contents/Inner.vst3");  // a bundle: nothing inside it is searched
  t.pasta(".vst3/Z.vst3");                      // not a bundle name: searched
  t.arquivo("Plug.vst3x");
  t.arquivo("Comp.vst3");
  t.pasta("a.vst3");
  t.pasta("B.vst3");
  fs::create_directory_symlink(t.raiz() / "Vendor", t.raiz() / "Vendor/volta");  // back into itself
  fs::create_directory_symlink(t.raiz() / "Alpha", t.raiz() / "Link");

  EXPECT_EQ(relativos(buscar_bundles(t.raiz()), t.raiz()),
            (std::vector<std::string>{".vst3/Z.vst3", "Alpha/X.vst3", "B.vst3", "Comp.vst3", "Link/X.vst3",
                                      "Reverb.VST3", "Vendor/Delay.vst3", "Vendor/Echo.vst3", "Zeta/Y.vst3",
                                      "a.vst3"}));
  // A missing root gives an empty list, not an exception.
  EXPECT_TRUE(buscar_bundles(t.raiz() / "nao-existe").empty());
}

// The last extension must be .vst3 in any letter case, with at least one character before it.
// "..vst3" passes because a dot remains in front, while ".vst3" has nothing there.
TEST(Bundles, NomesDeBundle) {
  for (const char* sim : {"a.vst3", "Reverb.VST3", "x.Vst3", "..vst3", "Reverb.Hall.vst3"}) EXPECT_TRUE(eh_nome_de_bundle(sim)) << sim;
  for (const char* nao : {".vst3", "Plug.vst3x", "vst3", "a.vst", "a.vst3.bak", "a."}) EXPECT_FALSE(eh_nome_de_bundle(nao)) << nao;
}

// Inside a bundle directory the binary carries the bundle's name without its last extension, so
// "Reverb.Hall.vst3" needs "Reverb.Hall.so"; cutting at the first dot would look for "Reverb.so".
TEST(Bundles, BinarioDoBundle) {
  PastaTemporaria t;
  const fs::path so = t.arquivo("Reverb.Hall.vst3/Contents/x86_64-linux/Reverb.Hall.so");
  EXPECT_EQ(binario_do_bundle((t.raiz() / "Reverb.Hall.vst3").string()), so);
  // A library with another name in the right folder is not taken as a substitute.
  t.arquivo("Outro.vst3/Contents/x86_64-linux/Diferente.so");
  EXPECT_EQ(binario_do_bundle((t.raiz() / "Outro.vst3").string()), std::nullopt);
  // A path that is a plain file is its own binary, whatever its extension.
  const fs::path unico = t.arquivo("Comp.vst3");
  EXPECT_EQ(binario_do_bundle(unico.string()), unico);
  const fs::path qualquer = t.arquivo("biblioteca.so");
  EXPECT_EQ(binario_do_bundle(qualquer.string()), qualquer);
  EXPECT_EQ(binario_do_bundle((t.raiz() / "Falta.vst3").string()), std::nullopt);
  EXPECT_EQ(binario_do_bundle(""), std::nullopt);
}

TEST(Bundles, PastasVst3NaOrdemComAsDoUsuario) {
  const char* casa = std::getenv("HOME");
  // Copied before setenv runs, since changing the variable may invalidate the pointer getenv
  // returned.
  const std::string guardada = casa ? casa : "";
  ::setenv("HOME", "/home/fulano", 1);
  ::setenv("QZ_PLUGINS_PASTAS", "/opt/a::/opt/b", 1);
  // The fixed folders come first and the user's follow in their given order; the empty entry
  // between the two colons is dropped.
  EXPECT_EQ(pastas_vst3(), (std::vector<fs::path>{"/home/fulano/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3",
                                                  "/opt/a", "/opt/b"}));
  ::unsetenv("HOME");
  ::unsetenv("QZ_PLUGINS_PASTAS");
  // With HOME unset the per-user folder is left out altogether.
  EXPECT_EQ(pastas_vst3(), (std::vector<fs::path>{"/usr/lib/vst3", "/usr/local/lib/vst3"}));
  // The environment belongs to the whole process, so later tests must find HOME as it was; if it
  // was unset at the start, it already is again.
  if (casa) ::setenv("HOME", guardada.c_str(), 1);
}

// None of these paths has to exist: the answer comes from comparing the path with the folders.
TEST(Bundles, CriarSoCarregaDasPastasVst3) {
  // A trailing slash on a folder makes no difference, but a relative folder permits nothing, not
  // even "relativa/G.vst3" below it.
  const std::vector<fs::path> pastas{"/home/u/.vst3", "/opt/meus/", "relativa"};
  for (const char* sim : {"/home/u/.vst3/Ganho.vst3", "/home/u/.vst3/Fab/Ganho.vst3", "/opt/meus/G.VST3"})
    EXPECT_TRUE(bundle_permitido(sim, pastas)) << sim;
  // Folders match by whole components, so "/home/u/.vst3x" is not inside "/home/u/.vst3". A "." or
  // ".." component is refused even where the path would still end inside, and so are the folder
  // itself, a trailing slash and a name without the bundle extension.
  for (const char* nao : {"/tmp/Ganho.vst3", "/home/u/.vst3/../x/Ganho.vst3", "/home/u/.vst3/./Ganho.vst3",
                          "/home/u/.vst3", "/home/u/.vst3/libmal.so", "relativa/G.vst3", "Ganho.vst3",
                          "/home/u/.vst3x/G.vst3", "/home/u/.vst3/G.vst3/", "/opt/meusx/G.vst3"})
    EXPECT_FALSE(bundle_permitido(nao, pastas)) << nao;
}

}  // namespace
}  // namespace qz::plugins

// The demo's pure parts: its folders, the checks of a ready-made request, the names it makes
// and the multitrack folders it reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "studio/demo_pastas.hpp"

namespace qz::studio {
namespace {

namespace fs = std::filesystem;

class PastaTemporaria {
 public:
  PastaTemporaria() {
    std::string modelo = (fs::temp_directory_path() / "qz-demo-XXXXXX").string();
    caminho_ = mkdtemp(modelo.data());
  }
  ~PastaTemporaria() {
    std::error_code ec;
    fs::remove_all(caminho_, ec);
  }
  const fs::path& operator()() const { return caminho_; }

 private:
  fs::path caminho_;
};

TEST(DemoPastas, SeguemAsPastasDoUsuario) {
  PastaTemporaria t;
  setenv("XDG_DATA_HOME", (t() / "dados").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (t() / "config").c_str(), 1);
  setenv("HOME", t().c_str(), 1);
  fs::create_directories(t() / "config");
  std::ofstream(t() / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Som\"\n";
  setenv("QZ_RECURSOS", t().c_str(), 1);
  EXPECT_EQ(*pasta_das_prontas(), t() / "dados" / "com.dunmere.velmo16controller" / "Demo" / "Prontas");
  EXPECT_FALSE(fs::exists(t() / "dados"));
  EXPECT_EQ(*caminho_das_multipistas(), t() / "Som" / "QZ Control" / "Multipistas do Demo");
  EXPECT_FALSE(fs::exists(t() / "Som"));
  EXPECT_EQ(*pasta_das_multipistas(), t() / "Som" / "QZ Control" / "Multipistas do Demo");
  EXPECT_TRUE(fs::is_directory(t() / "Som" / "QZ Control" / "Multipistas do Demo"));
  EXPECT_EQ(*base_das_prontas(), t() / "multipistas-demo");

  // A Music folder that cannot be made gives the reason.
  std::ofstream(t() / "arquivo") << "x";
  std::ofstream(t() / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/arquivo\"\n";
  auto r = pasta_das_multipistas();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Não deu para criar a pasta das multipistas: ")) << r.error();

  // Without a resource override the program's own folder is used.
  unsetenv("QZ_RECURSOS");
  ASSERT_TRUE(pasta_de_recursos());
  EXPECT_EQ(*base_das_prontas(), fs::read_symlink("/proc/self/exe").parent_path() / "multipistas-demo");
}

}  // namespace
}  // namespace qz::studio

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qz-comum/pastas.hpp"

using namespace qz;
namespace fs = std::filesystem;

namespace {

unsigned modo(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class Pastas : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz_ = fs::temp_directory_path() / ("qz-pastas-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(raiz_);
    fs::create_directories(raiz_);
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const char* atual = std::getenv(v);
      guardadas_.emplace_back(v, atual ? std::optional<std::string>(atual) : std::nullopt);
      ::unsetenv(v);
    }
    ::setenv("HOME", raiz_.c_str(), 1);
    // A usual umask, which would leave a folder made by create_directories open to all.
    umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(umask_);
    for (auto& [v, valor] : guardadas_) {
      if (valor) ::setenv(v, valor->c_str(), 1);
      else ::unsetenv(v);
    }
    fs::remove_all(raiz_);
  }
  fs::path raiz_;
  std::vector<std::pair<const char*, std::optional<std::string>>> guardadas_;
  mode_t umask_ = 022;
};

// The application's folders, with and without the XDG variables: every folder the program
// makes on the way is 0700; none exists before it is asked for.
TEST_F(Pastas, AsPastasDoAppNascemSoDoUsuario) {
  const std::string id(pastas::IDENTIFICADOR);
  EXPECT_EQ(*pastas::pasta_de_cache_do_app(), raiz_ / ".cache" / id);
  EXPECT_FALSE(fs::exists(raiz_ / ".cache"));
  ASSERT_TRUE(pastas::criar_pastas_do_app());
  for (const fs::path& p : {raiz_ / ".local", raiz_ / ".local" / "share", raiz_ / ".local" / "share" / id,
                            raiz_ / ".config", raiz_ / ".config" / id})
    EXPECT_EQ(modo(p), 0700u) << p;

  ::setenv("XDG_DATA_HOME", (raiz_ / "dados").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (raiz_ / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (raiz_ / "cache").c_str(), 1);
  EXPECT_EQ(*pastas::pasta_de_cache_do_app(), raiz_ / "cache" / id);
  ASSERT_TRUE(pastas::criar_pastas_do_app());
  for (const fs::path& p : {raiz_ / "dados", raiz_ / "dados" / id, raiz_ / "config" / id})
    EXPECT_EQ(modo(p), 0700u) << p;
  // A relative XDG variable is not used, as the base-directory rules say.
  ::setenv("XDG_CACHE_HOME", "cache-relativa", 1);
  EXPECT_EQ(*pastas::pasta_de_cache_do_app(), raiz_ / ".cache" / id);
}

// Folders that exist keep their mode (the user's home, a Music folder shared on purpose); a
// trailing separator, a file in the way and a folder that cannot be made.
TEST_F(Pastas, CriarPastaPrivada) {
  fs::create_directories(raiz_ / "aberta");
  fs::permissions(raiz_ / "aberta", fs::perms(0755));
  ASSERT_TRUE(pastas::criar_pasta_privada(raiz_ / "aberta" / "a" / "b/"));
  EXPECT_EQ(modo(raiz_ / "aberta"), 0755u);
  EXPECT_EQ(modo(raiz_ / "aberta" / "a"), 0700u);
  EXPECT_EQ(modo(raiz_ / "aberta" / "a" / "b"), 0700u);
  EXPECT_TRUE(pastas::criar_pasta_privada(raiz_ / "aberta" / "a"));  // already there

  std::ofstream(raiz_ / "arquivo") << "x";
  auto r = pastas::criar_pasta_privada(raiz_ / "arquivo" / "dentro");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mkdir error: Not a directory");
  r = pastas::criar_pasta_privada(raiz_ / "arquivo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mkdir error: File exists");
  EXPECT_FALSE(pastas::criar_pasta_privada(fs::path()));
}

}  // namespace

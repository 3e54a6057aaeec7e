#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "casca/abertura.hpp"
#include "qz-comum/relogio.hpp"

using namespace qz;
namespace fs = std::filesystem;

namespace {

class Abertura : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz_ = fs::temp_directory_path() /
            ("qz-abertura-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(raiz_);
    setenv("LOCALAPPDATA", (raiz_ / "local").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (raiz_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (raiz_ / "data").c_str(), 1);
    relogio_.definir_parede(std::chrono::system_clock::time_point{} + std::chrono::seconds(100));
    instalar_relogio(&relogio_);
  }
  void TearDown() override {
    instalar_relogio(nullptr);
    fs::remove_all(raiz_);
  }
  fs::path registro() { return raiz_ / "local" / "com.dunmere.velmo16controller" / "abertura.log"; }
  fs::path caixas() { return raiz_ / "config" / "com.dunmere.velmo16controller" / "caixa-preta"; }
  static std::string ler(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path raiz_;
  RelogioVirtual relogio_;
};

TEST_F(Abertura, LinhasDoRegistroDeAbertura) {
  abertura::registrar_abertura("1 inicio");
  abertura::registrar_abertura("");
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(ler(registro()), "100 pid=" + pid + " 1 inicio\n100 pid=" + pid + " \n");
}

TEST_F(Abertura, RegistroGrandeDemaisRecomeca) {
  fs::create_directories(registro().parent_path());
  std::ofstream(registro(), std::ios::binary) << std::string(65536, 'x');
  abertura::registrar_abertura("2 plugins prontos");
  EXPECT_GT(fs::file_size(registro()), 65536u);  // exactly at the limit it is kept
  std::ofstream(registro(), std::ios::binary | std::ios::trunc) << std::string(65537, 'x');
  abertura::registrar_abertura("3 setup");
  EXPECT_EQ(ler(registro()), "100 pid=" + std::to_string(::getpid()) + " 3 setup\n");
}

TEST_F(Abertura, SemLocalAppDataUsaAPastaLocal) {
  unsetenv("LOCALAPPDATA");
  abertura::registrar_abertura("1 inicio");
  EXPECT_TRUE(fs::exists(raiz_ / "data" / "com.dunmere.velmo16controller" / "abertura.log"));
}

TEST_F(Abertura, CaixaPretaCortaNaFronteiraDeCaractere) {
  std::string texto(2097149, 'a');
  texto += "\xF0\x9F\x8E\xB8";  // 4 bytes starting at byte 2097149: 2097153 in all
  relogio_.definir_parede(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1767225600123));
  auto r = abertura::save_black_box({}, texto);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), (caixas() / "caixa-preta-1767225600123.txt").string());
  EXPECT_EQ(fs::file_size(caixas() / "caixa-preta-1767225600123.txt"), 2097149u);

  std::string exato(2097152, 'b');
  auto r2 = abertura::save_black_box({}, exato);
  ASSERT_TRUE(r2);
  EXPECT_EQ(fs::file_size(r2->get<std::string>()), 2097152u);
  auto r3 = abertura::save_black_box({}, "");
  ASSERT_TRUE(r3);
  EXPECT_EQ(fs::file_size(r3->get<std::string>()), 0u);
}

TEST_F(Abertura, CaixaPretaGuardaAsDezMaiores) {
  fs::create_directories(caixas());
  for (int i = 0; i < 11; ++i)
    std::ofstream(caixas() / ("caixa-preta-17000000000" + std::to_string(10 + i) + ".txt")) << i;
  std::ofstream(caixas() / "outra-coisa.txt") << "x";
  std::ofstream(caixas() / "caixa-preta-1.log") << "x";
  relogio_.definir_parede(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1800000000000));
  auto r = abertura::save_black_box({}, "novo");
  ASSERT_TRUE(r);
  int contadas = 0;
  for (auto& e : fs::directory_iterator(caixas())) {
    auto n = e.path().filename().string();
    if (n.starts_with("caixa-preta-") && n.ends_with(".txt")) ++contadas;
  }
  EXPECT_EQ(contadas, 10);
  EXPECT_FALSE(fs::exists(caixas() / "caixa-preta-1700000000010.txt"));
  EXPECT_FALSE(fs::exists(caixas() / "caixa-preta-1700000000011.txt"));
  EXPECT_TRUE(fs::exists(caixas() / "caixa-preta-1800000000000.txt"));
  EXPECT_TRUE(fs::exists(caixas() / "outra-coisa.txt"));
  EXPECT_TRUE(fs::exists(caixas() / "caixa-preta-1.log"));
}

TEST_F(Abertura, NomesNaoNumericosEPastasContam) {
  fs::create_directories(caixas());
  for (int i = 0; i < 9; ++i) std::ofstream(caixas() / ("caixa-preta-16000000000" + std::to_string(10 + i) + ".txt"));
  std::ofstream(caixas() / "caixa-preta-nota.txt") << "fica";
  fs::create_directories(caixas() / "caixa-preta-1000000000000.txt");  // a folder: counted, not deleted
  relogio_.definir_parede(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1800000000000));
  auto r = abertura::save_black_box({}, "x");
  ASSERT_TRUE(r);
  EXPECT_TRUE(fs::exists(caixas() / "caixa-preta-nota.txt"));
  EXPECT_TRUE(fs::is_directory(caixas() / "caixa-preta-1000000000000.txt"));
  EXPECT_FALSE(fs::exists(caixas() / "caixa-preta-1600000000010.txt"));
  EXPECT_TRUE(fs::exists(caixas() / "caixa-preta-1600000000011.txt"));
}

// Saves in one millisecond never replace each other: each takes the next free name, and the ten
// newest stay. A file already there under the name is kept as it was.
TEST_F(Abertura, CaixasDoMesmoMilissegundoNaoSeSobrepoem) {
  relogio_.definir_parede(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1767225600000));
  fs::create_directories(caixas());
  std::ofstream(caixas() / "caixa-preta-1767225600000.txt") << "de antes";
  std::vector<std::string> caminhos;
  for (int i = 0; i < 12; ++i) {
    auto r = abertura::save_black_box({}, "caixa " + std::to_string(i));
    ASSERT_TRUE(r) << r.error();
    caminhos.push_back(r->get<std::string>());
  }
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(caminhos[i], (caixas() / ("caixa-preta-" + std::to_string(1767225600001 + i) + ".txt")).string());
  std::vector<std::string> ficaram;
  for (auto& e : fs::directory_iterator(caixas())) ficaram.push_back(ler(e.path()));
  std::sort(ficaram.begin(), ficaram.end());
  std::vector<std::string> esperadas;
  for (int i = 2; i < 12; ++i) esperadas.push_back("caixa " + std::to_string(i));
  std::sort(esperadas.begin(), esperadas.end());
  EXPECT_EQ(ficaram, esperadas);
}

}  // namespace

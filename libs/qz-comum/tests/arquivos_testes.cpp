#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qz-comum/arquivos.hpp"
#include "qz-comum/relogio.hpp"

using namespace qz;
using namespace qz::arquivos;
namespace fs = std::filesystem;

namespace {

class Arquivos : public ::testing::Test {
 protected:
  void SetUp() override {
    pasta_ = fs::temp_directory_path() / ("qz-arquivos-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(pasta_);
    fs::create_directories(pasta_);
    instalar_relogio(&relogio_);
  }
  void TearDown() override {
    injetar_falhas({});
    instalar_relogio(nullptr);
    fs::remove_all(pasta_);
  }
  static std::string ler(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path pasta_;
  RelogioVirtual relogio_{true};
};

TEST_F(Arquivos, GravaCriandoPastasEDeixaSoOAlvo) {
  auto alvo = pasta_ / "a" / "b" / "secure_store.bin";
  ASSERT_TRUE(gravar_arquivo(alvo, "conteudo"));
  EXPECT_EQ(ler(alvo), "conteudo");
  EXPECT_FALSE(fs::exists(pasta_ / "a" / "b" / "secure_store.bin.tmp"));
  ASSERT_TRUE(gravar_arquivo(alvo, ""));
  EXPECT_TRUE(fs::exists(alvo));
  EXPECT_EQ(fs::file_size(alvo), 0u);
}

// A failure at any step before the rename leaves the previous target whole.
TEST_F(Arquivos, FalhaInjetadaNuncaDeixaAlvoPelaMetade) {
  auto alvo = pasta_ / "x.json";
  ASSERT_TRUE(gravar_arquivo(alvo, "antigo"));
  struct Caso {
    Operacao op;
    const char* prefixo;
  };
  for (auto c : {Caso{Operacao::criar_pasta, "mkdir error: "}, Caso{Operacao::abrir, "write error: "},
                 Caso{Operacao::escrever, "write error: "}, Caso{Operacao::sincronizar, "sync error: "},
                 Caso{Operacao::renomear, "rename error: "}}) {
    injetar_falhas([op = c.op](Operacao o, const fs::path&) -> std::optional<std::error_code> {
      if (o == op) return std::make_error_code(std::errc::no_space_on_device);
      return std::nullopt;
    });
    auto r = gravar_arquivo(alvo, "novo conteudo");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.prefixo, 0), 0u) << r.error();
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos);
    EXPECT_EQ(ler(alvo), "antigo");
  }
  // After a refused rename the temporary holds the whole new content.
  EXPECT_EQ(ler(pasta_ / "x.json.tmp"), "novo conteudo");
}

TEST_F(Arquivos, RenomeacaoTentaQuatroVezesEm600ms) {
  auto alvo = pasta_ / "r.bin";
  int tentativas = 0;
  injetar_falhas([&](Operacao o, const fs::path&) -> std::optional<std::error_code> {
    if (o == Operacao::renomear) {
      ++tentativas;
      return std::make_error_code(std::errc::permission_denied);
    }
    return std::nullopt;
  });
  auto antes = relogio_.decorrido();
  auto r = gravar_arquivo(alvo, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(tentativas, 4);
  EXPECT_EQ(relogio_.decorrido() - antes, std::chrono::milliseconds(600));

  // Succeeds at the third try after 50 + 150 ms.
  tentativas = 0;
  injetar_falhas([&](Operacao o, const fs::path&) -> std::optional<std::error_code> {
    if (o == Operacao::renomear && ++tentativas < 3) return std::make_error_code(std::errc::device_or_resource_busy);
    return std::nullopt;
  });
  antes = relogio_.decorrido();
  ASSERT_TRUE(gravar_arquivo(alvo, "y"));
  EXPECT_EQ(relogio_.decorrido() - antes, std::chrono::milliseconds(200));
  EXPECT_EQ(ler(alvo), "y");
}

TEST_F(Arquivos, ApagarComTentativas) {
  auto antes = relogio_.decorrido();
  EXPECT_TRUE(apagar_com_tentativas(pasta_ / "nao-existe"));
  EXPECT_TRUE(apagar_com_tentativas(pasta_ / "sem-pasta" / "f"));
  EXPECT_EQ(relogio_.decorrido(), antes);  // no pause for a missing file

  auto f = pasta_ / "f";
  std::ofstream(f) << "x";
  int n = 0;
  injetar_falhas([&](Operacao o, const fs::path&) -> std::optional<std::error_code> {
    if (o == Operacao::apagar) { ++n; return std::make_error_code(std::errc::permission_denied); }
    return std::nullopt;
  });
  auto r = apagar_com_tentativas(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("remove error: ", 0), 0u);
  EXPECT_EQ(n, 4);
  injetar_falhas({});
  EXPECT_TRUE(apagar_com_tentativas(f));
  EXPECT_FALSE(fs::exists(f));
}

TEST_F(Arquivos, LerTextoAparado) {
  auto f = pasta_ / "s";
  std::ofstream(f) << "  abc\n";
  EXPECT_EQ(ler_texto_aparado(f), "abc");
  std::ofstream(f, std::ios::trunc) << " \n \r\n";
  EXPECT_EQ(ler_texto_aparado(f), std::nullopt);
  std::ofstream(f, std::ios::trunc) << "a\xFF";
  EXPECT_EQ(ler_texto_aparado(f), std::nullopt);
  EXPECT_EQ(ler_texto_aparado(pasta_ / "nada"), std::nullopt);
  std::ofstream(f, std::ios::trunc) << "\xEF\xBB\xBFx";
  EXPECT_EQ(ler_texto_aparado(f), "\xEF\xBB\xBFx");
}

// Two writers of one target share the temporary name; the helper serialises them, so every
// result on disk is one whole write.
TEST_F(Arquivos, EscritoresDoMesmoAlvoNaoSeMisturam) {
  instalar_relogio(nullptr);
  auto alvo = pasta_ / "indice.json";
  std::atomic<int> falhas{0};
  auto escritor = [&](char c) {
    std::string conteudo(200000, c);
    for (int i = 0; i < 20; ++i)
      if (!gravar_arquivo(alvo, conteudo)) ++falhas;
  };
  std::thread a(escritor, 'a'), b(escritor, 'b');
  a.join();
  b.join();
  EXPECT_EQ(falhas.load(), 0);
  auto s = ler(alvo);
  ASSERT_EQ(s.size(), 200000u);
  EXPECT_TRUE(s == std::string(200000, 'a') || s == std::string(200000, 'b'));
}

}  // namespace

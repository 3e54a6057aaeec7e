// The demo sound's table of open readers, its windows and the folders it may read, and the
// stop command that closes the readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "studio/demos/demo_som.hpp"
#include "tests/janela_de_teste.hpp"
#include "tests/chamador_de_teste.hpp"

using namespace qz;

namespace {

struct LeitorContado final : studio::LeitorDoDemo {
  explicit LeitorContado(int& n, float valor = 0) : n_(n), valor_(valor) { ++n_; }
  ~LeitorContado() override { --n_; }
  std::uint64_t quadros() const override { return 10; }
  std::uint32_t taxa() const override { return 48000; }
  void ler(std::uint64_t inicio, std::span<float> destino) override {
    for (std::size_t i = 0; i < destino.size(); ++i) destino[i] = inicio + i < 10 ? valor_ : 0.0f;
  }
  int& n_;
  float valor_;
};

std::vector<float> como_f32(const std::vector<std::uint8_t>& b) {
  std::vector<float> v(b.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint32_t u = b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | std::uint32_t(b[4 * i + 3]) << 24;
    v[i] = std::bit_cast<float>(u);
  }
  return v;
}

// Windows read the readers already in the table (no file is opened again), mix with 1/N as a
// 32-bit float and write little-endian floats; a poisoned table fails windows, keeps nothing
// from the info and is left alone by the stop.
TEST(DemoSom, JanelaUsaATabelaETravaEnvenenada) {
  int abertos = 0;
  studio::fechar_leitores_do_demo();
  {
    auto g = studio::leitores_do_demo().travar();
    (**g)["/nao/existe/a.wav"] = std::make_unique<LeitorContado>(abertos, 0.25f);
    (**g)["/nao/existe/b.mp3"] = std::make_unique<LeitorContado>(abertos, -1.0f);
  }
  auto r = studio::ler_trecho_do_demo({"/nao/existe/a.wav", "/nao/existe/b.mp3", "/nao/existe/a.wav"}, 8, 4);
  ASSERT_TRUE(r) << r.error();
  const float terco = 1.0f / 3.0f;
  const float esperado = 0.25f * terco + -1.0f * terco + 0.25f * terco;
  EXPECT_EQ(como_f32(*r), (std::vector<float>{esperado, esperado, 0, 0}));
  EXPECT_EQ(abertos, 2);
  // A file not in the table is opened: missing, its opener's text fails the whole window.
  r = studio::ler_trecho_do_demo({"/nao/existe/a.wav", "/nao/existe/c.wav"}, 0, 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("não abriu: ")) << r.error();

  studio::leitores_do_demo().envenenar_para_teste();
  r = studio::ler_trecho_do_demo({"/nao/existe/a.wav"}, 0, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "O som do Demo travou.");
  auto info = studio::ler_info_do_demo("/nao/existe/d.mp3");
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->is_null());
  studio::fechar_leitores_do_demo();
  EXPECT_EQ(abertos, 2);
  studio::leitores_do_demo().curar_para_teste();
  studio::fechar_leitores_do_demo();
  EXPECT_EQ(abertos, 0);
}

// A reader that holds `bytes` and whose window waits until the test lets it go.
struct LeitorPreso final : studio::LeitorDoDemo {
  LeitorPreso(std::uint64_t b, std::promise<void>& e, std::shared_future<void> s)
      : bytes(b), entrou(e), solta(std::move(s)) {}
  std::uint64_t quadros() const override { return 10; }
  std::uint32_t taxa() const override { return 48000; }
  void ler(std::uint64_t, std::span<float> destino) override {
    entrou.set_value();
    solta.wait();
    std::fill(destino.begin(), destino.end(), 0.5f);
  }
  std::uint64_t bytes_na_memoria() const override { return bytes; }
  std::uint64_t bytes;
  std::promise<void>& entrou;
  std::shared_future<void> solta;
};

// An open counts against the budget before it reads: while a window reads a reader that holds
// the whole budget, an open (a window's or the info's) waits, is refused in the wait's time with
// its own text and opens nothing; with a longer wait it goes ahead once the window is done.
TEST(DemoSom, AberturaEsperaPeloOrcamento) {
  studio::fechar_leitores_do_demo();
  std::promise<void> entrou, soltar;
  {
    auto g = studio::leitores_do_demo().travar();
    (**g)["/nao/existe/preso.mp3"] = std::make_unique<LeitorPreso>(studio::ORCAMENTO_DOS_LEITORES_DO_DEMO, entrou,
                                                                    soltar.get_future().share());
  }
  auto janela = std::async(std::launch::async, [] { return studio::ler_trecho_do_demo({"/nao/existe/preso.mp3"}, 0, 4); });
  entrou.get_future().wait();
  EXPECT_EQ(studio::bytes_dos_leitores_do_demo(), studio::ORCAMENTO_DOS_LEITORES_DO_DEMO);

  ::setenv(studio::VARIAVEL_DO_PRAZO_DO_ORCAMENTO_DO_DEMO, "200", 1);
  const auto inicio = std::chrono::steady_clock::now();
  auto r = studio::ler_trecho_do_demo({"/nao/existe/outro.wav"}, 0, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), studio::TEXTO_SOM_SEM_MEMORIA);
  const auto info = studio::ler_info_do_demo("/nao/existe/outro.wav");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), studio::TEXTO_SOM_SEM_MEMORIA);
  const auto levou = std::chrono::steady_clock::now() - inicio;
  EXPECT_GE(levou, std::chrono::milliseconds(400));
  EXPECT_LT(levou, std::chrono::seconds(10));
  EXPECT_EQ(studio::bytes_dos_leitores_do_demo(), studio::ORCAMENTO_DOS_LEITORES_DO_DEMO);

  ::setenv(studio::VARIAVEL_DO_PRAZO_DO_ORCAMENTO_DO_DEMO, "30000", 1);
  auto depois = std::async(std::launch::async, [] { return studio::ler_trecho_do_demo({"/nao/existe/outro.wav"}, 0, 4); });
  EXPECT_EQ(depois.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  soltar.set_value();
  const auto lida = janela.get();
  ASSERT_TRUE(lida) << lida.error();
  EXPECT_EQ(como_f32(*lida), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
  // Room came: the held reader was released for it, and the open ran (the file is missing).
  r = depois.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("não abriu: ")) << r.error();
  EXPECT_TRUE((*studio::leitores_do_demo().travar())->empty());
  EXPECT_EQ(studio::bytes_dos_leitores_do_demo(), 0u);
  ::unsetenv(studio::VARIAVEL_DO_PRAZO_DO_ORCAMENTO_DO_DEMO);
}

// The roots compare whole components, after links and ".." are resolved.
TEST(DemoSom, CaminhoSoDentroDasRaizes) {
  namespace fs = std::filesystem;
  const fs::path base = fs::canonical(fs::temp_directory_path()) / ("qz-raizes-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "raiz" / "sub");
  fs::create_directories(base / "raiz2");
  fs::create_directories(base / "fora");
  for (auto p : {"raiz/sub/a.wav", "raiz2/b.wav", "fora/c.wav"}) std::ofstream(base / p) << "x";
  fs::create_symlink(base / "fora" / "c.wav", base / "raiz" / "link.wav");
  fs::create_directory_symlink(base / "raiz", base / "atalho");
  const std::vector<fs::path> raizes{base / "nao-existe", base / "atalho"};
  struct Caso {
    fs::path caminho;
    std::string esperado;  // the canonical path, or the refusal
  } casos[] = {
      {base / "raiz/sub/a.wav", (base / "raiz/sub/a.wav").string()},
      {base / "atalho/sub/../sub/a.wav", (base / "raiz/sub/a.wav").string()},
      {base / "raiz", (base / "raiz").string()},
      {base / "raiz2/b.wav", "Esse arquivo não é de uma multipista do Demo."},
      {base / "raiz/link.wav", "Esse arquivo não é de uma multipista do Demo."},
      {base / "raiz/sub/../../fora/c.wav", "Esse arquivo não é de uma multipista do Demo."},
      {base / "raiz/nada.wav", "Não achei esse arquivo."},
      {"", "Não achei esse arquivo."},
  };
  for (const auto& c : casos) {
    auto r = studio::caminho_do_som_do_demo(c.caminho.string(), raizes);
    EXPECT_EQ(r ? r->string() : r.error(), c.esperado) << c.caminho;
  }
  fs::remove_all(base);
}

TEST(DemoSom, PararFechaOsLeitoresESoEles) {
  teste::JanelaDeTeste casca;
  teste::Chamador chamador;
  int abertos = 0;
  {
    auto g = studio::leitores_do_demo().travar();
    ASSERT_TRUE(g);
    (**g)["/musicas/a.wav"] = std::make_unique<LeitorContado>(abertos);
    (**g)["/musicas//b.mp3"] = std::make_unique<LeitorContado>(abertos);
  }
  EXPECT_EQ(abertos, 2);
  auto r = chamador.chamar("demo_som_parar", "{}");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.valor.is_null());
  EXPECT_EQ(abertos, 0);
  EXPECT_TRUE((*studio::leitores_do_demo().travar())->empty());
  // A poisoned table stays as it is, and the command still answers null.
  {
    auto g = studio::leitores_do_demo().travar();
    (**g)["/x.wav"] = std::make_unique<LeitorContado>(abertos);
  }
  studio::leitores_do_demo().envenenar_para_teste();
  r = chamador.chamar("demo_som_parar", "{}");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(abertos, 1);
  studio::leitores_do_demo().curar_para_teste();
  EXPECT_TRUE(chamador.chamar("demo_som_parar", "{}").ok);
  EXPECT_EQ(abertos, 0);
  EXPECT_EQ(chamador.chamar("demo_som_disponivel", "{}").valor, false);
}

}  // namespace

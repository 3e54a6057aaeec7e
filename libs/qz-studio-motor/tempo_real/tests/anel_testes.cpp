#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "qz-studio-motor/tempo_real/anel.hpp"

namespace qz::motor {
namespace {

TEST(Anel, EscreveAteEncherEContinuaDepoisDaVolta) {
  auto [p, c] = criar_anel<int>(5);
  const int dados[] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(p.escrever(dados, 3), 3u);
  EXPECT_EQ(c.disponiveis(), 3u);
  auto pedacos = c.ler(2);
  EXPECT_EQ(pedacos[0], 1);
  EXPECT_EQ(pedacos[1], 2);
  c.liberar(2);
  // 1 left inside, 4 free; the write wraps the end of the storage.
  EXPECT_EQ(p.escrever(dados + 3, 4), 4u);
  EXPECT_EQ(p.escrever(dados, 1), 0u) << "the ring is full";
  ASSERT_EQ(c.disponiveis(), 5u);
  auto todos = c.ler(5);
  EXPECT_EQ(todos.primeiro.size() + todos.segundo.size(), 5u);
  EXPECT_FALSE(todos.segundo.empty()) << "the region crosses the end of the storage";
  std::vector<int> lidos;
  for (std::size_t i = 0; i < todos.size(); ++i) lidos.push_back(todos[i]);
  EXPECT_EQ(lidos, (std::vector<int>{3, 4, 5, 6, 7}));
  c.liberar(5);
  int x = 0;
  EXPECT_FALSE(c.tirar(x));
  EXPECT_TRUE(p.empurrar(42));
  EXPECT_TRUE(c.tirar(x));
  EXPECT_EQ(x, 42);
}

// One producer and one consumer thread move a long counting sequence through a small ring;
// every element must arrive once, in order, whatever the interleaving.
TEST(Anel, ProdutorEConsumidorEmThreadsNaoPerdemNemTrocamNada) {
  constexpr std::uint64_t total = 2'000'000;
  auto [p, c] = criar_anel<std::uint64_t>(257);
  std::thread produtor([&p = p] {
    std::uint64_t proximo = 0;
    std::uint64_t lote[61];
    while (proximo < total) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(61, total - proximo));
      for (std::size_t i = 0; i < n; ++i) lote[i] = proximo + i;
      proximo += p.escrever(lote, n);
    }
  });
  std::uint64_t esperado = 0;
  bool ordem = true;
  while (esperado < total) {
    const std::size_t n = c.disponiveis();
    auto pedacos = c.ler(n);
    for (std::size_t i = 0; i < n; ++i) ordem = ordem && pedacos[i] == esperado + i;
    c.liberar(n);
    esperado += n;
  }
  produtor.join();
  EXPECT_TRUE(ordem);
  EXPECT_EQ(esperado, total);
}

long faltas_de_pagina_desta_thread() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt + u.ru_majflt;
}

// The real-time end must not fault pages in on its first pass round a fresh ring: the pages
// are in memory when the ring is made. Counted on a thread of its own that fills the whole
// ring; a ring whose pages came lazily would fault once per page. (A sanitizer's shadow of
// the ring, an eighth of its size, may still fault in, hence the margin.)
TEST(Anel, OPrimeiroPassoDoProdutorNaoBuscaPaginas) {
  constexpr std::size_t amostras = std::size_t{16} << 20 >> 2;  // 16 MiB of floats
  const auto pagina = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const long paginas = static_cast<long>(amostras * sizeof(float) / pagina);
  auto [p, c] = criar_anel<float>(amostras);
  const std::vector<float> pacote(4096, 0.25f);  // touched here, before the count
  long faltas = -1;
  std::size_t escritas = 0;
  std::thread produtor([&, &p = p] {
    const long antes = faltas_de_pagina_desta_thread();
    while (escritas < amostras) escritas += p.escrever(pacote.data(), std::min(pacote.size(), amostras - escritas));
    faltas = faltas_de_pagina_desta_thread() - antes;
  });
  produtor.join();
  ASSERT_EQ(escritas, amostras);
  EXPECT_LT(faltas, paginas / 4) << paginas << " pages in the ring";
  // What went in comes out, across the whole storage.
  ASSERT_EQ(c.disponiveis(), amostras);
  auto tudo = c.ler(amostras);
  EXPECT_EQ(tudo[0], 0.25f);
  EXPECT_EQ(tudo[amostras - 1], 0.25f);
}

// A ring made with only its head in memory: the consumer brings in the rest step by step,
// without touching what the producer already wrote there, and the producer's pass over the
// whole ring then faults nothing in.
TEST(Anel, OConsumidorPreparaORestoSemMudarOQueJaFoiEscrito) {
  constexpr std::size_t amostras = std::size_t{16} << 20 >> 2;
  const auto pagina = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const long paginas = static_cast<long>(amostras * sizeof(float) / pagina);
  auto [p, c] = criar_anel<float>(amostras, 1000);
  // Written ahead of the preparation: past the head, into pages not yet in memory.
  std::vector<float> inicio(amostras / 2);
  for (std::size_t i = 0; i < inicio.size(); ++i) inicio[i] = static_cast<float>(i);
  ASSERT_EQ(p.escrever(inicio.data(), inicio.size()), inicio.size());
  int passos = 1;
  while (!c.preparar_adiante(std::size_t{1} << 20)) ++passos;
  EXPECT_EQ(passos, 16) << "a megabyte per step";
  EXPECT_TRUE(c.preparar_adiante(std::size_t{1} << 20)) << "ready stays ready";
  auto lidos = c.ler(inicio.size());
  bool iguais = true;
  for (std::size_t i = 0; i < inicio.size(); ++i) iguais = iguais && lidos[i] == inicio[i];
  EXPECT_TRUE(iguais);
  c.liberar(inicio.size());

  const std::vector<float> pacote(4096, -0.5f);
  long faltas = -1;
  std::thread produtor([&, &p = p] {
    const long antes = faltas_de_pagina_desta_thread();
    std::size_t feitas = 0;
    while (feitas < amostras) feitas += p.escrever(pacote.data(), std::min(pacote.size(), amostras - feitas));
    faltas = faltas_de_pagina_desta_thread() - antes;
  });
  produtor.join();
  EXPECT_LT(faltas, paginas / 4);
  auto tudo = c.ler(amostras);
  EXPECT_EQ(tudo[0], -0.5f);
  EXPECT_EQ(tudo[amostras - 1], -0.5f);
}

}  // namespace
}  // namespace qz::motor

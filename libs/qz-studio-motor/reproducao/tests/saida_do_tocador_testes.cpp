// The player's render callback on its own: rings filled by the test stand in for the playback
// thread, so every mark, discard and fade is checked sample by sample.
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "qz-studio-motor/reproducao/tocar.hpp"

// Drives a SaidaDoTocador synchronously on the test's own thread: each test queues samples and
// marks through Bancada, calls the callback with a chosen buffer size, then compares the returned
// samples and the counters in the shared ReproducaoCompartilhada. Samples carry their output frame
// number, so a skipped or repeated frame shows up as a wrong value. Marks must be queued before
// the call that is to obey them. The two counters here are defined elsewhere; the last test turns
// counting on around its callback calls.
extern std::atomic<bool> contando;
extern std::atomic<long> alocacoes;

namespace qz::motor {
namespace {

struct Bancada {
  explicit Bancada(std::uint16_t canais = 1, std::uint32_t taxa = 48000, std::size_t quadros = 8192)
      : c(std::make_shared<ReproducaoCompartilhada>()) {
    // The ring holds interleaved samples, not frames, hence the multiplication by the channel
    // count.
    auto [ap, ac] = criar_anel<float>(quadros * canais);
    auto [mp, mc] = criar_anel<MarcaDeSaida>(MARCAS_DA_SAIDA);
    audio = std::move(ap);
    marcas = std::move(mp);
    saida.emplace(std::move(ac), std::move(mc), c, canais, taxa, 0);
  }
  // Frames whose samples are their own output frame number (every channel alike).
  void empurrar_quadros(std::uint64_t de, std::uint64_t ate, std::uint16_t canais = 1) {
    // A failed ASSERT leaves only this helper, not the calling test, so keep the total pushed
    // within the ring's capacity.
    for (std::uint64_t q = de; q < ate; ++q)
      for (std::uint16_t k = 0; k < canais; ++k) ASSERT_TRUE(audio.empurrar(static_cast<float>(q)));
  }
  std::vector<float> chamar(std::size_t amostras) {
    // No test expects -7, so a sample the callback leaves unwritten cannot pass for silence.
    std::vector<float> b(amostras, -7.0f);
    (*saida)(b.data(), b.size());
    return b;
  }
  // Reuses the caller's buffer, so the allocation test measures the callback and not a new vector.
  void chamar(std::vector<float>& b) { (*saida)(b.data(), b.size()); }
  std::shared_ptr<ReproducaoCompartilhada> c;
  ProdutorDoAnel<float> audio;
  ProdutorDoAnel<MarcaDeSaida> marcas;
  std::optional<SaidaDoTocador> saida;
};

TEST(SaidaDoTocador, FadesDe15msPelaTaxa) {
  struct Caso {
    std::uint32_t taxa;
    std::uint64_t quadros;
  };
  // The fade length is rounded down: 44100 * 0.015 = 661.5 gives 661, and 66 * 0.015 = 0.99 gives
  // 0, which is why other tests use a rate of 66 to get unscaled samples.
  for (const Caso& k : {Caso{44100, 661}, Caso{48000, 720}, Caso{67, 1}, Caso{66, 0}, Caso{8000, 120}}) {
    Bancada b(1, k.taxa);
    EXPECT_EQ(b.saida->passos_do_fade(), k.quadros) << k.taxa;
  }
  // Without fades the first samples come out whole.
  Bancada b(1, 66);
  b.empurrar_quadros(1, 5);
  EXPECT_EQ(b.chamar(4), (std::vector<float>{1, 2, 3, 4}));
}

TEST(SaidaDoTocador, SobraDeAmostrasEFaltaNoAnelSaoSilencio) {
  Bancada b(2, 66);
  b.empurrar_quadros(1, 3, 2);
  // 7 samples for 2 channels: three frames asked, two in the ring, the seventh sample zeroed.
  const auto s = b.chamar(7);
  EXPECT_EQ(s, (std::vector<float>{1, 1, 2, 2, 0, 0, 0}));
  EXPECT_EQ(b.c->faltas.load(), 1u);
  EXPECT_EQ(b.c->chamadas.load(), 1u);
  EXPECT_EQ(b.c->maior_pedido.load(), 3u);
  EXPECT_EQ(b.c->tocados.load(), 2u);
}

TEST(SaidaDoTocador, SegueAsMarcasEDescartaOQueFoiRefeito) {
  Bancada b(1, 66);
  b.empurrar_quadros(0, 600);
  // A jump at output frame 100 (plan position 5000) and a cut that discards 200..300.
  ASSERT_TRUE(b.marcas.empurrar({100, 100, 5000, 7, false, false}));
  // Playback resumes at the first number, and the second is where the discard begins; equal
  // numbers discard nothing.
  ASSERT_TRUE(b.marcas.empurrar({300, 200, 9000, 0, false, false}));
  const auto s = b.chamar(400);
  for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(s[i], static_cast<float>(i)) << i;
  for (std::size_t i = 200; i < 400; ++i) ASSERT_EQ(s[i], static_cast<float>(i + 100)) << i;
  EXPECT_EQ(b.c->posicao.load(), 9000u + 200);
  // Discarded frames count as played: 400 heard plus 100 dropped.
  EXPECT_EQ(b.c->tocados.load(), 500u);
  EXPECT_EQ(b.c->ultimo_pulo.load(), 7u);
  EXPECT_EQ(b.c->faltas.load(), 0u);
  EXPECT_EQ(b.c->pulos_atrasados.load(), 0u);
}

TEST(SaidaDoTocador, CorteQueVoltaAtrasDeMarcasAnterioresAsApaga) {
  Bancada b(1, 66);
  b.empurrar_quadros(0, 400);
  ASSERT_TRUE(b.marcas.empurrar({250, 250, 7000, 3, false, false}));  // rendered jump, never heard
  ASSERT_TRUE(b.marcas.empurrar({300, 100, 8000, 0, false, false}));  // cut back to 100
  const auto s = b.chamar(200);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(s[i], static_cast<float>(i));
  for (std::size_t i = 100; i < 200; ++i) ASSERT_EQ(s[i], static_cast<float>(i + 200));
  EXPECT_EQ(b.c->ultimo_pulo.load(), 0u) << "the discarded jump was never taken";
  // 100 frames are heard before the cut and 100 after it, so the position is 8000 + 100.
  EXPECT_EQ(b.c->posicao.load(), 8100u);
}

TEST(SaidaDoTocador, DescarteAtrasadoContaUmaVezEMarcaParadaSeguraAPosicao) {
  Bancada b(1, 66);
  b.empurrar_quadros(0, 1000);
  EXPECT_EQ(b.chamar(100).size(), 100u);
  // The cut starts at frame 50 but 100 frames are already out, so only what is still in the ring
  // can be dropped.
  ASSERT_TRUE(b.marcas.empurrar({400, 50, 600, 0, false, true}));
  ASSERT_TRUE(b.marcas.empurrar({500, 500, 650, 0, true, false}));
  b.chamar(100);
  b.chamar(100);
  b.chamar(100);
  EXPECT_EQ(b.c->pulos_atrasados.load(), 1u);
  EXPECT_TRUE(b.c->parado.load());
  EXPECT_EQ(b.c->posicao.load(), 650u) << "stopped: the position stays";
}

TEST(SaidaDoTocador, MarcasAlemDasDuzentasECinquentaESeisEsperamNoAnel) {
  Bancada b(1, 66, 4096);
  b.empurrar_quadros(0, 1000);
  for (std::uint64_t i = 1; i <= MARCAS_DA_SAIDA; ++i) ASSERT_TRUE(b.marcas.empurrar({i, i, i * 10, 0, false, false}));
  EXPECT_EQ(b.chamar(1)[0], 0.0f);  // the local list is now full
  // The first call emptied the mark ring into the local list, which makes room for these ten.
  for (std::uint64_t i = MARCAS_DA_SAIDA + 1; i <= MARCAS_DA_SAIDA + 10; ++i)
    ASSERT_TRUE(b.marcas.empurrar({i, i, i * 10, 0, false, false}));
  const auto s = b.chamar(299);
  for (std::size_t i = 0; i < 299; ++i) ASSERT_EQ(s[i], static_cast<float>(i + 1));
  EXPECT_EQ(b.c->faltas.load(), 0u);
  // The last mark, at frame 266, sets 2660; playback ends at frame 300, 34 frames later, giving
  // 2694.
  EXPECT_EQ(b.c->posicao.load(), 2660u + 300 - 266) << "every mark was taken in turn";
}

TEST(SaidaDoTocador, FadeDeParadaEChamadasSilenciosasSemAlocar) {
  Bancada b(1, 48000, 16384);
  b.empurrar_quadros(1, 10001);
  ASSERT_TRUE(b.marcas.empurrar({10, 10, 77, 1, false, false}));
  std::vector<float> a(1000), c(1000), d(1000), e(1000);
  contando = true;
  alocacoes = 0;
  b.chamar(a);  // fade-in over 720 frames
  b.c->pedir_silencio = true;
  b.chamar(c);  // fade-out over 720 frames
  b.chamar(d);
  b.chamar(e);
  // Counting stops before the checks, since gtest may allocate.
  contando = false;
  EXPECT_EQ(alocacoes.load(), 0) << "the render callback allocates nothing";
  // The gain rises by 1/720 per frame and the first sample is 1; at index 719 it reaches 1,
  // leaving 720 whole.
  EXPECT_FLOAT_EQ(a[0], 1.0f / 720);
  EXPECT_NEAR(a[719], 720.0f, 0.01f);
  EXPECT_EQ(a[800], 801.0f);
  EXPECT_GT(c[0], 0.99f * 1001);
  EXPECT_GT(c[700], 0.0f);
  EXPECT_TRUE(std::all_of(c.begin() + 721, c.end(), [](float x) { return x == 0; }));
  EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](float x) { return x == 0; }));
  EXPECT_TRUE(std::all_of(e.begin(), e.end(), [](float x) { return x == 0; }));
  // The call holding the fade-out is not counted as silent, only the two after it.
  EXPECT_EQ(b.c->silenciosas.load(), 2u);
}

}  // namespace
}  // namespace qz::motor

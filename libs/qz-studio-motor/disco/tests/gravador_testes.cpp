// The ring drain on its own: the test holds the writer channel's receiving end and looks at
// every message the drain sends.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "qz-comum/relogio.hpp"
#include "qz-comum/simd.hpp"
#include "qz-studio-motor/disco/gravador.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"

namespace qz::motor {
namespace {

struct Visto {
  char tipo;  // 'B'loco, 'L'acuna, 'F'im
  std::uint64_t quadros = 0;
  BytesDoBloco bytes;
  std::optional<MotivoDaParada> motivo;
};

struct BancadaDoAnel {
  CapturaMontada m;
  EstadoDoAnel anel;
  std::optional<ReceptorDoEscritor> receptor;
  std::shared_ptr<EstadoDoGravador> estado_ = std::make_shared<EstadoDoGravador>();

  BancadaDoAnel(std::uint16_t canais, std::vector<std::uint16_t> faixas, std::uint32_t taxa = 48000,
                float segundos = 1.0f)
      : m(montar_captura(canais, taxa, segundos)) {
    auto [rem, rec] = criar_canal_do_escritor();
    receptor.emplace(std::move(rec));
    anel.anel_de_audio = std::move(m.anel_de_audio);
    anel.anel_de_lacunas = std::move(m.anel_de_lacunas);
    anel.canais = canais;
    anel.canais_das_faixas = std::move(faixas);
    anel.taxa = taxa;
    anel.remetente.emplace(std::move(rem));
    anel.contadores = m.contadores;
    anel.estado = estado_;
    anel.controle = std::make_shared<ControleDaParada>();
  }

  // n frames through the real capture callback; sample (frame f, channel c) = valor(f, c).
  void pacote(std::uint64_t n, const std::function<float(std::uint64_t, std::uint64_t)>& valor) {
    const std::uint64_t c = m.captura.canais;
    const std::uint64_t base = m.contadores->quadros_entregues.load() + m.contadores->quadros_de_lacuna.load();
    std::vector<float> a(n * c);
    for (std::uint64_t f = 0; f < n; ++f)
      for (std::uint64_t ch = 0; ch < c; ++ch) a[f * c + ch] = valor(base + f, ch);
    ao_capturar(m.captura, a.data(), a.size(), false, 0);
  }
  // A gap event straight into the gap ring, as the callback makes them.
  void lacuna(std::uint64_t posicao, std::uint64_t comprimento) {
    ASSERT_TRUE(m.captura.anel_de_lacunas.empurrar({posicao, comprimento}));
    m.contadores->quadros_de_lacuna.fetch_add(comprimento);
  }

  std::shared_ptr<EstadoDoGravador> estado() { return estado_; }

  // Stops at once and drains on this thread.
  ResultadoDoGravador drenar_parado() {
    anel.controle->parar.store(true);
    return drenar_anel_de_gravacao(std::move(anel));
  }

  std::vector<Visto> mensagens() {
    std::vector<Visto> r;
    MensagemAoEscritor msg;
    while (receptor->receber_ate(relogio().agora(), msg) == ReceptorDoEscritor::Estado::mensagem) {
      if (auto* b = std::get_if<MensagemAoEscritor::Bloco>(&msg.conteudo)) r.push_back({'B', b->quadros, b->bytes, {}});
      else if (auto* l = std::get_if<MensagemAoEscritor::Lacuna>(&msg.conteudo)) r.push_back({'L', l->quadros, {}, {}});
      else r.push_back({'F', 0, {}, std::get<MensagemAoEscritor::Fim>(msg.conteudo).motivo});
    }
    return r;
  }
};

std::string resumo(const std::vector<Visto>& v) {
  std::string s;
  for (const auto& m : v) {
    if (!s.empty()) s += ' ';
    s += m.tipo;
    if (m.tipo != 'F') s += std::to_string(m.quadros);
    else if (m.motivo) s += std::string(":") + std::string(nome_do_motivo(m.motivo->tipo));
  }
  return s;
}

std::int32_t amostra(const Visto& b, std::size_t faixa, std::uint64_t j) {
  const std::uint8_t* p = b.bytes.data() + faixa * 3 * b.quadros + 3 * j;
  std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
  return (v & 0x800000) ? v - 0x1000000 : v;
}

float valor_de_teste(std::uint64_t f, std::uint64_t c) {
  return static_cast<float>((f * 7 + c * 1000) % 8000000) / 8388608.0f;
}

TEST(DrenoDoAnel, LacunaCaiExatamenteNaFronteiraDoBloco) {
  BancadaDoAnel b(3, {2, 0});
  b.pacote(5000, valor_de_teste);
  b.lacuna(5000, 300);
  b.pacote(5000, valor_de_teste);
  const auto r = b.drenar_parado();
  const auto v = b.mensagens();
  EXPECT_EQ(resumo(v), "B4096 B904 L300 B4096 B904 F:parou");
  // Frame positions on the recorded timeline: after the gap, audio resumes at 5300.
  std::uint64_t inicio = 0;
  for (const auto& m : v) {
    if (m.tipo == 'L') inicio += m.quadros;
    if (m.tipo != 'B') continue;
    ASSERT_EQ(m.bytes.size(), 2 * 3 * m.quadros);
    for (std::uint64_t j = 0; j < m.quadros; j += 97) {
      EXPECT_EQ(amostra(m, 0, j), amostra_em_24_bits(valor_de_teste(inicio + j, 2)));
      EXPECT_EQ(amostra(m, 1, j), amostra_em_24_bits(valor_de_teste(inicio + j, 0)));
    }
    inicio += m.quadros;
  }
  EXPECT_EQ(inicio, 10300u);
  EXPECT_EQ(b.estado()->quadros_drenados.load(), 10000u);
  EXPECT_EQ(r.escritor.motivo, MotivoDaParada::disco(TEXTO_ESCRITOR_PAROU_COM_ERRO)) << "no writer thread here";
  EXPECT_EQ(r.quadros_de_lacuna, 300u);
}

// Blocks are built tile by tile from the ring; every byte must be what converting sample by
// sample gives: across the ring's wrap, for tracks on missing or repeated channels, for any
// channel count, and for values at the edges of the conversion (halves, full scale, NaN, ±inf);
// with the widest instructions the processor has and with the portable ones.
class DrenoDoAnelPorConversao : public testing::TestWithParam<simd::Largura> {
 protected:
  void SetUp() override {
    if (GetParam() > simd::largura_do_ambiente())
      GTEST_SKIP() << "this processor does not run " << simd::nome(GetParam());
    limite_.emplace(GetParam());
  }
  std::optional<simd::LimiteDaLargura> limite_;
};
INSTANTIATE_TEST_SUITE_P(Conversoes, DrenoDoAnelPorConversao, testing::Values(simd::Largura::avx2, simd::Largura::sse2),
                         [](const testing::TestParamInfo<simd::Largura>& i) {
                           return i.param == simd::Largura::sse2 ? "portatil" : "mais_larga";
                         });

TEST_P(DrenoDoAnelPorConversao, BlocosIguaisAConversaoAmostraPorAmostra) {
  const float lsb = 1.0f / 8388608.0f;
  const float especiais[] = {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                             1.0f, -1.0f, 0.5f * lsb, -0.5f * lsb, 2.5f * lsb, -2.5f * lsb, -0.0f,
                             8388607.5f * lsb, -8388608.5f * lsb, 0.49999997f * lsb, 3.0f};
  auto valor = [&](std::uint64_t f, std::uint64_t c) {
    const std::uint64_t h = (f * 2654435761u + c * 40503u) % 1000;
    if (h < std::size(especiais)) return especiais[h];
    return static_cast<float>(h) / 500.0f - 1.0f + static_cast<float>(f % 7) * lsb * 0.25f;
  };
  // Read positions and lengths in a ring of 9600 frames: the wrap on a group of four or eight
  // frames and a whole block, then inside a group, with a last block whose length is not a
  // multiple of four. Frames wider than a tile takes, cut into groups of channels, in a ring of
  // 1200 frames (and less than a block), for the time the test takes.
  struct Trecho {
    float segundos;
    std::uint64_t antes, quadros;
  };
  struct Caso {
    std::uint16_t canais;
    Trecho trecho;
  };
  std::vector<Caso> casos;
  for (const Trecho trecho : {Trecho{0.2f, 8600, 5000}, Trecho{0.2f, 8603, 4999}})
    for (std::uint16_t canais : {1, 3, 5, 13, 64, 130}) casos.push_back({canais, trecho});
  casos.push_back({1030, Trecho{0.025f, 1003, 600}});
  for (const auto& [canais, trecho] : casos) {
    SCOPED_TRACE(testing::Message() << canais << " channels from " << trecho.antes);
    const std::vector<std::uint16_t> faixas{static_cast<std::uint16_t>(canais - 1), 0,
                                            static_cast<std::uint16_t>(canais + 5), 0,
                                            static_cast<std::uint16_t>(canais / 2)};
    BancadaDoAnel b(canais, faixas, 48000, trecho.segundos);
    // Move the ring's read position near its end, so that the frames drained wrap around.
    b.pacote(trecho.antes, valor);
    b.anel.anel_de_audio.liberar(trecho.antes * canais);
    b.pacote(trecho.quadros, valor);
    b.drenar_parado();
    std::uint64_t inicio = trecho.antes;
    std::uint64_t vistos = 0;
    for (const auto& m : b.mensagens()) {
      if (m.tipo != 'B') continue;
      ASSERT_EQ(m.bytes.size(), faixas.size() * 3 * m.quadros);
      for (std::size_t i = 0; i < faixas.size(); ++i)
        for (std::uint64_t j = 0; j < m.quadros; ++j) {
          const std::int32_t esperado = faixas[i] < canais ? amostra_em_24_bits(valor(inicio + j, faixas[i])) : 0;
          ASSERT_EQ(amostra(m, i, j), esperado) << "track " << i << " frame " << inicio + j;
        }
      inicio += m.quadros;
      vistos += m.quadros;
    }
    EXPECT_EQ(vistos, trecho.quadros);
  }
}

TEST(DrenoDoAnel, LacunaVaziaSomeEFaltaDoFimViraSilencio) {
  BancadaDoAnel b(1, {0});
  b.lacuna(0, 0);
  b.pacote(100, valor_de_teste);
  b.lacuna(100, 50);
  // 70 frames the callback lost while its gap was still waiting when the stream stopped.
  b.m.contadores->quadros_entregues.fetch_add(70);
  b.drenar_parado();
  EXPECT_EQ(resumo(b.mensagens()), "B100 L50 L70 F:parou");
}

TEST(DrenoDoAnel, PerdaNoAnelPelaCapturaViraSilencioNoLugar) {
  // 64-frame ring: a 100-frame packet stores 64 and loses 36 at position 64.
  BancadaDoAnel b(2, {0, 1}, 64, 0.0f);
  b.pacote(100, valor_de_teste);
  b.anel.controle->parar.store(true);
  const auto r = drenar_anel_de_gravacao(std::move(b.anel));
  EXPECT_EQ(resumo(b.mensagens()), "B64 L36 F:parou");
  EXPECT_EQ(r.quadros_perdidos, 36u);
}

TEST(DrenoDoAnel, MotivoPedidoOuParouQuandoATravaEstaEnvenenada) {
  {
    BancadaDoAnel b(1, {0});
    **b.anel.controle->motivo.travar() = MotivoDaParada::de(MotivoDaParada::Tipo::cabo_saiu);
    b.drenar_parado();
    EXPECT_EQ(resumo(b.mensagens()), "F:cabo_saiu");
  }
  {
    BancadaDoAnel b(1, {0});
    **b.anel.controle->motivo.travar() = MotivoDaParada::de(MotivoDaParada::Tipo::taxa_mudou);
    b.anel.controle->motivo.envenenar_para_teste();
    b.drenar_parado();
    EXPECT_EQ(resumo(b.mensagens()), "F:parou");
  }
}

TEST(DrenoDoAnel, ErroGuardadoOuDiscoCheioEncerramSemDrenar) {
  {
    BancadaDoAnel b(1, {0});
    b.pacote(1000, valor_de_teste);
    guardar_primeiro_erro(*b.estado(), "No space left on device");
    guardar_primeiro_erro(*b.estado(), "depois");
    auto estado = b.estado();
    b.anel.controle->parar.store(false);
    drenar_anel_de_gravacao(std::move(b.anel));
    const auto v = b.mensagens();
    ASSERT_EQ(resumo(v), "F:disco");
    EXPECT_EQ(v[0].motivo->detalhe, "No space left on device") << "the first error text is kept";
    EXPECT_EQ(ler_erro_guardado(*estado), "No space left on device");
  }
  {
    BancadaDoAnel b(1, {0});
    b.estado()->erro_no_disco.store(true);  // raised without a text
    drenar_anel_de_gravacao(std::move(b.anel));
    const auto v = b.mensagens();
    ASSERT_EQ(resumo(v), "F:disco");
    EXPECT_EQ(v[0].motivo->detalhe, TEXTO_ERRO_NO_DISCO);
  }
  {
    BancadaDoAnel b(1, {0});
    b.pacote(1000, valor_de_teste);
    b.estado()->aviso_de_disco_cheio.store(true);
    drenar_anel_de_gravacao(std::move(b.anel));
    EXPECT_EQ(resumo(b.mensagens()), "F:disco_cheio");
  }
}

TEST(DrenoDoAnel, EscritorQueSumiuViraErroDoDisco) {
  BancadaDoAnel b(1, {0});
  b.pacote(10, valor_de_teste);
  b.receptor.reset();
  auto estado = b.estado();
  const auto r = b.drenar_parado();
  EXPECT_EQ(ler_erro_guardado(*estado), TEXTO_ESCRITOR_PAROU);
  EXPECT_EQ(estado->bytes_pendentes.load(), 30u) << "a block counts as pending even when its send fails";
  EXPECT_EQ(r.escritor.quadros_confirmados, 0u);

  BancadaDoAnel sem(1, {0});
  sem.anel.remetente.reset();
  auto e = enviar_ao_escritor(sem.anel, {MensagemAoEscritor::Lacuna{1}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().descrever(), TEXTO_ESCRITOR_JA_FECHOU);
}

TEST(DrenoDoAnel, PassaDoLimiteDePendentesEsperaSalvoAoParar) {
  RelogioVirtual relogio_virtual(false);
  instalar_relogio(&relogio_virtual);
  {
    BancadaDoAnel b(1, {0});
    b.anel.limite_de_pendentes = 1000;
    auto estado = b.estado();
    auto controle = b.anel.controle;
    estado->bytes_pendentes.store(1001);
    b.pacote(100, valor_de_teste);
    std::thread t([&] { drenar_anel_de_gravacao(std::move(b.anel)); });
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(relogio_virtual.esperar_adormecidos(1));
      relogio_virtual.avancar(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(relogio_virtual.esperar_adormecidos(1));
    EXPECT_EQ(resumo(b.mensagens()), "") << "nothing is sent above the limit";
    estado->bytes_pendentes.store(1000);  // at the limit the drain goes on
    relogio_virtual.avancar(std::chrono::milliseconds(5));
    for (int i = 0; i < 5000 && estado->quadros_drenados.load() < 100; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(resumo(b.mensagens()), "B100");
    // Over the limit again, with a stop request: the drain empties the ring regardless.
    estado->bytes_pendentes.store(1u << 30);
    b.pacote(50, valor_de_teste);
    controle->parar.store(true);
    while (t.joinable()) {
      relogio_virtual.avancar(std::chrono::milliseconds(5));
      if (estado->quadros_drenados.load() == 150) {
        t.join();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_EQ(resumo(b.mensagens()), "B50 F:parou");
  }
  instalar_relogio(nullptr);
}

}  // namespace
}  // namespace qz::motor

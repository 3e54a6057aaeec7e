// Whole takes from the virtual device: capture callback, rings, drain, writer, files, journal.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "apoio_de_teste.hpp"
#include "qz-studio-motor/disco/falhas.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"
#include "tomada_de_teste.hpp"

namespace qz::motor {
namespace {

using namespace std::chrono_literals;
using teste::PastaTemporaria;

bool esperar(const std::function<bool()>& f, std::chrono::seconds limite = 30s) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!f()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Frames of the recorded timeline that must be silent, as [start, end) ranges.
using Silencios = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

bool em_silencio(const Silencios& s, std::uint64_t q) {
  for (const auto& [a, b] : s)
    if (q >= a && q < b) return true;
  return false;
}

// Checks that a track holds exactly the generator's channel, with silence where expected.
void conferir_faixa(const fs::path& c, const GeradorDeSinal& g, std::uint16_t canal, std::uint64_t quadros,
                    const Silencios& silencios) {
  const auto a = teste::amostras_24(c);
  ASSERT_GE(a.size(), quadros) << c;
  for (std::uint64_t q = 0; q < quadros; ++q) {
    const std::int32_t esperado = em_silencio(silencios, q) ? 0 : amostra_em_24_bits(g(canal, q));
    ASSERT_EQ(a[q], esperado) << c << " frame " << q;
  }
}

TEST(Tomada, SessentaEQuatroCanaisComLacunasTransbordoESobrecargas) {
  constexpr std::uint16_t canais = 64;
  constexpr std::uint32_t taxa = 48000;
  AparelhoVirtual ap;
  ap.id = "mesa-64";
  ap.canais = canais;
  ap.taxa = taxa;
  ap.gerador = gerador_ruido(2026, 0.9f);
  const auto pacotes = [](int n, std::uint32_t quadros = 480) {
    return std::vector<PassoDeCaptura>(static_cast<std::size_t>(n), PacoteDeCaptura{quadros});
  };
  auto& passos = ap.roteiro.passos;
  auto juntar = [&](std::vector<PassoDeCaptura> v) { passos.insert(passos.end(), v.begin(), v.end()); };
  juntar(pacotes(20));                                                         // 0 .. 9600
  juntar({SaltoDoRelogio{960}, AvisoDoAparelho{AvisoDaPlaca::Descontinuidade}});  // silence 9600 .. 10560
  juntar(pacotes(10));                                                         // .. 15360
  juntar({PacoteDeCaptura{480, false}, PacoteDeCaptura{480, true}});           // .. 16320
  juntar({PacoteDeCaptura{3000}});  // the 2400-frame ring takes 2400: silence 18720 .. 19320
  juntar({AvisoDoAparelho{AvisoDaPlaca::Descontinuidade}, AvisoDoAparelho{AvisoDaPlaca::Descontinuidade}});
  juntar(pacotes(10));                                                         // .. 24120
  juntar({SaltoDoRelogio{480}});                                               // silence 24120 .. 24600
  juntar(pacotes(5));                                                          // .. 27000
  juntar({AvisoDoAparelho{AvisoDaPlaca::Sumiu}, Silenciar{}});
  const Silencios silencios{{9600, 10560}, {18720, 19320}, {24120, 24600}};
  const std::uint64_t total = 27000;
  const auto gerador = ap.gerador;

  PlacaVirtual placa;
  placa.acrescentar_aparelho(ap);
  PastaTemporaria pasta;
  PedidoDaTomadaDeTeste p;
  p.pasta = *pasta / "Take 1";
  p.aparelho = ap.id;
  p.canais = canais;
  p.taxa = taxa;
  p.segundos_de_anel = 0.05f;
  // 64 tracks fed in a shuffled order, one channel twice and one never.
  for (std::uint16_t i = 0; i < canais; ++i) p.canais_das_faixas.push_back(static_cast<std::uint16_t>((i * 7) % 64));
  p.canais_das_faixas[63] = p.canais_das_faixas[0];
  auto tomada = TomadaDeTeste::abrir(placa, p);
  ASSERT_TRUE(tomada) << tomada.error();
  ASSERT_EQ((*tomada)->quadros_do_anel(), 2400u);
  auto entrada = placa.entrada(ap.id);
  ASSERT_TRUE(entrada);

  // One step at a time; before each step the drain has emptied the ring, so the only loss is
  // the packet larger than the ring.
  auto& t = **tomada;
  while (entrada->executar_proximo()) {
    ASSERT_TRUE(esperar([&] { return t.estado().quadros_drenados.load() == t.contadores().quadros_no_anel.load(); }));
  }
  EXPECT_TRUE(t.placa_sumiu());
  const auto r = t.fechar(MotivoDaParada::de(MotivoDaParada::Tipo::cabo_saiu));
  ASSERT_TRUE(r) << r.error();

  EXPECT_EQ(t.contadores().quadros_entregues.load(), total - 960 - 480);
  EXPECT_EQ(t.contadores().quadros_de_lacuna.load(), 1440u);
  EXPECT_EQ(t.contadores().quadros_perdidos.load(), 600u);
  EXPECT_EQ(t.contadores().sobrecargas.load(), 3u);
  EXPECT_EQ(t.contadores().chamadas.load(), 48u);
  EXPECT_TRUE(t.contadores().sinal.load());
  EXPECT_EQ(r->escritor.motivo, MotivoDaParada::de(MotivoDaParada::Tipo::cabo_saiu));
  EXPECT_EQ(r->escritor.quadros_escritos, total);
  EXPECT_EQ(r->escritor.quadros_confirmados, total);
  EXPECT_EQ(r->quadros_perdidos, 600u);
  EXPECT_EQ(r->quadros_de_lacuna, 1440u);
  EXPECT_EQ(r->sobrecargas, 3u);
  ASSERT_EQ(r->caminhos.size(), 64u);

  const Diario d = ler_diario(p.pasta).value();
  EXPECT_EQ(d.parada, MotivoDaParada::de(MotivoDaParada::Tipo::cabo_saiu));
  EXPECT_EQ(d.quadros_confirmados, total);
  EXPECT_EQ(d.quadros_perdidos, 600u);
  EXPECT_EQ(d.quadros_de_lacuna, 1440u);
  EXPECT_EQ(d.sobrecargas, 3u);
  EXPECT_EQ(d.canais, 64u);
  ASSERT_EQ(d.faixas.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.faixas[i].canal, p.canais_das_faixas[i]);
    EXPECT_EQ(caminho_da_faixa(p.pasta, d.faixas[i].arquivo).value(), r->caminhos[i]);
    EXPECT_EQ(conferir_faixa_gravada(r->caminhos[i]), false);
    conferir_faixa(r->caminhos[i], gerador, p.canais_das_faixas[i], total, silencios);
    EXPECT_EQ(fs::file_size(r->caminhos[i]), 80 + 3 * total);
  }
}

struct CasoDeDiscoCheio {
  const char* nome;
  bool so_as_faixas;  // the journal still fits, or the whole disk is full
};

class DiscoCheio : public testing::TestWithParam<CasoDeDiscoCheio> {};

TEST_P(DiscoCheio, TerminaComMotivoDiscoEOUltimoCheckpointETomadaRecuperavel) {
  const auto& caso = GetParam();
  constexpr std::uint32_t taxa = 48000;
  AparelhoVirtual ap;
  ap.id = "mesa";
  ap.canais = 4;
  ap.taxa = taxa;
  ap.gerador = gerador_seno(440.0, 0.7f, taxa);
  ap.roteiro.passos.assign(10, PacoteDeCaptura{480});
  PlacaVirtual placa;
  placa.acrescentar_aparelho(ap);
  PastaTemporaria pasta;
  SistemaDeArquivosComFalhas sa;
  PedidoDaTomadaDeTeste p;
  p.pasta = *pasta / "Take 2";
  p.aparelho = ap.id;
  p.canais = 4;
  p.taxa = taxa;
  p.canais_das_faixas = {0, 1, 2, 3};
  p.periodo = 1ms;  // a checkpoint right after each packet
  p.sistema = &sa;
  auto tomada = TomadaDeTeste::abrir(placa, p);
  ASSERT_TRUE(tomada) << tomada.error();
  auto& t = **tomada;
  auto entrada = placa.entrada(ap.id);

  for (std::uint64_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(entrada->executar_proximo());
    ASSERT_TRUE(esperar([&] { return t.estado().quadros_confirmados.load() == k * 480; }));
  }
  // The disk fills during the next checkpoint: two tracks fit, the third gets 100 bytes.
  if (caso.so_as_faixas) sa.encher_disco_apos(2 * 1440 + 100, terminado_em(".wav"));
  else sa.encher_disco_apos(0);
  ASSERT_TRUE(entrada->executar_proximo());
  ASSERT_TRUE(esperar([&] { return t.estado().erro_no_disco.load(); }));
  const auto r = t.fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou));
  ASSERT_TRUE(r) << r.error();
  const MotivoDaParada disco_cheio = MotivoDaParada::disco(std::strerror(ENOSPC));
  EXPECT_EQ(r->escritor.motivo, disco_cheio);
  EXPECT_EQ(r->escritor.quadros_confirmados, 1440u);

  const Diario d = ler_diario(p.pasta).value();
  EXPECT_EQ(d.quadros_confirmados, 1440u);
  if (caso.so_as_faixas) {
    EXPECT_EQ(d.parada, disco_cheio);
  } else {
    EXPECT_FALSE(d.parada) << "the final journal did not fit; the last checkpoint's stays";
    EXPECT_TRUE(t.estado().diario_falhou.load());
  }

  // Recovery as the studio does it: repair every track, the shortest is the take's length.
  std::uint64_t menor = UINT64_MAX;
  std::vector<std::uint64_t> reparados;
  for (std::size_t i = 0; i < d.faixas.size(); ++i) {
    const fs::path c = caminho_da_faixa(p.pasta, d.faixas[i].arquivo).value();
    auto q = reparar_cabecalho_da_faixa(c);
    ASSERT_TRUE(q) << q.error().descrever();
    reparados.push_back(*q);
    menor = std::min(menor, *q);
    conferir_faixa(c, ap.gerador, d.faixas[i].canal, *q, {});
  }
  if (caso.so_as_faixas) EXPECT_EQ(reparados, (std::vector<std::uint64_t>{1920, 1920, 1440 + 33, 1440}));
  else EXPECT_EQ(reparados, (std::vector<std::uint64_t>{1440, 1440, 1440, 1440}));
  EXPECT_EQ(menor, d.quadros_confirmados);
  Diario recuperado = d;
  if (!recuperado.parada) recuperado.parada = MotivoDaParada::de(MotivoDaParada::Tipo::interrompida);
  recuperado.quadros_confirmados = menor;
  ASSERT_TRUE(gravar_diario(p.pasta, recuperado));
  EXPECT_EQ(ler_diario(p.pasta).value(), recuperado);
}

INSTANTIATE_TEST_SUITE_P(Casos, DiscoCheio,
                         testing::Values(CasoDeDiscoCheio{"so_as_faixas", true}, CasoDeDiscoCheio{"tudo", false}),
                         [](const auto& i) { return std::string(i.param.nome); });

TEST(Tomada, PastaComDiarioNaoEReusadaEAberturaRecusadaApagaOsArquivos) {
  PastaTemporaria pasta;
  PlacaVirtual placa;
  AparelhoVirtual ap;
  ap.id = "mesa";
  ap.gerador = gerador_impulso(100, 0.5f);
  placa.acrescentar_aparelho(ap);
  PedidoDaTomadaDeTeste p;
  p.pasta = *pasta / "Take 3";
  p.aparelho = "mesa";
  p.canais_das_faixas = {0, 1};
  placa.recusar_proxima_abertura(ErroDaPlaca::em_uso());
  auto recusada = TomadaDeTeste::abrir(placa, p);
  ASSERT_FALSE(recusada);
  EXPECT_EQ(recusada.error(), "o aparelho está em uso por outro programa");
  EXPECT_TRUE(fs::is_empty(p.pasta)) << "the track files and the journal are gone";

  auto primeira = TomadaDeTeste::abrir(placa, p);
  ASSERT_TRUE(primeira);
  ASSERT_TRUE((*primeira)->fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou)));
  EXPECT_FALSE((*primeira)->fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou))) << "finished once only";
  const auto antes = teste::ler_texto(p.pasta / "gravando.json");
  auto segunda = TomadaDeTeste::abrir(placa, p);
  ASSERT_FALSE(segunda);
  EXPECT_EQ(segunda.error(), "esta pasta já tem uma tomada");
  EXPECT_EQ(teste::ler_texto(p.pasta / "gravando.json"), antes);
}

}  // namespace
}  // namespace qz::motor

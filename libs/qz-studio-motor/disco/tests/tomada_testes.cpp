// Whole takes from the virtual device: capture callback, rings, drain, writer, files, journal.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// The card's start handshake with room for a loaded machine: these takes run in real time, and
// the second the program allows a driver to start is not what they check.
LimitesDaPlaca limites_folgados() {
  LimitesDaPlaca l;
  l.espera_da_abertura = 20s;
  return l;
}

// The device "mesa" of the given channels, an impulse every 100 frames at half scale.
void acrescentar_mesa(PlacaVirtual& placa, std::uint16_t canais = 2) {
  AparelhoVirtual ap;
  ap.id = "mesa";
  ap.canais = canais;
  ap.gerador = gerador_impulso(100, 0.5f);
  placa.acrescentar_aparelho(ap);
}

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

// A take of the device into `pasta`, one track per channel of the device in order.
PedidoDaTomadaDeTeste pedido_de(const AparelhoVirtual& ap, fs::path pasta) {
  PedidoDaTomadaDeTeste p;
  p.pasta = std::move(pasta);
  p.aparelho = ap.id;
  p.canais = ap.canais;
  p.taxa = ap.taxa;
  for (std::uint16_t c = 0; c < ap.canais; ++c) p.canais_das_faixas.push_back(c);
  return p;
}

// Runs the script step by step, each time until the drain has emptied the ring, and stops at
// a disk error (the drain has ended then).
bool executar_drenando(ControleDaEntradaVirtual& entrada, TomadaDeTeste& t) {
  const auto parou = [&] { return t.estado().erro_no_disco.load() || t.estado().aviso_de_disco_cheio.load(); };
  while (!parou() && entrada.executar_proximo()) {
    if (!esperar([&] { return parou() || t.estado().quadros_drenados.load() == t.contadores().quadros_no_anel.load(); }))
      return false;
  }
  return true;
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

  PlacaVirtual placa(limites_folgados());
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
  ASSERT_TRUE(executar_drenando(*entrada, t));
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

// One wrong device time, 10^12 frames ahead: the tracks get at most SEGUNDOS_MAXIMOS_DE_LACUNA
// of silence, the rest counts as lost, and the audio after the jump is all on disk.
TEST(Tomada, SaltoEnormeDoRelogioNaoEncheODisco) {
  constexpr std::uint32_t taxa = 48000;
  constexpr std::uint64_t salto = 1'000'000'000'000ull;
  const std::uint64_t lacuna = SEGUNDOS_MAXIMOS_DE_LACUNA * taxa;
  AparelhoVirtual ap;
  ap.id = "mesa";
  ap.canais = 2;
  ap.taxa = taxa;
  ap.gerador = gerador_seno(440.0, 0.5f, taxa);
  auto& passos = ap.roteiro.passos;
  passos.assign(10, PacoteDeCaptura{480});
  passos.push_back(SaltoDoRelogio{salto});
  passos.insert(passos.end(), 10, PacoteDeCaptura{480});
  PlacaVirtual placa(limites_folgados());
  placa.acrescentar_aparelho(ap);
  PastaTemporaria pasta;
  const PedidoDaTomadaDeTeste p = pedido_de(ap, *pasta / "Take 1");
  auto tomada = TomadaDeTeste::abrir(placa, p);
  ASSERT_TRUE(tomada) << tomada.error();
  auto& t = **tomada;
  auto entrada = placa.entrada(ap.id);
  ASSERT_TRUE(executar_drenando(*entrada, t));
  const auto r = t.fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou));
  ASSERT_TRUE(r) << r.error();
  const std::uint64_t total = 4800 + lacuna + 4800;
  EXPECT_EQ(r->escritor.motivo, MotivoDaParada::de(MotivoDaParada::Tipo::parou));
  EXPECT_EQ(r->escritor.quadros_escritos, total);
  EXPECT_EQ(r->quadros_de_lacuna, lacuna);
  EXPECT_EQ(r->quadros_perdidos, salto - lacuna);
  const Diario d = ler_diario(p.pasta).value();
  EXPECT_EQ(d.quadros_confirmados, total);
  EXPECT_EQ(d.quadros_perdidos, salto - lacuna);
  EXPECT_EQ(d.quadros_de_lacuna, lacuna);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(fs::file_size(r->caminhos[i]), 80 + 3 * total);
    const auto a = teste::amostras_24(r->caminhos[i]);
    ASSERT_EQ(a.size(), total);
    // The device frame after the jump is 4800 + salto; the track holds it right after the gap.
    for (std::uint64_t q = 0; q < 4800; ++q) {
      ASSERT_EQ(a[q], amostra_em_24_bits(ap.gerador(static_cast<std::uint32_t>(i), q))) << q;
      ASSERT_EQ(a[4800 + lacuna + q], amostra_em_24_bits(ap.gerador(static_cast<std::uint32_t>(i), 4800 + salto + q))) << q;
    }
    EXPECT_EQ(a[4800 + lacuna / 2], 0);
  }
}

struct CasoDeDiscoCheio {
  const char* nome;
  bool so_as_faixas;  // the journal still fits, or the whole disk is full
  bool cota = false;  // the user's quota runs out (EDQUOT) at a track's next write, once
};

class DiscoCheio : public testing::TestWithParam<CasoDeDiscoCheio> {};

// The disk fills during a checkpoint. The reserve made at the start is given back, so the
// buffered audio, that checkpoint, the headers and the final journal with its reason all land:
// every track holds the same frames as its header says, the panel says the disk is full (and
// not that it failed), and the take reads as ended for the full disk, also through a recovery.
TEST_P(DiscoCheio, TerminaPeloDiscoCheioComCabecalhosEDiarioNoLugar) {
  const auto& caso = GetParam();
  constexpr std::uint32_t taxa = 48000;
  AparelhoVirtual ap;
  ap.id = "mesa";
  ap.canais = 4;
  ap.taxa = taxa;
  ap.gerador = gerador_seno(440.0, 0.7f, taxa);
  ap.roteiro.passos.assign(10, PacoteDeCaptura{480});
  PlacaVirtual placa(limites_folgados());
  placa.acrescentar_aparelho(ap);
  PastaTemporaria pasta;
  SistemaDeArquivosComFalhas sa;
  PedidoDaTomadaDeTeste p = pedido_de(ap, *pasta / "Take 2");
  p.periodo = 1ms;  // a checkpoint right after each packet
  p.sistema = &sa;
  auto tomada = TomadaDeTeste::abrir(placa, p);
  ASSERT_TRUE(tomada) << tomada.error();
  auto& t = **tomada;
  auto entrada = placa.entrada(ap.id);
  EXPECT_EQ(sa.chamadas(OperacaoDeArquivo::reservar), 1u);
  EXPECT_FALSE(fs::exists(p.pasta / std::string(NOME_DA_RESERVA))) << "unlinked at once";

  for (std::uint64_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(entrada->executar_proximo());
    ASSERT_TRUE(esperar([&] { return t.estado().quadros_confirmados.load() == k * 480; }));
  }
  // The disk fills during the next checkpoint: two tracks fit, the third gets 100 bytes.
  if (caso.cota) sa.acrescentar(GatilhoDeFalha(OperacaoDeArquivo::escrever, 0, 1, EDQUOT, terminado_em(".wav")));
  else if (caso.so_as_faixas) sa.encher_disco_apos(2 * 1440 + 100, terminado_em(".wav"));
  else sa.encher_disco_apos(0);
  ASSERT_TRUE(entrada->executar_proximo());
  ASSERT_TRUE(esperar([&] { return t.estado().aviso_de_disco_cheio.load(); }));
  const RetratoDaGravacao painel = t.retrato();
  EXPECT_TRUE(painel.disco_cheio);
  EXPECT_FALSE(painel.disco_falhou);
  const auto r = t.fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou));
  ASSERT_TRUE(r) << r.error();
  const MotivoDaParada disco_cheio = MotivoDaParada::de(MotivoDaParada::Tipo::disco_cheio);
  EXPECT_EQ(r->escritor.motivo, disco_cheio);
  // With only the tracks limited the disk fills in the flush of the fourth packet. With the
  // whole disk full (or the quota used up) the journal or a header of a checkpoint between
  // packets may be the first write to fail: the take then ends before the fourth packet, as
  // consistently.
  const std::uint64_t quadros = r->escritor.quadros_confirmados;
  if (caso.so_as_faixas) EXPECT_EQ(quadros, 1920u);
  else EXPECT_TRUE(quadros == 1440u || quadros == 1920u) << quadros;
  EXPECT_EQ(r->escritor.quadros_escritos, quadros);
  EXPECT_FALSE(t.estado().diario_falhou.load());

  const Diario d = ler_diario(p.pasta).value();
  EXPECT_EQ(d.parada, disco_cheio);
  EXPECT_EQ(d.quadros_confirmados, quadros);
  std::set<std::string> nomes;
  for (const auto& e : fs::directory_iterator(p.pasta)) nomes.insert(e.path().filename().string());
  EXPECT_FALSE(nomes.contains("gravando.json.novo"));
  EXPECT_FALSE(nomes.contains(std::string(NOME_DA_RESERVA)));

  // Recovery as the studio does it: nothing disagrees, so the journal stands as written; the
  // repair of every track finds the same length.
  for (std::size_t i = 0; i < d.faixas.size(); ++i) {
    const fs::path c = caminho_da_faixa(p.pasta, d.faixas[i].arquivo).value();
    EXPECT_EQ(conferir_faixa_gravada(c), false) << c;
    auto q = reparar_cabecalho_da_faixa(c);
    ASSERT_TRUE(q) << q.error().descrever();
    EXPECT_EQ(*q, quadros);
    conferir_faixa(c, ap.gerador, d.faixas[i].canal, *q, {});
  }
  Diario recuperado = d;
  if (!recuperado.parada) recuperado.parada = MotivoDaParada::de(MotivoDaParada::Tipo::interrompida);
  EXPECT_EQ(recuperado.parada, disco_cheio) << "recovery says the take ended for the full disk";
}

INSTANTIATE_TEST_SUITE_P(Casos, DiscoCheio,
                         testing::Values(CasoDeDiscoCheio{"so_as_faixas", true}, CasoDeDiscoCheio{"tudo", false},
                                         CasoDeDiscoCheio{"cota", false, true}),
                         [](const auto& i) { return std::string(i.param.nome); });

// The same on a real file system that fills up: a small tmpfs mounted in a mount namespace of
// a child process (skipped where namespaces or mounts are not allowed). Runs in the child; the
// answer is its exit code, the failures are on its standard error.
int gravar_ate_encher(const fs::path& ponto) {
  auto falhou = [](const std::string& texto) {
    std::fprintf(stderr, "%s\n", texto.c_str());
    return 1;
  };
  constexpr std::uint32_t taxa = 48000;
  AparelhoVirtual ap;
  ap.id = "mesa";
  ap.canais = 4;
  ap.taxa = taxa;
  ap.gerador = gerador_ruido(7, 0.8f);
  ap.roteiro.passos.assign(200, PacoteDeCaptura{4800});  // 11.5 MB: more than the disk holds
  PlacaVirtual placa(limites_folgados());
  placa.acrescentar_aparelho(ap);
  PedidoDaTomadaDeTeste p = pedido_de(ap, ponto / "Take 1");
  p.periodo = 20ms;
  auto tomada = TomadaDeTeste::abrir(placa, p);
  if (!tomada) return falhou("abrir: " + tomada.error());
  auto& t = **tomada;
  auto entrada = placa.entrada(ap.id);
  if (!executar_drenando(*entrada, t)) return falhou("the drain stalled");
  const RetratoDaGravacao painel = t.retrato();
  if (!painel.disco_cheio) return falhou("the panel never said the disk is full");
  if (painel.disco_falhou) return falhou("the panel says the disk failed: " + ler_erro_guardado(t.estado()).value_or(""));
  const auto r = t.fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou));
  if (!r) return falhou("fechar: " + r.error());
  const MotivoDaParada cheio = MotivoDaParada::de(MotivoDaParada::Tipo::disco_cheio);
  if (r->escritor.motivo != cheio) return falhou("reason: " + std::string(nome_do_motivo(r->escritor.motivo.tipo)) + " " + r->escritor.motivo.detalhe);
  const std::uint64_t q = r->escritor.quadros_confirmados;
  if (q == 0 || q != r->escritor.quadros_escritos) return falhou("confirmed " + std::to_string(q));
  auto d = ler_diario(p.pasta);
  if (!d) return falhou("journal: " + d.error().descrever());
  if (d->parada != cheio || d->quadros_confirmados != q) return falhou("the journal does not say the disk filled");
  if (fs::exists(p.pasta / "gravando.json.novo")) return falhou("a temporary journal stayed");
  for (const auto& c : r->caminhos) {
    if (fs::file_size(c) != 80 + 3 * q) return falhou(c.string() + ": " + std::to_string(fs::file_size(c)));
    auto desacordo = conferir_faixa_gravada(c);
    if (!desacordo || *desacordo) return falhou(c.string() + ": header and length disagree");
  }
  return 0;
}

TEST(Tomada, DiscoDeVerdadeQueEnche) {
  const fs::path ponto = fs::temp_directory_path() / ("qz-disco-cheio-" + std::to_string(::getpid()));
  fs::create_directories(ponto);
  const pid_t filho = ::fork();
  ASSERT_GE(filho, 0);
  if (filho == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", ponto.c_str(), "tmpfs", 0, "size=8m") != 0)
      ::_exit(77);
    ::_exit(gravar_ate_encher(ponto));
  }
  int estado = 0;
  ASSERT_EQ(::waitpid(filho, &estado, 0), filho);
  std::error_code ec;
  fs::remove_all(ponto, ec);
  ASSERT_TRUE(WIFEXITED(estado));
  if (WEXITSTATUS(estado) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(estado), 0);
}

TEST(Tomada, PastaComDiarioNaoEReusadaEAberturaRecusadaApagaOsArquivos) {
  PastaTemporaria pasta;
  PlacaVirtual placa(limites_folgados());
  acrescentar_mesa(placa);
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

// A start that the disk refuses (the journal does not fit, or the reserve does not) leaves
// no track file, journal or temporary journal behind: nothing to list as a take.
TEST(Tomada, AberturaRecusadaPeloDiscoNaoDeixaNada) {
  struct Caso {
    const char* nome;
    std::uint64_t cabe;  // bytes the disk takes
  };
  for (const Caso c : {Caso{"diario", 2 * BYTES_DO_CABECALHO + 20}, Caso{"reserva", 64 << 10}}) {
    SCOPED_TRACE(c.nome);
    PastaTemporaria pasta;
    PlacaVirtual placa(limites_folgados());
    acrescentar_mesa(placa);
    SistemaDeArquivosComFalhas sa;
    sa.encher_disco_apos(c.cabe);
    PedidoDaTomadaDeTeste p;
    p.pasta = *pasta / "Take 1";
    p.aparelho = "mesa";
    p.canais_das_faixas = {0, 1};
    p.sistema = &sa;
    auto recusada = TomadaDeTeste::abrir(placa, p);
    ASSERT_FALSE(recusada);
    EXPECT_EQ(recusada.error(), "erro no disco: " + std::string(std::strerror(ENOSPC)));
    EXPECT_EQ(sa.chamadas(OperacaoDeArquivo::renomear), 0u) << "the journal never took its name";
    std::vector<std::string> sobras;
    for (const auto& e : fs::directory_iterator(p.pasta)) sobras.push_back(e.path().filename().string());
    EXPECT_EQ(sobras, std::vector<std::string>{});
  }
}

// The journal names the take's files only once they are on the disk: every track file's sync
// and then the folder's sync end before the journal takes its name, its own content is synced
// before that, and the folder is synced again after it.
TEST(Tomada, DiarioSoGanhaONomeDepoisDeAsFaixasEstaremNoDisco) {
  PastaTemporaria pasta;
  PlacaVirtual placa;
  acrescentar_mesa(placa, 64);
  SistemaDeArquivosComFalhas sa;
  std::vector<std::pair<OperacaoDeArquivo, fs::path>> feitos;  // written under sa's lock
  sa.observar([&](OperacaoDeArquivo op, const fs::path& c) { feitos.emplace_back(op, c); });
  PedidoDaTomadaDeTeste p;
  p.pasta = *pasta / "Take 1";
  p.aparelho = "mesa";
  p.canais = 64;
  for (std::uint16_t k = 0; k < 64; ++k) p.canais_das_faixas.push_back(k);
  p.sistema = &sa;
  auto t = TomadaDeTeste::abrir(placa, p);
  ASSERT_TRUE(t) << t.error();
  ASSERT_TRUE((*t)->fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou)));
  sa.observar({});

  auto primeiro = [&](OperacaoDeArquivo op, const fs::path& c, std::size_t desde = 0) {
    for (std::size_t i = desde; i < feitos.size(); ++i)
      if (feitos[i] == std::pair{op, c}) return i;
    return feitos.size();
  };
  const std::size_t nome = primeiro(OperacaoDeArquivo::renomear, p.pasta / "gravando.json");
  ASSERT_LT(nome, feitos.size()) << "the journal took its name";
  EXPECT_LT(primeiro(OperacaoDeArquivo::sincronizar, p.pasta / "gravando.json.novo"), nome);
  std::size_t ultima_faixa = 0;
  for (std::uint16_t k = 0; k < 64; ++k) {
    const fs::path faixa = p.pasta / TomadaDeTeste::nome_da_faixa(k, k);
    const std::size_t sincronizada = primeiro(OperacaoDeArquivo::sincronizar, faixa);
    EXPECT_LT(sincronizada, nome) << faixa;
    ultima_faixa = std::max(ultima_faixa, sincronizada);
  }
  const std::size_t pasta_das_faixas = primeiro(OperacaoDeArquivo::sincronizar_pasta, p.pasta, ultima_faixa);
  EXPECT_LT(pasta_das_faixas, nome) << "the folder is synced between the tracks and the journal's name";
  EXPECT_LT(primeiro(OperacaoDeArquivo::sincronizar_pasta, p.pasta, nome), feitos.size());
}

// The tracks' files are made side by side: when one of them fails part-way (its create, its
// sync, or the folder's one sync after them all), the start reports that error and every file
// it made is gone, with no journal to list a take; a file that was there before stays.
TEST(Tomada, FalhaNoMeioDaCriacaoDasFaixasNaoDeixaNada) {
  struct Caso {
    const char* nome;
    std::optional<OperacaoDeArquivo> falha;  // none: a track's name is taken already
    std::uint64_t depois_de;
    int erro;
  };
  const std::string alheio = TomadaDeTeste::nome_da_faixa(41, 41);
  for (const Caso c : {Caso{"criar", OperacaoDeArquivo::abrir, 40, EIO}, Caso{"sincronizar", OperacaoDeArquivo::sincronizar, 40, EIO},
                       Caso{"pasta", OperacaoDeArquivo::sincronizar_pasta, 0, EIO}, Caso{"ja existe", std::nullopt, 0, EEXIST}}) {
    SCOPED_TRACE(c.nome);
    PastaTemporaria pasta;
    PlacaVirtual placa;
    acrescentar_mesa(placa, 64);
    SistemaDeArquivosComFalhas sa;
    if (c.falha) sa.acrescentar(GatilhoDeFalha(*c.falha, c.depois_de, 1, c.erro, c.falha == OperacaoDeArquivo::sincronizar_pasta ? FiltroDeCaminho{} : terminado_em(".wav")));
    PedidoDaTomadaDeTeste p;
    p.pasta = *pasta / "Take 1";
    p.aparelho = "mesa";
    p.canais = 64;
    for (std::uint16_t k = 0; k < 64; ++k) p.canais_das_faixas.push_back(k);
    p.sistema = &sa;
    std::set<std::string> antes;
    if (!c.falha) {
      fs::create_directories(p.pasta);
      teste::escrever_texto(p.pasta / alheio, "alheio");
      antes.insert(alheio);
    }
    auto recusada = TomadaDeTeste::abrir(placa, p);
    ASSERT_FALSE(recusada);
    EXPECT_EQ(recusada.error(), "erro no disco: " + std::string(std::strerror(c.erro)));
    std::set<std::string> sobras;
    for (const auto& e : fs::directory_iterator(p.pasta)) sobras.insert(e.path().filename().string());
    EXPECT_EQ(sobras, antes);
    if (!c.falha) {
      EXPECT_EQ(teste::ler_texto(p.pasta / alheio), "alheio");
    }
  }
}

// The free space of the take's disk reaches the snapshot at the start and after each
// checkpoint; below five minutes of the take's tracks it reads as almost full.
TEST(Tomada, EspacoLivreChegaAoRetrato) {
  PastaTemporaria pasta;
  PlacaVirtual placa(limites_folgados());
  acrescentar_mesa(placa);
  SistemaDeArquivosComFalhas sa;
  constexpr std::uint64_t cinco_minutos = 900ull * 48000 * 2;
  sa.informar_espaco_livre(cinco_minutos);
  PedidoDeSessao p;
  p.pasta = *pasta / "Take 1";
  p.aparelho = "Mesa";
  p.id = "mesa";
  p.faixas = {{"Voz", 0}, {"Baixo", 1}};
  p.taxa = 48000;
  p.canais = 2;
  p.periodo = 1ms;
  p.sistema = &sa;
  auto s = SessaoDeGravacao::abrir(placa, std::move(p));
  ASSERT_TRUE(s) << s.error();
  auto r = (*s)->retrato();
  EXPECT_EQ(r.livre, cinco_minutos);
  EXPECT_FALSE(r.disco_quase_cheio);
  struct Caso {
    std::optional<std::uint64_t> livre;
    bool quase_cheio;
  };
  for (const Caso c : {Caso{cinco_minutos - 1, true}, Caso{std::nullopt, false}, Caso{1ull << 40, false}}) {
    sa.informar_espaco_livre(c.livre);
    ASSERT_TRUE(esperar([&] {
      r = (*s)->retrato();
      return r.livre == c.livre;
    }));
    EXPECT_EQ(r.disco_quase_cheio, c.quase_cheio);
  }
  ASSERT_TRUE((*s)->fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou)));
}

}  // namespace
}  // namespace qz::motor

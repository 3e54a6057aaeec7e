// The ALSA backend on real libasound without a sound card: the configuration is the test's own
// (ALSA_CONFIG_PATH), with the null device and the file plugin (capture reading a WAV made with
// sox, playback writing one), and /dev/full under the file plugin as a device that goes away;
// then the system's configuration with a hand-written ~/.asoundrc, as a user has one.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>

#include "apoio.hpp"
#include "apoio_de_teste.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-studio-motor/placa/alsa.hpp"
#include "tomada_de_teste.hpp"

namespace qz::motor {
namespace {

using namespace std::chrono_literals;
using teste::Coletor;
using teste::esperar;
namespace fs = std::filesystem;

// The sox input below is made at this same rate, so the two have to change together.
constexpr std::uint32_t TAXA = 48000;
// Matches the 0.25 s that sox synthesises below: 48000 × 0.25 = 12000 frames for each channel.
constexpr std::uint64_t QUADROS_DA_ENTRADA = 12000;  // 0.25 s

// The whole configuration ALSA sees in these tests: nothing of the machine's.
class AmbienteAlsa : public testing::Environment {
 public:
  // Googletest runs this once before the first test. The environment variable set at the end sends
  // libasound to the file written here instead of the machine's configuration.
  void SetUp() override {
    // The process id keeps two runs at the same time out of each other's folder; a folder left by
    // an earlier process with the same id is removed first.
    pasta_ = fs::temp_directory_path() / ("qz-placa-alsa-" + std::to_string(::getpid()));
    fs::remove_all(pasta_);
    fs::create_directories(pasta_);
    entrada_ = pasta_ / "entrada.wav";
    // -D turns dithering off, so the samples are the same on each run. The two channels carry
    // different tones, 440 and 660 Hz, so swapped channels would fail the comparison with the
    // recorded tracks.
    const std::string sox = "sox -D -n -r 48000 -c 2 -b 16 '" + entrada_.string() +
                            "' synth 0.25 sine 440 sine 660 gain -3 2>/dev/null";
    // A failure is only noted here: the tests that read this file assert on the flag, and the
    // others can still run without sox.
    sox_ok_ = std::system(sox.c_str()) == 0;
    std::ofstream f(pasta_ / "asoundrc");
    // With the system's configuration out of the way, even `null` and `plug` have to be defined
    // here. The PCMs without a hint are not expected in the listing. A write to /dev/full fails
    // with "no space left", which is how `sumico` breaks while it is running. The raw string is
    // cut where the paths of this run go in.
    f << R"(
pcm.plug { @args [ SLAVE ] @args.SLAVE { type string } type plug slave.pcm $SLAVE }
pcm.null { type null }
pcm.!default { type null hint { show on description "Padrão de teste" } }
pcm.nulo { type null hint { show on description "Nulo de teste" } }
pcm.mesa { type null hint { show on description "Mesa PXQ32CH de teste" } }
pcm.escondido { type null }
pcm.cap_arquivo {
  type plug
  slave { pcm "cap_arquivo_bruto" format S16_LE rate 48000 channels 2 }
  hint { show on description "Arquivo de teste" }
}
pcm.cap_arquivo_bruto { type file slave.pcm "null" file "/dev/null" infile ")"
      << entrada_.string() << R"(" format "raw" }
pcm.saida_c { type file slave.pcm "null" file ")" << (pasta_ / "saida_c.wav").string() << R"(" format "wav" }
pcm.saida_e { type file slave.pcm "null" file ")" << (pasta_ / "saida_e.wav").string() << R"(" format "wav" }
pcm.sumico { type file slave.pcm "null" file "/dev/full" format "raw" }
)";
    // Closing flushes the text, so the file is whole before ALSA is pointed at it.
    f.close();
    ::setenv("ALSA_CONFIG_PATH", (pasta_ / "asoundrc").c_str(), 1);
  }
  // The error code form keeps a failed removal from throwing after the tests have finished.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(pasta_, ec);
  }
  static inline fs::path pasta_;
  static inline fs::path entrada_;
  static inline bool sox_ok_ = false;
};

// Registered during static initialisation, before the tests start. Googletest owns the object and
// deletes it; the variable exists only so that the call has somewhere to run.
const auto* const ambiente = testing::AddGlobalTestEnvironment(new AmbienteAlsa);

// Each test gets a virtual clock and a card object of its own. Device time moves only when the
// test advances that clock, so a test that waits for audio has to go through `avancar_ate`.
class Alsa : public testing::Test {
 protected:
  void SetUp() override { instalar_relogio(&relogio_); }
  void TearDown() override { instalar_relogio(nullptr); }

  // Moves virtual time on in steps until `pronto`, letting the device threads follow.
  bool avancar_ate(const std::function<bool()>& pronto, Relogio::Duracao passo = 10ms, int passos = 400) {
    // The defaults allow 400 steps of 10 ms, 4 s of virtual time, and at least 0.4 s of real time
    // through the sleeps. The condition is tested before each step, so one that already holds
    // moves no time.
    for (int i = 0; i < passos; ++i) {
      if (pronto()) return true;
      relogio_.avancar(passo);
      // A real sleep: the device threads need processor time to react to the step before the next
      // one is taken.
      std::this_thread::sleep_for(1ms);
    }
    // The last step may be the one that fulfils the condition, so it is tested once more.
    return pronto();
  }

  // Declared before the card, so it is destroyed after it.
  RelogioVirtual relogio_{false};
  PlacaDoSistema placa_{criar_backend_alsa()};
};

TEST_F(Alsa, ListaOsPcmsAnunciadosComOPadraoPrimeiro) {
  auto lista = placa_.listar_placas();
  ASSERT_TRUE(lista) << mostrar_erro_da_placa(lista.error());
  std::vector<std::string> ids;
  for (const auto& a : *lista) ids.push_back(a.id);
  // The comparison covers order as well as content: the default comes first, then the others as
  // the configuration file lists them. `escondido` has no hint and must be absent.
  EXPECT_EQ(ids, (std::vector<std::string>{"default", "nulo", "mesa", "cap_arquivo"}))
      << "only what the configuration announces; never the null device itself";
  const auto& padrao = (*lista)[0];
  EXPECT_TRUE(padrao.padrao_do_sistema);
  EXPECT_EQ(padrao.nome, "Padrão de teste");
  const AparelhoDeAudio nulo{"nulo", "Nulo de teste", 2, 2, {44100, 48000, 88200, 96000}, false, false, std::nullopt,
                             std::nullopt};
  EXPECT_EQ((*lista)[1], nulo) << "its output is the same PCM the other way, at every rate the null device takes";
  EXPECT_EQ((*lista)[3].taxas, (std::vector<std::uint32_t>{48000})) << "a plug over a 48 kHz file";
  // `mesa` is the same null type as `nulo`, which takes four rates. Only its name and description
  // differ, so the single rate and the 4096 limit expected here come from being recognised by
  // them.
  const auto& mesa = (*lista)[2];
  EXPECT_TRUE(mesa.e_a_mesa);
  EXPECT_EQ(mesa.taxas, (std::vector<std::uint32_t>{48000}));
  EXPECT_EQ(mesa.buffer_max, 4096u);
  ASSERT_TRUE(mesa.buffer_min);
}

TEST_F(Alsa, NuloAbreCompartilhadoEExclusivoNasDuasDirecoes) {
  struct Caso {
    std::uint16_t canais;
    std::optional<std::uint32_t> buffer;
    // Shared at 48 kHz: a 10 ms period is 480 frames and four of them are 1920, so 2400, whatever
    // the 256 asked for. Exclusive: 256 + 256 = 512.
    std::uint64_t latencia;  // one period plus the device buffer of the mode
  };
  // Shared: 10 ms periods and a buffer of four; exclusive (more channels than the mix): the
  // period asked for, one per event.
  for (const Caso caso : {Caso{2, 256, 480 + 1920}, Caso{4, 256, 256 + 256}}) {
    // The collectors are declared before the streams that call into them, so they are still alive
    // while a stream closes, also when an assertion leaves the loop early.
    Coletor c;
    auto entrada = placa_.abrir_entrada({std::string("nulo"), caso.canais, TAXA, caso.buffer}, c.captura(), c.aviso());
    ASSERT_TRUE(entrada) << mostrar_erro_da_placa(entrada.error());
    EXPECT_EQ((*entrada)->latencia(), caso.latencia);
    Coletor s;
    auto saida = placa_.abrir_saida({std::string("nulo"), caso.canais, TAXA, caso.buffer}, s.saida(), s.aviso());
    ASSERT_TRUE(saida) << mostrar_erro_da_placa(saida.error());
    EXPECT_EQ((*saida)->latencia(), caso.latencia);
    // More than four packets and four output requests show that both directions keep running, not
    // just that they opened. Both collectors are locked because the device threads fill them
    // meanwhile.
    ASSERT_TRUE(avancar_ate([&] {
      std::lock_guard l1(c.m), l2(s.m);
      return c.pacotes.size() > 4 && s.pedidos_de_saida.size() > 4;
    }));
    // Both streams are closed before the packets are examined, so nothing is added during the
    // check.
    entrada->reset();
    saida->reset();
    std::lock_guard l(c.m);
    for (const auto& p : c.pacotes) {
      // A packet holds whole frames: its sample count divides by the number of channels.
      EXPECT_EQ(p.amostras.size() % caso.canais, 0u);
      for (float x : p.amostras) ASSERT_EQ(x, 0.0f);
    }
    EXPECT_TRUE(c.avisos.empty());
  }
  Coletor c;
  // The PCM's slave is fixed at 48000 Hz. The request for 44100 has to be refused with a message
  // that names the device's rate, not be resampled silently by the plug.
  auto sem_taxa = placa_.abrir_entrada({std::string("cap_arquivo"), 2, 44100, {}}, c.captura(), c.aviso());
  ASSERT_FALSE(sem_taxa);
  EXPECT_EQ(mostrar_erro_da_placa(sem_taxa.error()),
            "o aparelho recusou a configuração: o sistema está a 48000 Hz neste aparelho");
  EXPECT_EQ(placa_.abrir_entrada({std::string("nao_existe"), 2, TAXA, {}}, c.captura(), c.aviso()).error(),
            ErroDaPlaca::nao_encontrado());
  auto padrao = placa_.abrir_entrada({std::nullopt, 2, TAXA, {}}, c.captura(), c.aviso());
  EXPECT_TRUE(padrao) << "no id: the default device";
}

// The data chunk of a WAV the file plugin wrote.
std::vector<std::uint8_t> dados_do_wav(const fs::path& c) {
  const auto b = teste::ler_bytes(c);
  // The chunks start after the 12 bytes of "RIFF", the size and "WAVE".
  std::size_t p = 12;
  while (p + 8 <= b.size()) {
    const std::uint32_t s = teste::u32(b, p + 4);
    // Everything up to the end of the file is returned, whatever size the chunk declares. The
    // callers compare the exact length, so they rely on data being the last chunk.
    if (std::memcmp(b.data() + p, "data", 4) == 0) return {b.begin() + static_cast<long>(p + 8), b.end()};
    // RIFF pads a chunk of odd size with one byte: a chunk of 5 bytes moves the position by 8 + 5
    // + 1 = 14.
    p += 8 + s + (s & 1);
  }
  // Without a data chunk the result is empty, and the callers' length check then fails.
  return {};
}

// Runs from -1000/1024 to 999/1024 and repeats after 2000 samples; rampa(1500) is 500/1024 =
// 0.48828125. Dividing by a power of two is exact in a float, so the tests can compare for
// equality. It starts away from zero, which makes the end of the leading silence visible.
float rampa(std::size_t i) { return static_cast<float>(static_cast<int>(i % 2000) - 1000) / 1024.0f; }

TEST_F(Alsa, ArquivoGravaOQueAPlacaToca) {
  struct Caso {
    const char* pcm;
    std::uint16_t canais;
    std::uint64_t silencio;  // the buffer of silence written before the stream starts
    std::size_t bytes;
  };
  // The silence is one device buffer in each mode: 4 × 480 = 1920 frames shared, 256 exclusive.
  // Both forms use four bytes per sample, f32 in one and a 32-bit integer in the other.
  for (const Caso caso : {Caso{"saida_c", 2, 1920, 4}, Caso{"saida_e", 4, 256, 4}}) {
    Coletor s;
    // Counts samples, not frames. The fill callback writes it while the test thread polls it,
    // hence the atomic.
    std::atomic<std::size_t> feitos{0};
    s.preencher = [&](float* a, std::size_t n, std::size_t) {
      // Continuing from the samples already delivered makes the ramp run unbroken across
      // callbacks, so a lost or repeated block shows up as a mismatch.
      const std::size_t k = feitos.load();
      for (std::size_t i = 0; i < n; ++i) a[i] = rampa(k + i);
      feitos = k + n;
    };
    {
      // The inner scope closes the stream before its WAV is read back.
      auto saida = placa_.abrir_saida({std::string(caso.pcm), caso.canais, TAXA, 256}, s.saida(), s.aviso());
      ASSERT_TRUE(saida) << mostrar_erro_da_placa(saida.error());
      ASSERT_TRUE(avancar_ate([&] { return feitos.load() >= 20000 * caso.canais; }));
    }
    const auto dados = dados_do_wav(AmbienteAlsa::pasta_ / (std::string(caso.pcm) + ".wav"));
    // Read only after the stream has closed: callbacks may still have run after the wait was
    // satisfied, and their samples are in the file too.
    const std::size_t total = feitos.load();
    ASSERT_EQ(dados.size(), (caso.silencio * caso.canais + total) * caso.bytes) << caso.pcm;
    // Zero has the same bits as a float and as an integer, so one check serves both modes.
    for (std::size_t i = 0; i < caso.silencio * caso.canais; ++i) ASSERT_EQ(teste::u32(dados, 4 * i), 0u);
    for (std::size_t i = 0; i < total; ++i) {
      const std::uint32_t u = teste::u32(dados, 4 * (caso.silencio * caso.canais + i));
      if (caso.canais == 2) {
        ASSERT_EQ(std::bit_cast<float>(u), rampa(i)) << "shared mode plays f32 as it is, sample " << i;
      } else {
        const auto v = static_cast<std::int32_t>(u);
        // The float is scaled to 24 bits, rounded, then moved to the top three bytes. For
        // 0.48828125: × 8388607 = 4095999.51, rounded to 4096000, × 256 = 1048576000.
        ASSERT_EQ(v, static_cast<std::int32_t>(std::lround(double{rampa(i)} * 8388607.0)) * 256)
            << "exclusive mode plays 24 bits in 32, sample " << i;
      }
    }
  }
}

// A two-track take of a stereo device, as the studio's recording start opens it.
PedidoDaTomadaDeTeste pedido_de_tomada(const fs::path& pasta, std::string aparelho) {
  PedidoDaTomadaDeTeste p;
  p.pasta = pasta / "Take 1";
  p.aparelho = std::move(aparelho);
  p.canais = 2;
  p.taxa = TAXA;
  // Channel numbers start at zero: the first track takes channel 0 and the second channel 1.
  p.canais_das_faixas = {0, 1};
  return p;
}

TEST_F(Alsa, CapturaDoArquivoChegaAoGravadorIgualAoWav) {
  ASSERT_TRUE(AmbienteAlsa::sox_ok_) << "sox made no input file";
  teste::PastaTemporaria pasta;
  auto tomada = TomadaDeTeste::abrir(placa_, pedido_de_tomada(*pasta, "cap_arquivo"));
  ASSERT_TRUE(tomada) << tomada.error();
  auto& t = **tomada;
  // The file plugin reads the whole file, header and all: 44 bytes are 11 frames.
  const std::uint64_t cabecalho = 11;
  ASSERT_TRUE(avancar_ate(
      [&] { return t.estado().quadros_drenados.load() >= cabecalho + QUADROS_DA_ENTRADA; }, 5ms, 2000));
  // Closing waits on the virtual clock, which only this thread advances. Called directly it would
  // block with nobody to move the time on, so it runs on another thread while the loop below steps
  // the clock.
  auto fim = std::async(std::launch::async, [&] { return t.fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou)); });
  ASSERT_TRUE(avancar_ate([&] { return fim.wait_for(0ms) == std::future_status::ready; }, 5ms, 4000));
  const auto r = fim.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->quadros_de_lacuna, 0u);
  EXPECT_EQ(r->quadros_perdidos, 0u);
  EXPECT_FALSE(t.placa_sumiu());

  SF_INFO info{};
  SNDFILE* f = sf_open(AmbienteAlsa::entrada_.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(info.channels, 2);
  ASSERT_EQ(info.frames, static_cast<sf_count_t>(QUADROS_DA_ENTRADA));
  std::vector<short> entrada(QUADROS_DA_ENTRADA * 2);
  // The count here is in frames, two samples each. `sf_read_int` further down counts single
  // samples, which is the same number because the tracks are mono.
  ASSERT_EQ(sf_readf_short(f, entrada.data(), info.frames), info.frames);
  sf_close(f);
  const auto bruto = teste::ler_bytes(AmbienteAlsa::entrada_);
  for (int canal = 0; canal < 2; ++canal) {
    SF_INFO i{};
    SNDFILE* faixa = sf_open(t.caminhos()[static_cast<std::size_t>(canal)].c_str(), SFM_READ, &i);
    ASSERT_NE(faixa, nullptr);
    // At least, not exactly: capture goes on until the take is closed, so frames may follow the
    // end of the input.
    ASSERT_GE(i.frames, static_cast<sf_count_t>(cabecalho + QUADROS_DA_ENTRADA));
    std::vector<int> gravado(static_cast<std::size_t>(i.frames));
    ASSERT_EQ(sf_read_int(faixa, gravado.data(), i.frames), i.frames);
    sf_close(faixa);
    for (std::uint64_t q = 0; q < cabecalho; ++q) {
      // The header bytes were captured as 16-bit little-endian samples. Frame 2 of channel 1 is
      // bytes 10 and 11, the "VE" of "WAVE": 0x4556 = 17750.
      const auto palavra = static_cast<std::int16_t>(bruto[4 * q + 2 * canal] | bruto[4 * q + 2 * canal + 1] << 8);
      // libsndfile returns a 24-bit sample in the top of a 32-bit int, and the recorder had
      // already widened 16 bits to 24. The two steps are × 256 each, so 65536 together.
      ASSERT_EQ(gravado[q], palavra * 65536) << "header frame " << q;
    }
    for (std::uint64_t q = 0; q < QUADROS_DA_ENTRADA; ++q)
      ASSERT_EQ(gravado[cabecalho + q], entrada[2 * q + static_cast<std::uint64_t>(canal)] * 65536)
          << "channel " << canal << " frame " << q;
  }
}

TEST_F(Alsa, ArquivoLidoNoModoExclusivoEntregaOsBytesDoAparelho) {
  ASSERT_TRUE(AmbienteAlsa::sox_ok_);
  // Four channels on the raw file plugin: more than its mix, so the exclusive form, 24 bits in
  // 32. The file's bytes are the device's samples.
  Coletor c;
  auto f = placa_.abrir_entrada({std::string("cap_arquivo_bruto"), 4, TAXA, 256}, c.captura(), c.aviso());
  ASSERT_TRUE(f) << mostrar_erro_da_placa(f.error());
  // One period of 256 frames plus a device buffer of 256, the exclusive form.
  EXPECT_EQ((*f)->latencia(), 512u);
  const auto bruto = teste::ler_bytes(AmbienteAlsa::entrada_);
  // With its 44-byte header the input has 44 + 12000 × 4 = 48044 bytes, which is 12011 words of 32
  // bits.
  const std::size_t amostras = bruto.size() / 4;
  const auto recebidas = [&] {
    std::lock_guard l(c.m);
    std::size_t n = 0;
    for (const auto& p : c.pacotes) n += p.amostras.size();
    return n;
  };
  ASSERT_TRUE(avancar_ate([&] { return recebidas() >= amostras; }));
  // The packets below are read without the lock, so the stream has to be gone first.
  f->reset();
  std::vector<float> tudo;
  for (const auto& p : c.pacotes) tudo.insert(tudo.end(), p.amostras.begin(), p.amostras.end());
  // The last incomplete four-channel frame is left out: 12011 % 4 = 3, so 12008 samples are
  // compared.
  for (std::size_t i = 0; i < amostras - amostras % 4; ++i) {
    const auto v = static_cast<std::int32_t>(teste::u32(bruto, 4 * i));
    // Full scale is 2^31, so the word 0x40000000 becomes 0.5. The cast to float rounds to 24
    // significant bits, and the expected value goes through that same rounding.
    ASSERT_EQ(tudo[i], static_cast<float>(v) / 2147483648.0f) << "sample " << i;
  }
}

TEST_F(Alsa, AparelhoQueSomeLevantaOAvisoDaGravacaoEDaSaida) {
  teste::PastaTemporaria pasta;
  auto tomada = TomadaDeTeste::abrir(placa_, pedido_de_tomada(*pasta, "sumico"));
  ASSERT_TRUE(tomada) << tomada.error();
  // An expectation and not an assertion, so the take is still closed below if the notice never
  // comes.
  EXPECT_TRUE(avancar_ate([&] { return (*tomada)->placa_sumiu(); }));
  auto fim = std::async(std::launch::async, [&] { return (*tomada)->fechar(MotivoDaParada::de(MotivoDaParada::Tipo::cabo_saiu)); });
  ASSERT_TRUE(avancar_ate([&] { return fim.wait_for(0ms) == std::future_status::ready; }, 5ms, 4000));
  // A take whose device went away must still close successfully.
  EXPECT_TRUE(fim.get());

  Coletor s;
  auto saida = placa_.abrir_saida({std::string("sumico"), 2, TAXA, {}}, s.saida(), s.aviso());
  ASSERT_TRUE(saida) << mostrar_erro_da_placa(saida.error());
  ASSERT_TRUE(avancar_ate([&] { return !s.copiar_avisos().empty(); }));
  // Exactly one notice: a repeated one would fail the comparison.
  EXPECT_EQ(s.copiar_avisos(), (std::vector<AvisoDaPlaca>{AvisoDaPlaca::Sumiu}));
  const auto chamadas = [&] {
    std::lock_guard l(s.m);
    return s.pedidos_de_saida.size();
  };
  const auto antes = chamadas();
  // Ten periods of 10 ms, then a real pause that would let a device thread still alive make its
  // callback.
  relogio_.avancar(100ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(chamadas(), antes) << "no callback after the device went away";
}

// ---- the system's configuration with the user's own file ----

constexpr std::uint64_t QUADROS_DO_USUARIO = 9600;

// A home of its own with an ~/.asoundrc, read beside the system's configuration (which announces
// every PCM of it): sixteen PCMs, nine of them only pieces of the others.
class AlsaDoUsuario : public Alsa {
 public:
  // Runs once for the suite, after the global environment has made the parent folder. This folder
  // sits inside that one and is removed with it.
  static void SetUpTestSuite() {
    pasta_ = AmbienteAlsa::pasta_ / "usuario";
    fs::create_directories(pasta_ / "home");
    // The capture's source: stereo 16-bit words, every one different from its neighbours.
    std::vector<std::uint8_t> bruto;
    for (std::uint64_t i = 0; i < 2 * QUADROS_DO_USUARIO; ++i) {
      // Low byte first, as the S16_LE slave of `entrada` reads it.
      const auto v = static_cast<std::uint16_t>(palavra(i));
      bruto.push_back(static_cast<std::uint8_t>(v & 0xFF));
      bruto.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    teste::escrever_bytes(pasta_ / "entrada.raw", bruto);
    std::ofstream f(pasta_ / "home" / ".asoundrc");
    // The described PCMs and `default` are what the listing should show. `conversor` and `copia`
    // have no description and must stay out, though nothing else refers to them.
    f << R"(
pcm.nulo_bruto { type null }
pcm.entrada_bruta { type file slave.pcm "nulo_bruto" file "/dev/null" infile ")" << (pasta_ / "entrada.raw").string()
      << R"(" format "raw" }
pcm.saida_bruta { type file slave.pcm "nulo_bruto" file ")" << (pasta_ / "saida.wav").string() << R"(" format "wav" }
pcm.metade_a { type null }
pcm.metade_b { type null }
pcm.quatro_bruto {
  type multi
  slaves.a { pcm "metade_a" channels 2 }
  slaves.b { pcm "metade_b" channels 2 }
  bindings.0 { slave a channel 0 }
  bindings.1 { slave a channel 1 }
  bindings.2 { slave b channel 0 }
  bindings.3 { slave b channel 1 }
}
pcm.so_tocar_bruto { type asym playback.pcm "nulo_bruto" }
pcm.conversor { type plug slave.pcm "nulo_bruto" }
pcm.copia { type copy slave.pcm "nulo_bruto" }
pcm.!default { type plug slave.pcm "nulo_bruto" }
pcm.entrada {
  type plug
  slave { pcm "entrada_bruta" format S16_LE channels 2 }
  hint { show on description "Entrada em arquivo" }
}
pcm.saida { type plug slave.pcm "saida_bruta" hint.description "Saída em arquivo" }
pcm.quatro { type plug slave.pcm "quatro_bruto" hint { show on description "Quatro canais" } }
pcm.so44 { type plug slave { pcm "nulo_bruto" rate 44100 } hint.description "Só 44,1 kHz" }
pcm.mono { type plug slave { pcm "nulo_bruto" channels 1 } hint.description "Mono" }
pcm.so_tocar { type plug slave.pcm "so_tocar_bruto" hint.description "Só toca" }
)";
    f.close();
    // Kept so that the other suite's configuration can be put back afterwards. A missing variable
    // is stored as empty text, since a string cannot be built from null.
    const char* c = std::getenv("ALSA_CONFIG_PATH");
    config_anterior_ = c ? c : "";
    ::unsetenv("ALSA_CONFIG_PATH");
    ::setenv("HOME", (pasta_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (pasta_ / "home" / ".config").c_str(), 1);
    // libasound keeps the loaded configuration in a global tree. Freeing it makes the next call
    // load again, now from the system's files and the new home.
    snd_config_update_free_global();
  }
  static void TearDownTestSuite() {
    ::setenv("ALSA_CONFIG_PATH", config_anterior_.c_str(), 1);
    // Freed again, so that tests running after this suite do not find the user's PCMs still
    // loaded.
    snd_config_update_free_global();
  }

  static std::int16_t palavra(std::uint64_t i) {
    // The arithmetic is unsigned, so it wraps, and the low 16 bits are kept. Word 1 is 40503,
    // which reads as -25033; word 2 is 81006 - 65536 = 15470.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(i * 40503u + (i >> 3) * 977u));
  }

  static inline fs::path pasta_;
  static inline std::string config_anterior_;
};

TEST_F(AlsaDoUsuario, ListaOsAparelhosDoArquivoSemAsPecasComOsCanaisDeCada) {
  auto lista = placa_.listar_placas();
  ASSERT_TRUE(lista) << mostrar_erro_da_placa(lista.error());
  // Only the file's own names: a machine may announce its sound servers too.
  const std::set<std::string> do_arquivo = {"nulo_bruto", "entrada_bruta", "saida_bruta", "metade_a", "metade_b",
                                            "quatro_bruto", "so_tocar_bruto", "conversor", "copia", "default",
                                            "entrada", "saida", "quatro", "so44", "mono", "so_tocar"};
  std::vector<AparelhoDeAudio> vistos;
  for (const auto& a : *lista)
    if (do_arquivo.contains(a.id)) vistos.push_back(a);
  const std::vector<std::uint32_t> todas = {44100, 48000, 88200, 96000};
  // The channel counts come from what each PCM is built on: `quatro` joins two halves of two,
  // `mono` has a one-channel slave, and `so_tocar` has a playback side only, so its capture count
  // is 0.
  const std::vector<AparelhoDeAudio> esperados = {
      {"default", "default", 2, 2, todas, true, false, std::nullopt, std::nullopt},
      {"entrada", "Entrada em arquivo", 2, 2, todas, false, false, std::nullopt, std::nullopt},
      {"saida", "Saída em arquivo", 2, 2, todas, false, false, std::nullopt, std::nullopt},
      {"quatro", "Quatro canais", 4, 4, todas, false, false, std::nullopt, std::nullopt},
      {"so44", "Só 44,1 kHz", 2, 2, {44100}, false, false, std::nullopt, std::nullopt},
      {"mono", "Mono", 1, 1, todas, false, false, std::nullopt, std::nullopt},
      {"so_tocar", "Só toca", 0, 2, todas, false, false, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(vistos, esperados) << "the described PCMs and the default, each with the channels it opens with";

  // A PCM fixed at one rate opens at that rate only.
  Coletor c;
  auto recusada = placa_.abrir_entrada({std::string("so44"), 2, TAXA, {}}, c.captura(), c.aviso());
  ASSERT_FALSE(recusada);
  EXPECT_EQ(mostrar_erro_da_placa(recusada.error()),
            "o aparelho recusou a configuração: o sistema está a 44100 Hz neste aparelho");
  // The stream is a temporary and closes at the end of this statement, while its collector is
  // still alive.
  EXPECT_TRUE(placa_.abrir_entrada({std::string("so44"), 2, 44100, {}}, c.captura(), c.aviso()));
}

// A take and a playback at 44.1 and 96 kHz through plug PCMs over the file plugin: the tracks
// hold the words it read, at the project's rate, and its file holds what the card played.
TEST_F(AlsaDoUsuario, TomadaEReproducaoNaTaxaDoProjetoPeloPlug) {
  for (const std::uint32_t taxa : {44100u, 96000u}) {
    SCOPED_TRACE(taxa);
    teste::PastaTemporaria pasta;
    PedidoDaTomadaDeTeste p = pedido_de_tomada(*pasta, "entrada");
    p.taxa = taxa;
    // A refused start joins the drain, which sleeps on the test's clock.
    auto aberta = std::async(std::launch::async, [&] { return TomadaDeTeste::abrir(placa_, p); });
    ASSERT_TRUE(avancar_ate([&] { return aberta.wait_for(0ms) == std::future_status::ready; }, 5ms, 4000));
    auto tomada = aberta.get();
    ASSERT_TRUE(tomada) << tomada.error();
    auto& t = **tomada;
    // 9600 frames last about 218 ms at 44100 Hz and 100 ms at 96000 Hz, well inside the 20 s of
    // virtual time allowed.
    ASSERT_TRUE(avancar_ate([&] { return t.estado().quadros_drenados.load() >= QUADROS_DO_USUARIO; }, 5ms, 4000));
    auto fim = std::async(std::launch::async, [&] { return t.fechar(MotivoDaParada::de(MotivoDaParada::Tipo::parou)); });
    ASSERT_TRUE(avancar_ate([&] { return fim.wait_for(0ms) == std::future_status::ready; }, 5ms, 4000));
    const auto r = fim.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->quadros_perdidos + r->quadros_de_lacuna, 0u);
    for (int canal = 0; canal < 2; ++canal) {
      SF_INFO info{};
      // Opened only for the rate in its header; the samples are read separately below.
      SNDFILE* faixa = sf_open(t.caminhos()[static_cast<std::size_t>(canal)].c_str(), SFM_READ, &info);
      ASSERT_NE(faixa, nullptr);
      sf_close(faixa);
      EXPECT_EQ(info.samplerate, static_cast<int>(taxa));
      const auto a = teste::amostras_24(t.caminhos()[static_cast<std::size_t>(canal)]);
      ASSERT_GE(a.size(), QUADROS_DO_USUARIO);
      // Frame q of a channel is word 2q + channel of the input. The values here are plain 24-bit
      // integers, so the factor is 256: -25033 becomes -6408448. Equality at both rates also shows
      // that nothing was resampled.
      for (std::uint64_t q = 0; q < QUADROS_DO_USUARIO; ++q)
        ASSERT_EQ(a[q], palavra(2 * q + static_cast<std::uint64_t>(canal)) * 256) << "channel " << canal << " frame " << q;
    }

    Coletor s;
    std::atomic<std::size_t> feitos{0};
    s.preencher = [&](float* a, std::size_t n, std::size_t) {
      const std::size_t k = feitos.load();
      for (std::size_t i = 0; i < n; ++i) a[i] = rampa(k + i);
      feitos = k + n;
    };
    {
      auto saida = placa_.abrir_saida({std::string("saida"), 2, taxa, {}}, s.saida(), s.aviso());
      ASSERT_TRUE(saida) << mostrar_erro_da_placa(saida.error());
      ASSERT_TRUE(avancar_ate([&] { return feitos.load() >= 2 * QUADROS_DO_USUARIO; }));
    }
    const auto wav = teste::ler_bytes(pasta_ / "saida.wav");
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(teste::u32(wav, 24), taxa) << "the file plugin ran at the project's rate";
    const auto dados = dados_do_wav(pasta_ / "saida.wav");
    // Shared mode: a device buffer of four 10 ms periods of silence before the stream starts.
    const std::size_t silencio = 2 * 4 * (taxa / 100);
    const std::size_t total = feitos.load();
    // The exact size proves that the file holds the silence and the samples handed over, with
    // nothing dropped at the close.
    ASSERT_EQ(dados.size(), 4 * (silencio + total));
    for (std::size_t i = 0; i < silencio; ++i) ASSERT_EQ(teste::u32(dados, 4 * i), 0u);
    for (std::size_t i = 0; i < total; ++i)
      ASSERT_EQ(std::bit_cast<float>(teste::u32(dados, 4 * (silencio + i))), rampa(i)) << "sample " << i;
  }
}

}  // namespace
}  // namespace qz::motor

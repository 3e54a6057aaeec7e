/*
 * Drives the virtual sound card through scripts and checks what reaches the stream callbacks, how
 * opens are refused and what a cable from an output to an input carries. A test adds a scripted
 * device to a PlacaVirtual, opens a stream with its callbacks, then either steps the script
 * through the device's control object or lets the device run at its own rhythm. In the second case
 * callbacks arrive on another thread, so the collector locks a mutex and the tests poll it. Where
 * a virtual clock is used, it is installed before the stream opens and taken away only after the
 * stream is closed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "qz-comum/relogio.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"
#include "apoio.hpp"

namespace qz::motor {
namespace {

// One packet as the callback saw it, with the channels interleaved: at 3 channels, frame 2 starts
// at sample 6.
struct Recebido {
  std::vector<float> amostras;
  bool tem_tempo;
  std::uint64_t tempo_ns;
};

// The callbacks hold a pointer to the collector, so it has to outlive the stream; the tests
// declare it before the stream for that reason. It is separate from teste::Coletor and does not
// keep the lost-frame count.
struct Coletor {
  std::mutex m;
  std::vector<Recebido> pacotes;
  std::vector<AvisoDaPlaca> avisos;

  RetornoDeCaptura captura() {
    return [this](const float* a, std::size_t n, bool t, std::uint64_t ns, std::uint64_t) {
      std::lock_guard l(m);
      // The samples are copied so that the checks can read them after the callback has returned.
      pacotes.push_back({std::vector<float>(a, a + n), t, ns});
    };
  }
  RetornoDeAviso aviso() {
    return [this](AvisoDaPlaca a) {
      std::lock_guard l(m);
      avisos.push_back(a);
    };
  }
  std::size_t quantos() {
    std::lock_guard l(m);
    return pacotes.size();
  }
};

// The device shared by most tests here: 3 channels at 48000 Hz. The generator gives a value per
// channel and frame number, which lets a test work out what any captured sample must be.
AparelhoVirtual aparelho(RoteiroDeCaptura r) {
  AparelhoVirtual a;
  a.id = "mesa";
  a.canais = 3;
  a.taxa = 48000;
  a.gerador = gerador_ruido(7, 1.0f);
  a.roteiro = std::move(r);
  return a;
}

// The defaults match aparelho() exactly, so a test changes one argument to get a refusal.
ConfiguracaoDaPlaca pedido(std::uint16_t canais = 3, std::uint32_t taxa = 48000) {
  return {std::string("mesa"), canais, taxa, std::nullopt};
}

// Follows the device's frame clock through a script: 4 frames bring it to 4, the jump to 104, and
// the 2-frame packet to 106. Silenciar counts as the fifth step and ends the run, so the 8-frame
// packet behind it is never delivered.
TEST(PlacaVirtual, RoteiroManualEntregaOSinalComORelogioDoAparelho) {
  // Held time: the silence at the end does not reach the device thread's one-second limit.
  RelogioVirtual relogio_virtual(false);
  instalar_relogio(&relogio_virtual);
  PlacaVirtual placa;
  auto ap = aparelho({{PacoteDeCaptura{4}, SaltoDoRelogio{100}, AvisoDoAparelho{AvisoDaPlaca::Descontinuidade},
                       PacoteDeCaptura{2, false}, Silenciar{}, PacoteDeCaptura{8}},
                      false,
                      RitmoDaCaptura::manual});
  const auto gerador = ap.gerador;
  placa.acrescentar_aparelho(ap);
  Coletor c;
  auto fluxo = placa.abrir_entrada(pedido(), c.captura(), c.aviso());
  ASSERT_TRUE(fluxo) << mostrar_erro_da_placa(fluxo.error());
  auto controle = placa.entrada("mesa");
  ASSERT_TRUE(controle);
  EXPECT_EQ(controle->executar_tudo(), 5u) << "the script stops at Silenciar";
  EXPECT_FALSE(controle->executar_proximo());

  // Fatal on purpose, since the lines below index both packets.
  ASSERT_EQ(c.pacotes.size(), 2u);
  EXPECT_EQ(c.pacotes[0].amostras.size(), 12u);
  // Index 3 * 2 + 1 = 7 is frame 2, channel 1 in the interleaved samples.
  EXPECT_EQ(c.pacotes[0].amostras[3 * 2 + 1], gerador(1, 2)) << "frame 2, channel 1";
  EXPECT_EQ(c.pacotes[0].tempo_ns, 1'000'000'000u);
  EXPECT_EQ(c.pacotes[1].amostras.size(), 6u) << "two frames";
  EXPECT_EQ(c.pacotes[1].amostras[0], gerador(0, 104)) << "the clock moved on past the lost frames";
  EXPECT_FALSE(c.pacotes[1].tem_tempo);
  EXPECT_EQ(c.pacotes[1].tempo_ns, 0u) << "a packet without a valid time carries none";
  EXPECT_EQ(c.avisos, (std::vector<AvisoDaPlaca>{AvisoDaPlaca::Descontinuidade}));
  EXPECT_EQ(controle->quadro_do_relogio(), 106u);
  // The stream is closed while the virtual clock is still installed, because its thread may be
  // waiting on that clock.
  fluxo->reset();
  instalar_relogio(nullptr);
}

TEST(PlacaVirtual, AberturaRecusada) {
  PlacaVirtual placa;
  placa.acrescentar_aparelho(aparelho({}));
  Coletor c;
  struct Caso {
    ConfiguracaoDaPlaca conf;
    ErroDaPlaca::Tipo tipo;
  };
  // Each case differs from the device in one respect: an unknown id, 2 channels instead of 3, or
  // 44100 Hz instead of 48000.
  const Caso casos[] = {
      {{std::string("outra"), 3, 48000, {}}, ErroDaPlaca::Tipo::NaoEncontrado},
      {pedido(2), ErroDaPlaca::Tipo::ConfiguracaoRecusada},
      {pedido(3, 44100), ErroDaPlaca::Tipo::ConfiguracaoRecusada},
  };
  for (const auto& caso : casos) {
    auto f = placa.abrir_entrada(caso.conf, c.captura(), c.aviso());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().tipo, caso.tipo);
  }
  auto aberto = placa.abrir_entrada(pedido(), c.captura(), c.aviso());
  ASSERT_TRUE(aberto);
  // `aberto` still holds the device, so an identical request is refused as in use; dropping the
  // handle below frees it again.
  auto de_novo = placa.abrir_entrada(pedido(), c.captura(), c.aviso());
  ASSERT_FALSE(de_novo);
  EXPECT_EQ(mostrar_erro_da_placa(de_novo.error()), "o aparelho está em uso por outro programa");
  aberto->reset();
  placa.recusar_proxima_abertura(ErroDaPlaca::sem_permissao());
  auto recusado = placa.abrir_entrada(pedido(), c.captura(), c.aviso());
  ASSERT_FALSE(recusado);
  EXPECT_EQ(mostrar_erro_da_placa(recusado.error()), "sem permissão para usar a entrada de áudio");
  // The handle is a temporary and closes at the end of this statement.
  EXPECT_TRUE(placa.abrir_entrada(pedido(), c.captura(), c.aviso())) << "only one open was refused";
}

// At 48000 Hz a packet of 480 frames lasts 10 ms, so packets fall due at 10, 20, 30 and 40 ms of
// virtual time.
TEST(PlacaVirtual, RitmoDeTempoRealSegueORelogioInjetado) {
  RelogioVirtual relogio_virtual(false);
  instalar_relogio(&relogio_virtual);
  {
    // This scope destroys the card and the stream before the clock is uninstalled below it.
    PlacaVirtual placa;
    placa.acrescentar_aparelho(aparelho({{PacoteDeCaptura{480}}, true, RitmoDaCaptura::tempo_real}));
    Coletor c;
    auto fluxo = placa.abrir_entrada(pedido(), c.captura(), c.aviso());
    ASSERT_TRUE(fluxo);
    // The device thread must already be waiting on the virtual clock before time is moved, or the
    // step could be taken before it has begun to wait.
    ASSERT_TRUE(relogio_virtual.esperar_adormecidos(1));
    EXPECT_EQ(c.quantos(), 0u) << "the first packet is due after 10 ms";
    relogio_virtual.avancar(std::chrono::milliseconds(10));
    // Delivery happens on the device thread, so the test waits in real time, for 2000 sleeps of 1
    // ms at the most.
    for (int i = 0; i < 2000 && c.quantos() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(c.quantos(), 1u);
    // 10 + 25 = 35 ms: the packets due at 20 and 30 ms arrive, while the one due at 40 ms does
    // not.
    relogio_virtual.avancar(std::chrono::milliseconds(25));
    for (int i = 0; i < 2000 && c.quantos() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(c.quantos(), 3u) << "two more packets were due by 35 ms, not a third";
    fluxo->reset();  // stops a thread that waits on the virtual clock
  }
  instalar_relogio(nullptr);
}

TEST(PlacaVirtual, FecharOFluxoParaOsRetornosESolta) {
  PlacaVirtual placa;
  placa.acrescentar_aparelho(aparelho({{PacoteDeCaptura{32}}, true, RitmoDaCaptura::sem_pausa}));
  // Both callbacks hold a copy of this pointer, so its use count falls back to 1 only when both
  // have been destroyed.
  auto vivo = std::make_shared<int>(0);
  std::atomic<std::uint64_t> chamadas{0};
  auto fluxo = placa.abrir_entrada(
      pedido(), [vivo, &chamadas](const float*, std::size_t, bool, std::uint64_t, std::uint64_t) { ++chamadas; },
      [vivo](AvisoDaPlaca) {});
  ASSERT_TRUE(fluxo);
  while (chamadas.load() < 100) std::this_thread::yield();
  fluxo->reset();
  // Read after the close has returned; the same count 5 ms later shows that the thread no longer
  // calls back.
  const auto depois = chamadas.load();
  EXPECT_EQ(vivo.use_count(), 1) << "both callbacks were dropped";
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(chamadas.load(), depois) << "no callback after the handle is gone";
  EXPECT_FALSE(placa.entrada("mesa")->aberta());
}


// A cable from an output to an input: the frame the render callback writes at position r comes
// back to the capture callback at r + both streams' reported latencies, in whatever order the
// two run; what the output had not played by then is silence, and the generator adds on top.
TEST(PlacaVirtual, CaboDaSaidaParaAEntradaAtrasaAsDuasLatencias) {
  struct Caso {
    const char* nome;
    std::optional<std::uint32_t> buffer;  // exclusive mode with this period
    std::uint64_t latencia_s, latencia_e;
    std::uint32_t quadros;          // per packet and per render request
    std::size_t capturas_adiante;   // capture packets before the first render request
    std::size_t saidas_depois;      // and render requests after them, before the rounds
    bool saida_primeiro;            // then, in each round, the render request first
    std::uint64_t atraso;           // the expected delay, in frames
  };
  // In shared mode the delay is both device buffers plus both stream latencies: 480 + 256 = 736 in
  // the first case and 800 in the second. In exclusive mode it is one 64-frame period on each
  // side, 128.
  const Caso casos[] = {
      {"shared", std::nullopt, 0, 0, 128, 0, 0, false, 480 + 256},
      {"shared, stream latencies, render first", std::nullopt, 40, 24, 128, 0, 0, true, 40 + 480 + 24 + 256},
      {"exclusive 64, capture ahead then caught up", 64, 0, 0, 64, 3, 2, false, 128},
  };
  // Marks each played frame with its own value. The + 1 keeps frame 0 apart from silence, and
  // dividing by a power of two keeps the value exact in a float.
  const auto codigo = [](std::uint64_t r) { return static_cast<float>(r + 1) / 65536.0f; };
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.nome);
    PlacaVirtual placa;
    auto [s, e] = teste::par_no_cabo(2, 3, k.buffer, k.quadros);
    s.frames_do_buffer = 480;
    s.latencia = k.latencia_s;
    e.frames_do_buffer = 256;
    e.latencia = k.latencia_e;
    // The generator sounds on channel 2 alone, which the two-channel output does not feed, so the
    // cable and the generator can be checked separately.
    e.gerador = [](std::uint32_t canal, std::uint64_t) { return canal == 2 ? 0.5f : 0.0f; };
    placa.acrescentar_aparelho(s);
    placa.acrescentar_aparelho(e);

    std::atomic<std::uint64_t> tocados{0};
    auto fs = placa.abrir_saida({std::string("s"), 2, 48000, k.buffer},
                                [&](float* a, std::size_t n) {
                                  // Steps by one stereo frame. The second channel carries the
                                  // negated code, so swapped channels would show.
                                  for (std::size_t i = 0; i < n; i += 2, ++tocados) {
                                    a[i] = codigo(tocados);
                                    a[i + 1] = -codigo(tocados);
                                  }
                                },
                                [](AvisoDaPlaca) {});
    ASSERT_TRUE(fs) << mostrar_erro_da_placa(fs.error());
    struct Pacote {
      std::vector<float> amostras;
      std::uint64_t tocados;  // what the render callback had written by then
    };
    std::vector<Pacote> pacotes;
    auto fe = placa.abrir_entrada(
        {std::string("e"), 3, 48000, k.buffer},
        [&](const float* a, std::size_t n, bool, std::uint64_t, std::uint64_t) {
          // The count is taken at the moment of capture, because a frame can be heard only if it
          // had been rendered by then.
          pacotes.push_back({std::vector<float>(a, a + n), tocados.load()});
        },
        [](AvisoDaPlaca) {});
    ASSERT_TRUE(fe) << mostrar_erro_da_placa(fe.error());
    EXPECT_EQ(placa.entrada("e")->exclusivo(), k.buffer.has_value());
    ASSERT_EQ((*fs)->latencia() + (*fe)->latencia(), k.atraso) << "the delay is what the layer reports";

    auto ce = placa.entrada("e");
    auto cs = placa.saida("s");
    // With 3 packets of 64 captured before any render, frames 0 to 191 are silent: the first 128
    // because of the delay and the last 64 because nothing had been played yet.
    for (std::size_t i = 0; i < k.capturas_adiante; ++i) ASSERT_TRUE(ce->executar_proximo());
    for (std::size_t i = 0; i < k.saidas_depois; ++i) ASSERT_TRUE(cs->executar_proximo());
    for (int i = 0; i < 30; ++i) {
      if (k.saida_primeiro) {
        ASSERT_TRUE(cs->executar_proximo());
      }
      ASSERT_TRUE(ce->executar_proximo());
      if (!k.saida_primeiro) {
        ASSERT_TRUE(cs->executar_proximo());
      }
    }

    std::uint64_t c = 0, ouvidos = 0, calados = 0;
    for (const Pacote& p : pacotes) {
      ASSERT_EQ(p.amostras.size(), 3u * k.quadros);
      for (std::size_t f = 0; f < k.quadros; ++f, ++c) {
        // `c` is the capture position over all packets. The first test must come first, as the
        // unsigned subtraction would wrap below the delay. In the first case frame 736 is the
        // first one heard and carries codigo(0).
        const bool tocado = c >= k.atraso && c - k.atraso < p.tocados;
        const float v = tocado ? codigo(c - k.atraso) : 0.0f;
        ASSERT_EQ(p.amostras[3 * f], v) << "frame " << c;
        ASSERT_EQ(p.amostras[3 * f + 1], -v) << "frame " << c;
        ASSERT_EQ(p.amostras[3 * f + 2], 0.5f) << "frame " << c << ": the output has no third channel";
        (tocado ? ouvidos : calados) += 1;
      }
    }
    // Allows for the delay and two packets: the first case needs more than 3840 - 736 - 256 = 2848
    // frames and hears 3104.
    EXPECT_GT(ouvidos, 30u * k.quadros - k.atraso - 2 * k.quadros) << "the cable carried the stream";
    if (k.capturas_adiante) {
      EXPECT_GT(calados, k.atraso) << "what was not played yet was silence";
    }
  }
}

// An output that runs far ahead of a capture that hears it: the cable keeps only the latest
// stretch, and older frames are heard as silence, never as what later overwrote them.
TEST(PlacaVirtual, CaboGuardaSoOTrechoMaisRecente) {
  // Both device buffers get this size too, so the delay is 2 x 4096 = 8192 frames.
  constexpr std::uint32_t Q = 4096;
  PlacaVirtual placa;
  auto [s, e] = teste::par_no_cabo(1, 1, std::nullopt, Q, Q);
  placa.acrescentar_aparelho(s);
  placa.acrescentar_aparelho(e);
  std::uint64_t tocados = 0;
  auto fs = placa.abrir_saida({std::string("s"), 1, 48000, std::nullopt},
                              [&](float* a, std::size_t n) {
                                // The count goes up before it is used, so no played frame equals
                                // silence; 30 x 4096 = 122880 stays below the divisor, so the
                                // values stay below 1.
                                for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<float>(++tocados) / 131072.0f;
                              },
                              [](AvisoDaPlaca) {});
  ASSERT_TRUE(fs);
  std::vector<float> ouvido;
  auto fe = placa.abrir_entrada(
      {std::string("e"), 1, 48000, std::nullopt},
      [&](const float* a, std::size_t n, bool, std::uint64_t, std::uint64_t) { ouvido.insert(ouvido.end(), a, a + n); },
      [](AvisoDaPlaca) {});
  ASSERT_TRUE(fe);
  const std::uint64_t atraso = (*fs)->latencia() + (*fe)->latencia();
  ASSERT_EQ(atraso, 2u * Q);
  // The whole output runs before the first capture, which puts the writer far ahead of the reader.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(placa.saida("s")->executar_proximo());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(placa.entrada("e")->executar_proximo());
  // Kept: the last 65536 frames written plus the capture's share of the delay (the output's
  // share, its buffer, is the writer's lead), out of the silent first buffer and 30 x 4096.
  const std::uint64_t guardado_desde = Q + 30 * Q - ((*fe)->latencia() + 65536) - Q;
  ASSERT_EQ(ouvido.size(), 20u * Q);
  // `guardado_desde` works out at 122880 - 69632 = 53248. The 20 captured packets reach played
  // frame 73727, so frames 53248 to 73727 are heard, from capture position 61440 on, and
  // everything earlier is silence.
  for (std::uint64_t c = 0; c < ouvido.size(); ++c) {
    // Signed, because the first 8192 positions come before the first played frame and give a
    // negative `r`.
    const std::int64_t r = static_cast<std::int64_t>(c) - static_cast<std::int64_t>(atraso);
    const float v = r >= static_cast<std::int64_t>(guardado_desde) ? static_cast<float>(r + 1) / 131072.0f : 0.0f;
    ASSERT_EQ(ouvido[c], v) << "frame " << c;
  }
}

}  // namespace
}  // namespace qz::motor

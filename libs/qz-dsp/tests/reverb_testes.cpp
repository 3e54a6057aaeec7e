/*
 * Tests the stereo reverb from outside, by running signals through it, and from inside, by reading
 * the state it leaves behind. Most tests fill in a parameter set, make a fresh state, and pass
 * noise, silence or an impulse through a helper that processes a copy and returns it. The state is
 * what links successive runs: tails, crossfades and model switches continue from one call to the
 * next, so the block lengths are part of what is tested. Decay times are measured from impulse
 * responses, while limits, gains and line sizes are compared with worked values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <limits>
#include <memory>
#include <vector>

#include "qz-dsp/reverb.hpp"
#include "sinais.hpp"

namespace qz::dsp {
namespace {

using teste::ruido;
using teste::seno;

// Sample counts in the tests follow from this rate: 480 samples are 10 ms and 4800 are 100 ms.
constexpr std::uint32_t fs = 48000;
using Modelo = ModeloDoReverbQz;

struct Estereo {
  std::vector<float> l, r;
};

// The signal is taken by value and processed in place, so the caller's input stays intact for
// comparison, while e keeps its tail for the next run.
Estereo rodar(EstadoDoReverb& e, const ParametrosDoReverb& p, Estereo s, std::uint32_t taxa = fs) {
  processar_reverb(e, p, taxa, s.l, s.r);
  return s;
}

Estereo silencio(std::size_t n) { return {std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)}; }

// A dry tail: no early reflections, no output cuts, flat decay across the bands.
ParametrosDoReverb cauda(Modelo m, float decaimento_s) {
  ParametrosDoReverb p;
  p.modelo = m;
  p.decaimento_s = decaimento_s;
  p.reflexoes = 0;
  // 5 Hz and 20000 Hz lie beyond the points where the cuts switch on (10 Hz and just under 19990
  // Hz), so both are bypassed rather than merely set wide.
  p.corte_baixo_hz = 5;
  p.corte_alto_hz = 20000;
  p.graves_mult = 1;
  p.agudos_mult = 1;
  p.mix = 1;
  p.pre_atraso_ms = 0;
  return p;
}

// T60 from the impulse response by Schroeder's backward integration, fitted from -5 to -25 dB.
double t60_de_schroeder(const std::vector<float>& l, const std::vector<float>& r) {
  std::vector<double> edc(l.size());
  double soma = 0;
  // Summing from the end makes edc[i] the energy still to come at sample i. The
  // test-then-decrement form stops at 0 without wrapping the unsigned index.
  for (std::size_t i = l.size(); i-- > 0;) {
    soma += double(l[i]) * l[i] + double(r[i]) * r[i];
    edc[i] = soma;
  }
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  int n = 0;
  for (std::size_t i = 0; i < edc.size(); ++i) {
    // The curve is relative to the total energy, so the response must not be all silence. A tail
    // of zeros is harmless: its level is minus infinity and the range check skips it.
    double db = 10 * std::log10(edc[i] / edc[0]);
    if (db > -5 || db < -25) continue;
    double t = double(i) / fs;
    sx += t;
    sy += db;
    sxx += t * t;
    sxy += t * db;
    ++n;
  }
  // Least-squares slope in dB per second; a slope of -30 gives 60 / 30 = 2 s.
  double inclinacao = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  return -60.0 / inclinacao;
}

TEST(Reverb, DecaimentoMedidoSegueOPreset) {
  struct Caso {
    Modelo modelo;
    float decaimento;
  } casos[] = {{Modelo::hall, 2.0f},    {Modelo::room, 0.8f},     {Modelo::chamber, 1.2f},
               {Modelo::cathedral, 4.0f}, {Modelo::ambience, 0.5f}, {Modelo::spring, 1.5f},
               {Modelo::shimmer, 2.0f}};
  // The plate is left out: the all-passes inside its figure-eight loop lengthen its late modes,
  // so its tail runs 10 to 45 % past the decay time it is given.
  for (const Caso& c : casos) {
    EstadoDoReverb e;
    ParametrosDoReverb p = cauda(c.modelo, c.decaimento);
    // The fit ends at -25 dB, reached after roughly 0.42 of the decay time, so 1.2 times that time
    // leaves the cut-off end with almost no weight in the sum.
    Estereo s = silencio(static_cast<std::size_t>(c.decaimento * 1.2f * fs));
    s.l[0] = s.r[0] = 1;
    Estereo h = rodar(e, p, s);
    double t60 = t60_de_schroeder(h.l, h.r);
    EXPECT_NEAR(t60, c.decaimento, 0.15 * c.decaimento) << static_cast<int>(c.modelo);
  }
}

TEST(Reverb, DuplicarODecaimentoDobraOTempoMedido) {
  auto medir = [](float d) {
    EstadoDoReverb e;
    Estereo s = silencio(static_cast<std::size_t>(d * 1.2f * fs));
    s.l[0] = s.r[0] = 1;
    Estereo h = rodar(e, cauda(Modelo::hall, d), s);
    return t60_de_schroeder(h.l, h.r);
  };
  // A ratio cancels any error proportional to the decay time, so this checks the scaling
  // separately from the 15 % allowed on the absolute value.
  EXPECT_NEAR(medir(3.0f) / medir(1.5f), 2.0, 0.2);
}

TEST(Reverb, MixZeroDevolveASecoEMixUmSoOMolhado) {
  ParametrosDoReverb p;
  p.mix = 0;
  EstadoDoReverb e;
  Estereo entrada{ruido(4800, 1), ruido(4800, 2)};
  Estereo saida = rodar(e, p, entrada);
  EXPECT_EQ(saida.l, entrada.l);
  EXPECT_EQ(saida.r, entrada.r);

  // mix 1: nothing of the dry signal is left, so the 20 ms of predelay are silent.
  ParametrosDoReverb q;
  q.reflexoes = 0;
  EstadoDoReverb f;
  Estereo s = silencio(4800);
  s.l[0] = s.r[0] = 1;
  Estereo h = rodar(f, q, s);
  // 20 ms are 960 samples, and the check stops 60 short of that. Mix and predelay are not set for
  // this run, so it depends on the defaults of ParametrosDoReverb.
  for (std::size_t i = 0; i < 900; ++i) ASSERT_EQ(h.l[i], 0.0f) << i;
}

TEST(Reverb, LarguraZeroFazOMolhadoMono) {
  ParametrosDoReverb p;
  p.largura = 0;
  EstadoDoReverb e;
  Estereo saida = rodar(e, p, Estereo{ruido(9600, 1), ruido(9600, 2)});
  for (std::size_t i = 0; i < saida.l.size(); ++i) ASSERT_EQ(saida.l[i], saida.r[i]) << i;
  ParametrosDoReverb q;
  q.largura = 1.5f;
  // Two fresh states, so that both widths start from empty lines and get the same noise; only the
  // width differs.
  EstadoDoReverb f, g;
  Estereo largo = rodar(f, q, Estereo{ruido(9600, 1), ruido(9600, 2)});
  q.largura = 1;
  Estereo normal = rodar(g, q, Estereo{ruido(9600, 1), ruido(9600, 2)});
  double lado_largo = 0, lado_normal = 0;
  for (std::size_t i = 0; i < 9600; ++i) {
    lado_largo += std::pow(largo.l[i] - largo.r[i], 2);
    lado_normal += std::pow(normal.l[i] - normal.r[i], 2);
  }
  // If the side signal is scaled by 1.5, its energy grows 2.25 times; asking for 1.5 times leaves
  // room.
  EXPECT_GT(lado_largo, 1.5 * lado_normal);
}

TEST(Reverb, PreAtrasoCruzaEmDezMs) {
  ParametrosDoReverb p;
  p.pre_atraso_ms = 20;
  EstadoDoReverb e;
  rodar(e, p, Estereo{ruido(960), ruido(960, 2)});
  p.pre_atraso_ms = 200;
  rodar(e, p, Estereo{ruido(1), ruido(1, 2)});
  // The crossfade lasts 480 samples, and the one sample just run has used up the first.
  EXPECT_EQ(e.cruzamento_restante, 479u);
  EXPECT_EQ(e.pre_anterior, 20.0f);
  EXPECT_EQ(e.pre_atual, 200.0f);
  p.pre_atraso_ms = 50;  // waits for the running crossfade
  rodar(e, p, Estereo{ruido(100), ruido(100, 2)});
  EXPECT_EQ(e.pre_atual, 200.0f);
  // 100 + 379 samples use up exactly the 479 that were left. The waiting 50 ms is taken up only by
  // the next sample, which starts a new crossfade from 200.
  rodar(e, p, Estereo{ruido(379), ruido(379, 2)});
  EXPECT_EQ(e.cruzamento_restante, 0u);
  rodar(e, p, Estereo{ruido(1), ruido(1, 2)});
  EXPECT_EQ(e.pre_atual, 50.0f);
  EXPECT_EQ(e.pre_anterior, 200.0f);
}

TEST(Reverb, PreAtrasoZeroLeAEntradaAtual) {
  // With predelay 0 the early reflections' first tap comes one tap time after the input.
  ParametrosDoReverb p = cauda(Modelo::room, 1);
  p.reflexoes = 1;
  p.tamanho = 0.5f;  // size factor 1
  EstadoDoReverb e;
  Estereo s = silencio(2000);
  s.l[0] = s.r[0] = 1;
  Estereo h = rodar(e, p, s);
  // The impulse is at index 0, so the index of the first non-zero output is the delay in samples.
  std::size_t primeiro = 0;
  while (primeiro < h.l.size() && h.l[primeiro] == 0.0f) ++primeiro;
  // 3.1 ms at 48 kHz is 148.8 samples: the linear read reaches the impulse from sample 148.
  EXPECT_EQ(primeiro, 148u);
}

TEST(Reverb, TrocaDeModeloNaoDeixaCaudaDoVelho) {
  const Modelo pares[][2] = {{Modelo::hall, Modelo::plate},
                             {Modelo::plate, Modelo::spring},
                             {Modelo::cathedral, Modelo::room},
                             {Modelo::shimmer, Modelo::hall},
                             {Modelo::spring, Modelo::reverse},
                             {Modelo::reverse, Modelo::gated}};
  for (auto& par : pares) {
    ParametrosDoReverb p;
    p.modelo = par[0];
    p.decaimento_s = par[0] == Modelo::reverse ? 0.5f : 5.0f;  // a reverse window must fill
    p.shimmer = 0.8f;
    EstadoDoReverb e;
    // One second of noise fills the old model's lines, and also leaves input waiting in the
    // predelay.
    rodar(e, p, Estereo{ruido(48000), ruido(48000, 2)});
    p.modelo = par[1];
    Estereo h = rodar(e, p, silencio(48000));
    double fade = 0;
    for (std::size_t i = 0; i < 480; ++i) fade += h.l[i] * h.l[i] + h.r[i] * h.r[i];
    EXPECT_GT(fade, 0.0) << int(par[0]);  // the old tail fades, it does not stop dead
    // The fade takes 480 samples, and one more 32-sample chunk is allowed. Exact zeros after it
    // mean that neither the old tail nor the noise still in the predelay reaches the new model.
    for (std::size_t i = 512; i < h.l.size(); ++i) {
      ASSERT_EQ(h.l[i], 0.0f) << int(par[0]) << "->" << int(par[1]) << " " << i;
      ASSERT_EQ(h.r[i], 0.0f) << int(par[0]) << "->" << int(par[1]) << " " << i;
    }
    EXPECT_EQ(e.modelo_ativo, par[1]);
    EXPECT_EQ(e.ganho_modelo, 1.0f);
  }
}

TEST(Reverb, SemReflexoesQuandoZeroOuSemToques) {
  for (Modelo m : {Modelo::plate, Modelo::spring, Modelo::reverse}) {
    ParametrosDoReverb p;
    p.modelo = m;
    p.reflexoes = 1;
    EstadoDoReverb a, b;
    Estereo x = rodar(a, p, Estereo{ruido(4800), ruido(4800, 2)});
    p.reflexoes = 0;
    Estereo y = rodar(b, p, Estereo{ruido(4800), ruido(4800, 2)});
    // These three models have no early reflections to add, so the level must not change a single
    // sample. The hall below is the counter-check that the parameter does act elsewhere.
    EXPECT_EQ(x.l, y.l) << int(m);
  }
  ParametrosDoReverb p;
  p.modelo = Modelo::hall;
  p.reflexoes = 1;
  EstadoDoReverb a, b;
  Estereo x = rodar(a, p, Estereo{ruido(4800), ruido(4800, 2)});
  p.reflexoes = 0;
  Estereo y = rodar(b, p, Estereo{ruido(4800), ruido(4800, 2)});
  EXPECT_NE(x.l, y.l);
}

TEST(Reverb, TrocaDeTaxaRefazAsLinhas) {
  ParametrosDoReverb p;
  EstadoDoReverb e;
  rodar(e, p, Estereo{ruido(9600), ruido(9600, 2)}, 44100);
  // 0.696 * 44100 = 30693.6, cut to 30693, plus 8 gives 30701 samples.
  EXPECT_EQ(e.linha_de_entrada.amostras.size(), static_cast<std::size_t>(0.696f * 44100) + 8);
  Estereo h = rodar(e, p, silencio(4800), 48000);
  // 4800 samples outlast the predelay, so noise kept from the 44.1 kHz run would show up here.
  for (float v : h.l) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(e.linha_de_entrada.amostras.size(), static_cast<std::size_t>(0.696f * 48000) + 8);
  EXPECT_EQ(e.taxa, 48000u);
}

TEST(Reverb, AlvosDoDecaimento) {
  struct Caso {
    Modelo modelo;
    float dado, usado;
  } casos[] = {{Modelo::hall, 50, 30},   {Modelo::hall, 0.01f, 0.1f}, {Modelo::reverse, 50, 2},
               {Modelo::reverse, 0.1f, 0.3f}, {Modelo::gated, 50, 2.5f}, {Modelo::gated, 0.2f, 2.5f},
               {Modelo::room, std::nanf(""), 0.1f}};
  // The usual range is 0.1 to 30 s and the reverse model's is 0.3 to 2 s, while the gated model
  // uses 2.5 s whatever is asked. NaN ends up at the lower limit.
  for (const Caso& c : casos) {
    ParametrosDoReverb p;
    p.modelo = c.modelo;
    p.decaimento_s = c.dado;
    EstadoDoReverb e;
    rodar(e, p, silencio(32));
    EXPECT_FLOAT_EQ(e.decaimento_atual, c.usado) << int(c.modelo) << " " << c.dado;
  }
}

TEST(Reverb, CortesDeSaidaLigamComoPedido) {
  struct Caso {
    float baixo, alto;
    bool altas, baixas;
  } casos[] = {{9, 12000, false, true}, {80, 19990, true, false}, {80, 12000, true, true}};
  for (const Caso& c : casos) {
    ParametrosDoReverb p;
    p.corte_baixo_hz = c.baixo;
    p.corte_alto_hz = c.alto;
    EstadoDoReverb e;
    rodar(e, p, silencio(32));
    // The two checks look at different entries of cortes_saida, so each entry must have received
    // the settings.
    EXPECT_EQ(e.cortes_saida[0].passa_altas_ligado, c.altas) << c.baixo;
    EXPECT_EQ(e.cortes_saida[1].passa_baixas_ligado, c.baixas) << c.alto;
  }
}

TEST(Reverb, GatedFechaDepoisDaRetencao) {
  // For this model 0.3 s acts as the gate's hold, while the tail itself decays over a fixed 2.5 s.
  ParametrosDoReverb p = cauda(Modelo::gated, 0.3f);
  EstadoDoReverb e;
  rodar(e, p, Estereo{ruido(24000), ruido(24000, 2)});
  Estereo h = rodar(e, p, silencio(48000));
  // The envelope falls below 0.01 within some ms; the gate then holds 0.3 s and closes in ms.
  double antes = 0, depois = 0;
  for (std::size_t i = 4800; i < 9600; ++i) antes += h.l[i] * h.l[i];
  // Sample 19200 is 400 ms into the silence, past the hold. A 2.5 s tail would still be sounding
  // there, so only a closed gate explains the missing energy; the first sum, from 100 to 200 ms,
  // shows it was open before.
  for (std::size_t i = 19200; i < 48000; ++i) depois += h.l[i] * h.l[i];
  EXPECT_GT(antes, 1e-4);
  EXPECT_LT(depois, 1e-12);
}

TEST(Reverb, JanelaDoReverso) {
  struct Caso {
    float decaimento, janela;
  } casos[] = {{10, 2.5f * fs}, {0.01f, 0.1f * fs}, {1, 1.0f * fs}};
  // The window is the decay time in samples, limited to 0.1 to 2.5 s: 10 s becomes 120000 samples
  // and 0.01 s becomes 4800. These limits are not those of decaimento_atual, which stays within
  // 0.3 to 2 s for this model.
  for (const Caso& c : casos) {
    ParametrosDoReverb p;
    p.modelo = Modelo::reverse;
    p.decaimento_s = c.decaimento;
    EstadoDoReverb e;
    rodar(e, p, silencio(64));
    EXPECT_FLOAT_EQ(e.reverso[0].janela, c.janela) << c.decaimento;
  }
}

TEST(Reverb, TanqueDaPlacaNasTaxas) {
  // At 29761 Hz with size factor 1 the plate's loops are their nominal lengths.
  ParametrosDoReverb p;
  p.modelo = ModeloDoReverbQz::plate;
  p.tamanho = 0.5f;
  EstadoDoReverb e;
  rodar(e, p, silencio(32), 29761);
  EXPECT_FLOAT_EQ(e.placa[0].decaimento.laco, 10645.0f);
  EXPECT_FLOAT_EQ(e.placa[1].decaimento.laco, 10944.0f);
  // 1.4 * 4453 + 32 = 6266.2, cut to 6266, plus 8 gives 6274 samples.
  EXPECT_EQ(e.placa[0].linhas[1].amostras.size(), static_cast<std::size_t>(1.4f * 4453 + 32) + 8);
}

TEST(Reverb, MolaCalculaNoPrimeiroPedaco) {
  ParametrosDoReverb p;
  p.modelo = ModeloDoReverbQz::spring;
  EstadoDoReverb e;
  // A single 32-sample chunk has to be enough to set the gains and cuts on both sides.
  rodar(e, p, silencio(32));
  for (const LadoDaMola& m : e.mola) {
    EXPECT_GT(m.decaimento.ganho_medio, 0.0f);
    EXPECT_TRUE(m.cortes.passa_altas_ligado);
    EXPECT_TRUE(m.cortes.passa_baixas_ligado);
  }
  // The two sides need different delays; equal ones would bring their echoes back together.
  EXPECT_GT(e.mola[1].atraso, e.mola[0].atraso);
}

// With steady parameters the spring depends on no block size: its all-pass chains, run a chunk
// at a time (and per sample where the chunk is cut short by the block), give the same bits for
// blocks of 1 sample, of a few, and around the 32-sample chunk, as one long block does.
TEST(Reverb, MolaDaOsMesmosBitsEmQualquerBloco) {
  ParametrosDoReverb p;
  p.modelo = ModeloDoReverbQz::spring;
  p.mix = 0.6f;
  const Estereo entrada{ruido(6000), ruido(6000, 2)};
  EstadoDoReverb e;
  const Estereo inteiro = rodar(e, p, entrada);
  for (std::size_t bloco : {1u, 2u, 3u, 4u, 7u, 31u, 33u, 500u}) {
    // Each block size starts from a fresh state, as the reference run did.
    EstadoDoReverb f;
    Estereo s = entrada;
    for (std::size_t i = 0; i < s.l.size(); i += bloco) {
      // The last block may be shorter: blocks of 7 cover 5999 samples and leave one.
      const std::size_t n = std::min(bloco, s.l.size() - i);
      processar_reverb(f, p, fs, std::span<float>(s.l).subspan(i, n), std::span<float>(s.r).subspan(i, n));
    }
    for (std::size_t i = 0; i < s.l.size(); ++i) {
      // Comparing bits is stricter than ==, which takes 0 and -0 as equal.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(s.l[i]), std::bit_cast<std::uint32_t>(inteiro.l[i])) << bloco << " " << i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(s.r[i]), std::bit_cast<std::uint32_t>(inteiro.r[i])) << bloco << " " << i;
    }
  }
}

TEST(Reverb, DecaimentoEmBandasDaOGanhoDeCadaLaco) {
  ParametrosDoReverb s;
  s.graves_mult = 8;   // acts as 4
  s.agudos_mult = 2;   // acts as 1
  DecaimentoEmBandas d;
  ajustar_decaimento(d, 1000, 48000, s, 2);
  // A loop of 1000 samples must lose its share of 60 dB on each pass: with 2 s at 48 kHz the gain
  // is 10^-0.03125, about 0.931.
  EXPECT_FLOAT_EQ(d.ganho_medio, std::pow(10.0f, -3.0f * 1000 / (2 * 48000)));
  // The low band is stored as a ratio to the middle gain, so the product is its real loop gain.
  // With the multiplier limited to 4, the lows decay over 4 * 2 = 8 s.
  EXPECT_FLOAT_EQ(d.razao_graves * d.ganho_medio, std::pow(10.0f, -3.0f * 1000 / (8 * 48000)));
  EXPECT_FLOAT_EQ(d.razao_agudos, 1.0f);
  DecaimentoEmBandas curto;
  ajustar_decaimento(curto, 1000, 48000, s, 0.01f);  // below 0.05 s counts as 0.05 s
  EXPECT_FLOAT_EQ(curto.ganho_medio, std::pow(10.0f, -3.0f * 1000 / (0.05f * 48000)));
}

TEST(Reverb, SemModulacaoOsDeslocamentosVoltamAZero) {
  ParametrosDoReverb p;
  p.modulacao = 1;
  EstadoDoReverb e;
  rodar(e, p, Estereo{ruido(9600), ruido(9600, 2)});
  float maior = 0;
  for (const LinhaDaRede& r : e.rede) maior = std::max(maior, std::fabs(r.deslocamento));
  // The lines must really have been moved by more than a sample, or finding zeros later would
  // prove nothing.
  EXPECT_GT(maior, 1.0f);
  // Modulation off: the offsets glide to 0 within one 32-sample chunk (the smoothed depth
  // needs a few chunks to reach 0 first).
  p.modulacao = 0;
  rodar(e, p, Estereo{ruido(48000), ruido(48000, 2)});
  for (const LinhaDaRede& r : e.rede) EXPECT_NEAR(r.deslocamento, 0.0f, 1e-4f);
}

TEST(Reverb, ShimmerSemIntervaloSeguraAFase) {
  ParametrosDoReverb p;
  p.modelo = Modelo::shimmer;
  p.shimmer = 0.7f;
  p.intervalo_st = 0;
  EstadoDoReverb e;
  rodar(e, p, Estereo{ruido(4800), ruido(4800, 2)});
  // With no pitch shift the phase must stand still, yet the feedback path keeps working; an octave
  // up in the second state makes the phase move.
  EXPECT_EQ(e.fase_shimmer, 0.0f);
  EXPECT_NE(e.retorno_shimmer, 0.0f);  // an unshifted echo of the tail is fed back
  p.intervalo_st = 12;
  EstadoDoReverb f;
  rodar(f, p, Estereo{ruido(4800), ruido(4800, 2)});
  EXPECT_NE(f.fase_shimmer, 0.0f);
}

TEST(Reverb, EntradaNaoFinitaNaoFicaPresa) {
  // The models are taken by number, 0 to 9, so a model added after these is not covered until the
  // bound is raised.
  for (std::uint8_t m = 0; m < 10; ++m) {
    ParametrosDoReverb p;
    p.modelo = static_cast<Modelo>(m);
    p.shimmer = 1;
    // The longest decay with full shimmer keeps the most signal circulating, so a NaN that got
    // into a loop would still be there in the second run.
    p.decaimento_s = 30;
    EstadoDoReverb e;
    Estereo s{ruido(4800), ruido(4800, 2)};
    s.l[50] = std::nanf("");
    s.r[60] = std::numeric_limits<float>::infinity();
    Estereo h = rodar(e, p, s);
    Estereo depois = rodar(e, p, Estereo{ruido(48000, 3), ruido(48000, 4)});
    for (std::size_t i = 0; i < depois.l.size(); ++i) {
      ASSERT_TRUE(std::isfinite(depois.l[i]) && std::isfinite(depois.r[i])) << int(m) << " " << i;
    }
    // The block that contained the NaN and the infinity must itself come out finite, not just the
    // ones after it.
    for (float v : h.l) ASSERT_TRUE(std::isfinite(v)) << int(m);
  }
}


// A rate of 0 (a plan that says `taxa` 0) runs as 1 Hz: every model stays finite, and so do
// the smallest real rates.
TEST(Reverb, TaxaZeroEMinusculasFicamFinitas) {
  for (std::uint32_t taxa : {0u, 1u, 2u, 7u}) {
    for (std::uint8_t m = 0; m < 10; ++m) {
      ParametrosDoReverb p;
      p.modelo = static_cast<Modelo>(m);
      p.shimmer = 0.5f;
      p.mix = 0.7f;
      auto e = std::make_unique<EstadoDoReverb>();
      // The raw rate goes in, 0 included; dividing by it unguarded would give infinities or NaN,
      // which the loop below would catch on either channel.
      Estereo s = rodar(*e, p, Estereo{ruido(9600), ruido(9600, 2)}, taxa);
      for (std::size_t i = 0; i < s.l.size(); ++i) {
        ASSERT_TRUE(std::isfinite(s.l[i]) && std::isfinite(s.r[i])) << taxa << " " << int(m) << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace qz::dsp

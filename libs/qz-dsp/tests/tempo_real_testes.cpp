// Once an effect's state is prepared for its rate, processing must not allocate: the engine runs
// it on the audio thread. Every allocation in this binary is counted while a window is open.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "qz-dsp/biquad.hpp"
#include "qz-dsp/delay.hpp"
#include "qz-dsp/dinamica.hpp"
#include "qz-dsp/eq.hpp"
#include "qz-dsp/espaco.hpp"
#include "qz-dsp/espectro.hpp"
#include "qz-dsp/reverb.hpp"
#include "qz-dsp/tercos.hpp"

// Counting replacements of the global operator new and delete (alocacoes_contadas.cpp).
extern std::atomic<bool> contando;
extern std::atomic<long> alocacoes;

namespace qz::dsp {
namespace {

// Counts the allocations made by f.
template <typename F>
long alocacoes_em(F&& f) {
  alocacoes = 0;
  contando = true;
  f();
  contando = false;
  return alocacoes.load();
}

constexpr std::uint32_t fs = 48000;

struct Blocos {
  std::vector<float> l = std::vector<float>(512), r = std::vector<float>(512), chave = std::vector<float>(512);
  void encher(int k) {
    for (std::size_t i = 0; i < l.size(); ++i) {
      l[i] = 0.3f * static_cast<float>((i * 7 + k * 13) % 17) / 17.0f - 0.15f;
      r[i] = -l[i] * 0.7f;
      chave[i] = 0.5f * l[i];
    }
  }
};

TEST(TempoReal, ProcessarNaoAlocaDepoisDePreparar) {
  Blocos b;
  CadeiaDeBiquads cadeia;
  reservar_biquads(cadeia, 8);
  const std::vector<CoeficientesBiquad> a{{0.2, 0.3, 0.1, -0.9, 0.4}};
  const std::vector<CoeficientesBiquad> c{{0.2, 0.3, 0.1, -0.9, 0.4}, {1, 0.1, 0, 0.2, 0}, {0.5, 0, 0, 0, 0}};
  auto eq = std::make_unique<EstadoDoEq>(criar_estado_de_eq());
  ParametrosDoEq peq;
  peq.bandas[0].ligada = true;
  peq.bandas[0].ganho_db = 6;
  peq.bandas[0].dinamica = DinamicaDaBanda{-20, -6, 5, 50};
  peq.hpf = CorteDoEq{80, 24, true};
  peq.auto_ganho = true;
  EstadoDoCompressor comp;
  ParametrosDoCompressor pcomp;
  pcomp.limiar_db = -20;
  pcomp.razao = 4;
  pcomp.hpf_hz = 100;
  pcomp.teto_db = -1.0f;
  EstadoDoPortao portao;
  ParametrosDoPortao pgate;
  pgate.limiar_db = -30;
  pgate.faixa_db = -60;
  pgate.antecipacao_ms = 5;
  preparar_portao(portao, fs);
  auto delay = std::make_unique<EstadoDoDelay>();
  preparar_linhas_do_delay(*delay, fs);
  ParametrosDoDelay pdelay;
  auto reverb = std::make_unique<EstadoDoReverb>();
  preparar_reverb(*reverb, fs);
  ParametrosDoReverb preverb;
  EstadoDoEspaco espaco;
  preparar_espaco(espaco, fs);
  EstadoDoEco eco;
  preparar_eco(eco, fs);
  EstadoDoEspectro espectro = criar_espectro(fs);
  EstadoDosTercos tercos = criar_tercos(fs);
  std::array<float, 96> valores{};

  long n = alocacoes_em([&] {
    for (int k = 0; k < 40; ++k) {
      b.encher(k);
      // Parameters change as the blocks go by: fades, model switches, new look-ahead.
      trocar_coeficientes(cadeia, k % 2 ? a : c);
      processar_biquads(cadeia, b.l);
      peq.bandas[0].ganho_db = static_cast<float>(k % 7);
      peq.bandas[1].ligada = k > 20;
      peq.solo = k > 30 ? std::optional<std::uint64_t>(0) : std::nullopt;
      ChavesDoEq chaves{};
      chaves[0] = b.chave;
      processar_eq(*eq, peq, fs, b.l, std::span<float>(b.r), chaves);
      pcomp.hpf_hz = k > 10 ? 150.0f : 100.0f;
      comprimir(comp, pcomp, fs, b.l, std::span<const float>(b.chave));
      pgate.modelo = static_cast<ModeloDoPortao>(k % 3);
      pgate.antecipacao_ms = k > 15 ? 8.0f : 5.0f;
      processar_portao(portao, pgate, fs, b.r, std::span<const float>(b.chave));
      pdelay.modelo = static_cast<ModeloDoDelayQz>((k / 4) % 10);
      processar_delay(*delay, pdelay, fs, b.l, b.r);
      preverb.modelo = static_cast<ModeloDoReverbQz>((k / 4) % 10);
      preverb.pre_atraso_ms = static_cast<float>(k);
      processar_reverb(*reverb, preverb, fs, b.l, b.r);
      processar_espaco(espaco, ParametrosDoEspaco{0.5f, 0.5f, 10, 1, 0.5f}, fs, b.l, b.r);
      processar_eco_do_espaco(eco, ParametrosDoEco{static_cast<float>(100 + k), 0.5f, 5000, 0.5f, k % 2 == 0}, fs,
                              b.l, b.r);
      analisar_espectro(espectro, b.l);
      ler_espectro(espectro, valores);
      acumular_tercos(tercos, b.l);
      ler_tercos(tercos, valores);
    }
  });
  EXPECT_EQ(n, 0);
  // The window does see allocations: a state that was never prepared makes its lines.
  auto novo = std::make_unique<EstadoDoDelay>();
  EXPECT_GT(alocacoes_em([&] { processar_delay(*novo, pdelay, fs, b.l, b.r); }), 0);
}

}  // namespace
}  // namespace qz::dsp

namespace qz::dsp {
namespace {

// A rate no engine uses (0, 1 Hz, a few Hz) must not make any effect read or write out of
// bounds, nor give out a sample that is not a number or runs away; what it sounds like does not
// matter. Each effect gets the same input (peaks of 0.15) and must give out finite samples within
// +24 dB of it, and the analysers finite levels.
TEST(TaxasEstranhas, NenhumEfeitoSaiDosLimites) {
  constexpr float LIMITE = 2.4f;
  for (std::uint32_t taxa : {0u, 1u, 7u, 33u}) {
    Blocos b;
    const auto dentro = [&](const std::string& efeito) {
      for (const auto* canal : {&b.l, &b.r})
        for (std::size_t i = 0; i < canal->size(); ++i) {
          const float x = (*canal)[i];
          if (!std::isfinite(x) || std::fabs(x) > LIMITE) {
            ADD_FAILURE() << efeito << " at " << taxa << " Hz: sample " << i << " is " << x;
            return;
          }
        }
      b.encher(1);
    };
    b.encher(1);
    const float f = static_cast<float>(taxa);
    auto eq = std::make_unique<EstadoDoEq>(criar_estado_de_eq());
    ParametrosDoEq peq;
    peq.bandas[0].ligada = true;
    peq.bandas[0].ganho_db = 6;
    peq.hpf = CorteDoEq{80, 24, true};
    processar_eq(*eq, peq, f, b.l, std::span<float>(b.r));
    dentro("eq");
    EstadoDoCompressor comp;
    ParametrosDoCompressor pc;
    pc.hpf_hz = 100;
    comprimir_sem_chave(comp, pc, f, b.l);
    dentro("compressor");
    EstadoDoPortao portao;
    ParametrosDoPortao pg;
    pg.antecipacao_ms = 10;
    pg.filtro_hz = 100;
    processar_portao_sem_chave(portao, pg, f, b.l);
    dentro("gate");
    for (std::uint8_t m = 0; m < 10; ++m) {
      auto delay = std::make_unique<EstadoDoDelay>();
      ParametrosDoDelay pd;
      pd.modelo = static_cast<ModeloDoDelayQz>(m);
      processar_delay(*delay, pd, taxa, b.l, b.r);
      dentro("delay " + std::to_string(m));
      auto reverb = std::make_unique<EstadoDoReverb>();
      ParametrosDoReverb pr;
      pr.modelo = static_cast<ModeloDoReverbQz>(m);
      processar_reverb(*reverb, pr, taxa, b.l, b.r);
      dentro("reverb " + std::to_string(m));
    }
    EstadoDoEspaco espaco;
    processar_espaco(espaco, ParametrosDoEspaco{0.5f, 0.5f, 100, 1, 1}, taxa, b.l, b.r);
    dentro("space");
    EstadoDoEco eco;
    processar_eco_do_espaco(eco, ParametrosDoEco{500, 0.5f, 5000, 1, true}, taxa, b.l, b.r);
    dentro("echo");
    EstadoDoEspectro espectro = criar_espectro(taxa);
    analisar_espectro(espectro, b.l);
    for (float v : espectro.valores) EXPECT_TRUE(std::isfinite(v)) << "spectrum at " << taxa << " Hz: " << v;
    EstadoDosTercos tercos = criar_tercos(taxa);
    acumular_tercos(tercos, b.l);
    std::array<float, 31> niveis{};
    const std::size_t n = ler_tercos(tercos, niveis);
    for (std::size_t k = 0; k < n; ++k)
      EXPECT_TRUE(std::isfinite(niveis[k]) && niveis[k] >= 0)
          << "third " << k << " at " << taxa << " Hz: " << niveis[k];
  }
}

}  // namespace
}  // namespace qz::dsp

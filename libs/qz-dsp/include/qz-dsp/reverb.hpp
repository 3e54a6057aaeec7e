#pragma once
// Algorithmic stereo reverb with ten models. Each model picks a preset that names one of three
// tanks - a 16-line feedback delay network, a figure-of-eight plate or a spring - and three
// models add a voice after the tank (shimmer, gate, reverse). Around the tank: predelay with a
// crossfade, early reflections, stereo width, output cuts, dry/wet mix, and a 10 ms fade-out,
// clear and fade-in on every model change so the old model's tail never sounds through the new.
//
// Every feedback loop has a three-band decay filter whose gains make each band fall 60 dB in
// its own decay time.
//
// Real-time use: preparar_reverb makes every line for a rate (allocates; call it off the audio
// thread when the rate is known). processar_reverb calls it too and then allocates nothing
// unless the rate changed.

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "qz-dsp/pecas.hpp"

namespace qz::dsp {

enum class ModeloDoReverbQz : std::uint8_t {
  hall, room, plate, chamber, cathedral, spring, ambience, shimmer, gated, reverse
};

// Parameters of a "reverb-qz" stage, with the plan's defaults. The reverb clamps every value.
struct ParametrosDoReverb {
  float decaimento_s = 2.2f;
  float pre_atraso_ms = 20;
  float tamanho = 0.6f;
  float difusao = 0.8f;
  float modulacao = 0.4f;
  float graves_mult = 1.1f;
  float agudos_mult = 0.5f;
  float cruzamento_graves_hz = 250;
  float cruzamento_agudos_hz = 4000;
  float corte_baixo_hz = 80;
  float corte_alto_hz = 12000;
  float reflexoes = 0.5f;
  float largura = 1;
  float mix = 1;
  float shimmer = 0;
  float intervalo_st = 12;
  ModeloDoReverbQz modelo = ModeloDoReverbQz::hall;
  bool operator==(const ParametrosDoReverb&) const = default;
};

enum class NucleoDoReverb : std::uint8_t { Fdn, Placa, Mola };

struct ToqueInicial {
  float tempo_ms, ganho, pan;  // pan -1 fully left, +1 fully right
};

struct PresetDoReverb {
  NucleoDoReverb nucleo;
  std::span<const ToqueInicial> toques_iniciais;  // empty: no early reflections
  std::array<float, 4> difusores_ms;
  float linha_min_ms, linha_max_ms;  // length range of the network lines
  float difusao_max;
  float modulacao_ms;
  float fator_lfo;
  float ganho_de_saida;
};

const PresetDoReverb& preset_do_reverb(ModeloDoReverbQz modelo);

// Three-band decay filter of one feedback loop.
struct DecaimentoEmBandas {
  float graves_hz = 0, taxa_graves = 0, coef_graves = 0, estado_graves = 0;
  float agudos_hz = 0, taxa_agudos = 0, coef_agudos = 0, estado_agudos = 0;
  float laco = 0, taxa = 0, decaimento = 0, chave = 0, graves_cache = 0, agudos_cache = 0;
  float ganho_medio = 0, razao_graves = 0, razao_agudos = 0;
};

struct LinhaDaRede {
  LinhaDeAtraso linha;
  float comprimento = 0;  // current length L_i, samples
  DecaimentoEmBandas decaimento;
  float fase_lfo = 0;
  float deslocamento = 0;  // modulation offset, samples
  float passo = 0;         // its per-sample step
};

struct MetadeDaPlaca {
  // First all-pass, first delay, second all-pass, second delay.
  std::array<LinhaDeAtraso, 4> linhas;
  DecaimentoEmBandas decaimento;
  float fase_lfo = 0;
  float ultima_saida = 0;
};

struct PassaTudoDaMola {
  float entrada = 0, saida = 0;  // previous input and output
};

struct LadoDaMola {
  LinhaDeAtraso linha;
  float atraso = 0;
  std::array<PassaTudoDaMola, 40> passa_tudo{};
  DecaimentoEmBandas decaimento;
  ParDeCortes cortes;
};

// The network's sixteen decay filters lane by lane, so that they run as one vector: each
// chunk copies the coefficients from the lines' DecaimentoEmBandas (which keep the cache), and
// the two filter states of the network live here only.
struct DecaimentosDaRede {
  std::array<float, 16> coef_graves{}, coef_agudos{}, razao_graves{}, razao_agudos{}, ganho_medio{};
  std::array<float, 16> estado_graves{}, estado_agudos{};
};

struct EstadoDoReverb {
  std::uint32_t taxa = 0;
  LinhaDeAtraso linha_de_entrada;  // predelay and early reflections
  std::array<LinhaDeAtraso, 4> difusores;
  std::array<LinhaDaRede, 16> rede;
  DecaimentosDaRede decaimentos_rede;
  std::array<MetadeDaPlaca, 2> placa;
  std::array<LadoDaMola, 2> mola;
  LinhaDeAtraso linha_shimmer;
  float janela_shimmer = 0;
  float fase_shimmer = 0;
  float retorno_shimmer = 0;  // feedback sample added to the next input
  float razao_shimmer = 1;    // pitch ratio of the chunk's interval
  float envelope_portao = 0, segura_portao = 0, ganho_portao = 0;
  std::array<LeitorReverso, 2> reverso;
  std::array<ParDeCortes, 2> cortes_saida;
  ParDeCortes cortes_shimmer;
  ParametrosDoReverb suavizados;
  bool suavizados_vazio = true;
  float decaimento_atual = 0;
  float mix_atual = 0, largura_atual = 0, reflexoes_atual = 0, shimmer_atual = 0;
  float tamanho_atual = 0;
  float pre_atual = 0, pre_anterior = 0;
  std::uint32_t cruzamento_restante = 0;
  float ganho_modelo = 0;
  float ganho_entrada = 0;
  ModeloDoReverbQz modelo_ativo = ModeloDoReverbQz::hall;
  bool fresco = true;  // lines just made: the next call starts from the plan's values
};

// Processes the left block's length of both channels in place (the right block holds at least
// as many samples; with fewer, the shorter length is used).
void processar_reverb(EstadoDoReverb& estado, const ParametrosDoReverb& parametros, std::uint32_t taxa,
                      std::span<float> esquerdo, std::span<float> direito);

// Makes every line anew, all zero, when the rate changed or none exist yet.
void preparar_reverb(EstadoDoReverb& estado, std::uint32_t taxa);

// Brings a loop's gains and crossover coefficients up to date (cached: cheap when nothing moved).
void ajustar_decaimento(DecaimentoEmBandas& d, float laco, float taxa, const ParametrosDoReverb& suavizados,
                        float decaimento_s);

// Per-chunk upkeep of the tank (line lengths, decay filters, modulation) and of the active
// model's voice (shimmer ratio, reverse window).
void atualizar_tanque(EstadoDoReverb& estado, const ParametrosDoReverb& suavizados, float decaimento_s,
                      float tamanho, const PresetDoReverb& preset);

}  // namespace qz::dsp

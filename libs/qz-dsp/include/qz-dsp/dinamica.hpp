#pragma once
// Dynamics: a feed-forward compressor (soft knee, peak or RMS detection, side-chain high-pass and
// key, automatic release, drive, mix, output ceiling) and a gate that also serves as downward
// expander and ducker (hold, hysteresis, range, side-chain filters, look-ahead, listen).
//
// One state per channel; a stereo path runs two states with the same parameters and key, with no
// link between them. The meters are read from the states after each block.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qz-dsp/biquad.hpp"

namespace qz::dsp {

// Decibels to a linear gain in 32-bit floats; -120 dB or less, or NaN, gives exactly 0.
float linear_de_db(float db);

// Parameters of a "comp" stage (the plan's record without its key source name).
struct CompDoPlano {
  // Required in the plan: threshold, ratio (below 1 counts as 1), attack, release, makeup.
  float limiar_db = 0;
  float razao = 1;
  float ataque_ms = 0;
  float solta_ms = 0;
  float ganho_db = 0;
  // Optional in the plan, with its defaults.
  float joelho_db = 0;  // 0 or less: hard knee
  bool rms = false;
  float hpf_hz = 0;     // side-chain high-pass; 0 or less: off
  bool solta_auto = false;
  float entrada_db = 0;
  float cor = 0;        // tanh drive; 0 or less: off
  float mix = 1.0f;
  std::optional<float> teto_db;  // output ceiling
};

struct EstadoDoCompressor {
  SecaoBiquad filtro{0, 0, 0, 0, 0, 0, 0};
  float envelope_db = 0;
  float envelope_lento_db = 0;
  float media_quadratica = 0;
  float filtro_atual_hz = 0;
  float teto_reducao_db = 0;
  float reducao_db = 0;  // meter: largest total gain reduction of the last block, dB
  float ganho_atual = 0;
  float entrada_atual = 0;
  float mix_atual = 0;
  bool preparado = false;
};

// Compresses one channel in place. With a key the detector follows it instead of the block
// (positions past its end read as 0).
void comprimir(EstadoDoCompressor& estado, const CompDoPlano& parametros, float taxa,
               std::span<float> bloco, std::optional<std::span<const float>> chave);
void comprimir_sem_chave(EstadoDoCompressor& estado, const CompDoPlano& parametros, float taxa,
                         std::span<float> bloco);

enum class ModeloDoGateNoPlano : std::uint8_t { gate, expander, ducker };

// Parameters of a "gate" stage (the plan's record without its key source name).
struct GateDoPlano {
  // Required in the plan. faixa_db is the gain when fully closed (-120 or less: full
  // attenuation); the attack counts as at least 0.05 ms and the release as at least 1 ms.
  float limiar_db = 0;
  float faixa_db = 0;
  float ataque_ms = 0;
  float segura_ms = 0;
  float solta_ms = 0;
  // Optional in the plan, with its defaults.
  float filtro_hz = 0;    // side-chain high-pass; 0 or less: off
  ModeloDoGateNoPlano modelo = ModeloDoGateNoPlano::gate;
  float razao = 0;        // expander ratio; 0 acts as 2:1
  float filtro_alto_hz = 0;   // side-chain low-pass; 0 or less: off
  float antecipacao_ms = 0;   // look-ahead, 0..10 ms
  float histerese_db = 0;
  bool rms = false;
  bool escutar = false;   // output the filtered side-chain
};

struct EstadoDoPortao {
  std::vector<float> atraso;  // look-ahead ring of the audio
  SecaoBiquad passa_altas{0, 0, 0, 0, 0, 0, 0};
  SecaoBiquad passa_baixas{0, 0, 0, 0, 0, 0, 0};
  std::uint64_t escrita = 0;
  std::uint64_t antecipacao = 0;
  std::uint64_t antecipacao_anterior = 0;
  float envelope = 0;
  std::uint32_t segura = 0;
  float passa_altas_hz = 0;
  float passa_baixas_hz = 0;
  float media_quadratica = 0;
  float reducao_expansor_db = 0;
  float pico = 0;
  float taxa = 0;
  float reducao_db = 0;  // meter: attenuation of the last block, 0..120 dB
  float faixa_atual = 0;
  std::uint32_t troca_antecipacao = 0;
  float ultimo_ganho = 0;
  float ganho_na_troca = 0;
  std::uint32_t troca_modelo = 0;
  float escuta_atual = 0;
  bool aberto = false;
  bool preparado = false;
  std::uint8_t modelo_atual = 0;
};

// Sizes the look-ahead line for the rate (allocates; call off the audio thread). processar_portao
// does it itself when the state was not prepared for this rate.
void preparar_portao(EstadoDoPortao& estado, float taxa);

void processar_portao(EstadoDoPortao& estado, const GateDoPlano& parametros, float taxa,
                      std::span<float> bloco, std::optional<std::span<const float>> chave);
void processar_portao_sem_chave(EstadoDoPortao& estado, const GateDoPlano& parametros, float taxa,
                                std::span<float> bloco);

// The look-ahead in samples, round(clamp(ms, 0, 10) x 0.001 x max(rate, 0)) in 32-bit floats,
// halves away from zero; NaN gives 0 and the count saturates at 4294967295. The engine counts it
// as the stage's latency.
std::uint32_t amostras_de_antecipacao(const GateDoPlano& parametros, std::uint32_t taxa);
std::uint32_t amostras_de_antecipacao(float antecipacao_ms, float taxa);

}  // namespace qz::dsp

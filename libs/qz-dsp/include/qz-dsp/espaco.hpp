#pragma once
// The two simple time-based effects: a room (eight damped feedback combs and four series
// all-passes per channel, a stereo spread and a pre-delay) and an echo (a stereo delay of up to
// two seconds with damped feedback and ping-pong). Both work in 32-bit floats on a stereo pair
// in place and smooth every parameter with a 10 ms one-pole per sample.
//
// Real-time use: preparar_espaco and preparar_eco build the rings for a rate (allocate; call
// them off the audio thread). The processing calls do it themselves on a rate change.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qz::dsp {

// Parameters of a "reverb" stage.
struct ParametrosDoEspaco {
  float tamanho = 0;        // 0..1: comb feedback 0.28 x tamanho + 0.7
  float amortecimento = 0;  // 0..1: comb damping 0.4 x amortecimento
  float pre_atraso_ms = 0;  // 0..250
  float largura = 0;        // 0..1
  float mix = 0;            // 0..1
  bool operator==(const ParametrosDoEspaco&) const = default;
};

// Parameters of a "delay" stage.
struct ParametrosDoEco {
  float tempo_ms = 0;       // 1..2000
  float realimentacao = 0;  // 0..0.95
  float corte_hz = 0;       // damping of the feedback, 200..20000
  float mix = 0;            // 0..1
  bool pingue_pongue = false;
  bool operator==(const ParametrosDoEco&) const = default;
};

struct CombDoEspaco {
  std::vector<float> linha;
  std::size_t posicao = 0;
  float memoria = 0;  // one-pole damping memory
};

struct PassaTudoDoEspaco {
  std::vector<float> linha;
  std::size_t posicao = 0;
};

struct CanalDoEspaco {
  std::array<CombDoEspaco, 8> combs;
  std::array<PassaTudoDoEspaco, 4> passa_tudo;
};

struct EstadoDoEspaco {
  std::uint32_t taxa = 0;
  std::array<CanalDoEspaco, 2> canais;  // left (spread 0), right (spread 23)
  std::vector<float> pre_atraso;        // floor(rate / 4) + 2 samples
  std::size_t posicao_pre = 0;
  float realimentacao = 0, amortecimento = 0, mix = 0, largura = 0;  // smoothed
  bool ajustado = false;
};

struct EstadoDoEco {
  std::uint32_t taxa = 0;
  std::vector<float> esq, dir;  // floor(2 x rate) + 2 samples each
  std::size_t posicao = 0;
  float memoria_esq = 0, memoria_dir = 0;
  float realimentacao = 0, mix = 0, pingue = 0;  // smoothed
  bool ajustado = false;
  std::size_t atraso = 0;           // delay in force, samples
  std::size_t atraso_anterior = 0;  // delay before the running crossfade
  std::uint32_t cruzamento = 0;     // samples left in the time crossfade
};

// The comb or all-pass lines of one channel, lengths round(rate x (base + spread) / 44100).
std::array<CombDoEspaco, 8> linhas_de_comb(std::uint32_t espalhamento, std::uint32_t taxa);
std::array<PassaTudoDoEspaco, 4> linhas_passa_tudo(std::uint32_t espalhamento, std::uint32_t taxa);

void preparar_espaco(EstadoDoEspaco& estado, std::uint32_t taxa);
void preparar_eco(EstadoDoEco& estado, std::uint32_t taxa);

// Each processes min(left, right) samples in place.
void processar_espaco(EstadoDoEspaco& estado, const ParametrosDoEspaco& parametros, std::uint32_t taxa,
                      std::span<float> esquerdo, std::span<float> direito);
void processar_eco_do_espaco(EstadoDoEco& estado, const ParametrosDoEco& parametros, std::uint32_t taxa,
                             std::span<float> esquerdo, std::span<float> direito);

}  // namespace qz::dsp

#pragma once
// The console mixer model the page's demo plays through: n mono tracks, each with input trim,
// high-pass, three EQ bands and a compressor from the effects library, fader, pan, mute and
// solo, summed to a stereo master with its fader, and a 10 ms fade on the whole output. The
// same code runs natively (tests, benchmarks) and compiled to WebAssembly inside the audio
// worklet, so both render the same samples.
//
// Nothing here allocates after preparar(); processar() handles at most one render quantum.
#include <cstdint>
#include <span>
#include <vector>

#include "qz-dsp/dinamica.hpp"
#include "qz-dsp/eq.hpp"

namespace qz::mesaweb {

inline constexpr std::uint32_t QUANTUM = 128;     // frames per processar()
inline constexpr std::uint32_t MAIS_CANAIS = 64;
inline constexpr float DURACAO_DO_FADE = 0.010f;  // seconds

// The parameter vector, as the page sends it: a header, then one record per channel. A vector
// shorter than the channel count leaves the missing values as they were; a value that is not
// finite is ignored.
namespace vetor {
inline constexpr std::uint32_t MESTRE_DB = 0;     // master fader, dB
inline constexpr std::uint32_t MESTRE_MUDO = 1;   // 1 mutes the master
inline constexpr std::uint32_t CABECALHO = 2;
// Offsets inside a channel's record, which starts at CABECALHO + canal * POR_CANAL.
inline constexpr std::uint32_t FADER_DB = 0;      // -120 or less: silent
inline constexpr std::uint32_t PAN = 1;           // -1 left .. 1 right, constant power
inline constexpr std::uint32_t MUDO = 2;          // 1: muted
inline constexpr std::uint32_t SOLO = 3;          // 1: soloed (any solo mutes the others)
inline constexpr std::uint32_t HPF_HZ = 4;        // 12 dB/oct high-pass; 0: off
inline constexpr std::uint32_t GRAVE_DB = 5;      // low shelf at 100 Hz
inline constexpr std::uint32_t MEDIO_HZ = 6;      // bell
inline constexpr std::uint32_t MEDIO_DB = 7;
inline constexpr std::uint32_t MEDIO_Q = 8;
inline constexpr std::uint32_t AGUDO_DB = 9;      // high shelf at 8 kHz
inline constexpr std::uint32_t COMP_LIMIAR_DB = 10;
inline constexpr std::uint32_t COMP_RAZAO = 11;   // 1 or less: compressor off
inline constexpr std::uint32_t COMP_ATAQUE_MS = 12;
inline constexpr std::uint32_t COMP_SOLTA_MS = 13;
inline constexpr std::uint32_t COMP_GANHO_DB = 14;
inline constexpr std::uint32_t ENTRADA_DB = 15;   // input trim
inline constexpr std::uint32_t POR_CANAL = 16;
inline constexpr std::uint32_t MAIOR = CABECALHO + MAIS_CANAIS * POR_CANAL;
}  // namespace vetor

struct Canal {
  float fader_db = 0, pan = 0, entrada_db = 0;
  bool mudo = false, solo = false;
  float hpf_hz = 0, grave_db = 0, medio_hz = 1000, medio_db = 0, medio_q = 1, agudo_db = 0;
  float limiar_db = 0, razao = 1, ataque_ms = 10, solta_ms = 100, ganho_db = 0;

  dsp::EstadoDoEq eq = dsp::criar_estado_de_eq();
  dsp::ParametrosDoEq parametros_do_eq;
  dsp::EstadoDoCompressor compressor;
  dsp::ParametrosDoCompressor parametros_do_comp;
  float fader = 0, esquerda = 0, direita = 0;  // gains reached at the end of the last block
  std::vector<float> entrada;       // QUANTUM samples the caller fills
};

class MesaDoDemo {
 public:
  // A mixer for `canais` tracks (1 to MAIS_CANAIS) at `taxa` Hz; false for values out of range.
  // Starts faded out.
  bool preparar(std::uint32_t canais, float taxa);
  // Clears every filter, compressor and gain state (after a jump), keeping the parameters.
  void zerar();
  void sumir();   // fade out over 10 ms
  void surgir();  // fade in over 10 ms
  bool sumiu() const;  // faded out entirely
  void aplicar(std::span<const float> v);
  float* entrada(std::uint32_t canal);
  void processar(std::uint32_t quadros);
  const float* saida(std::uint32_t lado) const { return lado == 0 ? esquerda_.data() : direita_.data(); }
  // Peaks of the last block: one per channel (after the fader), then master left and right.
  std::span<const float> medidores() const { return medidores_; }
  // Per channel: input peak, compressor output peak, gain reduction in dB, of the last block.
  std::span<const float> dinamica() const { return dinamica_; }
  std::uint32_t canais() const { return static_cast<std::uint32_t>(canais_.size()); }

 private:
  void atualizar_efeitos(Canal& c);
  float taxa_ = 48000;
  std::vector<Canal> canais_;
  std::vector<float> esquerda_, direita_, medidores_, dinamica_, trabalho_;
  float mestre_db_ = 0;
  bool mestre_mudo_ = false;
  float mestre_ = 0;           // master gain reached
  float fade_ = 0;             // 0..1
  float passo_do_fade_ = 0;    // per sample; sign gives the direction
};

}  // namespace qz::mesaweb

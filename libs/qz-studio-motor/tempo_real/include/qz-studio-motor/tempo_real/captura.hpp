#pragma once
// The capture callback of a recording. It runs on the device's real-time thread for every
// packet: it moves whole frames into the audio ring, keeps per-channel peaks, latches the first
// signal, finds frames the device lost by its clock, and describes every missing or unstored
// stretch as a gap record on a second ring. It never allocates, locks or calls the system.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qz-studio-motor/tempo_real/anel.hpp"

namespace qz::motor {

// A gap in the recorded stream: `comprimento` frames missing after the first
// `posicao_no_anel` frames stored in the audio ring.
struct EventoDeLacuna {
  std::uint64_t posicao_no_anel = 0;
  std::uint64_t comprimento = 0;
  bool operator==(const EventoDeLacuna&) const = default;
};

// Counters shared by the capture callback, the recorder and the recording session. Every
// field only grows.
struct ContadoresDaCaptura {
  std::atomic<std::uint64_t> quadros_entregues{0};  // frames handed to the callback
  std::atomic<std::uint64_t> quadros_perdidos{0};   // delivered frames that found no room
  std::atomic<std::uint64_t> quadros_de_lacuna{0};  // frames the device lost (by its clock, or unread)
  std::atomic<std::uint64_t> quadros_no_anel{0};    // frames stored in the audio ring
  std::atomic<std::uint64_t> sobrecargas{0};        // overloads the device reported (event handler)
  std::atomic<std::uint64_t> chamadas{0};           // callback runs: the watchdog's progress count
  std::atomic<bool> sinal{false};                   // some sample was not exactly zero
};

// One f32 peak per channel, kept as its bit pattern. Readers may swap a cell with 0 at any time.
using PicosDaCaptura = std::vector<std::atomic<std::uint32_t>>;

std::shared_ptr<PicosDaCaptura> criar_picos_zerados(std::size_t n);
// Reads a peak cell and sets it to 0 in one step.
float tirar_pico(std::atomic<std::uint32_t>& celula);

// Frames of the audio ring: max(64, floor(max(segundos, 0.05) x rate)), the product in f32 and
// converted with saturation.
std::uint64_t quadros_do_anel_de_captura(float segundos, std::uint32_t taxa);

inline constexpr std::size_t ENTRADAS_DO_ANEL_DE_LACUNAS = 4096;

// The most silence one clock gap may insert. A device that skips frames loses a few periods
// at most; a larger jump is a wrong timestamp, and filling it would write silence until the
// disk is full. The part of a gap beyond this counts as lost frames (`quadros_perdidos`)
// and takes no room in the tracks.
inline constexpr std::uint64_t SEGUNDOS_MAXIMOS_DE_LACUNA = 5;

// The state the callback owns; it moves into the capture thread with the callback. When it is
// dropped (the stream has ended) a gap still pending is queued, so that the consumer learns it
// at its exact position; with the gap ring full, the consumer's closing silence covers it.
struct CapturaEmTempoReal {
  CapturaEmTempoReal() = default;
  CapturaEmTempoReal(CapturaEmTempoReal&&) noexcept = default;
  CapturaEmTempoReal& operator=(CapturaEmTempoReal&&) noexcept = default;
  ~CapturaEmTempoReal();

  bool lacuna_pendente = false;
  std::uint64_t inicio_pendente = 0;
  std::uint64_t comprimento_pendente = 0;
  bool relogio_definido = false;
  std::uint64_t ultimo_tempo_ns = 0;
  ProdutorDoAnel<float> anel_de_audio;
  ProdutorDoAnel<EventoDeLacuna> anel_de_lacunas;
  std::shared_ptr<PicosDaCaptura> picos;
  std::shared_ptr<ContadoresDaCaptura> contadores;
  std::uint64_t canais = 1;  // at least 1
  std::uint64_t taxa = 1;    // at least 1
  std::uint64_t quadros_guardados = 0;
  std::uint64_t quadros_desde_o_tempo = 0;
  bool sinal_visto = false;
  std::vector<float> maximos;  // scratch for the peaks, sized once
};

// What a recording builds: the callback's state and the consumer ends the recorder drains.
struct CapturaMontada {
  CapturaEmTempoReal captura;
  ConsumidorDoAnel<float> anel_de_audio;
  ConsumidorDoAnel<EventoDeLacuna> anel_de_lacunas;
  std::shared_ptr<ContadoresDaCaptura> contadores;
  std::shared_ptr<PicosDaCaptura> picos;
  std::uint64_t quadros_do_anel = 0;
};

// Audio ring of canais x quadros_do_anel_de_captura(segundos, taxa) samples, a gap ring of
// `entradas_de_lacunas` records, zeroed peaks (one per channel) and counters. A channel count or
// rate of 0 is taken as 1. The audio ring's first `quadros_prontos` frames (all by default) are
// in memory on return; the consumer brings in the rest (ConsumidorDoAnel::preparar_adiante).
CapturaMontada montar_captura(std::uint16_t canais, std::uint32_t taxa, float segundos_de_anel,
                              std::size_t entradas_de_lacunas = ENTRADAS_DO_ANEL_DE_LACUNAS,
                              std::uint64_t quadros_prontos = UINT64_MAX);

// One packet: `quantidade` interleaved samples (a trailing partial frame is ignored), with the
// device time of its first frame when `tem_tempo`. `quadros_perdidos` frames that the device
// lost at this point (a packet it could not hand over) come first: they are counted as missing
// and described as a gap, and the time, when given, is theirs.
void ao_capturar(CapturaEmTempoReal& estado, const float* amostras, std::size_t quantidade, bool tem_tempo,
                 std::uint64_t tempo_ns, std::uint64_t quadros_perdidos = 0) noexcept;

}  // namespace qz::motor

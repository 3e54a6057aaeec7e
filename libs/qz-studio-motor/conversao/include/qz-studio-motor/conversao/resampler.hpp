#pragma once
// The sample-rate converter of import and export: a streaming polyphase low-pass with a
// Kaiser-windowed sinc, for a rational ratio of two integer rates.
//
// One Resampler serves one stream: criar_resampler, any number of alimentar_resampler, then
// esvaziar_resampler once. Output frame j stands for input time j x descida / subida, with no
// added delay, and a stream of T input frames gives exactly ceil(T x subida / descida) frames
// once flushed. Every arithmetic step is fixed (order of sums, f32 dot products, f64 design),
// so two runs on the same input give the same bits on any machine. The dot product sums in
// sixteen interleaved lanes folded in a fixed tree, so that it vectorises (with AVX-512 or
// AVX2 where the processor has them, chosen when it runs, else with SSE2 or the compiler's
// portable vectors, all giving the same bits); against a strictly sequential sum it differs
// only by f32 rounding.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace qz::motor {

// The rates the studio reads, records, imports and exports. A rate beyond them is refused where
// it enters: one far beyond (2^31 Hz) would size a filter of millions of taps.
inline constexpr std::uint32_t MENOR_TAXA_DO_STUDIO = 8000;
inline constexpr std::uint32_t MAIOR_TAXA_DO_STUDIO = 384000;
inline constexpr std::string_view TEXTO_TAXA_FORA_DA_FAIXA =
    "A taxa de amostragem tem que ficar entre 8000 e 384000 Hz.";
constexpr bool taxa_do_studio(std::uint32_t taxa) {
  return taxa >= MENOR_TAXA_DO_STUDIO && taxa <= MAIOR_TAXA_DO_STUDIO;
}

inline constexpr double BETA_DO_RESAMPLER = 10.06126;
// Phase tables up to this many coefficients (4 MiB of f32) are built at creation.
inline constexpr std::uint64_t LIMITE_DA_TABELA_DO_RESAMPLER = 0x100000;
// Leading history is dropped only in runs at least this long.
inline constexpr std::uint64_t CORTE_DO_HISTORICO = 0x4000;

struct Resampler {
  std::uint64_t subida = 1;
  std::uint64_t descida = 1;
  std::uint64_t meio_comprimento = 0;  // N: every phase has 2N taps
  std::uint64_t canais = 1;
  double corte = 0;  // cycles per input sample
  double beta = BETA_DO_RESAMPLER;
  std::vector<std::vector<float>> historicos;  // one queue per channel, all of one length
  std::int64_t base = 0;                       // input frame index of the queues' first sample
  std::uint64_t proxima_saida = 0;
  std::uint64_t entradas_recebidas = 0;
  bool tem_tabela = false;
  std::vector<float> tabela;  // subida x 2N taps, phase p at p x 2N
  std::vector<float> taps_temporarios;
  // Asked between phases of the table and between output frames; once it says stop, the work
  // in progress ends early and `parado` is set: the stream is then unusable.
  std::function<bool()> parar;
  bool parado = false;
};

// Designs the filter and, when it is small enough, the phase table. Zero rates and a zero
// channel count count as 1.
Resampler criar_resampler(std::uint32_t taxa_de_entrada, std::uint32_t taxa_de_saida, std::size_t canais,
                          std::function<bool()> parar = {});

// Takes the whole frames of an interleaved block and appends every output frame that became
// computable, interleaved.
void alimentar_resampler(Resampler& r, std::span<const float> amostras, std::vector<float>& saida);

// Ends the stream: appends the remaining frames.
void esvaziar_resampler(Resampler& r, std::vector<float>& saida);

// The 2N normalised taps of phase p (0 <= p < subida).
void calcular_fase_do_resampler(const Resampler& r, std::uint64_t fase, std::span<float> destino);

// Computes output frames while the input suffices and the output index is below `limite`.
void produzir_saidas_do_resampler(Resampler& r, std::vector<float>& saida, std::uint64_t limite);

// Appends channel `canal` of `quadros` interleaved frames to that channel's queue.
void avancar_entrada_do_resampler(Resampler& r, std::span<const float> amostras, std::uint64_t canal,
                                  std::uint64_t quadros);

// ceil(quadros x subida / descida) in 128-bit arithmetic: the frames a flushed stream gives.
std::uint64_t quadros_apos_resampler(std::uint64_t quadros, std::uint32_t taxa_de_entrada, std::uint32_t taxa_de_saida);

}  // namespace qz::motor

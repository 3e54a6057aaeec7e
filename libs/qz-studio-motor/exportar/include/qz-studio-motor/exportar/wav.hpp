#pragma once
// Export WAV files: mixed f32 frames turned into integer PCM and written as a canonical WAV
// with a 44-byte header, which is rewritten with the real sizes once the file is complete.
//
// Two forms: 44.1 kHz 16-bit with triangular dither (after resampling when the project rate
// differs), or the project rate at 24 bits, plainly rounded. The dither generator is seeded
// again for every file, so the same mix always gives the same file.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qz-studio-motor/disco/arquivo.hpp"
#include "qz-studio-motor/conversao/resampler.hpp"

namespace qz::motor {

inline constexpr std::uint64_t SEMENTE_DO_DITHER = 0x9e3779b97f4a7c15ull;
inline constexpr std::size_t BYTES_DO_BUFFER_DO_WAV = 0x40000;
inline constexpr std::size_t BYTES_DO_CABECALHO_DO_WAV = 44;
inline constexpr std::string_view TEXTO_WAV_GRANDE_DEMAIS = "WAV maior que 4 GB";
// 24-bit samples use amostra_em_24_bits of the track files: the same rounding and clamp.
inline constexpr std::string_view TEXTO_NAO_GRAVOU_NA_PASTA = "Não deu para gravar na pasta escolhida.";

struct ConversorDeSaida {
  bool modo_16 = false;
  std::uint64_t estado_do_ruido = SEMENTE_DO_DITHER;
  std::optional<Resampler> resampler;  // 16-bit mode at a project rate other than 44100 only
  std::vector<float> rascunho;
};

// 16-bit mode with the resampler when `taxa_do_projeto` is not 44100; 24-bit mode otherwise.
ConversorDeSaida criar_conversor(bool modo_16, std::uint32_t taxa_do_projeto, std::uint16_t canais);

// Appends the converted samples of one block (interleaved by file channel).
void converter_bloco_de_saida(ConversorDeSaida& c, std::span<const float> quadros, std::vector<std::int32_t>& saida);
// After the last block: the resampler's tail, converted; nothing without a resampler.
void esvaziar_conversor(ConversorDeSaida& c, std::vector<std::int32_t>& saida);
// The 16-bit conversion with TPDF dither of a run of samples, in order.
void aplicar_dither_16(ConversorDeSaida& c, std::span<const float> amostras, std::vector<std::int32_t>& saida);
// One xorshift64* step, as a uniform value in [0, 1) on a 2^-24 grid.
float sortear_do_dither(std::uint64_t& estado);

class EscritorDeWav {
 public:
  EscritorDeWav(EscritorDeWav&&) noexcept = default;
  EscritorDeWav& operator=(EscritorDeWav&&) noexcept = default;
  // A writer dropped without finalizar_wav still flushes its buffer and closes the file.
  ~EscritorDeWav();

  std::uint64_t bytes_de_dados() const { return bytes_de_dados_; }

 private:
  friend EscritorDeWav abrir_wav_de_exportacao(std::unique_ptr<Arquivo>, std::uint32_t, std::uint16_t, std::uint16_t);
  friend ResultadoDeES<void> escrever_amostras_do_wav(EscritorDeWav&, std::span<const std::int32_t>);
  friend ResultadoDeES<void> finalizar_wav(EscritorDeWav);
  EscritorDeWav() = default;
  ResultadoDeES<void> esvaziar();

  std::unique_ptr<Arquivo> arquivo_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> rascunho_;
  std::uint64_t bytes_de_dados_ = 0;
  std::uint32_t taxa_ = 0;
  std::uint16_t canais_ = 0;
  std::uint16_t bits_ = 16;
};

std::array<std::uint8_t, BYTES_DO_CABECALHO_DO_WAV> montar_cabecalho_do_wav(std::uint32_t taxa, std::uint16_t canais,
                                                                            std::uint16_t bits, std::uint64_t dados);

// The file is created by the job; the header template goes into the buffer first.
EscritorDeWav abrir_wav_de_exportacao(std::unique_ptr<Arquivo> arquivo, std::uint32_t taxa, std::uint16_t canais,
                                      std::uint16_t bits);
// Each value gives its low bits / 8 bytes, least significant first.
ResultadoDeES<void> escrever_amostras_do_wav(EscritorDeWav& w, std::span<const std::int32_t> amostras);
// Pad byte, flush, final header at offset 0, flush, sync, close.
ResultadoDeES<void> finalizar_wav(EscritorDeWav w);

// "Acabou o espaço no disco." for a full disk, else "Não deu para gravar na pasta escolhida.".
std::string mensagem_de_erro_de_gravacao(const ErroDeES& erro);

}  // namespace qz::motor

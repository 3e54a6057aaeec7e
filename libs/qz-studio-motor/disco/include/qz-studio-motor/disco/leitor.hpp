#pragma once
// The track file reader: one mono WAV file (16- or 24-bit PCM or 32-bit float, RIFF or RF64)
// read as f32 at any frame position. It serves the mixer's source table, the command that reads
// a stretch of a project file, and the demo multitracks.
//
// Use: open once with abrir_faixa_wav (an error text names what is wrong with the file), then
// call ler_amostras_da_faixa for runs of frames. Each read is one positioned read (pread), which
// leaves the open file's own offset alone (with many tracks, a read that also moves it costs
// more as tracks are added); the file's bytes are read straight into the caller's samples, so no read
// allocates and a reader holds no buffer of its own. No resampling and no channel mixing: the rate is
// the caller's business (taxa()). A reader belongs to one thread at a time.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "qz-comum/resultado.hpp"

namespace qz::motor {

enum class FormatoDaFaixa : std::uint8_t {
  pcm16 = 0,    // 2 bytes
  pcm24 = 1,    // 3 bytes
  float32 = 2,  // 4 bytes
};

class LeitorDeFaixa {
 public:
  LeitorDeFaixa(LeitorDeFaixa&& o) noexcept;
  LeitorDeFaixa& operator=(LeitorDeFaixa&& o) noexcept;
  LeitorDeFaixa(const LeitorDeFaixa&) = delete;
  LeitorDeFaixa& operator=(const LeitorDeFaixa&) = delete;
  ~LeitorDeFaixa();  // closes the file

  std::uint64_t quadros() const { return quadros_; }  // whole samples the file really holds
  std::uint32_t taxa() const { return taxa_; }
  FormatoDaFaixa formato() const { return formato_; }
  std::uint64_t inicio_dos_dados() const { return inicio_; }  // byte offset of the first sample

 private:
  friend Resultado<LeitorDeFaixa> abrir_faixa_wav(const std::filesystem::path& caminho);
  friend bool ler_amostras_da_faixa(LeitorDeFaixa& leitor, std::uint64_t inicio, std::span<float> destino);
  LeitorDeFaixa() = default;

  int fd_ = -1;
  std::uint64_t inicio_ = 0;
  std::uint64_t quadros_ = 0;
  std::uint32_t taxa_ = 0;
  FormatoDaFaixa formato_ = FormatoDaFaixa::pcm16;
};

// Opens a mono WAV track. Errors: "não abriu: " + the system's text, "não é um WAV",
// "WAV sem dados", "WAV sem o bloco fmt", "formato não suportado (código C, B bits)",
// "o arquivo tem N canais; só mono é aceito".
Resultado<LeitorDeFaixa> abrir_faixa_wav(const std::filesystem::path& caminho);

// Fills `destino` with the samples from frame `inicio` on: 16-bit x 2^-15, 24-bit x 2^-23, float
// as stored (NaN and infinities as 0). Frames past the end, and a read that fails, give zeros;
// false says the read failed (frames past the end are no failure).
bool ler_amostras_da_faixa(LeitorDeFaixa& leitor, std::uint64_t inicio, std::span<float> destino);

}  // namespace qz::motor

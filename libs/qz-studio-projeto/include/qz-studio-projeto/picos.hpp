#pragma once
// Waveform peaks of a project's audio files: per run of 256 frames the lowest and the highest
// sample as signed 8-bit values, computed from WAV (and RF64) files and cached in the project's
// "Picos" folder as ".picos" files that stay valid while the audio keeps its size and time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz-comum/resultado.hpp"

namespace qz::projeto {

namespace fs = std::filesystem;

inline constexpr std::string_view MAGICA_DOS_PICOS = "QZPICOS1";
inline constexpr std::uint32_t QUADROS_POR_BALDE = 256;
inline constexpr std::size_t CABECALHO_DOS_PICOS = 36;  // magic, size, time, frames per bucket, n
inline constexpr std::uint64_t QUADROS_POR_BLOCO_DE_LEITURA = 16384;

struct InfoDoWav {
  std::uint64_t inicio_dos_dados = 0;  // byte position of the first sample
  std::uint64_t quadros = 0;           // whole frames present in the file
  std::uint32_t taxa = 0;
  std::uint16_t canais = 0;  // 1 or 2
  std::uint16_t bits = 0;    // 16, 24 or 32
  bool flutuante = false;    // 32-bit IEEE float
  bool operator==(const InfoDoWav&) const = default;
};

// What the probe tells a caller that only asks about a file.
struct FormatoDoWav {
  std::uint64_t quadros = 0;
  std::uint32_t taxa = 0;
  std::uint16_t canais = 0;
  std::uint16_t bits = 0;
  bool flutuante = false;
  bool operator==(const FormatoDoWav&) const = default;
};

struct TamanhoEHora {
  std::uint64_t tamanho = 0;  // bytes
  std::uint64_t hora_ms = 0;  // last write, ms since 1970 (0 when earlier)
};

// Peak data of an audio file of the project, from the cache when it is still valid, else
// computed and stored (a failed store is not reported).
Resultado<std::vector<std::int8_t>> obter_picos(const fs::path& pasta, std::string_view arquivo);

// Computes the peak data of a WAV file; stores nothing.
Resultado<std::vector<std::int8_t>> calcular_picos(const fs::path& caminho);

// Opens the file, probes it and closes it again.
Resultado<FormatoDoWav> abrir_wav_para_picos(const fs::path& caminho);

// The probe on an open file descriptor (read position left wherever it stopped).
Resultado<InfoDoWav> ler_formato_do_wav(int descritor);

// True when the name may be joined to a project folder: not empty, not rooted, no colon, no
// NUL byte, no ".." piece between "/" or "\" separators.
bool caminho_relativo_seguro(std::string_view arquivo);

// <pasta>/Picos/<arquivo with every "/" and "\" turned into " - ">.picos
fs::path caminho_dos_picos(const fs::path& pasta, std::string_view arquivo);

Resultado<TamanhoEHora> tamanho_e_hora_do_audio(const fs::path& caminho);

// A stored peak file opened for reading buckets here and there, as the project thumbnails do.
// It opens only for a safe name whose audio file exists and whose peak header names that
// file's size and time and 256 frames per bucket; the stored data length is trusted.
class LeitorDePicos {
 public:
  static std::optional<LeitorDePicos> abrir(const fs::path& pasta, std::string_view arquivo);
  LeitorDePicos(LeitorDePicos&& o) noexcept;
  LeitorDePicos& operator=(LeitorDePicos&&) = delete;
  LeitorDePicos(const LeitorDePicos&) = delete;
  ~LeitorDePicos();

  std::uint64_t baldes() const { return baldes_; }
  // The 2 x n bytes of n buckets from `primeiro`; false when they cannot all be read.
  bool ler_baldes(std::uint64_t primeiro, std::size_t n, std::int8_t* destino) const;

 private:
  LeitorDePicos(int fd, std::uint64_t baldes) : fd_(fd), baldes_(baldes) {}
  int fd_;
  std::uint64_t baldes_;
};

// The whole peak file for the data, header first.
std::string montar_arquivo_de_picos(const TamanhoEHora& audio, const std::vector<std::int8_t>& dados);

}  // namespace qz::projeto

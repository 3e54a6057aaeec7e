#pragma once
// Track files: one mono 24-bit PCM WAV per recorded or imported channel, with a fixed 80-byte
// header that can be rewritten in place at any moment. Past 4 GiB the same 80 bytes turn the
// file from RIFF (with a "JUNK" placeholder) into RF64 (with "ds64"). A file whose writer died
// is repaired from its length alone.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qz-comum/bytes.hpp"
#include "qz-studio-motor/disco/arquivo.hpp"

namespace qz::motor {

inline constexpr std::size_t BYTES_DO_CABECALHO = 80;
inline constexpr std::size_t BYTES_DO_BUFFER_DA_FAIXA = 1 << 20;
// From this many frames on the header is RF64: frames x 3 + 72 no longer fits in 32 bits.
inline constexpr std::uint64_t PRIMEIRO_QUADRO_RF64 = 1'431'655'742;

using CabecalhoDeFaixa = std::array<std::uint8_t, BYTES_DO_CABECALHO>;

// A sample as a 24-bit integer: round(x x 8388608) with halves away from zero, clamped to
// -8388608 ... 8388607, NaN as 0. Inline and without branches, so that the recorder's loops
// over whole blocks vectorise: below 2^23 the product, its truncation and the remainder are
// all exact in 32-bit floats.
inline std::int32_t amostra_em_24_bits(float x) {
  float v = x * 8388608.0f;  // exact: a power of two
  v = v == v ? v : 0.0f;
  v = v < 8388607.0f ? v : 8388607.0f;
  v = v > -8388608.0f ? v : -8388608.0f;
  const auto t = static_cast<std::int32_t>(v);
  const float resto = v - static_cast<float>(t);
  return t + static_cast<std::int32_t>(resto >= 0.5f) - static_cast<std::int32_t>(resto <= -0.5f);
}
// The same, stored low byte first at `destino`.
inline void escrever_24_bits(std::uint8_t* destino, float x) { escrever_i24_le(destino, amostra_em_24_bits(x)); }

// The buffered writer of one open track file, owned by one thread at a time. Destroying it
// flushes what is left in the buffer (errors ignored) and closes the file.
class EscritorDeFaixa {
 public:
  EscritorDeFaixa(std::unique_ptr<Arquivo> arquivo, fs::path caminho, std::uint32_t taxa);
  EscritorDeFaixa(EscritorDeFaixa&&) noexcept = default;
  EscritorDeFaixa& operator=(EscritorDeFaixa&&) noexcept = default;
  ~EscritorDeFaixa();

  // Appends samples already in 24-bit little-endian form and counts `quadros` frames. When
  // the buffer cannot take them, its content goes to the file first; a write as large as the
  // buffer goes straight to the file. On failure the frames are not counted.
  ResultadoDeES<void> acrescentar(std::span<const std::uint8_t> bytes, std::uint64_t quadros);
  // n frames of silence, in runs of at most 1024 frames. Each run counts once it is in the
  // buffer, so after a failure the count is what the track holds and the rest can be retried.
  ResultadoDeES<void> acrescentar_silencio(std::uint64_t quadros);
  // Sends the buffer's content to the file. What a failed write did not take stays buffered.
  ResultadoDeES<void> esvaziar_buffer();

  Arquivo& arquivo() { return *arquivo_; }
  const fs::path& caminho() const { return caminho_; }
  std::uint32_t taxa() const { return taxa_; }
  std::uint64_t quadros_escritos() const { return quadros_escritos_; }
  std::uint64_t quadros_confirmados() const { return quadros_confirmados_; }
  std::size_t bytes_no_buffer() const { return buffer_.size(); }

 private:
  friend ResultadoDeES<std::uint64_t> fechar_wav_de_faixa(EscritorDeFaixa escritor);
  // Room for `a_mais` bytes more: the whole 1 MiB the first time it is needed.
  void preparar_buffer(std::size_t a_mais);
  std::unique_ptr<Arquivo> arquivo_;
  std::vector<std::uint8_t> buffer_;
  fs::path caminho_;
  std::uint32_t taxa_ = 0;
  std::uint64_t quadros_escritos_ = 0;
  std::uint64_t quadros_confirmados_ = 0;
};

// Creates a new file (failing when the path exists), writes the 0-frame header and syncs the
// file and its folder, so that a valid empty track is on disk before the first sample. On
// failure the file may stay on disk.
ResultadoDeES<EscritorDeFaixa> criar_wav_de_faixa(const fs::path& caminho, std::uint32_t taxa,
                                                  SistemaDeArquivos& sistema = sistema_de_arquivos_real());

// The track files of a take, all in one folder, on up to CRIACOES_EM_PARALELO threads at once:
// every one created and given its 0-frame header (its write started), then every one synced
// (the disk takes the creations into one journal commit, and the syncs wait for it together),
// then the folder synced once. Either every file is durable
// and comes back in order, or the error of the first track that failed (in track order) comes
// back and no file this call created is left. A call that the disk holds past `limite` fails;
// files still being created then are removed by their threads when the disk lets them go, so
// `sistema` must outlive those (the real one does).
inline constexpr std::size_t CRIACOES_EM_PARALELO = 64;
inline constexpr const char* TEXTO_CRIACAO_DEMOROU = "o disco não criou os arquivos das faixas a tempo";
inline constexpr std::chrono::seconds LIMITE_PARA_CRIAR_FAIXAS{60};
ResultadoDeES<std::vector<EscritorDeFaixa>> criar_wavs_de_faixas(const fs::path& pasta, const std::vector<fs::path>& caminhos,
                                                                 std::uint32_t taxa, SistemaDeArquivos& sistema,
                                                                 std::chrono::steady_clock::duration limite = LIMITE_PARA_CRIAR_FAIXAS,
                                                                 std::size_t threads = CRIACOES_EM_PARALELO);

CabecalhoDeFaixa montar_cabecalho_de_faixa(std::uint32_t taxa, std::uint64_t quadros);

// Writes the 80-byte header for `quadros` at byte 0 and seeks back to the end. No sync.
ResultadoDeES<void> gravar_cabecalho_no_arquivo(Arquivo& arquivo, std::uint32_t taxa, std::uint64_t quadros);

// Flushes the buffer, writes the header for the frames written, seeks to the end; no sync.
// Gives the frames written.
ResultadoDeES<std::uint64_t> reescrever_cabecalho_da_faixa(EscritorDeFaixa& escritor);

// As the rewrite, then syncs the file, marks the frames confirmed and closes the file.
ResultadoDeES<std::uint64_t> fechar_wav_de_faixa(EscritorDeFaixa escritor);

struct CabecalhoConferido {
  std::uint64_t quadros = 0;
  std::uint32_t taxa = 0;
  bool operator==(const CabecalhoConferido&) const = default;
};

// Checks the first 80 bytes of a file. Accepts the layout written here ("JUNK"/"ds64" at 12,
// "fmt " at 48) and the mirrored one ("fmt " at 12, "JUNK"/"ds64" at 36).
std::optional<CabecalhoConferido> conferir_cabecalho_wav(std::span<const std::uint8_t, BYTES_DO_CABECALHO> cabecalho);
// Offset of a "ds64" chunk id at 12 or 36 (tried in that order).
std::optional<std::size_t> achar_ds64(std::span<const std::uint8_t, BYTES_DO_CABECALHO> cabecalho);

// The text (kind dados_invalidos) of a file that is not a track file.
inline constexpr const char* TEXTO_NAO_E_FAIXA = "não é um WAV de faixa do DO Revera";

// Recovery of an interrupted take: keeps the header's rate, cuts a trailing partial sample,
// writes the header for the frames the length holds, syncs. Gives those frames.
ResultadoDeES<std::uint64_t> reparar_cabecalho_da_faixa(const fs::path& caminho,
                                                        SistemaDeArquivos& sistema = sistema_de_arquivos_real());
// Whether the file's length disagrees with the frames its header states.
ResultadoDeES<bool> conferir_faixa_gravada(const fs::path& caminho,
                                           SistemaDeArquivos& sistema = sistema_de_arquivos_real());

}  // namespace qz::motor

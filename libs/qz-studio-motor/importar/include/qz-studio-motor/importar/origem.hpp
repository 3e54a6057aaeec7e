#pragma once
// Import sources: an audio file the user asked to bring into a project, opened to tell its
// rate, channels and length, and read block by block as interleaved f32.
//
// Two readers stand behind one type: the studio's own for WAV and RF64 with plain PCM or float
// samples (tried first on every file, whatever its extension), and FFmpeg for WAV, AIFF, CAF,
// MP3, MP4/M4A (AAC, ALAC), FLAC and Ogg Vorbis. FFmpeg is limited to those demuxers and
// decoders and opens nothing but the file itself.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qz-comum/resultado.hpp"
#include "qz-studio-motor/disco/arquivo.hpp"
#include "qz-studio-motor/conversao/resampler.hpp"

namespace qz::motor {

inline constexpr std::string_view TEXTO_NAO_ABRIU_O_ARQUIVO = "Não deu para abrir esse arquivo.";
inline constexpr std::string_view TEXTO_NAO_E_WAV_LIDO =
    "Esse arquivo não é um WAV que o Studio lê. Exporte em WAV e arraste de novo.";
inline constexpr std::string_view TEXTO_FORMATO_NAO_LIDO =
    "O Studio não lê esse formato. Use WAV, AIFF, MP3, M4A, FLAC ou OGG.";

enum class FormatoDaAmostra : std::uint8_t { inteiro16, inteiro24, inteiro32, real32, real64 };

inline constexpr std::uint32_t MENOR_TAXA_DA_ORIGEM = MENOR_TAXA_DO_STUDIO;
inline constexpr std::uint32_t MAIOR_TAXA_DA_ORIGEM = MAIOR_TAXA_DO_STUDIO;
inline constexpr std::uint16_t MAIS_CANAIS_DO_WAV = 64;

// The own reader's state.
struct OrigemWav {
  std::unique_ptr<Arquivo> arquivo;  // at the next sample byte
  std::vector<std::uint8_t> bytes;   // reused from block to block
  std::uint64_t quadros_totais = 0;
  std::uint64_t quadros_lidos = 0;
  std::uint32_t taxa = 0;
  std::uint16_t canais = 0;
  FormatoDaAmostra formato = FormatoDaAmostra::inteiro16;
};

// The decoder side (FFmpeg), kept out of this header.
struct OrigemDecodificada;
struct FecharDecodificada {
  void operator()(OrigemDecodificada* d) const;
};
using PonteiroDecodificada = std::unique_ptr<OrigemDecodificada, FecharDecodificada>;

// An opened source. Dropping it closes the file. One thread at a time.
class Origem {
 public:
  explicit Origem(OrigemWav w);
  Origem(PonteiroDecodificada d, std::uint32_t taxa, std::uint16_t canais, std::uint64_t quadros);

  std::uint32_t taxa() const { return taxa_; }
  std::uint16_t canais() const { return canais_; }
  // For a decoded source the container's count or an estimate (at least 1); the real length
  // shows by reading to the end.
  std::uint64_t quadros() const { return quadros_; }
  bool decodificada() const { return std::holds_alternative<PonteiroDecodificada>(leitor_); }
  // Frames the decoder could not give back from damaged data, read so far; they were handed
  // out as silence in their place, so what follows keeps its time. 0 for the own reader.
  std::uint64_t quadros_perdidos() const;

 private:
  friend ResultadoDeES<std::uint64_t> ler_quadros_da_origem(Origem&, std::uint64_t, std::vector<float>&);
  std::variant<OrigemWav, PonteiroDecodificada> leitor_;
  std::uint32_t taxa_ = 0;
  std::uint16_t canais_ = 0;
  std::uint64_t quadros_ = 0;
};

struct CabecalhoDeAudio {
  std::uint32_t taxa = 0;
  std::uint16_t canais = 0;
  std::uint64_t quadros = 0;
  bool operator==(const CabecalhoDeAudio&) const = default;
};

// Opens a file: the own reader first, then FFmpeg. The failure is one of the three texts
// above, ready for the user.
Resultado<Origem> abrir_origem(const fs::path& caminho, SistemaDeArquivos& sistema = sistema_de_arquivos_real());

// Appends up to n frames (n x canais interleaved values) and answers how many; 0 only at the
// end of the source. After a failure nothing of the source is usable.
ResultadoDeES<std::uint64_t> ler_quadros_da_origem(Origem& origem, std::uint64_t n, std::vector<float>& destino);

// The source's rate, channels and frames; the source is closed again.
Resultado<CabecalhoDeAudio> cabecalho_da_origem(const fs::path& caminho,
                                                SistemaDeArquivos& sistema = sistema_de_arquivos_real());

// The own WAV/RF64 reader alone (the not-a-WAV text for every refusal).
Resultado<Origem> abrir_wav_proprio(const fs::path& caminho, SistemaDeArquivos& sistema);
// FFmpeg alone (the unsupported-format text for every refusal).
Resultado<Origem> abrir_decodificada(const fs::path& caminho, SistemaDeArquivos& sistema);

// The characters of a name that no file may hold: control characters are dropped, the nine of
// / \ : * ? " < > | become "-".
std::string filtrar_nome_do_audio(std::string_view texto);
// Filters, trims white space, removes trailing dots, trims again. May give an empty text.
std::string limpar_nome_do_audio(std::string_view texto);

}  // namespace qz::motor

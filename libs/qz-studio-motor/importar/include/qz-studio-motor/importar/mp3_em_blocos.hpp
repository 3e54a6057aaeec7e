#pragma once
// MP3 reading in blocks, for the demo multitracks: the whole file is indexed once (every MP3
// frame by byte offset and sample position), then each request for n mono samples from a
// position decodes only what it must. A read that goes on where the last one stopped decodes
// forward; a read elsewhere restarts the decoder a few frames earlier, so that the Layer III
// bit reservoir holds what the wanted frame needs. Stereo files give the channel average.
//
// Frame offsets are 32-bit: frame data of 4 GiB or more is refused, and abrir_mp3_da_multipista
// refuses files above MAIOR_MP3_DA_MULTIPISTA before reading them into memory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qz-comum/resultado.hpp"

namespace qz::motor {

inline constexpr std::string_view TEXTO_NAO_ABRIU_A_MULTIPISTA = "Não deu para abrir um arquivo da multipista.";
inline constexpr std::string_view TEXTO_NAO_E_MP3 = "Não é um MP3.";
inline constexpr std::string_view TEXTO_MULTIPISTA_SEM_48K = "A multipista do Demo precisa estar em 48 kHz.";
inline constexpr std::string_view TEXTO_MP3_GRANDE_DEMAIS = "Esse MP3 é grande demais (4 GB ou mais de quadros).";
inline constexpr std::string_view TEXTO_MP3_DA_MULTIPISTA_GRANDE_DEMAIS =
    "Esse MP3 da multipista é grande demais (mais de 256 MB).";

// The most a multitrack MP3 may weigh: about 1 h 50 min at 320 kbit/s.
inline constexpr std::uint64_t MAIOR_MP3_DA_MULTIPISTA = 256ull << 20;
// Frame data beyond this does not fit the 32-bit offsets.
inline constexpr std::uint64_t MAIS_DADOS_DE_MP3 = 0xFFFFFFFFull;
inline constexpr std::uint64_t FOLGA_DO_MP3 = 2304;     // samples past the window that need no seek
inline constexpr std::uint64_t RETIDAS_DO_MP3 = 64;     // samples kept before the next read
inline constexpr std::uint64_t PRE_ROLO_SEM_CABECALHO = 10;
inline constexpr std::uint64_t MAIOR_PRE_ROLO = 64;

struct CabecalhoDoQuadro {
  std::uint64_t tamanho_dos_dados = 0;  // main data bytes this frame carries
  std::uint64_t inicio_dos_dados = 0;   // main_data_begin: bytes it takes from earlier frames
  bool operator==(const CabecalhoDoQuadro&) const = default;
};

struct DecodificadorDeMp3;  // FFmpeg's Layer III decoder
struct FecharDecodificadorDeMp3 {
  void operator()(DecodificadorDeMp3* d) const;
};

struct LeitorDeMp3EmBlocos {
  std::unique_ptr<DecodificadorDeMp3, FecharDecodificadorDeMp3> decodificador;
  std::vector<std::uint8_t> dados;     // every frame's bytes, back to back
  std::vector<std::uint32_t> inicios;  // offset of each frame in dados, plus the end
  std::vector<std::uint64_t> posicoes; // sample position of each frame, plus the end
  std::vector<float> amostras;         // decoded mono samples; the first `disponiveis` are valid
  std::uint64_t disponiveis = 0;
  std::uint64_t atraso = 0;            // encoder delay: samples skipped at the start
  std::uint64_t total = 0;             // playable samples
  std::uint64_t proximo_quadro = 0;
  std::uint64_t inicio_do_buffer = 0;  // decoded position of amostras[0]
  std::uint32_t taxa = 0;
  std::uint32_t reinicios = 0;         // decoder restarts made by seeks

  std::uint64_t quadros_mp3() const { return inicios.empty() ? 0 : inicios.size() - 1; }
};

// Builds the reader from a file's whole content. `limite_de_dados` is for tests only.
Resultado<LeitorDeMp3EmBlocos> montar_leitor_de_mp3(std::span<const std::uint8_t> bytes,
                                                    std::uint64_t limite_de_dados = MAIS_DADOS_DE_MP3);
// Reads the file (at most MAIOR_MP3_DA_MULTIPISTA bytes) and builds the reader; 48 kHz only.
Resultado<LeitorDeMp3EmBlocos> abrir_mp3_da_multipista(const std::filesystem::path& caminho);

// Writes saida.size() samples from playable position p; samples that do not exist are 0.
void ler_mp3_em_blocos(LeitorDeMp3EmBlocos& leitor, std::uint64_t p, std::span<float> saida);

// Decodes frame proximo_quadro and appends its samples; false when no frame is left.
bool decodificar_proximo_quadro(LeitorDeMp3EmBlocos& leitor);

// The MPEG audio header of frame k, when it is a valid Layer III header.
std::optional<CabecalhoDoQuadro> ler_cabecalho_do_quadro(const LeitorDeMp3EmBlocos& leitor, std::uint64_t k);
std::optional<CabecalhoDoQuadro> ler_cabecalho_de_bytes(std::span<const std::uint8_t> quadro);

// The pre-roll rule: the first frame to decode so that frame g decodes as in a sequential run.
std::uint64_t quadro_inicial_do_pre_rolo(
    std::uint64_t g, const std::function<std::optional<CabecalhoDoQuadro>(std::uint64_t)>& cabecalho);

}  // namespace qz::motor

#pragma once
// Firmware packages: the ".SP" image encoding and the reader of a package (a ZIP archive, a
// folder or one image file) that decodes every image and checks model, kinds, names and
// digests against the optional "MANIFEST.json" and "sha256sums.txt".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korva-updater/modelos.hpp"
#include "korva-updater/quadro.hpp"
#include "qz-comum/resultado.hpp"

struct zip;
struct zip_file;

namespace qz::korva {

// ---- the ".SP" image ----
// Header of 256 bytes (byte 1: offset A <= 240 of a 16-symbol alphabet inside it), the type
// number as 16 bits little-endian at 256, then pairs of symbols, high nibble first.
inline constexpr std::size_t CABECALHO_DO_SP = 258;
inline constexpr std::size_t IMAGEM_MAXIMA = (1u << 24) - 1;

struct ImagemDecodificada {
  Bytes dados;
  std::uint16_t tipo = 0;
};

Resultado<ImagemDecodificada> decodificar_sp(Vista conteudo);
// 1, 5 or 6 for a name ending ".SP1", ".SP5" or ".SP6" in any letter case.
std::optional<std::uint8_t> tipo_da_peca(std::string_view nome);

// ---- the package ----
inline constexpr std::uint64_t MEMBRO_MAXIMO = 64ull << 20;  // declared size of one archive entry
// Every kept archive entry is read before the checks; their declared sizes together stay below
// this, so that an archive cannot make the reader hold more than a few images' worth.
inline constexpr std::uint64_t MEMBROS_MAXIMO = 4 * MEMBRO_MAXIMO;

struct PecaDeFirmware {
  std::string nome;  // the member's file name without folders
  Bytes dados;       // decoded
  std::uint8_t sp = 0;
};

struct PacoteDeFirmware {
  std::string versao;
  std::vector<PecaDeFirmware> pecas;  // ascending `sp`
  const ModeloDeMesa* modelo = nullptr;
};

// A ZIP archive, a folder, or a single image file.
Resultado<PacoteDeFirmware> ler_pacote(const std::filesystem::path& caminho);
// A ZIP archive already in memory (the same reading as for a file).
Resultado<PacoteDeFirmware> ler_pacote_em_memoria(Vista zip);

bool eh_metadado(std::string_view nome);
struct Resumo {
  std::string nome;
  std::string digest;
};
Resultado<void> conferir_resumos(std::string_view rotulo, const std::vector<Resumo>& listados,
                                 const std::vector<Resumo>& calculados);
// XOR of each stored byte with the program's constant; the text when it is valid UTF-8, else
// the empty text.
std::string montar_marcador(Vista guardados);
// The marker that every part name of a marked firmware carries.
std::string marcador_de_firmware();

// A ZIP archive read by libzip, entries by index in central-directory order.
class EntradaDoZip {
 public:
  EntradaDoZip();
  EntradaDoZip(EntradaDoZip&&) noexcept;
  EntradaDoZip& operator=(EntradaDoZip&&) noexcept;
  ~EntradaDoZip();
  std::string nome;
  std::uint64_t tamanho = 0;  // declared, uncompressed

 private:
  friend class ArquivoZip;
  struct Fechar {
    void operator()(zip_file* f) const;
  };
  std::unique_ptr<zip_file, Fechar> f_;
};

class ArquivoZip {
 public:
  // Nothing when the bytes are no readable archive; the bytes must outlive the archive.
  static std::optional<ArquivoZip> abrir_em_memoria(Vista bytes);
  // "não abriu o arquivo: ..." or "o arquivo não é um .zip válido".
  static Resultado<ArquivoZip> abrir(const std::filesystem::path& caminho);
  ArquivoZip(ArquivoZip&&) noexcept;
  ArquivoZip& operator=(ArquivoZip&&) noexcept;
  ~ArquivoZip();

  std::size_t entradas() const;
  // Opens entry i without a password (an encrypted entry fails): the reader's text on failure.
  Resultado<EntradaDoZip> entrada(std::size_t i);
  // The whole content, read to its end so that its CRC-32 is checked; at most MEMBRO_MAXIMO.
  Resultado<std::string> ler(EntradaDoZip& e);

 private:
  struct Fechar {
    void operator()(zip* z) const;
  };
  explicit ArquivoZip(zip* z);
  std::unique_ptr<zip, Fechar> z_;
};

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256_hex(Vista dados);

}  // namespace qz::korva

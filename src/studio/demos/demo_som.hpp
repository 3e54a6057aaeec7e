#pragma once
// The demo player's sound: the length and rate of each file, a whole file's bytes and windows
// of mixed mono samples, served only from the demo folders and the studio's projects folder.
// Native demo playback does not exist on this system.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "contrato/argumentos.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/trava.hpp"

namespace qz::studio {

struct FaixaDoSom {
  std::vector<std::string> arquivos;
};

inline constexpr std::string_view TEXTO_SOM_SEM_ARQUIVO = "Não achei esse arquivo.";
inline constexpr std::string_view TEXTO_SOM_FORA_DO_DEMO = "Esse arquivo não é de uma multipista do Demo.";
inline constexpr std::string_view TEXTO_SOM_TRAVOU = "O som do Demo travou.";
inline constexpr std::string_view TEXTO_SOM_ARQUIVO_GRANDE_DEMAIS =
    "Esse arquivo é grande demais para o Demo (mais de 256 MB).";

// The most frames one window holds: one second at 48 kHz.
inline constexpr std::uint32_t MAIS_QUADROS_DO_TRECHO = 48000;
// The most readers kept open; one more closes them all.
inline constexpr std::size_t MAIS_LEITORES_DO_DEMO = 64;
// The most bytes the demo's readers may hold in memory together, those in the table and those
// reading a window or being opened: an MP3 reader keeps its whole file (up to 256 MB) and its
// frame table. An open counts what it will take against the budget before it reads anything:
// room is made by releasing the table's least recently used readers first, and while readers that
// other calls are reading or opening leave no room, the open waits for them, up to
// PRAZO_DO_ORCAMENTO_DO_DEMO, and is refused with TEXTO_SOM_SEM_MEMORIA past it. Only a reader
// opened while no other is out of the table may go past the budget (a file whose reader alone is
// larger than it): it serves its window and is released. So the readers never hold more than the
// budget or one reader alone, however many calls open files at once. A whole file on its way to
// the page counts in the same budget (custo_do_arquivo_inteiro), but a reader that keeps no file
// in memory (a WAV reader) does not wait for whole files, so that a small window is not held
// behind large files going out.
inline constexpr std::uint64_t ORCAMENTO_DOS_LEITORES_DO_DEMO = 512ull << 20;
// Tests: the budget that replaces ORCAMENTO_DOS_LEITORES_DO_DEMO when set, in MiB.
inline constexpr const char* VARIAVEL_DO_ORCAMENTO_DO_DEMO = "QZ_ORCAMENTO_DO_DEMO_MB";
// How long an open waits for room in the budget. Opening the largest MP3 takes a second or two,
// so this covers several calls opening large files ahead of it.
inline constexpr std::chrono::milliseconds PRAZO_DO_ORCAMENTO_DO_DEMO{20000};
// Tests: the wait that replaces PRAZO_DO_ORCAMENTO_DO_DEMO when set, in milliseconds.
inline constexpr const char* VARIAVEL_DO_PRAZO_DO_ORCAMENTO_DO_DEMO = "QZ_PRAZO_DO_ORCAMENTO_DO_DEMO_MS";
inline constexpr std::string_view TEXTO_SOM_SEM_MEMORIA =
    "O Demo está sem memória para abrir esse arquivo agora (outros arquivos grandes estão sendo lidos); "
    "tente de novo daqui a pouco.";
// The most bytes a whole-file reply carries: a file is sent in one answer, so a multi-gigabyte
// take is refused instead of being read into memory.
inline constexpr std::uint64_t MAIOR_ARQUIVO_DO_DEMO = 256ull << 20;

// An open reader of one demo sound file (a WAV reader that keeps its file open, or an MP3
// block decoder holding the file in memory); removing it releases the file.
class LeitorDoDemo {
 public:
  virtual ~LeitorDoDemo() = default;
  virtual std::uint64_t quadros() const = 0;
  virtual std::uint32_t taxa() const = 0;
  // Mono samples from frame `inicio` on; zeros past the end.
  virtual void ler(std::uint64_t inicio, std::span<float> destino) = 0;
  // The bytes it holds in memory.
  virtual std::uint64_t bytes_na_memoria() const { return 0; }

  // When the table last lent it to a window (a count): the least recent goes first.
  std::uint64_t ultimo_uso = 0;
};

// `LeitoresDoDemo`: the open readers by canonical file path.
using LeitoresDoDemo = std::map<std::filesystem::path, std::unique_ptr<LeitorDoDemo>>;
TravaEnvenenavel<LeitoresDoDemo>& leitores_do_demo();
// `fechar_sons_do_demo`: empties the table, waiting while a window holds it; a poisoned table is
// left as it is.
void fechar_leitores_do_demo();
// The bytes the demo's readers hold now, in the table and out of it, opens in progress by what
// they are expected to take (at most the budget, or one reader alone that is larger).
std::uint64_t bytes_dos_leitores_do_demo();

// The folders a demo file may lie under, in order: the installed ready-made base, the
// downloaded ready-made songs, the user's multitrack folder and the studio's projects folder,
// skipping those that cannot be obtained.
std::vector<std::filesystem::path> raizes_do_demo();

// The file's canonical path when it lies, whole components compared, under one of the roots
// (also canonical); links are followed first, so one that points out of the roots is refused.
Resultado<std::filesystem::path> caminho_do_som_do_demo(std::string_view texto,
                                                        const std::vector<std::filesystem::path>& raizes);
// Opens a file by its extension: "mp3" (any case) through the MP3 block reader, anything else
// through the WAV reader.
Resultado<std::unique_ptr<LeitorDoDemo>> abrir_som_do_demo(const std::filesystem::path& caminho);
// [frames, rate] of a checked file, or null when it cannot be opened; an MP3 reader is kept in
// the table while it holds fewer than 64 and the budget has room for it. Fails with
// TEXTO_SOM_SEM_MEMORIA when the budget has no room for opening it in time.
Resultado<json::Json> ler_info_do_demo(const std::filesystem::path& caminho);
// The mean of the files' samples from frame `quadro` on, n frames, as little-endian f32 bytes.
Resultado<std::vector<std::uint8_t>> ler_trecho_do_demo(const std::vector<std::filesystem::path>& caminhos,
                                                        std::uint64_t quadro, std::uint32_t n);
// A whole file, at most MAIOR_ARQUIVO_DO_DEMO bytes; the system's text on failure.
Resultado<std::vector<std::uint8_t>> ler_arquivo_do_demo(const std::filesystem::path& caminho);
// What a whole file of `tamanho` bytes holds on its way to the page, counted against the readers'
// budget: its bytes, the answer's text the shell makes of them (base64, a third larger) and one
// more copy of that text while it goes into the shell's outbox.
std::uint64_t custo_do_arquivo_inteiro(std::uint64_t tamanho);
// Answers a checked file's bytes as a raw byte reply with custo_do_arquivo_inteiro counted against
// the budget, as an open is (waiting for room, then TEXTO_SOM_SEM_MEMORIA), from before the file is
// read until the page has begun taking the answer (within the limit of a page read).
void servir_arquivo_do_demo(const std::filesystem::path& caminho, plataforma::Respondedor& resposta);

// The command bodies (run on the blocking pool: they touch files).
Resultado<json::Json> demo_som_info(contrato::App app, std::vector<std::string> arquivos);
// On the page's reads, answering the call itself (servir_arquivo_do_demo).
void demo_som_arquivo(plataforma::Respondedor&& r, contrato::App app, std::string caminho);
Resultado<std::vector<std::uint8_t>> demo_som_trecho(contrato::App app, std::vector<std::string> arquivos,
                                                     std::uint64_t quadro, std::uint32_t quadros);

Resultado<json::Json> demo_som_tocar(contrato::App app, std::vector<FaixaDoSom> faixas, std::vector<float> parametros,
                                     std::optional<std::uint64_t> posicao,
                                     std::optional<std::pair<std::uint64_t, std::uint64_t>> repetir);

}  // namespace qz::studio

template <>
struct qz::json::DescricaoDoRegistro<qz::studio::FaixaDoSom> {
  static constexpr std::string_view nome = "FaixaDoSom";
  static constexpr auto campos = std::tuple(campo("arquivos", &qz::studio::FaixaDoSom::arquivos));
};

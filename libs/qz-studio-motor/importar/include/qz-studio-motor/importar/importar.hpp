#pragma once
// Import into a project: each source file becomes mono 24-bit track WAV files, one per source
// channel, in the project's "Audio/Importados" at the project rate.
//
// importar_arquivo converts one file: it picks names that clash with nothing already there,
// writes each track under "<name>.wav.parcial" and renames the tracks into place only when all
// are complete; any other outcome removes what it wrote. iniciar_importacao runs a whole list
// as a background job ("qz-studio-importar") on up to four workers, with a progress record
// that other threads copy at any time; a cancel removes everything the job produced.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qz-studio-motor/disco/arquivo.hpp"
#include "qz-studio-motor/conversao/trabalho.hpp"

namespace qz::motor {

inline constexpr std::string_view TEXTO_SEM_TAXA = "O projeto está sem taxa de amostragem.";
inline constexpr std::string_view TEXTO_ARQUIVO_VAZIO = "Esse arquivo está vazio.";
inline constexpr std::string_view TEXTO_SEM_PASTA_DE_IMPORTADOS = "Não deu para criar a pasta Audio/Importados no projeto.";
inline constexpr std::string_view TEXTO_LEITURA_INCOMPLETA = "Não deu para ler esse arquivo até o fim.";
inline constexpr std::string_view TEXTO_NAO_GRAVOU_NO_PROJETO = "Não deu para gravar na pasta do projeto.";
inline constexpr std::string_view TEXTO_IMPORTACAO_NAO_COMECOU = "Não deu para começar a importação.";
// A job that failed inside itself (never expected: memory ran out, or a fault of ours).
inline constexpr std::string_view TEXTO_IMPORTACAO_FALHOU = "A importação parou por um erro inesperado.";

inline constexpr std::string_view PASTA_DE_IMPORTADOS = "Audio/Importados";
inline constexpr std::string_view NOME_IMPORTADO_PADRAO = "Importado";
inline constexpr std::size_t MAIOR_NOME_IMPORTADO = 80;  // characters
inline constexpr std::uint64_t QUADROS_POR_BLOCO_DA_IMPORTACAO = 8192;

struct ArquivoImportado {
  fs::path origem;
  std::string nome;
  std::vector<std::string> arquivos;  // "Audio/Importados/<file>", one per channel
  std::uint64_t quadros = 0;           // at the project rate
  std::uint32_t taxa_da_origem = 0;
  bool limitou_picos = false;
  // Seconds of the source the decoder lost to damaged data (silence took their place); 0 for
  // a file that lost nothing.
  double segundos_perdidos = 0;
  bool operator==(const ArquivoImportado&) const = default;
};

struct ImportacaoCancelada {
  bool operator==(const ImportacaoCancelada&) const = default;
};
struct FalhaDoArquivo {
  std::string texto;
  bool operator==(const FalhaDoArquivo&) const = default;
};
using ResultadoDoArquivo = std::variant<ArquivoImportado, ImportacaoCancelada, FalhaDoArquivo>;

// "<file name>.parcial" beside the file.
fs::path nome_parcial(const fs::path& caminho);
// " L", " R" for two channels; " 1" ... " n" for more; one empty suffix for one.
std::vector<std::string> sufixos_de_canal(std::uint16_t canais);
// The first file names a mono, a stereo and a multichannel import of the base name would use.
std::vector<std::string> nomes_de_prova(std::string_view base);
// Whether any of the names, or its temporary name, exists in the folder.
bool achar_nome_livre(const fs::path& pasta, const std::vector<std::string>& nomes,
                      const std::vector<std::string>& provas);
// The base name of a source: its stem cleaned, cut to 80 characters, or "Importado".
std::string nome_base_da_importacao(const fs::path& origem);
// "Acabou o espaço no disco." for a full disk, else "Não deu para gravar na pasta do projeto.".
std::string mensagem_de_gravacao(const ErroDeES& erro);

// Converts one file. `parar` is asked at the start of each block; `progresso` gets the source
// frames read so far, once per block.
ResultadoDoArquivo importar_arquivo(const fs::path& pasta_do_projeto, const fs::path& origem, std::uint32_t taxa,
                                    const std::function<bool()>& parar,
                                    const std::function<void(std::uint64_t)>& progresso,
                                    SistemaDeArquivos& sistema = sistema_de_arquivos_real());

struct FalhaDeImportacao {
  fs::path origem;
  std::string erro;
  bool operator==(const FalhaDeImportacao&) const = default;
};

struct ProgressoDaImportacao {
  float feito = 0.0f;
  std::uint64_t feitos = 0;
  std::uint64_t total = 0;
  std::optional<std::string> atual;  // the path a worker started most recently
  std::vector<ArquivoImportado> importados;
  std::vector<FalhaDeImportacao> falhas;
  bool terminou = false;
  bool cancelado = false;
  std::optional<std::string> erro;
};

using TrabalhoDeImportacao = Trabalho<ProgressoDaImportacao>;

// What tests change; the program uses the defaults.
struct OpcoesDaImportacao {
  SistemaDeArquivos* sistema = nullptr;      // the real file system when null
  std::optional<unsigned> processadores;      // the system's count when absent
  std::optional<unsigned> trabalhadores;      // replaces the worker rule (tests only)
  IniciadorDeThread iniciar_thread;           // qz::iniciar_thread when empty
};

// Workers for n files: min(max(n, 1), cap), with a cap of min(p / 2, 4) when that is at least
// 3, else 2; an unknown processor count (0) gives 2.
unsigned trabalhadores_da_importacao(std::size_t arquivos, unsigned processadores);

// Starts the job and returns at once. Never fails: a thread that cannot start shows as an
// ended job with "Não deu para começar a importação.".
TrabalhoDeImportacao iniciar_importacao(std::vector<fs::path> arquivos, fs::path pasta_do_projeto, std::uint32_t taxa,
                                        OpcoesDaImportacao opcoes = {});

// A full copy of the progress record, made under its mutex.
ProgressoDaImportacao progresso_da_importacao(const TrabalhoDeImportacao& trabalho);

}  // namespace qz::motor

#pragma once
// The library of projects: creating a project folder with its document, opening it, saving
// the front-end's session with backups, numbering and appending takes, and the list of
// projects with their summaries and waveform thumbnails.
//
// Every operation is blocking file work on the caller's thread and keeps no state between
// calls. Failures are sentences for the user, handed on unchanged by the studio commands.
// Rewrites of one document (a save and an appended take) are serialised inside the process, so
// that neither loses the other's change.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz-studio-projeto/documento.hpp"

namespace qz::projeto {

namespace fs = std::filesystem;

inline constexpr std::string_view EXTENSAO_DO_DOCUMENTO = "dorevera";
inline constexpr std::string_view NOME_PADRAO_DO_PROJETO = "Projeto";
inline constexpr std::size_t BACKUPS_MANTIDOS = 10;
inline constexpr std::size_t LIMITE_DO_NOME = 80;  // characters of a cleaned name
inline constexpr std::size_t COLUNAS_DA_MINIATURA = 120;
inline constexpr std::size_t REGIOES_DA_MINIATURA = 96;  // regions looked at per thumbnail
// The largest document read or written: five times a long show's session. Parsing costs
// tens of times the text in memory, so a larger file is refused with a sentence instead of
// being read (and a rewrite that would pass it is not made).
inline constexpr std::size_t TAMANHO_MAXIMO_DO_DOCUMENTO = 16 << 20;

struct ResumoDoProjeto {
  std::string id;
  std::string nome;
  TipoDoProjeto tipo = TipoDoProjeto::vazio;
  std::string criado_em;
  std::uint64_t faixas = 0;
  std::string arquivo;  // the document's path as text
  std::uint64_t salvo_em_ms = 0;
  double duracao_s = 0;
  std::vector<float> miniatura;  // empty, or 120 values from 0 to 1 with two decimals
};

struct ProjetoAberto {
  std::string id;
  std::string nome;
  TipoDoProjeto tipo = TipoDoProjeto::vazio;
  std::string criado_em;
  std::string arquivo;  // the document's path as text
  std::string pasta;    // the folder that holds it, as text
  std::vector<Tomada> tomadas;
  Json sessao;  // null when none was saved
};

struct NumeroDaTomada {
  std::uint32_t numero = 0;
  fs::path pasta;  // <project>/Audio/Take <numero>; not created
};

// The projects folder: the user's Music folder, then "QZ Control", then "Projetos". Creates
// nothing; fails with "Não achei a pasta Música deste computador." when there is no Music folder.
Resultado<fs::path> pasta_dos_projetos();

// ---- operations ----
Resultado<ResumoDoProjeto> criar_projeto(const fs::path& pasta_dos_projetos, std::string_view nome,
                                         TipoDoProjeto tipo, std::string_view data, std::string_view id);
Resultado<ProjetoAberto> abrir_projeto(const fs::path& arquivo);
// `sessao` must be an object; `carimbo` names the backup through its digits and hyphens.
Resultado<void> salvar_projeto(const fs::path& arquivo, const Json& sessao, std::string_view carimbo);
Resultado<NumeroDaTomada> numerar_tomada(const fs::path& arquivo);
Resultado<void> acrescentar_tomada(const fs::path& arquivo, const Tomada& tomada);

// ---- names and writing ----
std::string nome_seguro(std::string_view nome, std::string_view padrao);
fs::path pasta_livre_do_projeto(const fs::path& pasta_dos_projetos, std::string_view nome,
                                std::string_view data);
std::string digitos_do_carimbo(std::string_view carimbo);
// Through "<document>.tmp", flushed, renamed over the document, folder synced.
Resultado<void> gravar_documento(const fs::path& caminho, std::string_view bytes);

// ---- list and summaries ----
// Newest first; `limite` absent means every project. Never fails.
std::vector<ResumoDoProjeto> listar_projetos(const fs::path& pasta_dos_projetos,
                                             std::optional<std::size_t> limite);
// The list's three steps, for a caller that reads each project apart (a folder on a share that
// stopped answering must not hold the others): the entries of the projects folder, as paths (none
// when it cannot be listed; nothing is looked up on them); the summary of one entry (none when
// it is no folder, holds no document or its document cannot be used); and the order and limit
// of the list.
std::vector<fs::path> entradas_da_pasta_dos_projetos(const fs::path& pasta_dos_projetos);
std::optional<ResumoDoProjeto> resumo_da_pasta_do_projeto(const fs::path& entrada);
void ordenar_e_limitar(std::vector<ResumoDoProjeto>& resumos, std::optional<std::size_t> limite);
std::optional<fs::path> achar_documento_da_pasta(const fs::path& pasta);
std::optional<ResumoDoProjeto> resumo_do_projeto(const fs::path& arquivo);
std::vector<float> miniatura_do_projeto(const fs::path& pasta, const std::vector<RegiaoDaSessao>& regioes,
                                        std::size_t colunas);

// ---- JSON forms for the front-end ----
// {"id","nome","tipo","criado_em","faixas","arquivo","salvo_em_ms","duracao_s","miniatura"}
Json resumo_em_valor(const ResumoDoProjeto& resumo);
// {"id","nome","tipo","criado_em","arquivo","pasta","tomadas","sessao"}; write it with
// qz::json::escrever for the compact text.
Json projeto_aberto_em_valor(const ProjetoAberto& projeto);

}  // namespace qz::projeto

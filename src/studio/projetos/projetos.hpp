#pragma once
// The project commands: create, open, list and save the studio's projects, and show one in the
// desktop's file manager. Thin over the project library (qz-studio-projeto), whose sentences
// reach the page unchanged.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contrato/argumentos.hpp"
#include "qz-studio-projeto/documento.hpp"

namespace qz::studio {

// Projects are chosen from the page's lists, not from a file dialog.
Resultado<json::Json> studio_escolher_projeto(contrato::App app);

Resultado<json::Json> studio_criar_projeto(contrato::App app, std::string nome, projeto::TipoDoProjeto tipo,
                                           std::string data);
Resultado<json::Json> studio_abrir_projeto(std::string arquivo);
// Every project folder is read apart on the page's reads (a folder on a share that stopped
// answering holds only its own read); the list is answered once they are all read, or within the
// limit of a page read without those that have not answered by then. No thread waits for them.
void studio_recentes(plataforma::Respondedor&& r, contrato::App app, std::optional<bool> todos);
Resultado<void> studio_salvar(std::string arquivo, json::Json sessao, std::string carimbo);
Resultado<json::Json> studio_pasta_projetos(contrato::App app);

// Shows the file (or folder) selected in the desktop's file manager: org.freedesktop.FileManager1
// ShowItems on the session bus, else xdg-open on the folder that holds it. Blocks for at most
// the bus's time limit: its row runs it as a wait of the runtime.
Resultado<void> studio_mostrar_no_finder(std::string caminho);

// A path as a file:// URI, so that no program ever reads it as an option; an empty text for a
// path that has none.
std::string uri_do_arquivo(const std::filesystem::path& caminho);

// ---- folders the page may name for the audio file commands ----
inline constexpr std::string_view TEXTO_PASTA_FORA_DOS_PROJETOS =
    "Esta pasta não fica na pasta dos projetos nem num projeto aberto.";

// A project folder the user opened (from the lists or a document they named) and whose audio
// the page may then read and cache peaks for.
void admitir_pasta_de_projeto(const std::filesystem::path& pasta);
// The page's folder, resolved, when it lies inside the projects folder or inside a project
// folder the user opened in this run; else the text above.
Resultado<std::filesystem::path> pasta_de_projeto_admitida(std::string_view pasta);

// The same rule with the projects folder and the opened folders read once, for a command that
// checks many paths of one call.
class PastasAdmitidas {
 public:
  static PastasAdmitidas agora();
  Resultado<std::filesystem::path> admitir(std::string_view pasta) const;

 private:
  std::filesystem::path projetos_;  // resolved; empty when the Music folder is not known
  std::vector<std::filesystem::path> abertas_;
};

}  // namespace qz::studio

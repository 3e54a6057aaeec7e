#pragma once
// The audio file commands of the timeline editor: a file's peaks, the lengths of several files,
// and the loudest sample of a stretch of one track. Names are relative to a project folder that
// must lie inside the projects folder or a project the user opened (see projetos.hpp).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::studio {

inline constexpr std::string_view TEXTO_ARQUIVO_FORA_DO_PROJETO = "Arquivo fora do projeto.";
inline constexpr std::string_view TEXTO_NAO_LEU_O_AUDIO = "Não deu para ler o áudio.";
inline constexpr std::uint64_t QUADROS_POR_LEITURA_DO_PICO = 65536;

// The page's project folder, resolved, when both it and its subfolder (the one a command
// writes into, with links resolved) keep to the folder rule of projetos.hpp; else its text.
Resultado<std::filesystem::path> subpasta_de_projeto_admitida(std::string_view pasta, std::string_view subpasta);

// Whether a name stays inside the project for the length and loudest-sample commands: no ".."
// anywhere, not rooted at "/" or "\", no ":".
bool nome_dentro_do_projeto(std::string_view nome);

// The peak bytes as the page reads them: one number from 0 to 255 per byte.
Resultado<std::vector<std::uint8_t>> studio_picos(std::string pasta, std::string arquivo);
// {name: frames} for the names that are WAV files of the project; never fails for a name.
Resultado<json::Json> studio_quadros(std::string pasta, std::vector<std::string> arquivos);
// The largest absolute sample of frames [offset, offset + duracao) of a mono track file.
Resultado<json::Json> studio_pico(std::string pasta, std::string arquivo, std::uint64_t offset,
                                  std::uint64_t duracao);

}  // namespace qz::studio

#pragma once
// Where the demo's multitracks and ready-made songs live on disk.
#include <filesystem>
#include <optional>

#include "contrato/argumentos.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::studio {

// The program's resource folder: $QZ_RECURSOS when that names a folder, else
// PREFIX/share/qz-control for a program installed in PREFIX/bin, else the folder of the running
// executable (the build tree).
std::optional<std::filesystem::path> pasta_de_recursos();
// The ready-made multitracks installed with the program: the resource folder joined with
// "multipistas-demo". Nothing when the resource folder is unknown. Read only.
std::optional<std::filesystem::path> base_das_prontas();
// The downloaded ready-made songs: the application-data folder joined with "Demo/Prontas".
// Not created here. Error: "Não achei a pasta do app.".
Resultado<std::filesystem::path> pasta_das_prontas(contrato::App app = {});
// The user's multitrack folder, the Music folder joined with "QZ Control/Multipistas do Demo",
// without creating it. Error: "Não achei a pasta Música.".
Resultado<std::filesystem::path> caminho_das_multipistas();
// The same folder, created with any missing parents. Errors: "Não achei a pasta Música.",
// "Não deu para criar a pasta das multipistas: " and the reason.
Resultado<std::filesystem::path> pasta_das_multipistas(contrato::App app = {});

}  // namespace qz::studio

#pragma once
// The application's data folders on Linux.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "qz-comum/resultado.hpp"

namespace qz::pastas {

namespace fs = std::filesystem;

inline constexpr std::string_view IDENTIFICADOR = "com.dunmere.velmo16controller";
// The most of user-dirs.dirs that is read (a real one is well under 1 KiB); a longer file is
// taken as holding no user folders.
inline constexpr std::size_t LIMITE_DO_USER_DIRS = std::size_t(64) << 10;

// $XDG_DATA_HOME (else ~/.local/share) joined with the identifier. Not created here.
// Error: "storage dir error: " and the reason.
Resultado<fs::path> pasta_local_do_app();
// $XDG_CONFIG_HOME (else ~/.config) joined with the identifier.
Resultado<fs::path> pasta_roaming_do_app();
// The XDG user folders (user-dirs.dirs), else ~/Music and ~/Downloads.
Resultado<fs::path> pasta_de_musica();
Resultado<fs::path> pasta_de_downloads();
// Folder of the start-up log: $LOCALAPPDATA joined with the identifier when that variable is
// set, else the local application-data folder.
std::optional<fs::path> pasta_do_registro_de_abertura();

}  // namespace qz::pastas

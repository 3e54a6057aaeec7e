#pragma once
// The application's data folders on Linux.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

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
// $XDG_CACHE_HOME (else ~/.cache) joined with the identifier: what may be thrown away. Not
// created here.
Resultado<fs::path> pasta_de_cache_do_app();
// $XDG_RUNTIME_DIR joined with the identifier, else the local application-data folder: what
// lives only while the user is logged in (locks between running programs, sockets). Not created.
Resultado<fs::path> pasta_de_execucao_do_app();
// Creates the folder and every missing folder above it with mode 0700, as the XDG base-directory
// rules ask of the folders a program creates there; folders that exist keep their mode.
// Error: "mkdir error: " and the reason.
Resultado<void> criar_pasta_privada(const fs::path& pasta);
// The local and roaming application-data folders, created 0700 where missing.
Resultado<void> criar_pastas_do_app();
// The XDG user folders (user-dirs.dirs), else ~/Music and ~/Downloads.
Resultado<fs::path> pasta_de_musica();
Resultado<fs::path> pasta_de_downloads();
// The folder that holds the running program (from /proc/self/exe); nothing when it is unknown.
std::optional<fs::path> pasta_do_programa();
// An installed program lives in PREFIX/bin and keeps its helper programs in
// PREFIX/libexec/qz-control (or PREFIX/lib/qz-control, as some distributions place them) and its
// resources in PREFIX/share/qz-control; in the build tree all of them lie beside the program.
inline constexpr std::string_view PASTA_DA_INSTALACAO = "qz-control";
// The folders, in the order looked at, where a helper program of the running program may lie:
// beside it, then the installed tree's.
std::vector<fs::path> pastas_de_programas_auxiliares();
// The installed tree's resource folder (PREFIX/share/qz-control) when it exists, else the
// program's own folder; nothing when that is unknown.
std::optional<fs::path> pasta_de_recursos_do_programa();

// Folder of the start-up log: $LOCALAPPDATA joined with the identifier when that variable is
// set, else the local application-data folder.
std::optional<fs::path> pasta_do_registro_de_abertura();

}  // namespace qz::pastas

#pragma once
// Where VST3 bundles are installed, how they are found, and which file of a bundle is loaded.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::plugins {

namespace fs = std::filesystem;

// The per-user folder ~/.vst3 (when HOME is set), then /usr/lib/vst3 and /usr/local/lib/vst3,
// then each folder the user added in QZ_PLUGINS_PASTAS (separated by ":"). Existence is not
// tested and nothing is deduplicated.
std::vector<fs::path> pastas_vst3();

// Every bundle under the folder, depth first, each folder's entries in byte order of their
// names; links to folders are followed, but never back into a folder being searched.
std::vector<fs::path> buscar_bundles(const fs::path& pasta);

// A name whose extension (after the last dot, not a leading one) is "vst3" in any case.
bool eh_nome_de_bundle(std::string_view nome);

// The binary a bundle path stands for: the path itself when it is a plain file, else
// "Contents/x86_64-linux/<stem>.so" inside it; nothing when that file is missing.
std::optional<fs::path> binario_do_bundle(std::string_view caminho);

// Whether a bundle path may be loaded for the desktop: absolute, without "." or ".." parts,
// a bundle name, and inside one of the VST3 folders.
bool bundle_permitido(std::string_view caminho, const std::vector<fs::path>& pastas);

}  // namespace qz::plugins

/*
 * Turns the VST3 install folders into a list of bundle paths, and a bundle path into the shared
 * library to load. The search and the permission check share one test of the name, so both agree
 * on what counts as a bundle. Nothing is cached: each call reads the environment or the disk
 * again, and folders that cannot be read simply add nothing to the result.
 */
#include "bundles.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

namespace qz::plugins {

std::vector<fs::path> pastas_vst3() {
  std::vector<fs::path> pastas;
  // An empty HOME counts as unset; otherwise the entry would be the relative path ".vst3", which
  // depends on the working directory.
  if (const char* casa = std::getenv("HOME"); casa && *casa) pastas.push_back(fs::path(casa) / ".vst3");
  pastas.emplace_back("/usr/lib/vst3");
  pastas.emplace_back("/usr/local/lib/vst3");
  if (const char* extras = std::getenv("QZ_PLUGINS_PASTAS")) {
    std::string_view resto(extras);
    while (!resto.empty()) {
      const auto fim = resto.find(':');
      const std::string_view uma = resto.substr(0, fim);
      // Empty pieces are skipped, so "/a::/b:" adds only /a and /b.
      if (!uma.empty()) pastas.emplace_back(std::string(uma));
      if (fim == std::string_view::npos) break;
      resto.remove_prefix(fim + 1);
    }
  }
  return pastas;
}

bool eh_nome_de_bundle(std::string_view nome) {
  const auto ponto = nome.rfind('.');
  // A leading dot starts a hidden name, not an extension, so the folder ".vst3" itself is no
  // bundle.
  if (ponto == std::string_view::npos || ponto == 0) return false;
  const std::string_view ext = nome.substr(ponto + 1);
  if (ext.size() != 4) return false;
  constexpr std::string_view alvo = "vst3";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != alvo[i]) return false;
  }
  return true;
}

namespace {

using Identidade = std::pair<dev_t, ino_t>;

// The set holds only the folders from the root down to this one, by device and inode, which stops
// link cycles; a folder reached through two sibling links is still searched twice.
void buscar(const fs::path& pasta, std::set<Identidade>& caminho_atual, std::vector<fs::path>& achados) {
  struct stat st;
  if (::stat(pasta.c_str(), &st) != 0) return;
  const Identidade eu{st.st_dev, st.st_ino};
  if (!caminho_atual.insert(eu).second) return;  // a link back into an ancestor

  std::vector<fs::path> entradas;
  std::error_code e;
  for (fs::directory_iterator it(pasta, e), fim; !e && it != fim; it.increment(e)) entradas.push_back(it->path());
  // Entries of one folder differ only in their last component: byte order of the names.
  std::sort(entradas.begin(), entradas.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });

  for (const auto& entrada : entradas) {
    // Judged by name alone, and never descended into: a bundle nested inside another is not
    // listed.
    if (eh_nome_de_bundle(entrada.filename().native())) {
      achados.push_back(entrada);
      continue;
    }
    std::error_code e2;
    if (fs::is_directory(entrada, e2)) buscar(entrada, caminho_atual, achados);
  }
  caminho_atual.erase(eu);
}

}  // namespace

std::vector<fs::path> buscar_bundles(const fs::path& pasta) {
  std::vector<fs::path> achados;
  std::set<Identidade> caminho_atual;
  buscar(pasta, caminho_atual, achados);
  return achados;
}

std::optional<fs::path> binario_do_bundle(std::string_view caminho) {
  const fs::path p{std::string(caminho)};
  if (!p.has_filename()) return std::nullopt;
  std::error_code e;
  if (fs::is_regular_file(p, e)) return p;
  // For /a/Som.vst3 this is /a/Som.vst3/Contents/x86_64-linux/Som.so.
  const fs::path binario = p / "Contents" / "x86_64-linux" / (p.stem().native() + ".so");
  if (fs::is_regular_file(binario, e)) return binario;
  return std::nullopt;
}

bool bundle_permitido(std::string_view caminho, const std::vector<fs::path>& pastas) {
  const fs::path p{std::string(caminho)};
  if (!p.is_absolute() || !eh_nome_de_bundle(p.filename().native())) return false;
  // The comparison below is by path parts, so ".." could otherwise climb back out after a matching
  // prefix.
  for (const auto& parte : p.relative_path())
    if (parte == "." || parte == "..") return false;
  for (const auto& pasta : pastas) {
    if (!pasta.is_absolute()) continue;
    const fs::path base = pasta.lexically_normal();
    auto a = base.begin(), b = p.begin();
    bool dentro = true;
    for (; a != base.end(); ++a) {
      if (a->empty()) continue;  // a trailing separator
      if (b == p.end() || *a != *b) {
        dentro = false;
        break;
      }
      ++b;
    }
    // At least one part must remain after the folder's own: a path equal to the folder is not
    // inside it.
    if (dentro && b != p.end()) return true;
  }
  return false;
}

}  // namespace qz::plugins

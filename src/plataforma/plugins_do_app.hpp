#pragma once
// The program's framework plug-ins that live in the Linux layer: file access inside the page's
// scope, the URL opener, notifications and the self-updater.
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "plataforma/janelas.hpp"

namespace qz::plataforma {

// The page's file access reaches only these folders and what lies below them.
struct EscopoDeArquivos {
  std::vector<std::filesystem::path> raizes;
};
// A path the page gave, checked against the scope: absolute (or relative to `base`), no "..",
// beneath one of the roots, and no symbolic link on the way that leads out of it.
Resultado<std::filesystem::path> resolver_no_escopo(const EscopoDeArquivos& escopo, std::string_view caminho,
                                                    const std::filesystem::path& base = {});

// What one read_text_file may return: far above any scene, view or preset, and small enough
// that its answer stays a few tens of megabytes. A longer file is refused with
// "read error: the file is larger than 16777216 bytes", and a FIFO, a device or a socket at
// once with "read error: not a regular file".
inline constexpr std::size_t LIMITE_DA_LEITURA_DA_PAGINA = std::size_t(16) << 20;

// "fs": exists, mkdir, read_dir, read_text_file, remove, write_text_file. The scope is
// computed on each call, so that tests can move the data folders. No operation waits on what
// it opens: a FIFO or a device never holds a thread of the blocking pool.
Plugin criar_plugin_de_arquivos(std::function<Resultado<EscopoDeArquivos>()> escopo);

// Whether the opener hands this address to the desktop (http, https and mailto only).
bool endereco_abrivel(std::string_view url);
// "opener": open_url, reveal_item_in_dir.
Plugin criar_plugin_abridor();
// "notification"
Plugin criar_plugin_de_notificacoes();

}  // namespace qz::plataforma

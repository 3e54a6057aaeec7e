#include "qz-comum/pastas.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qz-comum/arquivos.hpp"
#include "qz-comum/erros.hpp"

namespace qz::pastas {

namespace {

std::optional<fs::path> variavel(const char* nome) {
  const char* v = std::getenv(nome);
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}

Resultado<fs::path> casa() {
  auto h = variavel("HOME");
  if (!h) return falha("storage dir error: unknown home directory");
  return *h;
}

Resultado<fs::path> base(const char* var, const char* padrao) {
  if (auto v = variavel(var); v && v->is_absolute()) return *v;
  QZ_TENTAR(fs::path h, casa());
  return h / padrao;
}

// Reads XDG_<NOME>_DIR from user-dirs.dirs ("$HOME/Music" form). The file is read like every
// file of the program's own: without waiting, regular files only, up to LIMITE_DO_USER_DIRS; a
// FIFO, a device or an oversized file in its place counts as no entry, so the fallback holds.
std::optional<fs::path> pasta_do_usuario(const char* chave) {
  auto cfg = base("XDG_CONFIG_HOME", ".config");
  if (!cfg) return std::nullopt;
  auto texto = arquivos::ler_arquivo(*cfg / "user-dirs.dirs", LIMITE_DO_USER_DIRS);
  if (!texto) return std::nullopt;
  const std::string prefixo = std::string(chave) + "=";
  std::string_view resto = *texto;
  while (!resto.empty()) {
    const auto fim = resto.find('\n');
    std::string_view linha = resto.substr(0, fim);
    resto = fim == std::string_view::npos ? std::string_view() : resto.substr(fim + 1);
    if (!linha.starts_with(prefixo)) continue;
    std::string v(linha.substr(prefixo.size()));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) {
      auto h = casa();
      if (!h) return std::nullopt;
      v = h->string() + v.substr(5);
    }
    if (!v.empty() && v[0] == '/') return fs::path(v);
  }
  return std::nullopt;
}

}  // namespace

Resultado<fs::path> pasta_local_do_app() {
  QZ_TENTAR(fs::path b, base("XDG_DATA_HOME", ".local/share"));
  return b / IDENTIFICADOR;
}

Resultado<fs::path> pasta_roaming_do_app() {
  QZ_TENTAR(fs::path b, base("XDG_CONFIG_HOME", ".config"));
  return b / IDENTIFICADOR;
}

Resultado<fs::path> pasta_de_cache_do_app() {
  QZ_TENTAR(fs::path b, base("XDG_CACHE_HOME", ".cache"));
  return b / IDENTIFICADOR;
}

Resultado<fs::path> pasta_de_execucao_do_app() {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') return fs::path(r) / IDENTIFICADOR;
  return pasta_local_do_app();
}

Resultado<void> criar_pasta_privada(const fs::path& pasta) {
  if (pasta.empty()) return falha("mkdir error: empty path");
  // The missing folders, deepest first; each is made on its own so that its mode is 0700 (the
  // umask can only narrow it) and a folder made meanwhile by someone else is taken as it is.
  std::vector<fs::path> faltam;
  std::error_code ec;
  fs::path alvo = pasta.lexically_normal();
  if (alvo.filename().empty()) alvo = alvo.parent_path();  // "a/b/" is "a/b"
  for (fs::path p = alvo; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) break;  // a file in the way is met by the mkdir below it
    faltam.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (faltam.empty() && !fs::is_directory(alvo, ec)) return falha("mkdir error: " + texto_do_errno(EEXIST));
  for (auto it = faltam.rbegin(); it != faltam.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    const int erro = errno;
    if (erro == EEXIST && fs::is_directory(*it, ec)) continue;
    return falha("mkdir error: " + texto_do_errno(erro));
  }
  return {};
}

Resultado<void> criar_pastas_do_app() {
  QZ_TENTAR(fs::path local, pasta_local_do_app());
  QZ_VERIFICAR(criar_pasta_privada(local));
  QZ_TENTAR(fs::path roaming, pasta_roaming_do_app());
  return criar_pasta_privada(roaming);
}

Resultado<fs::path> pasta_de_musica() {
  if (auto p = pasta_do_usuario("XDG_MUSIC_DIR")) return *p;
  QZ_TENTAR(fs::path h, casa());
  return h / "Music";
}

Resultado<fs::path> pasta_de_downloads() {
  if (auto p = pasta_do_usuario("XDG_DOWNLOAD_DIR")) return *p;
  QZ_TENTAR(fs::path h, casa());
  return h / "Downloads";
}

std::optional<fs::path> pasta_do_programa() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::vector<fs::path> pastas_de_programas_auxiliares() {
  auto pasta = pasta_do_programa();
  if (!pasta) return {};
  const fs::path prefixo = pasta->parent_path();
  return {*pasta, prefixo / "libexec" / PASTA_DA_INSTALACAO, prefixo / "lib" / PASTA_DA_INSTALACAO};
}

std::optional<fs::path> pasta_de_recursos_do_programa() {
  auto pasta = pasta_do_programa();
  if (!pasta) return std::nullopt;
  std::error_code ec;
  if (pasta->filename() == "bin") {
    fs::path instalada = pasta->parent_path() / "share" / PASTA_DA_INSTALACAO;
    if (fs::is_directory(instalada, ec)) return instalada;
  }
  return pasta;
}

std::optional<fs::path> pasta_do_registro_de_abertura() {
  if (auto v = variavel("LOCALAPPDATA")) return *v / IDENTIFICADOR;
  auto local = pasta_local_do_app();
  if (!local) return std::nullopt;
  return *local;
}

}  // namespace qz::pastas

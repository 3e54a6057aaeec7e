/*
 * Builds the paths of the demo's audio folders from the resource, app and Music folders. Failures
 * come back as an empty optional or an error text, and only pasta_das_multipistas writes to disk.
 */
#include "studio/demos/demo_pastas.hpp"

#include <cstdlib>
#include <system_error>

#include "qz-comum/erros.hpp"
#include "qz-comum/pastas.hpp"

namespace qz::studio {

namespace fs = std::filesystem;

std::optional<fs::path> pasta_de_recursos() {
  std::error_code ec;
  // An unset or empty variable, or one that names no folder, falls through to the program's own
  // lookup; ec keeps is_directory from throwing.
  if (const char* r = std::getenv("QZ_RECURSOS"); r && *r && fs::is_directory(r, ec)) return fs::path(r);
  return pastas::pasta_de_recursos_do_programa();
}

std::optional<fs::path> base_das_prontas() {
  auto r = pasta_de_recursos();
  if (!r) return std::nullopt;
  return *r / "multipistas-demo";
}

Resultado<fs::path> pasta_das_prontas(contrato::App) {
  auto local = pastas::pasta_local_do_app();
  if (!local) return falha("Não achei a pasta do app.");
  return *local / "Demo" / "Prontas";
}

Resultado<fs::path> caminho_das_multipistas() {
  auto musica = pastas::pasta_de_musica();
  if (!musica) return falha("Não achei a pasta Música.");
  return *musica / "QZ Control" / "Multipistas do Demo";
}

Resultado<fs::path> pasta_das_multipistas(contrato::App) {
  QZ_TENTAR(fs::path p, caminho_das_multipistas());
  std::error_code ec;
  // An existing folder leaves ec clear, so repeated calls succeed.
  fs::create_directories(p, ec);
  if (ec) return falha("Não deu para criar a pasta das multipistas: " + texto_do_errno(ec));
  return p;
}

}  // namespace qz::studio

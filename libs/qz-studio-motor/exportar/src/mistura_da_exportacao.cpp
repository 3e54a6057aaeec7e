#include "qz-studio-motor/exportar/exportacao.hpp"

namespace qz::motor {

// Until the block mixer is part of the engine, an export has nothing to render with.
Resultado<std::unique_ptr<RenderizadorDaExportacao>> preparar_mistura_da_exportacao(const fs::path&) {
  return falha("A mistura do Studio ainda não faz parte desta versão.");
}

}  // namespace qz::motor

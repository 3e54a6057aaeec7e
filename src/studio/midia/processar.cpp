/*
 * Answers four commands with the same failure: none reads its arguments or touches shared state,
 * so a caller gets an error result and never a JSON value, whatever it passes in.
 */
#include "studio/midia/processar.hpp"

namespace qz::studio {

Resultado<json::Json> studio_andamento(std::string, TrechoDaTela) { return falha(TEXTO_SEM_PROCESSAMENTO); }
Resultado<json::Json> studio_esticar(std::string, TrechoDaTela, double, float, std::string) {
  return falha(TEXTO_SEM_PROCESSAMENTO);
}
Resultado<json::Json> studio_quantizar(std::string, TrechoDaTela, std::vector<AncoraDaTela>, std::uint64_t,
                                       std::string) {
  return falha(TEXTO_SEM_PROCESSAMENTO);
}
Resultado<json::Json> studio_transientes(std::string, TrechoDaTela, float) { return falha(TEXTO_SEM_PROCESSAMENTO); }

}  // namespace qz::studio

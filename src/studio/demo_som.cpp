/*
 * Keeps one process-wide, lock-guarded table of open demo readers and answers every play request
 * with the same failure.
 */
#include "studio/demo_som.hpp"

#include "studio/processar.hpp"

namespace qz::studio {

TravaEnvenenavel<LeitoresDoDemo>& leitores_do_demo() {
  // Function-local static: built on first use, once even with several threads.
  static TravaEnvenenavel<LeitoresDoDemo> t;
  return t;
}

void fechar_leitores_do_demo() {
  if (auto g = leitores_do_demo().travar()) (*g)->clear();
}

Resultado<json::Json> demo_som_tocar(comandos::App, std::vector<FaixaDoSom>, std::vector<float>,
                                     std::optional<std::uint64_t>, std::optional<std::pair<std::uint64_t, std::uint64_t>>) {
  return falha(TEXTO_SEM_PROCESSAMENTO);
}

}  // namespace qz::studio

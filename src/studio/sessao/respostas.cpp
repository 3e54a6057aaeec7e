/*
 * Answers the page's demo-player and studio-state calls with constants. Three calls also act:
 * stopping the demo closes its readers, and the two exit calls set the hold and the permission
 * kept in saida.cpp.
 */
#include "studio/sessao/respostas.hpp"

#include "studio/demos/demo_som.hpp"
#include "studio/sessao/saida.hpp"

namespace qz::studio {

Json demo_som_disponivel() { return false; }
Json demo_som_painel() { return nullptr; }
// The values are checked by reading them and then dropped: nothing plays them here.
Json demo_som_parametros(std::vector<float>) { return nullptr; }
Json demo_som_pausar(bool) { return nullptr; }
Json demo_som_pular(std::uint64_t) { return nullptr; }
Json demo_som_repetir(std::optional<std::pair<std::uint64_t, std::uint64_t>>) { return nullptr; }
Json demo_som_parar() {
  fechar_leitores_do_demo();
  return nullptr;
}

// The text comes from the enum's variant table, so it stays in step with the names declared there.
Json studio_microfone_estado() { return std::string(json::nome_da_variante(PermissaoDoMicrofone::liberado)); }
Json studio_segurar_saida(bool segurar) {
  definir_segurar_saida(segurar);
  return nullptr;
}
Json studio_pode_sair() {
  permitir_saida();
  return nullptr;
}
Json studio_disponivel() { return true; }
Json studio_cpu() { return json::f32(0.0f); }

}  // namespace qz::studio

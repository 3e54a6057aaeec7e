/*
 * Passes the request to the platform layer and turns its false into an error text.
 */
#include "studio/sessao/microfone.hpp"

#include "plataforma/sistema.hpp"

namespace qz::studio {

Resultado<void> studio_abrir_ajustes_microfone() {
  if (plataforma::sistema_atual().abrir_ajustes_de_microfone()) return {};
  return falha("Não deu para abrir as Configurações do sistema.");
}

}  // namespace qz::studio

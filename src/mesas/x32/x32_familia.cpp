/*
 * Describes the X32 and X-Air family to the session registry: protocol word, default port by
 * model, and an open function bound to a timing record chosen once, when the row is made.
 */
#include "mesas/x32/x32_familia.hpp"

#include "mesas/x32/x32.hpp"
#include "mesas/x32/x32_busca.hpp"

namespace qz::mesas {

using namespace std::chrono_literals;

// The values are positional and follow the field order of CadenciaX32, so reordering its fields
// changes their meaning without a compile error where the types match.
CadenciaX32 cadencia_x32() { return CadenciaX32{8s, 400ms, 3s, 17s, 350ms, 33ms, 300ms, 8s, 60s, 16, 3}; }

FamiliaDeMesa familia_x32_abrindo_com(AbrirX32 abrir, bool em_teste) {
  CadenciaX32 cadencia = cadencia_x32();
  if (em_teste)
    if (auto c = cadencia_x32_do_ambiente()) cadencia = *c;
  FamiliaDeMesa f;
  f.protocolo = "x32osc";
  // A missing model counts as an X32 and gives 10023; a name such as XR18 gives 10024.
  f.porta_padrao = [](const std::optional<std::string>& modelo) {
    return modelo && e_modelo_xair(*modelo) ? PORTA_OSC_XAIR : PORTA_OSC_X32;
  };
  // An empty `abrir` leaves f.abrir unset, which is how a row without a driver looks. The timing
  // is copied into the lambda, so later changes to the environment do not reach it.
  if (abrir)
    f.abrir = [abrir = std::move(abrir), cadencia](const PedidoDeAbertura& p, plataforma::Canal canal) {
      return abrir(p.host, p.porta, p.modelo, cadencia, std::move(canal));
    };
  return f;
}

FamiliaDeMesa familia_x32(bool em_teste) { return familia_x32_abrindo_com(abrir_x32, em_teste); }

}  // namespace qz::mesas

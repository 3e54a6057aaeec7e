/*
 * Fills the registry row for the Ui family; an empty opener leaves `abrir` unset, while a given
 * one is wrapped to receive the request's host and port separately.
 */
#include "mesas/ui/ui_familia.hpp"

#include "mesas/ui/ui.hpp"

namespace qz::mesas {

FamiliaDeMesa familia_ui_abrindo_com(AbrirUi abrir) {
  FamiliaDeMesa f;
  f.protocolo = "uitext";
  f.porta_padrao = [](const std::optional<std::string>&) { return PORTA_UI; };
  f.abre_em_espera = true;
  if (abrir)
    f.abrir = [abrir = std::move(abrir)](const PedidoDeAbertura& p, plataforma::Canal canal) {
      return abrir(p.host, p.porta, std::move(canal));
    };
  return f;
}

FamiliaDeMesa familia_ui(bool) { return familia_ui_abrindo_com(abrir_ui_no_pool); }

}  // namespace qz::mesas

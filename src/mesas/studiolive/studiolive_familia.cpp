/*
 * Builds the registry row that ties the "ucnet" protocol word and its default port to the function
 * that opens a session.
 */
#include "mesas/studiolive/studiolive_familia.hpp"

#include "mesas/studiolive/studiolive.hpp"

namespace qz::mesas {

using namespace std::chrono_literals;

// Values follow the field order of the record: connect, keep-alive, live, loss, synchronisation,
// meters.
CadenciaStudioLive cadencia_studiolive() { return CadenciaStudioLive{3s, 1s, 3s, 17s, 15s, 50ms}; }

FamiliaDeMesa familia_studiolive_abrindo_com(AbrirStudioLive abrir, bool em_teste) {
  CadenciaStudioLive cadencia = cadencia_studiolive();
  if (em_teste)
    if (auto c = cadencia_studiolive_do_ambiente()) cadencia = *c;
  FamiliaDeMesa f;
  f.protocolo = "ucnet";
  f.porta_padrao = [](const std::optional<std::string>&) { return PORTA_STUDIOLIVE; };
  // The timing is copied into the lambda, so the environment is read once, when the row is built.
  // Without `abrir` the row's open function stays empty.
  if (abrir)
    f.abrir = [abrir = std::move(abrir), cadencia](const PedidoDeAbertura& p, plataforma::Canal canal) {
      return abrir(p.host, p.porta, p.modelo, cadencia, std::move(canal));
    };
  return f;
}

FamiliaDeMesa familia_studiolive(bool em_teste) { return familia_studiolive_abrindo_com(abrir_studiolive, em_teste); }

}  // namespace qz::mesas

#include "comandos/despachante.hpp"

namespace qz::comandos {

using namespace contrato;

bool despachar_comando(Chamada&& chamada) {
  const Comando* c = procurar_comando(chamada.nome);
  if (!c) return false;
  // (A fixed answer needs no task: it is given here, as the task would give it.)
  if (c->forma == Forma::T && !c->imediato) {
    plataforma::tarefa([executar = c->executar, ch = std::move(chamada)]() mutable { executar(std::move(ch)); });
  } else {
    c->executar(std::move(chamada));
  }
  return true;
}

}  // namespace qz::comandos

/*
 * Fills the application context with the asset count, and refuses a table that is empty or lacks
 * the entry page.
 */
#include "embutido/configuracao.hpp"

#include "embutido/ativos.hpp"

namespace qz::configuracao {

bool criar_contexto(Contexto& saida, std::string& erro) {
  auto tabela = ativos::todos();
  if (tabela.empty() || !ativos::procurar("/index.html")) {
    erro = "the embedded front-end has no /index.html";
    return false;
  }
  saida.ativos = tabela.size();
  return true;
}

}  // namespace qz::configuracao

/*
 * Turns the arguments into one PedidoDaLinha for main, which prints its texto or starts the
 * program. The loop goes left to right and returns at the first argument that settles the outcome;
 * reaching the end means a normal start.
 */
#include "linha_de_comando.hpp"

#include <fmt/format.h>

#include "embutido/configuracao.hpp"

namespace qz {

namespace {

constexpr const char* PROGRAMA = "qz-control";

std::string uso() {
  return fmt::format(
      "Usage: {0} [OPTION]...\n"
      "{1}: live sound and studio control for digital mixing consoles on the local network.\n"
      "With no display (neither DISPLAY nor WAYLAND_DISPLAY opens) it runs as with --sem-janela.\n"
      "\n"
      "  --sem-janela  run without a window: the page's calls are read from standard input\n"
      "                and answered on standard output, one JSON object per line\n"
      "  --help        print this help and exit\n"
      "  --version     print the version and exit\n",
      PROGRAMA, configuracao::NOME_DO_PRODUTO);
}

// The program's name is used twice, at the start of the line and in the hint to run --help, hence
// the numbered placeholders.
PedidoDaLinha recusa(std::string motivo) {
  return {PedidoDaLinha::Acao::recusar, false,
          fmt::format("{0}: {1}; '{0} --help' lista as opções\n", PROGRAMA, motivo)};
}

}  // namespace

PedidoDaLinha ler_linha_de_comando(std::span<const std::string> argumentos) {
  PedidoDaLinha p;
  bool fim_das_opcoes = false;
  for (const auto& a : argumentos) {
    // The marker itself is accepted, but no positional arguments exist, so whatever follows it is
    // refused, even a second "--".
    if (!fim_das_opcoes && a == "--") {
      fim_das_opcoes = true;
    } else if (fim_das_opcoes || a.empty() || a[0] != '-' || a == "-") {
      return recusa(fmt::format("argumento inesperado '{}'", a));
    } else if (a == "--help") {
      return {PedidoDaLinha::Acao::ajuda, false, uso()};
    } else if (a == "--version") {
      return {PedidoDaLinha::Acao::versao, false,
              fmt::format("{} ({}) {}\n", PROGRAMA, configuracao::NOME_DO_PRODUTO, configuracao::VERSAO)};
    } else if (a == "--sem-janela") {
      // Reading goes on after this flag, so "--sem-janela --help" still prints the help.
      p.sem_janela = true;
    } else {
      return recusa(fmt::format("opção desconhecida '{}'", a));
    }
  }
  return p;
}

}  // namespace qz

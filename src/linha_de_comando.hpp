#pragma once
// The program's command line, read as GNU programs read theirs: --help and --version print
// their text on standard output and end with 0; an option the program does not take, or an
// argument where it takes none, is refused with one line on standard error and the status 2.
#include <span>
#include <string>

namespace qz {

struct PedidoDaLinha {
  enum class Acao { iniciar, ajuda, versao, recusar };
  Acao acao = Acao::iniciar;
  bool sem_janela = false;
  // The usage or the version (for standard output), or the refusal's line (for standard error);
  // each ends with a newline.
  std::string texto;
};

// The status of a command line refused.
inline constexpr int SAIDA_DE_USO_ERRADO = 2;

// Reads the arguments after the program's name, in order: the first --help, --version or
// refusal decides.
PedidoDaLinha ler_linha_de_comando(std::span<const std::string> argumentos);

}  // namespace qz

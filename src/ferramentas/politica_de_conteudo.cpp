// Prints the content-security policy the window serves its pages with, for the page tests.
#include <iostream>

#include "embutido/ativos.hpp"

int main() {
  std::cout << qz::ativos::politica_de_conteudo() << "\n";
  return 0;
}

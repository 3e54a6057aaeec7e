#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib.hpp"

int main(int argc, char** argv) {
  qz::OpcoesDeInicio opcoes;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--sem-janela") == 0) opcoes.sem_janela = true;
  if (!opcoes.sem_janela) {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!w || !*w))
      std::fprintf(stderr, "QZ Control: no display found; running without a window (--sem-janela).\n");
    else
      std::fprintf(stderr, "QZ Control: the window is not available in this build; running without a window (--sem-janela).\n");
    opcoes.sem_janela = true;
  }
  return qz::run(opcoes);
}

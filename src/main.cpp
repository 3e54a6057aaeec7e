#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "inicio.hpp"
#include "qz-comum/arquivos.hpp"

int main(int argc, char** argv) {
  // Linux keeps the timer slack per thread and a new thread takes its creator's: taken before
  // any thread starts (the toolkit's, the runtime's workers), it reaches them all.
  qz::desligar_economia_de_energia();
  // A studio mix keeps every region file it plays open; the soft default of 1024 is too few.
  (void)qz::arquivos::elevar_limite_de_arquivos_abertos();
  qz::OpcoesDeInicio opcoes;
  for (int i = 0; i < argc; ++i) opcoes.argumentos.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--sem-janela") == 0) opcoes.sem_janela = true;
  if (!opcoes.sem_janela) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (qz::janelas::tela_do_ambiente(x11, wayland) == qz::janelas::TelaDoAmbiente::nenhuma) {
      std::fprintf(stderr, "QZ Control: nenhuma tela encontrada; seguindo sem janela (--sem-janela).\n");
      opcoes.sem_janela = true;
    } else if (!qz::janelas::ha_tela()) {
      std::fprintf(stderr, "QZ Control: a tela (%s) não pôde ser aberta; seguindo sem janela (--sem-janela).\n",
                   qz::janelas::telas_do_ambiente(x11, wayland).c_str());
      opcoes.sem_janela = true;
    }
  }
  return qz::run(opcoes);
}

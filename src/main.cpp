#include <cstdio>
#include <cstdlib>
#include <span>

#include "inicio.hpp"
#include "linha_de_comando.hpp"
#include "janela/com_janela.hpp"
#include "qz-comum/arquivos.hpp"

int main(int argc, char** argv) {
  // Linux keeps the timer slack per thread and a new thread takes its creator's: taken before
  // any thread starts (the toolkit's, the runtime's workers), it reaches them all.
  qz::desligar_economia_de_energia();
  // A studio mix keeps every region file it plays open; the soft default of 1024 is too few.
  (void)qz::arquivos::elevar_limite_de_arquivos_abertos();
  qz::OpcoesDeInicio opcoes;
  for (int i = 0; i < argc; ++i) opcoes.argumentos.emplace_back(argv[i]);
  const auto linha = qz::ler_linha_de_comando(std::span(opcoes.argumentos).subspan(argc > 0 ? 1 : 0));
  switch (linha.acao) {
    case qz::PedidoDaLinha::Acao::ajuda:
    case qz::PedidoDaLinha::Acao::versao:
      std::fputs(linha.texto.c_str(), stdout);
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? EXIT_SUCCESS : EXIT_FAILURE;
    case qz::PedidoDaLinha::Acao::recusar:
      std::fputs(linha.texto.c_str(), stderr);
      return qz::SAIDA_DE_USO_ERRADO;
    case qz::PedidoDaLinha::Acao::iniciar:
      opcoes.sem_janela = linha.sem_janela;
      break;
  }
  if (!opcoes.sem_janela) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (qz::plataforma::tela_do_ambiente(x11, wayland) == qz::plataforma::TelaDoAmbiente::nenhuma) {
      std::fprintf(stderr, "QZ Control: nenhuma tela encontrada; seguindo sem janela (--sem-janela).\n");
      opcoes.sem_janela = true;
    } else if (!qz::janela::ha_tela()) {
      std::fprintf(stderr, "QZ Control: a tela (%s) não pôde ser aberta; seguindo sem janela (--sem-janela).\n",
                   qz::plataforma::telas_do_ambiente(x11, wayland).c_str());
      opcoes.sem_janela = true;
    }
  }
  return qz::run(opcoes);
}

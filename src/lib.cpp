/*
 * Wires the desktop program together and runs it. run fills one table of hooks (plugins, menu,
 * setup, window, page, command and exit handlers), builds the application context, starts the
 * runtime and hands the table to the event loop, whose result becomes the exit code. The loop then
 * calls back into the free functions here, which pass each event on to the studio, second-screen,
 * console and connection modules. The numbered abertura marks, 1 to 5, trace a start from run to
 * the first loaded page.
 */
#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "abertura.hpp"
#include "atualizador.hpp"
#include "comandos/despachante.hpp"
#include "configuracao.hpp"
#include "mesas/mod.hpp"
#include "nucleo/ponte.hpp"
#include "plataforma/runtime.hpp"
#include "plataforma/sistema.hpp"
#include "qz-comum/pastas.hpp"
#include "qz-comum/threads.hpp"
#include "second_screen.hpp"
#include "studio/saida.hpp"
#include "websocket_plugin.hpp"

namespace qz {

namespace {
// In bytes, 8,388,608. The message printed in run when the thread can't be created spells out the
// same size, so change both together.
constexpr std::size_t PILHA_DO_CONTEXTO = 8 * 1024 * 1024;

janelas::Plugin plugin(std::string nome) { return janelas::Plugin{std::move(nome), {}}; }
}  // namespace

bool desligar_economia_de_energia() { return sistema::desligar_economia_de_energia(); }

// Best effort: with no roaming folder there is nothing to delete, and the error_code overload
// keeps a missing or locked file from throwing and stopping the setup.
void apagar_estado_da_janela() {
  auto pasta = pastas::pasta_roaming_do_app();
  if (!pasta) return;
  std::error_code ec;
  std::filesystem::remove(*pasta / ".window-state.json", ec);
}

Resultado<void> preparar_app() {
  abertura::registrar_abertura("3 setup");
  // The headless shell's "main" window exists as soon as the loop runs; the window backend
  // creates and places its own here.
  abertura::registrar_abertura("4 janela criada");
  studio::executar_no_setup();
  desligar_economia_de_energia();
  apagar_estado_da_janela();
  return {};
}

void ao_evento_de_menu(const std::string& id) {
  if (id == MENU_SAIR) studio::sair_pelo_menu();
}

// The studio hears of a destroyed window before the second screen does. The second screen has its
// own event type, so the value is translated: destruction and close requests keep their meaning
// and the rest arrive as outro.
void ao_evento_de_janela(const std::string& janela, janelas::EventoDeJanela evento) {
  if (evento == janelas::EventoDeJanela::destruida) studio::ao_carregar_janela_principal(janela);
  segunda_tela::ao_evento_da_segunda_tela(
      janela, evento == janelas::EventoDeJanela::destruida ? segunda_tela::EventoDeJanela::destruida
              : evento == janelas::EventoDeJanela::pedido_de_fechar ? segunda_tela::EventoDeJanela::pedido_de_fechar
                                                                   : segunda_tela::EventoDeJanela::outro);
}

// The end of a load just records the mark and returns. Other phases mean the window is getting a
// new page, so what the previous page held is released here.
void ao_carregar_pagina(const std::string& janela, janelas::FaseDaCarga fase) {
  if (fase == janelas::FaseDaCarga::fim) {
    abertura::registrar_abertura("5 tela carregada");
    return;
  }
  nucleo::fechar_conexoes_da_pagina(janela);
  studio::ao_carregar_janela_principal(janela);
  try {
    // Closing the sessions runs on a detached thread so the page load doesn't wait for it. The
    // label is copied into the lambda because the reference may no longer be valid when the thread
    // runs.
    std::thread([label = janela]() mutable { mesas::fechar_mesas_da_pagina(std::move(label)); }).detach();
  } catch (const std::system_error&) {
    // No thread for it: the sessions stay until the next load or the program's end.
  }
}

int run(const OpcoesDeInicio& opcoes) {
  abertura::registrar_abertura("1 inicio");

  janelas::Ganchos ganchos;
  ganchos.plugins.push_back(plugin("opener"));
  ganchos.plugins.push_back(criar_plugin_websocket());
  ganchos.plugins.push_back(plugin("fs"));
  ganchos.plugins.push_back(atualizador::criar_plugin_atualizador());
  ganchos.plugins.push_back(plugin("process"));
  ganchos.plugins.push_back(plugin("notification"));
  ganchos.menu = ao_evento_de_menu;
  abertura::registrar_abertura("2 plugins prontos");

  ganchos.preparar = preparar_app;
  ganchos.janela = ao_evento_de_janela;
  ganchos.carregar = ao_carregar_pagina;
  ganchos.comando = [](casca::Chamada&& c) { return comandos::despachar_comando(std::move(c)); };
  // pedido tells a request to exit from the exit already under way; codigo stays empty when no
  // exit code was given. The value returned by the studio goes back to the loop.
  ganchos.execucao = [](bool pedido, std::optional<int> codigo) {
    studio::EventoDeExecucao e;
    e.tipo = pedido ? studio::EventoDeExecucao::Tipo::pedido_de_saida : studio::EventoDeExecucao::Tipo::saindo;
    e.codigo = codigo;
    return studio::ao_pedir_saida(e);
  };

  configuracao::Contexto contexto;
  std::string erro;
  bool criado = false;
  // The lambda writes contexto, erro and criado by reference and they are read right below, so
  // this relies on the call returning after the lambda has finished.
  auto thread = executar_com_pilha(PILHA_DO_CONTEXTO, "qz-contexto",
                                   [&] { criado = configuracao::criar_contexto(contexto, erro); });
  if (!thread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  // Two failures are kept apart: no thread at all aborts above, while a context that could not be
  // built ends with status 101 and its reason.
  if (!criado) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", erro.c_str());
    std::exit(101);
  }

  runtime::iniciar();
  (void)opcoes;
  return janelas::executar_sem_janela(std::move(ganchos));
}

}  // namespace qz

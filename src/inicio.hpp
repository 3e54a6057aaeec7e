#pragma once
// The desktop program's entry point and the hooks the window framework calls back into.
#include <span>
#include <string>
#include <vector>

#include "embutido/configuracao.hpp"
#include "plataforma/janelas.hpp"

namespace qz {

struct OpcoesDeInicio {
  bool sem_janela = false;
  std::vector<std::string> argumentos;  // the command line, for a restart
};

// Start-up in its fixed order; returns the process's exit code when the loop ends.
int run(const OpcoesDeInicio& opcoes);

Resultado<void> preparar_app();
void ao_evento_de_menu(const std::string& id);
// Answers true when a close request is held back.
bool ao_evento_de_janela(const std::string& janela, plataforma::EventoDeJanela evento);
void ao_carregar_pagina(const std::string& janela, plataforma::FaseDaCarga fase);
bool desligar_economia_de_energia();
void apagar_estado_da_janela();

// The main window: fitted to the work area of the monitor under the cursor, then maximized and
// shown. Uses the entry labelled "main", else the first; fails when there is none.
Resultado<void> criar_janela_principal(plataforma::Janela& app, std::span<const configuracao::EntradaDeJanela> entradas);
Resultado<void> criar_janela_principal(plataforma::Janela& app);
// How a configured window entry is built (before any fitting).
plataforma::PedidoDeJanela pedido_da_entrada(const configuracao::EntradaDeJanela& e);

// The plug-ins and hooks in start-up's order (writes "2 plugins prontos" after the plug-ins and
// the menu listener).
plataforma::Ganchos montar_ganchos(const OpcoesDeInicio& opcoes);

// The framework plug-ins in their registration order.
std::vector<plataforma::Plugin> plugins_do_app(const OpcoesDeInicio& opcoes);

inline constexpr const char* MENU_SAIR = "qz-studio-sair";
// Name of the configuration the window entries come from (in the missing-entry error).
inline constexpr const char* NOME_DA_CONFIGURACAO = "qz-control.conf.json";

}  // namespace qz

#pragma once
// The desktop program's entry point and the hooks the window framework calls back into.
#include <string>

#include "plataforma/janelas.hpp"

namespace qz {

struct OpcoesDeInicio {
  bool sem_janela = false;
};

// Start-up in its fixed order; returns the process's exit code when the loop ends.
int run(const OpcoesDeInicio& opcoes);

Resultado<void> preparar_app();
void ao_evento_de_menu(const std::string& id);
void ao_evento_de_janela(const std::string& janela, janelas::EventoDeJanela evento);
void ao_carregar_pagina(const std::string& janela, janelas::FaseDaCarga fase);
bool desligar_economia_de_energia();
void apagar_estado_da_janela();

inline constexpr const char* MENU_SAIR = "qz-studio-sair";

}  // namespace qz

#pragma once
// The studio's hold on the program's exit: the page may ask the program to wait while its
// studio has work open, and answers when it may go.
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace qz::studio {

// Set by `studio_segurar_saida`; cleared when the main page (re)loads.
void definir_segurar_saida(bool segurar);
bool segurar_saida();
// `studio_pode_sair`: the page lets the program go; wakes the waiting exit.
void permitir_saida();
bool saida_pendente();

// Asks the page (event "studio-pedido-de-saida") and ends the program with code 0 within 6 s.
void pedir_saida_ao_front();
// Waits until the page allows the exit or the time passes; answers the flag.
bool esperar_licenca_de_saida(std::chrono::milliseconds limite);
// Tests: forgets an exit asked for, held or allowed earlier in the process.
void esquecer_saida_para_teste();

// The menu item "qz-studio-sair".
void sair_pelo_menu();

// The event loop's run events.
struct EventoDeExecucao {
  enum class Tipo { pronto, pedido_de_saida, saindo, outro } tipo = Tipo::outro;
  std::optional<int> codigo;  // exit code of an exit request, when one was given
};
// Answers true when the exit must be held back.
bool ao_pedir_saida(const EventoDeExecucao& evento);

// A page started loading in, or the window closed: for "main" the hold is cleared and
// playback stops on a thread of its own ("studio-calar").
void ao_carregar_janela_principal(std::string_view label);

// Set-up: keeps the handle and watches system suspend and resume (once per process).
void executar_no_setup();

// What the studio stops when the program ends; the studio engine installs them.
struct GanchosDeSaida {
  std::function<void()> parar_reproducao;
  std::function<void()> finalizar_gravacao;
};
void instalar_ganchos_de_saida(GanchosDeSaida g);
// Stops playback and finishes any recording (used by every exit path).
void calar_o_studio();

}  // namespace qz::studio

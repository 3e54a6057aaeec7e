#pragma once
// What a window backend (the GTK window or the headless shell) runs: the event loop, with
// the program's hooks installed the way start-up assembled them.
#include <functional>
#include <string>
#include <vector>

#include "plataforma/casca.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::janelas {

enum class FaseDaCarga { inicio, fim };
enum class EventoDeJanela { pedido_de_fechar, destruida, outro };
// Run events of the event loop.
enum class Execucao { pronto, pedido_de_saida, saindo };

// A framework plug-in; the page reaches its commands as "plugin:<nome>|<comando>".
struct Plugin {
  std::string nome;
  // Takes the call and answers it; false when the plug-in has no such command.
  std::function<bool(const std::string& comando, casca::Chamada&& chamada)> comando;
};

struct Ganchos {
  std::vector<Plugin> plugins;
  std::function<void(const std::string& id)> menu;
  std::function<Resultado<void>()> preparar;  // set-up, once, when the loop is ready
  std::function<void(const std::string& janela, EventoDeJanela)> janela;
  std::function<void(const std::string& janela, FaseDaCarga)> carregar;
  std::function<bool(casca::Chamada&&)> comando;
  // Run events; answers true to hold back an exit request (the code is that of the request,
  // when one was given).
  std::function<bool(Execucao, std::optional<int> codigo)> execucao;
};

// The headless shell over standard input and output. Returns the process's exit code.
int executar_sem_janela(Ganchos ganchos);

}  // namespace qz::janelas

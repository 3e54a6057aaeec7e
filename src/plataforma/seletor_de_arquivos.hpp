#pragma once
// The desktop's open-file dialog: the desktop portal's FileChooser over the session bus, else
// zenity, else an error. Blocks the calling thread while the dialog is open (at most the
// limit): run it on the blocking pool.
#include <chrono>
#include <string>
#include <vector>

#include "qz-comum/resultado.hpp"

namespace qz::plataforma {

struct PedidoDeArquivos {
  std::string titulo;
  std::string nome_do_filtro;
  std::vector<std::string> extensoes;  // without the dot, lower case
  // How long the dialog may stay open; past it the dialog is closed and nothing is chosen.
  std::chrono::milliseconds prazo{std::chrono::minutes(30)};
};

// The chosen files' paths (empty when the user cancelled), or the reason no dialog could be
// shown.
Resultado<std::vector<std::string>> escolher_arquivos(const PedidoDeArquivos& pedido);

// Tests: the limit that replaces the request's own when set (QZ_PRAZO_DO_SELETOR_MS).
std::chrono::milliseconds prazo_do_seletor(std::chrono::milliseconds pedido);

}  // namespace qz::plataforma

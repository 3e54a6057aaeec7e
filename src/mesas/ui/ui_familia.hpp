#pragma once
// The Soundcraft Ui family as the session registry sees it: protocol word "uitext", port 80.
// Its open connects and waits for the console, so it runs as a wait of the runtime; the
// session builds its own timing record (below) when it opens.
#include <cstdint>
#include <functional>
#include <string>

#include "mesas/mod.hpp"

namespace qz::mesas {

struct CadenciaUi {
  Duracao prazo_de_conexao;        // TCP connect and WebSocket handshake reads
  Duracao intervalo_alive;         // ALIVE frames
  Duracao quietude_de_sincronia;   // quiet after the last state line before a sync counts as done
  Duracao prazo_de_sincronia;      // from the start of the sync
  Duracao atraso;                  // silence after which a live link is atrasada
  Duracao perda;                   // silence after which it is perdida and the session ends
  Duracao intervalo_de_medidores;  // shortest time between two meter events
  bool operator==(const CadenciaUi&) const = default;
};

using AbrirUi = std::function<ControleAberto(const std::string& host, std::uint16_t porta, plataforma::Canal canal)>;

// The row with `abrir` as the open (empty: no driver).
FamiliaDeMesa familia_ui_abrindo_com(AbrirUi abrir);
// The program's row: `abrir_ui_no_pool`, which reads its test timing itself.
FamiliaDeMesa familia_ui(bool em_teste);

}  // namespace qz::mesas

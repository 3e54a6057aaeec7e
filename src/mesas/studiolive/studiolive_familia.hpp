#pragma once
// The StudioLive family as the session registry sees it: protocol word "ucnet", TCP port
// 53000, opened on the calling task with the timing record below.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mesas/mod.hpp"

namespace qz::mesas {

inline constexpr std::uint16_t PORTA_STUDIOLIVE = 53000;

// The timing record a StudioLive session opens with.
struct CadenciaStudioLive {
  Duracao prazo_de_conexao;       // TCP connect; a failure reports perdida
  Duracao intervalo_ka;           // "KA" keep-alive
  Duracao vida;                   // once synchronised, ao-vivo while heard within this time
  Duracao perda;                  // silence after which the session ends
  Duracao prazo_de_sincronia;     // to finish the first synchronisation
  Duracao intervalo_de_medidores; // shortest time between two `Medidores` events
  bool operator==(const CadenciaStudioLive&) const = default;
};

// The program's values.
CadenciaStudioLive cadencia_studiolive();

using AbrirStudioLive = std::function<ControleAberto(const std::string& host, std::uint16_t porta,
                                                     const std::optional<std::string>& modelo,
                                                     CadenciaStudioLive cadencia, plataforma::Canal canal)>;

// The row with `abrir` as the open (empty: no driver). The timing is cadencia_studiolive(),
// or in test runs (`em_teste`) the values of QZ_CADENCIA_STUDIOLIVE when it is set.
FamiliaDeMesa familia_studiolive_abrindo_com(AbrirStudioLive abrir, bool em_teste);
// The program's row: `abrir_studiolive`.
FamiliaDeMesa familia_studiolive(bool em_teste);

}  // namespace qz::mesas

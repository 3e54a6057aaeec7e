#pragma once
// The X32 and X-Air family as the session registry sees it: protocol word "x32osc", UDP port
// 10023 (10024 for an X-Air model), opened on the calling task with the timing record below.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mesas/mod.hpp"

namespace qz::mesas {

// The timing record an X32 session opens with.
struct CadenciaX32 {
  Duracao renovacao;             // renewal of the console subscriptions
  Duracao repeticao;             // between "/xinfo" requests while unanswered; a query's wait
  Duracao atraso;                // silence after which a live session is atrasada
  Duracao perda;                 // silence after which it is perdida
  Duracao assentamento;          // pacing of the loop: quiet time before a written address is read back
  Duracao espacamento;           // pacing of the loop: shortest time between two sends to one address
  Duracao janela_de_eco;         // the console's reports of a just-written address are ignored this long
  Duracao atualizacao_leve;      // light refresh of the console picture
  Duracao atualizacao_completa;  // full refresh
  std::uint64_t consultas_em_voo;  // parameter queries in flight at once
  std::uint32_t tentativas;        // "/xinfo" requests before perdida; tries of one query
  bool operator==(const CadenciaX32&) const = default;
};

// The program's values.
CadenciaX32 cadencia_x32();

using AbrirX32 = std::function<ControleAberto(const std::string& host, std::uint16_t porta,
                                              const std::optional<std::string>& modelo, CadenciaX32 cadencia,
                                              plataforma::Canal canal)>;

// The row with `abrir` as the open (empty: no driver). The timing is cadencia_x32(), or in
// test runs (`em_teste`) the values of QZ_CADENCIA_X32 when it is set.
FamiliaDeMesa familia_x32_abrindo_com(AbrirX32 abrir, bool em_teste);
// The program's row: `abrir_x32`.
FamiliaDeMesa familia_x32(bool em_teste);

}  // namespace qz::mesas

// Rows of the command table: studio mix plan.
// comandos/lista_de_comandos.hpp lists the same names in this order; the check below keeps them in step.
#include "comandos/fatia.hpp"
#include "studio/em_curso/comandos_do_plano.hpp"

namespace qz::comandos {

using namespace contrato;
using namespace arg;
using enum Forma;

namespace {

constexpr auto LINHAS = std::to_array<Comando>({
    // Studio mix plan
    comando<"studio_monitor_plano", S, &studio::studio_monitor_plano, Req<Json, "plano">>(),
    comando<"studio_roteiro", S, &studio::studio_roteiro, Opt<Json, "roteiro">>(),
    comando<"studio_trocar_plano", S, &studio::studio_trocar_plano, Req<Json, "plano">>(),
});

}  // namespace

static_assert(confere_fatia(LINHAS, Fatia::studio_plano), "the rows and the contract disagree");

std::span<const Comando> linhas_studio_plano() { return LINHAS; }

}  // namespace qz::comandos

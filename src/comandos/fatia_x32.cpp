// Rows of the command table: X32 and X-Air.
// comandos/lista_de_comandos.hpp lists the same names in this order; the check below keeps them in step.
#include "comandos/fatia.hpp"
#include "mesas/x32/x32_busca.hpp"

namespace qz::comandos {

using namespace arg;
using enum Forma;

namespace {

constexpr auto LINHAS = std::to_array<Comando>({
    // X32 and X-Air
    comando<"osc_buscar_x32", T, &mesas::osc_buscar_x32, Opt<std::vector<std::string>, "ips">, Opt<std::uint64_t, "esperaMs">>(),
});

}  // namespace

static_assert(confere_fatia(LINHAS, Fatia::x32), "the rows and the contract disagree");

std::span<const Comando> linhas_x32() { return LINHAS; }

}  // namespace qz::comandos

// Rows of the command table: StudioLive.
// comandos/lista_de_comandos.hpp lists the same names in this order; the check below keeps them in step.
#include "comandos/fatia.hpp"
#include "mesas/studiolive/studiolive_busca.hpp"

namespace qz::comandos {

using namespace arg;
using enum Forma;

namespace {

constexpr auto LINHAS = std::to_array<Comando>({
    // StudioLive
    comando<"ucnet_buscar_studiolive", T, &mesas::ucnet_buscar_studiolive, Opt<std::uint64_t, "esperaMs">>(),
});

}  // namespace

static_assert(confere_fatia(LINHAS, Fatia::studiolive), "the rows and the contract disagree");

std::span<const Comando> linhas_studiolive() { return LINHAS; }

}  // namespace qz::comandos

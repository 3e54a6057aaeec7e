// Rows of the command table: Soundcraft Ui.
// comandos/lista_de_comandos.hpp lists the same names in this order; the check below keeps them in step.
#include "comandos/fatia.hpp"
#include "mesas/ui/ui_busca.hpp"

namespace qz::comandos {

using namespace arg;
using enum Forma;

namespace {

constexpr auto LINHAS = std::to_array<Comando>({
    // Soundcraft Ui
    comando<"ui_buscar_soundcraft", T, &mesas::ui_buscar_soundcraft, Opt<std::vector<std::string>, "ips">, Opt<bool, "varrer">, Opt<std::uint64_t, "esperaMs">>(),
});

}  // namespace

static_assert(confere_fatia(LINHAS, Fatia::ui), "the rows and the contract disagree");

std::span<const Comando> linhas_ui() { return LINHAS; }

}  // namespace qz::comandos

// Rows of the command table: firmware update.
// comandos/lista_de_comandos.hpp lists the same names in this order; the check below keeps them in step.
#include "atualizar_mesa/download.hpp"
#include "atualizar_mesa/gravar.hpp"
#include "atualizar_mesa/indice.hpp"
#include "comandos/fatia.hpp"

namespace qz::comandos {

using namespace contrato;
using namespace arg;
using enum Forma;

namespace {

constexpr auto LINHAS = std::to_array<Comando>({
    // Firmware update
    comando<"firmware_baixado", T, no_pool<&atualizar_mesa::firmware_baixado>, AppP, Req<std::string, "sku">, Req<std::string, "canal">, Req<std::string, "versao">>(),
    comando<"firmware_baixar", T, na_espera<&atualizar_mesa::firmware_baixar>, AppP, Req<std::string, "sku">, Req<std::string, "canal">, Req<std::string, "versao">>(),
    comando<"firmware_gravar", T, &atualizar_mesa::firmware_gravar, AppP, Req<std::string, "ip">, Req<std::string, "sku">, Req<std::string, "canal">, Req<std::string, "versao">, Opt<std::uint8_t, "desde">>(),
    comando<"firmware_indice", T, na_espera<&atualizar_mesa::firmware_indice>, AppP>(),
    comando<"firmware_procurar", T, na_espera<&atualizar_mesa::firmware_procurar>, Opt<std::string, "alvo">, Opt<std::uint64_t, "tempoMs">>(),
});

}  // namespace

static_assert(confere_fatia(LINHAS, Fatia::firmware), "the rows and the contract disagree");

std::span<const Comando> linhas_firmware() { return LINHAS; }

}  // namespace qz::comandos

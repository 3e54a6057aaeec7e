// Rows of the command table: console link core.
// comandos/lista_de_comandos.hpp lists the same names in this order; the check below keeps them in step.
#include "comandos/fatia.hpp"
#include "nucleo/conexao.hpp"
#include "nucleo/musico.hpp"
#include "nucleo/ponte.hpp"

namespace qz::comandos {

using namespace contrato;
using namespace arg;
using enum Forma;

namespace {

// Each row binds the name the page calls to a function in nucleo and lists what that function is
// handed. Req and Opt entries carry a key, so nucleo_bomba reads id, leituras, entregaMs and
// limiteMs; JanelaP and AppP carry none. A new row goes at the place its name has in the contract,
// not simply at the end.
constexpr auto LINHAS = std::to_array<Comando>({
    // Console link core
    comando<"nucleo_abrir", T, &nucleo::nucleo_abrir, JanelaP, Req<std::string, "ip">, Opt<bool, "rd">, Opt<std::uint64_t, "prazoMs">, Opt<std::uint8_t, "sku">, Opt<std::uint32_t, "canais">, Opt<bool, "significado">, Opt<bool, "tabela">, Canal<"canal">>(),
    comando<"nucleo_bomba", S, &nucleo::nucleo_bomba, Req<std::uint32_t, "id">, Req<std::vector<nucleo::LeituraDaBomba>, "leituras">, Req<std::uint64_t, "entregaMs">, Req<std::uint64_t, "limiteMs">>(),
    comando<"nucleo_bomba_parar", S, &nucleo::nucleo_bomba_parar, Req<std::uint32_t, "id">>(),
    comando<"nucleo_conexoes_vivas", S, &nucleo::nucleo_conexoes_vivas, JanelaP>(),
    comando<"nucleo_escrever", S, &nucleo::nucleo_escrever, Req<std::uint32_t, "id">, Req<std::string, "caminho">, Req<Json, "valor">>(),
    comando<"nucleo_fechar", T, &nucleo::nucleo_fechar, Req<std::uint32_t, "id">>(),
    comando<"nucleo_presenca", S, &nucleo::nucleo_presenca, Req<std::uint32_t, "id">, Opt<bool, "segundoPlano">>(),
    comando<"nucleo_tabela", S, &nucleo::nucleo_tabela, Req<std::uint32_t, "id">>(),
    comando<"pref_m1", T, &nucleo::pref_m1, AppP, Req<std::string, "ip">, Req<std::vector<nucleo::Fonte>, "fontes">>(),
    comando<"pref_m2", S, &nucleo::pref_m2, Req<std::uint32_t, "id">, Opt<std::string, "a2">>(),
    comando<"pref_m3", S, &nucleo::pref_m3, Req<std::uint32_t, "id">, Req<std::string, "c">, Req<Json, "v">>(),
    comando<"pref_m4", S, &nucleo::pref_m4, Req<std::uint32_t, "id">>(),
});

}  // namespace

// Evaluated while compiling, so a row added, dropped or moved without the same edit in CONTRATO
// stops the build here.
static_assert(confere_fatia(LINHAS, Fatia::nucleo), "the rows and the contract disagree");

// The span points at the array itself, whose static storage lasts as long as the program, so
// callers may keep it.
std::span<const Comando> linhas_nucleo() { return LINHAS; }

}  // namespace qz::comandos

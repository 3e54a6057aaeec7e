// Rows of the command table: device bridges (WebSocket and MIDI).
// comandos/lista_de_comandos.hpp lists the same names in this order; the check below keeps them in step.
#include "comandos/fatia.hpp"
#include "midi/midi.hpp"

namespace qz::comandos {

using namespace contrato;
using namespace arg;
using enum Forma;

namespace {

constexpr auto LINHAS = std::to_array<Comando>({
    // Device bridges
    comando<"midi_abrir", T, no_pool<&midi::midi_abrir>, AppP, Req<std::string, "nome">, Canal<"canal">>(),
    comando<"midi_abrir_bluetooth", T, &midi::midi_abrir_bluetooth>(),
    comando<"midi_enviar", T, &midi::midi_enviar, Req<std::string, "nome">, Req<std::vector<std::vector<std::uint8_t>>, "mensagens">>(),
    comando<"midi_fechar", T, &midi::midi_fechar, Req<std::string, "nome">>(),
    comando<"midi_portas", T, no_pool<&midi::midi_portas>, AppP>(),
    comando<"midi_salvar_comandos", T, no_pool<&midi::midi_salvar_comandos>, AppP, Req<std::string, "nome">, Req<std::string, "conteudo">>(),
    comando<"midi_vigiar", T, &midi::midi_vigiar, AppP, Canal<"canal">>(),
});

}  // namespace

static_assert(confere_fatia(LINHAS, Fatia::pontes), "the rows and the contract disagree");

std::span<const Comando> linhas_pontes() { return LINHAS; }

}  // namespace qz::comandos

#pragma once
// The command dispatcher: the page's calls by name, matched byte for byte against the one
// table of commands, run in the command's form and answered exactly once.
#include <span>
#include <string>
#include <string_view>

#include "contrato/comando.hpp"

namespace qz::comandos {

// The whole table, in the order it is written; and the exact lookup.
std::span<const contrato::Comando> tabela();
const contrato::Comando* procurar_comando(std::string_view nome);

// Takes the call when its name is in the table (true) and answers it now or later; false when
// the name is unknown (the shell then rejects it with "Command {name} not found").
bool despachar_comando(plataforma::Chamada&& chamada);

}  // namespace qz::comandos

#pragma once
// Pages that name consoles: the rows of a finder page's table (a name and an address per
// console) and the first model name of the maker's consoles in any page text. Pure text work.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "descoberta/mesa_descoberta.hpp"

namespace qz::descoberta {

// One record per table row whose second cell names a console and whose third cell holds a
// dotted quad, in page order.
std::vector<MesaDescoberta> linhas_da_pagina_do_finder(std::string_view pagina);
// Nothing when the cleaned name or the address is empty.
std::optional<MesaDescoberta> console_da_linha_do_finder(std::string_view nome, std::string_view ip);
// "(?:VELMO|DRAVIN)\s*\d+[A-Z0-9_-]*" in the text with its ASCII letters upper-cased.
std::optional<std::string> achar_nome_de_mesa(std::string_view texto);

}  // namespace qz::descoberta

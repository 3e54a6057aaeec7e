#pragma once
// Link connections as the shell sees them: a page that (re)loads gives up its connections.
#include <cstdint>
#include <string>

namespace qz::nucleo {

// Raises the page's load count (1 the first time) and closes its link connections.
void fechar_conexoes_da_pagina(const std::string& label);
std::uint64_t cargas_da_pagina(const std::string& label);

}  // namespace qz::nucleo

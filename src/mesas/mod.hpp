#pragma once
// The mixer-session registry as the shell sees it.
#include <string>

namespace qz::mesas {

// Closes every mixer session that the page with this label opened.
void fechar_mesas_da_pagina(std::string label);

}  // namespace qz::mesas

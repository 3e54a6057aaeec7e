#include "mesas/mod.hpp"

namespace qz::mesas {

// No console driver opens sessions yet, so a page never holds one.
void fechar_mesas_da_pagina(std::string) {}

}  // namespace qz::mesas

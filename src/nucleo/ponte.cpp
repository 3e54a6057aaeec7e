#include "nucleo/ponte.hpp"

#include <map>
#include <mutex>

namespace qz::nucleo {

namespace {
std::mutex trava_das_cargas;
std::map<std::string, std::uint64_t> cargas;
}  // namespace

void fechar_conexoes_da_pagina(const std::string& label) {
  std::lock_guard l(trava_das_cargas);
  ++cargas[label];
}

std::uint64_t cargas_da_pagina(const std::string& label) {
  std::lock_guard l(trava_das_cargas);
  auto it = cargas.find(label);
  return it == cargas.end() ? 0 : it->second;
}

}  // namespace qz::nucleo

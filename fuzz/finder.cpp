// A finder page that answers a console search (src/descoberta/finder.cpp): the input is the
// page. Every record names a console by a non-empty name without runs of white space at its ends or
// inside, at an address of four dotted numbers, with an id made of it; a console name found in
// free text starts with the maker's model words, upper-cased.
#include <cstdint>
#include <string>
#include <string_view>

#include "apoio.hpp"
#include "descoberta/finder.hpp"
#include "qz-comum/utf8.hpp"

using namespace qz::descoberta;

namespace {

bool quadra(std::string_view ip) {
  int pontos = 0, digitos = 0;
  for (char c : ip) {
    if (c == '.') {
      if (digitos == 0) return false;
      ++pontos;
      digitos = 0;
    } else if (c >= '0' && c <= '9' && ++digitos <= 3) {
    } else {
      return false;
    }
  }
  return pontos == 3 && digitos > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const std::string_view pagina(reinterpret_cast<const char*>(dados), tamanho);
  for (const auto& m : linhas_da_pagina_do_finder(pagina)) {
    QZ_EXIGIR(quadra(m.ip) && m.id == "finder:" + m.ip && m.source == "finder");
    QZ_EXIGIR(!m.name.empty() && qz::utf8::valido(m.name));
    QZ_EXIGIR(m.name.front() != ' ' && m.name.back() != ' ' && m.name.find("  ") == std::string::npos);
  }
  if (auto n = achar_nome_de_mesa(pagina)) {
    QZ_EXIGIR(n->starts_with("VELMO") || n->starts_with("DRAVIN"));
    QZ_EXIGIR(n->find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos);
  }
  return 0;
}

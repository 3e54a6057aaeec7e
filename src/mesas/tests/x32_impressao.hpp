/*
 * Prints the X32 driver's records as short text when a googletest comparison fails. The value
 * printers come first because the record printers call them, and a function must be declared
 * before its use. It defines the same two neutral-change printers as mesas_ajuda.hpp, so one
 * source file can include just one of these headers.
 */
#pragma once
// Readable failure output for the X32 driver's records.
#include <ostream>

#include "mesas/evento.hpp"
#include "mesas/osc.hpp"
#include "mesas/x32_tabela.hpp"

namespace qz::mesas {

inline void PrintTo(const ArgOsc& a, std::ostream* os) {
  // The cases follow the order of the variant's alternatives, so reordering them means changing
  // this switch. A blob shows its size, not its bytes.
  switch (a.index()) {
    case 0: *os << "i:" << std::get<0>(a); break;
    case 1: *os << "f:" << std::get<1>(a); break;
    case 2: *os << "s:\"" << std::get<2>(a) << '"'; break;
    default: *os << "b[" << std::get<3>(a).size() << "]"; break;
  }
}
inline void PrintTo(const ValorDeMudanca& v, std::ostream* os) {
  if (const auto* b = std::get_if<bool>(&v)) *os << (*b ? "true" : "false");
  else if (const auto* n = std::get_if<std::optional<double>>(&v)) {
    if (*n) *os << **n;
    else *os << "null";
  } else *os << '"' << std::get<std::string>(v) << '"';
}
inline void PrintTo(const MudancaNeutra& m, std::ostream* os) {
  *os << m.caminho << "=";
  PrintTo(m.valor, os);
}
inline void PrintTo(const EscritaOsc& e, std::ostream* os) {
  *os << e.endereco << " ";
  PrintTo(e.arg, os);
}
inline void PrintTo(const MensagemOsc& m, std::ostream* os) {
  *os << m.endereco;
  for (const auto& a : m.args) {
    *os << " ";
    PrintTo(a, os);
  }
}

}  // namespace qz::mesas

#pragma once
// Test helpers of the X32 driver: short makers of OSC arguments, and readable failure output
// for its records (the neutral ones are in mesas/tests/mesas_ajuda.hpp).
#include <ostream>

#include "mesas/caminho.hpp"
#include "mesas/evento.hpp"
#include "mesas/osc.hpp"
#include "mesas/tests/mesas_ajuda.hpp"
#include "mesas/x32/x32_tabela.hpp"

namespace qz::mesas {

inline void PrintTo(const ArgOsc& a, std::ostream* os) {
  switch (a.index()) {
    case 0: *os << "i:" << std::get<0>(a); break;
    case 1: *os << "f:" << std::get<1>(a); break;
    case 2: *os << "s:\"" << std::get<2>(a) << '"'; break;
    default: *os << "b[" << std::get<3>(a).size() << "]"; break;
  }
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

namespace teste {

inline ArgOsc i(std::int32_t v) { return ArgOsc{v}; }
inline ArgOsc f(float v) { return ArgOsc{v}; }
inline ArgOsc s(std::string v) { return ArgOsc{std::move(v)}; }

}  // namespace teste

}  // namespace qz::mesas

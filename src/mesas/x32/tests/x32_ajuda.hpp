#pragma once
// Test helpers of the X32 driver: short makers of values and arguments, and readable
// failure output for its records.
#include <ostream>

#include "mesas/caminho.hpp"
#include "mesas/evento.hpp"
#include "mesas/osc.hpp"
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

namespace teste {

inline ValorDaMesa n(double v) { return ValorDaMesa{v}; }
inline ValorDaMesa t(std::string v) { return ValorDaMesa{std::move(v)}; }
inline ValorDaMesa b(bool v) { return ValorDaMesa{v}; }
inline ValorDaMesa obj(ValorDaMesa::Objeto o) { return ValorDaMesa{std::move(o)}; }
inline ArgOsc i(std::int32_t v) { return ArgOsc{v}; }
inline ArgOsc f(float v) { return ArgOsc{v}; }
inline ArgOsc s(std::string v) { return ArgOsc{std::move(v)}; }
inline ValorDeMudanca num(double v) { return std::optional<double>(v); }
inline const ValorDeMudanca NULO = std::optional<double>();

}  // namespace teste

}  // namespace qz::mesas

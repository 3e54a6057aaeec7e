#pragma once
// Test helpers every console driver's tests share: short makers of neutral values and
// readable failure output for neutral changes.
#include <optional>
#include <ostream>
#include <string>

#include "mesas/caminho.hpp"
#include "mesas/evento.hpp"

namespace qz::mesas {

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

namespace teste {

inline ValorDaMesa n(double v) { return ValorDaMesa{v}; }
inline ValorDaMesa t(std::string v) { return ValorDaMesa{std::move(v)}; }
inline ValorDaMesa b(bool v) { return ValorDaMesa{v}; }
inline ValorDaMesa obj(ValorDaMesa::Objeto o) { return ValorDaMesa{std::move(o)}; }
inline ValorDeMudanca num(double v) { return std::optional<double>(v); }
inline const ValorDeMudanca NULO = std::optional<double>();

}  // namespace teste

}  // namespace qz::mesas

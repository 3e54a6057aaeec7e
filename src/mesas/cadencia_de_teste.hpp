#pragma once
// The test timings a console family may take from the environment: only with the test console
// switched on (QZ_MESA_DE_TESTE=1), from a JSON object in the family's own variable whose keys
// give durations in whole milliseconds.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "qz-comum/json.hpp"

namespace qz::mesas {

// The family's object; nothing when the test console is off, the variable is unset, or it holds
// no JSON object (which the log says, after the family's tag, "[mesa-x32]").
std::optional<json::Json> cadencia_do_ambiente(const char* variavel, std::string_view etiqueta);
// Sets `d` to the key's whole number of milliseconds when the object has one there.
void ler_milissegundos(const json::Json& j, const char* chave, std::chrono::nanoseconds& d);

// One duration of a family's timings and the key that sets it.
template <class C>
struct CampoDeCadencia {
  const char* chave;
  std::chrono::nanoseconds C::*campo;
};
template <class C, std::size_t N>
void ler_campos(const json::Json& j, const CampoDeCadencia<C> (&campos)[N], C& c) {
  for (const auto& k : campos) ler_milissegundos(j, k.chave, c.*k.campo);
}
// `base` with what the family's variable sets; nothing as cadencia_do_ambiente says.
template <class C, std::size_t N>
std::optional<C> cadencia_com_campos(const char* variavel, std::string_view etiqueta, C base,
                                     const CampoDeCadencia<C> (&campos)[N]) {
  auto j = cadencia_do_ambiente(variavel, etiqueta);
  if (!j) return std::nullopt;
  ler_campos(*j, campos, base);
  return base;
}

}  // namespace qz::mesas

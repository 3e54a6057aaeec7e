#pragma once
// What the console searches share: the (address, port) targets a search sends to, and the
// order of the consoles it answers.
#include <cstdint>

#include "qz-comum/json.hpp"

namespace qz::mesas {

struct AlvoDaBusca {
  std::uint32_t ip = 0;  // host order
  std::uint16_t porta = 0;
  bool operator==(const AlvoDaBusca&) const = default;
};

// Orders JSON records by their "nome" text, lower-cased with the full Unicode mapping; a
// record without a text "nome" sorts as an empty name.
bool comparar_por_nome(const json::Json& a, const json::Json& b);

}  // namespace qz::mesas

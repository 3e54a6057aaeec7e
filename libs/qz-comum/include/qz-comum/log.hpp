#pragma once
// Short diagnostic lines on standard error, one write per line so threads never interleave.
#include <fmt/format.h>

#include <string_view>

namespace qz {

void escrever_diagnostico(std::string_view linha);

template <class... A>
void diagnostico(fmt::format_string<A...> formato, A&&... args) {
  escrever_diagnostico(fmt::format(formato, std::forward<A>(args)...));
}

}  // namespace qz

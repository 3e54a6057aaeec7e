/*
 * Writes each diagnostic line whole to standard error: one lock covers the partial writes, and a
 * failed write drops the rest.
 */
#include "qz-comum/log.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

namespace qz {

void escrever_diagnostico(std::string_view linha) {
  static std::mutex m;
  std::string s(linha);
  s += '\n';
  std::lock_guard l(m);
  std::size_t feito = 0;
  while (feito < s.size()) {
    ssize_t n = ::write(2, s.data() + feito, s.size() - feito);
    if (n <= 0) break;
    feito += static_cast<std::size_t>(n);
  }
}

}  // namespace qz

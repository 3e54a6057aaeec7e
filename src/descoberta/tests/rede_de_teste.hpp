#pragma once
// The network of the discovery tests: the test binary moves into a network namespace of its
// own before any test runs (see rede_main.cpp), and the veth pair of rede_simulada.hpp is built
// there on first need.
#include <string>

#include <gtest/gtest.h>

#include "rede_simulada.hpp"

namespace qz::descoberta::teste {

// True when the binary runs in its own namespace (set by main).
extern bool rede_propria;

inline bool preparar_rede() {
  static const bool pronta = rede_propria && montar_rede_das_consoles();
  return pronta;
}

#define QZ_PRECISA_DA_REDE()                                                       \
  do {                                                                             \
    if (!::qz::descoberta::teste::preparar_rede()) GTEST_SKIP() << "no network namespace (needs root)"; \
  } while (0)

// The simulated consoles; a test fails when they do not start.
class Consoles : public ConsolesSimuladas {
 public:
  explicit Consoles(const std::string& descricao) : ConsolesSimuladas(descricao) {
    if (!pronto()) ADD_FAILURE() << "the consoles did not start";
  }
};

}  // namespace qz::descoberta::teste

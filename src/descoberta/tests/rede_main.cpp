// The discovery network tests' entry: the process moves into a network namespace of its own
// before any thread starts, so that every probe, broadcast and sweep stays inside it.
#include <gtest/gtest.h>

#include "rede_de_teste.hpp"

namespace qz::descoberta::teste {
bool rede_propria = false;
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qz::descoberta::teste::rede_propria = qz::descoberta::teste::entrar_em_rede_propria();
  return RUN_ALL_TESTS();
}

/*
 * Checks that an exception leaving a scope that holds the lock poisons it, while a normal release
 * does not, and that the test hooks set and clear that state.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "qz-comum/trava.hpp"

TEST(Trava, FalhaDentroDaTravaEnvenena) {
  qz::TravaEnvenenavel<int> t(1);
  {
    auto g = t.travar();
    ASSERT_TRUE(g);
    **g = 2;
  }
  EXPECT_FALSE(t.envenenada());
  try {
    auto g = t.travar();
    **g = 3;
    throw std::runtime_error("falha");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(t.envenenada());
  EXPECT_FALSE(t.travar().has_value());
  // Poisoning undoes nothing: the 3 written before the throw is still there.
  EXPECT_EQ(*t.travar_mesmo_envenenada(), 3);
}

TEST(Trava, GanchoDeTeste) {
  qz::TravaEnvenenavel<int> t;
  t.envenenar_para_teste();
  EXPECT_FALSE(t.travar());
  t.curar_para_teste();
  EXPECT_TRUE(t.travar());
}

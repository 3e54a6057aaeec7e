#include <gtest/gtest.h>

#include "parametros.hpp"

TEST(Placeholder, Nada) {}

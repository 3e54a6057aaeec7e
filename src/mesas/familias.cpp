// The console families of the program, one line each. A family's folder defines its function
// (x32/x32_familia.cpp, ...); nothing else outside the folder names it.
#include "mesas/mod.hpp"

namespace qz::mesas {

FamiliaDeMesa familia_x32(bool em_teste);
FamiliaDeMesa familia_studiolive(bool em_teste);
FamiliaDeMesa familia_ui(bool em_teste);

std::vector<FamiliaDeMesa> familias_do_programa(bool em_teste) {
  return {familia_x32(em_teste), familia_studiolive(em_teste), familia_ui(em_teste)};
}

}  // namespace qz::mesas

// The console families of the program, from the list in familias.def. A family's folder defines
// its function (x32/x32_familia.cpp, ...); nothing else outside the folder names it.
#include "mesas/mod.hpp"

namespace qz::mesas {

#define QZ_FAMILIA(nome) FamiliaDeMesa familia_##nome(bool em_teste);
#include "mesas/familias.def"
#undef QZ_FAMILIA

std::vector<FamiliaDeMesa> familias_do_programa(bool em_teste) {
  return {
#define QZ_FAMILIA(nome) familia_##nome(em_teste),
#include "mesas/familias.def"
#undef QZ_FAMILIA
  };
}

}  // namespace qz::mesas

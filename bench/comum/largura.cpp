// Every benchmark prints, in its context, the vector width its dispatched routines ran at
// (QZ_SIMD caps it) and the widest this processor runs.
#include <benchmark/benchmark.h>

#include <string>

#include "qz-comum/simd.hpp"

namespace {

const bool contado = [] {
  benchmark::AddCustomContext("largura_simd", std::string(qz::simd::nome(qz::simd::largura())));
  benchmark::AddCustomContext("largura_do_processador",
                              std::string(qz::simd::nome(qz::simd::largura_do_processador())));
  return true;
}();

}  // namespace

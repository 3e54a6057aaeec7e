#pragma once
// For tests that prove an input cannot size an allocation: the largest single request made
// through operator new while a measure runs. The counting operator new lives in
// maior_alocacao.cpp; link that file (target qz-comum-maior-alocacao) into the test binary.
#include <cstddef>

namespace qz::teste {

// Runs f and gives the largest number of bytes one operator new call asked for meanwhile.
template <class F>
std::size_t maior_alocacao_durante(F&& f);

void comecar_a_medir_alocacoes();
std::size_t parar_de_medir_alocacoes();

template <class F>
std::size_t maior_alocacao_durante(F&& f) {
  comecar_a_medir_alocacoes();
  f();
  return parar_de_medir_alocacoes();
}

}  // namespace qz::teste

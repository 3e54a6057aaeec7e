#pragma once
// What a slice of the command table needs: the row templates, the contract and the check that
// a slice's rows are exactly its entries in the contract, in order, with the same pending marks.
#include <array>
#include <span>

#include "comandos/lista_de_comandos.hpp"
#include "contrato/comando.hpp"

namespace qz::comandos {

template <std::size_t N>
constexpr bool confere_fatia(const std::array<contrato::Comando, N>& linhas, Fatia fatia) {
  std::size_t k = 0;
  for (const auto& e : CONTRATO) {
    if (e.fatia != fatia) continue;
    if (k == N || linhas[k].nome != e.nome || linhas[k].pendente != (e.corpo == Corpo::pendente)) return false;
    ++k;
  }
  return k == N;
}

}  // namespace qz::comandos

#pragma once
// What test runs of the program use to put discovery in a state a real network rarely shows.
// The command exists only when the program runs with QZ_DESCOBERTA_DE_TESTE=1.
//
//   descoberta_teste_ocupar {"ip", "ms"} -> null once the two holders that the per-address gate
//     admits on the address's link port are taken; they are let go after "ms" (at most 10 s).
#include <string_view>

#include "contrato/comando.hpp"

namespace qz::descoberta {

inline constexpr const char* VARIAVEL_DA_DESCOBERTA_DE_TESTE = "QZ_DESCOBERTA_DE_TESTE";

// The test command of that name, or nothing (always nothing without the variable).
const contrato::Comando* comando_de_teste(std::string_view nome);

}  // namespace qz::descoberta

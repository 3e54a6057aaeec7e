#pragma once
// The probe of one bundle ("sondar") and the offline render of a WAV file ("processar").
#include <cstdint>
#include <string>
#include <string_view>

#include "qz-comum/resultado.hpp"

namespace qz::plugins {

// Prints one line on standard output, written at once (child probes share the stream).
void imprimir_linha(std::string_view linha);
void imprimir_erro(std::string_view texto);  // "  ✗ " and the text

// The quiet test noise: the state advances, then gives a sample in [-0.1, 0.1).
float amostra_de_teste(std::uint32_t& estado);
// "  ✓ name...": the class name padded with spaces to 34 characters.
std::string linha_da_sonda(std::string_view nome, std::size_t entradas, std::size_t saidas, std::uint32_t latencia,
                           float pico, bool processou, std::uint64_t ms);

Resultado<void> sondar_bundle(std::string_view bundle);
Resultado<void> processar_wav(std::string_view bundle, std::string_view entrada, std::string_view saida,
                              std::uint64_t classe);

}  // namespace qz::plugins

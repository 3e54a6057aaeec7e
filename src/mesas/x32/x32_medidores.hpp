#pragma once
// Meter blobs of the X32 family: 32-bit floats of linear amplitude (1.0 is 0 dB full scale).
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "mesas/evento.hpp"

namespace qz::mesas {

// The floats of a counted meter blob (min(count, what the blob holds); none for count <= 0).
std::vector<float> floats_do_blob(std::span<const std::uint8_t> blob);

// Level entries for values[primeiro .. primeiro + quantos), stopping where the values end;
// key k (0-based) comes from `chave`. A value > 0 gives 20 log10(v), any other none.
std::vector<Medidor> medidores_de_faixa(std::span<const float> v, std::size_t primeiro, std::size_t quantos,
                                        const std::function<std::string(std::size_t)>& chave);
// "/meters/0": channels, aux buses, aux inputs and the effect returns.
std::vector<Medidor> medidores_do_banco_0(std::span<const float> v);
// "/meters/2": the six matrices and the main bus, only with at least 24 values.
std::vector<Medidor> medidores_do_banco_2(std::span<const float> v);
// "/meters/1": gate and compressor gain reduction of the 32 channels, 0 to 60 dB.
std::vector<Medidor> ler_medidores_x32(std::span<const float> v);

}  // namespace qz::mesas

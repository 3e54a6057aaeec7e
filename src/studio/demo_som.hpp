#pragma once
// The demo player's start command: native demo playback does not exist on this system.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comandos/argumentos.hpp"

namespace qz::studio {

struct FaixaDoSom {
  std::vector<std::string> arquivos;
};

Resultado<json::Json> demo_som_tocar(comandos::App app, std::vector<FaixaDoSom> faixas, std::vector<float> parametros,
                                     std::optional<std::uint64_t> posicao,
                                     std::optional<std::pair<std::uint64_t, std::uint64_t>> repetir);

}  // namespace qz::studio

template <>
struct qz::json::DescricaoDoRegistro<qz::studio::FaixaDoSom> {
  static constexpr std::string_view nome = "FaixaDoSom";
  static constexpr auto campos = std::tuple(campo("arquivos", &qz::studio::FaixaDoSom::arquivos));
};

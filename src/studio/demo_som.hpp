#pragma once
// The demo player's start command: native demo playback does not exist on this system.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comandos/argumentos.hpp"
#include "qz-comum/trava.hpp"

namespace qz::studio {

struct FaixaDoSom {
  std::vector<std::string> arquivos;
};

// An open reader of one demo sound file (a WAV reader that keeps its file open, or an MP3
// block decoder); closing it releases the file.
class LeitorDoDemo {
 public:
  virtual ~LeitorDoDemo() = default;
};

// `LeitoresDoDemo`: the open readers by file path (paths compare component by component).
using LeitoresDoDemo = std::map<std::filesystem::path, std::unique_ptr<LeitorDoDemo>>;
TravaEnvenenavel<LeitoresDoDemo>& leitores_do_demo();
// Empties the table, waiting while a read holds it; a poisoned table is left as it is.
void fechar_leitores_do_demo();

Resultado<json::Json> demo_som_tocar(comandos::App app, std::vector<FaixaDoSom> faixas, std::vector<float> parametros,
                                     std::optional<std::uint64_t> posicao,
                                     std::optional<std::pair<std::uint64_t, std::uint64_t>> repetir);

}  // namespace qz::studio

template <>
struct qz::json::DescricaoDoRegistro<qz::studio::FaixaDoSom> {
  static constexpr std::string_view nome = "FaixaDoSom";
  static constexpr auto campos = std::tuple(campo("arquivos", &qz::studio::FaixaDoSom::arquivos));
};

#pragma once
// Ready-made demo songs: downloading their files from the maker's server into the song's own
// folder, one file after the other, with progress, cancel and resume by file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "contrato/argumentos.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::studio {

struct ArquivoDaPronta {
  std::string nome;
  std::uint64_t bytes = 0;
};

inline constexpr std::uint64_t MAXIMO_POR_ARQUIVO = 32ull << 20;
inline constexpr std::uint64_t MAXIMO_POR_PRONTA = 300ull << 20;

// The request's total when it is valid; nothing otherwise.
std::optional<std::uint64_t> validar_pedido_da_pronta(std::string_view id, const std::vector<ArquivoDaPronta>& arquivos);
// "https://" + server + "/downloads/demo".
std::string base_dos_downloads_do_demo();
// The base without trailing "/", then "/" id "/" and the name percent-encoded.
std::string endereco_do_arquivo(std::string_view base, std::string_view id, std::string_view nome);

Resultado<json::Json> baixar_pronta(contrato::App app, std::string id, std::string origem, std::vector<ArquivoDaPronta> arquivos);
json::Json progresso_da_pronta(std::string id);
void cancelar_pronta(std::string id);
Resultado<json::Json> pronta_no_aparelho(contrato::App app, std::string id, std::vector<ArquivoDaPronta> arquivos);

}  // namespace qz::studio

template <>
struct qz::json::DescricaoDoRegistro<qz::studio::ArquivoDaPronta> {
  static constexpr std::string_view nome = "ArquivoDaPronta";
  static constexpr auto campos =
      std::tuple(campo("nome", &qz::studio::ArquivoDaPronta::nome), campo("bytes", &qz::studio::ArquivoDaPronta::bytes));
};

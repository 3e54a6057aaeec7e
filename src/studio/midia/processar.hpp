/*
 * Declares four commands, the two records they take and the descriptions that pair each record's
 * JSON keys with its members. The descriptions specialise a template of qz::json, so they stand
 * outside qz::studio and after the structs whose members they point to.
 */
#pragma once
// Stretch, tempo, quantise and transients: this system does not have them, and says so once
// the arguments have been read.
#include <cstdint>
#include <string>
#include <vector>

#include "qz-comum/json.hpp"

namespace qz::studio {

// Inline, so that every source including this header shares one object and the commands' failures
// cannot drift apart in wording.
inline constexpr const char* TEXTO_SEM_PROCESSAMENTO = "O DO Revera ainda não está disponível neste sistema.";

struct TrechoDaTela {
  std::vector<std::string> arquivos;
  std::uint64_t offset = 0;
  std::uint64_t duracao = 0;
};

struct AncoraDaTela {
  std::uint64_t origem = 0;
  std::uint64_t destino = 0;
};

Resultado<json::Json> studio_andamento(std::string pasta, TrechoDaTela trecho);
Resultado<json::Json> studio_esticar(std::string pasta, TrechoDaTela trecho, double fator, float semitons,
                                     std::string nome);
Resultado<json::Json> studio_quantizar(std::string pasta, TrechoDaTela trecho, std::vector<AncoraDaTela> ancoras,
                                       std::uint64_t duracao_final, std::string nome);
Resultado<json::Json> studio_transientes(std::string pasta, TrechoDaTela trecho, float sensibilidade);

}  // namespace qz::studio

// The quoted names are the JSON keys: renaming a member leaves the format as it is, while editing
// a string changes it.
template <>
struct qz::json::DescricaoDoRegistro<qz::studio::TrechoDaTela> {
  static constexpr std::string_view nome = "TrechoDaTela";
  static constexpr auto campos = std::tuple(campo("arquivos", &qz::studio::TrechoDaTela::arquivos),
                                            campo("offset", &qz::studio::TrechoDaTela::offset),
                                            campo("duracao", &qz::studio::TrechoDaTela::duracao));
};

template <>
struct qz::json::DescricaoDoRegistro<qz::studio::AncoraDaTela> {
  static constexpr std::string_view nome = "AncoraDaTela";
  static constexpr auto campos = std::tuple(campo("origem", &qz::studio::AncoraDaTela::origem),
                                            campo("destino", &qz::studio::AncoraDaTela::destino));
};

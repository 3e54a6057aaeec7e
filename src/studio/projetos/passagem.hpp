#pragma once
// The soundcheck diary: for one console, two flags per console channel kept by the page during a
// soundcheck, stored as "passagem.json" in the "studio" folder of the application data. The
// desktop side checks, stores, hands back and deletes it; the flags mean nothing to it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "contrato/argumentos.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::studio {

inline constexpr std::size_t MAXIMO_DE_PARES = 64;
inline constexpr std::size_t MAXIMO_DA_MESA = 80;    // bytes
inline constexpr std::size_t MAXIMO_DO_MODELO = 80;  // bytes

struct ParDaPassagem {
  std::uint32_t trilha = 0;  // console channel, 1 to 64
  bool anterior = false;
  bool deixado = false;
  bool operator==(const ParDaPassagem&) const = default;
};

struct DiarioDaPassagem {
  std::uint32_t versao = 0;
  std::string mesa;    // "mu:" and the console's identity
  std::string modelo;  // the console's model
  std::uint64_t criado = 0;
  std::vector<ParDaPassagem> pares;
  bool operator==(const DiarioDaPassagem&) const = default;
};

// The text of the first rule the diary breaks, or nothing.
Resultado<void> validar_diario_da_passagem(const DiarioDaPassagem& diario);
// The stored form: two-space pretty JSON, fields in order, no final newline.
std::string diario_em_texto(const DiarioDaPassagem& diario);
json::Json diario_em_valor(const DiarioDaPassagem& diario);

std::filesystem::path caminho_da_passagem(const std::filesystem::path& dados_do_app);

// The diary, null when there is none.
Resultado<json::Json> ler_diario_da_passagem(const std::filesystem::path& caminho);
Resultado<void> gravar_diario_da_passagem(const std::filesystem::path& caminho, const DiarioDaPassagem& diario);
Resultado<void> apagar_diario_da_passagem(const std::filesystem::path& caminho);

Resultado<json::Json> studio_passagem_diario(contrato::App app);
Resultado<void> studio_passagem_gravar_diario(contrato::App app, DiarioDaPassagem diario_novo);
Resultado<void> studio_passagem_apagar_diario(contrato::App app);

}  // namespace qz::studio

template <>
struct qz::json::DescricaoDoRegistro<qz::studio::ParDaPassagem> {
  static constexpr std::string_view nome = "Par";
  static constexpr auto campos = std::tuple(campo("trilha", &qz::studio::ParDaPassagem::trilha),
                                            campo("anterior", &qz::studio::ParDaPassagem::anterior),
                                            campo("deixado", &qz::studio::ParDaPassagem::deixado));
};

template <>
struct qz::json::DescricaoDoRegistro<qz::studio::DiarioDaPassagem> {
  static constexpr std::string_view nome = "Diario";
  static constexpr auto campos = std::tuple(campo("versao", &qz::studio::DiarioDaPassagem::versao),
                                            campo("mesa", &qz::studio::DiarioDaPassagem::mesa),
                                            campo("modelo", &qz::studio::DiarioDaPassagem::modelo),
                                            campo("criado", &qz::studio::DiarioDaPassagem::criado),
                                            campo("pares", &qz::studio::DiarioDaPassagem::pares));
};

#pragma once
// The signed firmware index: its records and JSON form, the verifying key, the check of a
// downloaded or saved pair ("indice.json" and its detached Ed25519 signature), the command that
// fetches and caches it, and the process-wide current index the other firmware commands read.
//
// Settings (environment): QZ_CHAVE_DO_INDICE, the index's verifying key as 44 characters of
// base64 (default below); the maker's domain is the HTTP client's server (QZ_SERVIDOR).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "contrato/argumentos.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::atualizar_mesa {

namespace fs = std::filesystem;
using json::Json;

inline constexpr std::string_view CHAVE_DO_INDICE_PADRAO = "uvGPfKfe2SAHMgiBWhgJXCj1qzTQnRRi5S1u3b3t1pU=";
inline constexpr std::size_t INDICE_MAXIMO = 8u << 20;        // bytes of "indice.json" taken from the server
inline constexpr std::size_t ASSINATURA_MAXIMA = 64u << 10;   // bytes of "indice.json.sig"
inline constexpr std::string_view NOME_DO_INDICE = "indice.json";
inline constexpr std::string_view NOME_DA_ASSINATURA = "indice.json.sig";

struct PecaIndice {
  std::uint8_t sp = 0;
  std::string arquivo;
  std::string sha256;
  std::uint64_t bytes = 0;
};

struct ItemIndice {
  std::string sku;
  std::string canal;
  std::string versao;
  std::string url;
  std::string sha256_zip;
  std::uint64_t bytes_zip = 0;
  std::vector<PecaIndice> pecas;
  std::string notas;
};

struct Indice {
  std::string gerado;
  std::vector<ItemIndice> pacotes;
};

Json para_json(const PecaIndice& p);
Json para_json(const ItemIndice& i);
Json para_json(const Indice& i);

using ChaveDoIndice = std::array<std::uint8_t, 32>;

// The configured key (QZ_CHAVE_DO_INDICE, else the built-in one); nothing when it does not
// decode to 32 bytes of a valid curve point.
std::optional<ChaveDoIndice> chave_do_indice();
std::optional<ChaveDoIndice> ler_chave_do_indice(std::string_view base64);

// Signature first, then the JSON, then every entry; one text for the first failure.
Resultado<Indice> conferir_indice(const ChaveDoIndice& chave, std::string_view bytes, std::string_view assinatura,
                                  std::string_view dominio);

// The roaming application-data folder joined with "firmware", created on every call.
Resultado<fs::path> pasta_de_firmware();
std::optional<Indice> indice_salvo(const ChaveDoIndice& chave, std::string_view dominio);

// The command: never rejects; {"origem", "indice", "erro"}.
Json firmware_indice(contrato::App app);

// The current index: replaced whole by `firmware_indice`, read by copying one entry.
void definir_indice_atual(Indice i);
Resultado<ItemIndice> achar_no_indice(std::string_view sku, std::string_view canal, std::string_view versao);

}  // namespace qz::atualizar_mesa

template <>
struct qz::json::DescricaoDoRegistro<qz::atualizar_mesa::PecaIndice> {
  using R = qz::atualizar_mesa::PecaIndice;
  static constexpr std::string_view nome = "PecaIndice";
  static constexpr auto campos = std::tuple(campo("sp", &R::sp), campo("arquivo", &R::arquivo),
                                            campo("sha256", &R::sha256), campo_com_padrao("bytes", &R::bytes));
  static constexpr OpcoesDoRegistro opcoes{.aceita_array = false, .recusa_duplicados = true, .recusa_desconhecidos = false};
};

template <>
struct qz::json::DescricaoDoRegistro<qz::atualizar_mesa::ItemIndice> {
  using R = qz::atualizar_mesa::ItemIndice;
  static constexpr std::string_view nome = "ItemIndice";
  static constexpr auto campos =
      std::tuple(campo("sku", &R::sku), campo("canal", &R::canal), campo("versao", &R::versao), campo("url", &R::url),
                 campo("sha256_zip", &R::sha256_zip), campo_com_padrao("bytes_zip", &R::bytes_zip),
                 campo("pecas", &R::pecas), campo_com_padrao("notas", &R::notas));
  static constexpr OpcoesDoRegistro opcoes{.aceita_array = false, .recusa_duplicados = true, .recusa_desconhecidos = false};
};

template <>
struct qz::json::DescricaoDoRegistro<qz::atualizar_mesa::Indice> {
  using R = qz::atualizar_mesa::Indice;
  static constexpr std::string_view nome = "Indice";
  static constexpr auto campos = std::tuple(campo("gerado", &R::gerado), campo("pacotes", &R::pacotes));
  static constexpr OpcoesDoRegistro opcoes{.aceita_array = false, .recusa_duplicados = true, .recusa_desconhecidos = false};
};

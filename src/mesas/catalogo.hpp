#pragma once
// The built-in catalogue of the maker's console models and their rebrands: lookup by the
// one-byte model code of a hello reply, the model name at the start of a firmware text
// ("VELMO16E 01.05.02.117"), the channel-count rule of discovery, and the model as the
// identity sheet writes it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qz-comum/json.hpp"

namespace qz::mesas {

enum class Marca : std::uint8_t { VELMO, DRAVIN, RUSK, KTR, ZUN, BEHRINGER, PRESONUS };
// The parameter-table family of the console (see driver.hpp).
enum class Familia : std::uint8_t { f12k, f32, f28 };
enum class LinhaDoModelo : std::uint8_t { E, S };

std::string_view texto_da_marca(Marca m);      // "VELMO", ...
std::string_view texto_da_familia(Familia f);  // "12k", "32", "28"
std::string_view texto_da_linha(LinhaDoModelo l);

// One catalogue row.
struct EntradaDoCatalogo {
  std::optional<std::string_view> nome_curto;  // the firmware's name; rows without one are found by code only
  std::string_view nome_interno;
  std::string_view nome_comercial;
  std::uint16_t canais;
  std::uint8_t codigo;
  Marca marca;
  Familia familia;
  std::optional<LinhaDoModelo> linha;
};

// The rows in catalogue order (the lookup by short name takes the first match). Codes 24
// and 33 name one model, and so do 25 and 35.
extern const std::array<EntradaDoCatalogo, 21> CATALOGO;

const EntradaDoCatalogo* buscar_no_catalogo(std::uint8_t codigo);

// What a model name says: "QZ"/"DR" + size + the model letter upper-cased.
struct LeituraDeModelo {
  std::string nome_curto;
  std::uint16_t canais;  // 12, 16, 20, 24, 28 or 32
  Marca marca;           // VELMO or DRAVIN
  std::optional<LinhaDoModelo> linha;
  bool operator==(const LeituraDeModelo&) const = default;
};

// Reads "VELMO16E", "Velmo-16e 01.05", "dr20", "VELMO 16" at the start of the trimmed
// text; the name must end with a separator (. white space BOM _ -) or the text.
std::optional<LeituraDeModelo> ler_nome_do_modelo(std::string_view texto);
std::optional<std::pair<Marca, std::uint16_t>> ler_marca_e_canais(std::string_view texto);

// The channel count discovery gives a console, first rule that applies: the firmware text
// (a catalogue code wins only when the firmware text names no model), else the hello code,
// else the forced count, a console name in the model text, or the known count (normalised).
std::optional<std::uint16_t> regra_de_canais(std::optional<std::string_view> firmware, std::string_view modelo,
                                             std::optional<std::uint16_t> forcado,
                                             std::optional<std::uint16_t> conhecido,
                                             std::optional<std::uint8_t> codigo_do_ola);

// The model inside the console identity sheet.
struct ModeloDoCatalogo {
  std::string nome_comercial;
  std::uint32_t sku = 0;  // the model code
  std::uint32_t canais = 0;
  Familia familia = Familia::f12k;
  Marca marca = Marca::VELMO;
  std::optional<LinhaDoModelo> linha;
  bool operator==(const ModeloDoCatalogo&) const = default;
};
ModeloDoCatalogo modelo_da_entrada(const EntradaDoCatalogo& e);
// {"sku","nomeComercial","canais","familia","marca"[,"linha"]}
json::Json modelo_em_json(const ModeloDoCatalogo& m);

}  // namespace qz::mesas

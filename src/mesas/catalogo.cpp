/*
 * Holds the table of known console models and the rules for working out a console's model and
 * channel count. A console can be identified by the numeric code it announces, looked up in the
 * table, or by a text such as its firmware name, read with a regular expression. regra_de_canais
 * weighs these sources against each other, and the last two functions turn a table row into a
 * model and a model into JSON for the page.
 */
#include "mesas/catalogo.hpp"

#include "mesas/padrao.hpp"
#include "mesas/quem.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

namespace {
constexpr auto E = LinhaDoModelo::E;
constexpr auto S = LinhaDoModelo::S;
constexpr std::optional<LinhaDoModelo> SEM_LINHA{};
constexpr std::optional<std::string_view> SEM_NOME{};
}  // namespace

// The code identifies a row, and buscar_no_catalogo returns the first match, so codes must stay
// unique. Names may repeat: two 24-channel rows share a name under codes 33 and 24, and two
// 20-channel rows do so under 25 and 35.
const std::array<EntradaDoCatalogo, 21> CATALOGO{{
    {"QZ32", "VELMO32", "VELMO 32", 32, 39, Marca::VELMO, Familia::f32, SEM_LINHA},
    {"QZ16E", "VELMO16E", "VELMO 16E", 16, 58, Marca::VELMO, Familia::f12k, E},
    {"QZ24E", "VELMO24E", "VELMO 24E", 24, 57, Marca::VELMO, Familia::f12k, E},
    {"DR32", "DRAVIN32", "DRAVIN 32", 32, 47, Marca::DRAVIN, Familia::f32, SEM_LINHA},
    {"DR20S", "DRAVIN20S", "DRAVIN 20S", 20, 51, Marca::DRAVIN, Familia::f12k, S},
    {"QZ16S", "VELMO16S", "VELMO 16S", 16, 55, Marca::VELMO, Familia::f12k, S},
    {"QZ24S", "VELMO24S", "VELMO 24S", 24, 54, Marca::VELMO, Familia::f12k, S},
    {SEM_NOME, "VELMO24", "VELMO 24", 24, 33, Marca::VELMO, Familia::f12k, SEM_LINHA},
    {SEM_NOME, "KT32-RTA", "KT32-RTA", 32, 45, Marca::VELMO, Familia::f32, SEM_LINHA},
    {"DR20E", "DRAVIN20E", "DRAVIN 20E", 20, 59, Marca::DRAVIN, Familia::f12k, E},
    {SEM_NOME, "KTR32", "KTR32", 32, 42, Marca::KTR, Familia::f32, SEM_LINHA},
    {SEM_NOME, "TLV99007", "TLV 16", 16, 70, Marca::RUSK, Familia::f12k, SEM_LINHA},
    {SEM_NOME, "TLV99008", "TLV 24", 24, 71, Marca::RUSK, Familia::f12k, SEM_LINHA},
    {"QZ12", "VELMO12", "VELMO 12", 12, 60, Marca::VELMO, Familia::f12k, SEM_LINHA},
    {SEM_NOME, "VELMO24", "VELMO 24", 24, 24, Marca::VELMO, Familia::f12k, SEM_LINHA},
    {SEM_NOME, "DRAVIN20", "DRAVIN 20", 20, 25, Marca::DRAVIN, Familia::f12k, SEM_LINHA},
    {SEM_NOME, "VELMO16", "VELMO 16", 16, 34, Marca::VELMO, Familia::f12k, SEM_LINHA},
    {SEM_NOME, "DRAVIN20", "DRAVIN 20", 20, 35, Marca::DRAVIN, Familia::f12k, SEM_LINHA},
    {SEM_NOME, "PELT24R", "PELT 24R", 24, 81, Marca::ZUN, Familia::f32, SEM_LINHA},
    {"QZ28", "VELMO28", "VELMO 28", 28, 94, Marca::VELMO, Familia::f28, SEM_LINHA},
    {"QZ20", "VELMO20", "VELMO 20", 20, 95, Marca::VELMO, Familia::f28, SEM_LINHA},
}};

std::string_view texto_da_marca(Marca m) {
  switch (m) {
    case Marca::VELMO: return "VELMO";
    case Marca::DRAVIN: return "DRAVIN";
    case Marca::RUSK: return "RUSK";
    case Marca::KTR: return "KTR";
    case Marca::ZUN: return "ZUN";
    case Marca::BEHRINGER: return "BEHRINGER";
    case Marca::PRESONUS: return "PRESONUS";
  }
  // Reached just for a value outside the enumerators; a new brand needs its own case or it would
  // be reported under this name.
  return "VELMO";
}

std::string_view texto_da_familia(Familia f) {
  switch (f) {
    case Familia::f12k: return "12k";
    case Familia::f32: return "32";
    case Familia::f28: return "28";
  }
  return "12k";
}

std::string_view texto_da_linha(LinhaDoModelo l) { return l == LinhaDoModelo::E ? "E" : "S"; }

// The pointer refers to the static table, so it stays valid and must not be freed; null means the
// code isn't listed.
const EntradaDoCatalogo* buscar_no_catalogo(std::uint8_t codigo) {
  for (const auto& e : CATALOGO)
    if (e.codigo == codigo) return &e;
  return nullptr;
}

namespace {

// Separators are ".", Unicode white space, the byte-order mark, "_" and "-".
const Padrao& padrao_do_modelo() {
  // Built on first use and kept until the process ends, so it can still be used while static
  // objects are being destroyed. The pattern takes a prefix, at most one separator, a listed size
  // and at most one letter, then demands a separator or the end: "qz 24e-2.1" matches, "QZ240"
  // doesn't.
  static const auto* p = new Padrao(
      R"(^(VELMO|DRAVIN|QZ|DR)[.\s\x{FEFF}_-]?(12|16|20|24|28|32)([A-Za-z]?)(?:[.\s\x{FEFF}_-]|$))",
      /*sem_caixa=*/true);
  return *p;
}

std::string maiusculas_ascii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

}  // namespace

std::optional<LeituraDeModelo> ler_nome_do_modelo(std::string_view texto) {
  // Firmware texts come from the network: invalid bytes are read as U+FFFD, never past.
  std::string valido = utf8::valido(texto) ? std::string(texto) : utf8::decodificar_com_perdas(texto);
  std::string_view t = utf8::aparar(valido);
  if (t.empty()) return std::nullopt;
  auto g = padrao_do_modelo().procurar(t);
  if (!g) return std::nullopt;
  // The match ignores case, so the captured prefix and letter are raised to capitals before they
  // are compared.
  const std::string marca = maiusculas_ascii(*(*g)[1]);
  const std::string_view tamanho = *(*g)[2];
  const std::string letra = maiusculas_ascii((*g)[3].value_or(""));

  LeituraDeModelo r;
  r.marca = (marca == "VELMO" || marca == "QZ") ? Marca::VELMO : Marca::DRAVIN;
  // The pattern guarantees two digits here: "24" gives 2 * 10 + 4 = 24.
  r.canais = static_cast<std::uint16_t>((tamanho[0] - '0') * 10 + (tamanho[1] - '0'));
  // Other letters leave the line unset but still go into the short name below, so "qz 24e-2.1"
  // becomes "QZ24E" with line E, and "qz24x" becomes "QZ24X" with no line.
  if (letra == "E") r.linha = LinhaDoModelo::E;
  else if (letra == "S") r.linha = LinhaDoModelo::S;
  r.nome_curto = (r.marca == Marca::VELMO ? "QZ" : "DR") + std::string(tamanho) + letra;
  return r;
}

std::optional<std::pair<Marca, std::uint16_t>> ler_marca_e_canais(std::string_view texto) {
  auto l = ler_nome_do_modelo(texto);
  if (!l) return std::nullopt;
  return std::pair{l->marca, l->canais};
}

// Sources in falling order: a readable firmware name, the catalogue row of the announced code, the
// forced count, the model's name, the count already known. Nothing is returned when all of them
// fail.
std::optional<std::uint16_t> regra_de_canais(std::optional<std::string_view> firmware, std::string_view modelo,
                                             std::optional<std::uint16_t> forcado,
                                             std::optional<std::uint16_t> conhecido,
                                             std::optional<std::uint8_t> codigo_do_ola) {
  const EntradaDoCatalogo* linha = codigo_do_ola ? buscar_no_catalogo(*codigo_do_ola) : nullptr;
  if (firmware) {
    auto leitura = ler_nome_do_modelo(*firmware);
    // A firmware text that can't be read gives way to the row. If it can be read it wins, even
    // when the row has another count. The row's count is returned as it stands, while those from
    // the other sources go through normalizar_canais.
    if (!leitura && linha) return linha->canais;
    if (leitura) return normalizar_canais(leitura->canais);
  } else if (linha) {
    return linha->canais;
  }
  // Reached when there is neither a readable firmware name nor a catalogue row, so a forced count
  // doesn't override those two.
  if (forcado) return normalizar_canais(*forcado);
  if (auto nome = reconhecer_nome_de_mesa(modelo); nome && nome->canais) return normalizar_canais(*nome->canais);
  if (conhecido) return normalizar_canais(*conhecido);
  return std::nullopt;
}

ModeloDoCatalogo modelo_da_entrada(const EntradaDoCatalogo& e) {
  // Filled by position, so the order here has to follow the fields of ModeloDoCatalogo.
  return ModeloDoCatalogo{std::string(e.nome_comercial), e.codigo, e.canais, e.familia, e.marca, e.linha};
}

json::Json modelo_em_json(const ModeloDoCatalogo& m) {
  json::Json o = json::Json::object();
  o["sku"] = m.sku;
  o["nomeComercial"] = m.nome_comercial;
  o["canais"] = m.canais;
  o["familia"] = texto_da_familia(m.familia);
  o["marca"] = texto_da_marca(m.marca);
  // The key is left out, not set to null, for a model without a line. The check also matters
  // because texto_da_linha answers "S" for everything but E.
  if (m.linha) o["linha"] = texto_da_linha(*m.linha);
  return o;
}

}  // namespace qz::mesas

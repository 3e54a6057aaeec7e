/*
 * Pins down the catalogue of console models and the readers that get a brand or channel count out
 * of text. A code leads to a row of CATALOGO, the row to a model, and the model to JSON; apart
 * from that, model names, firmware texts and free text are read into names and counts. The tests
 * are mostly tables of input and expected result and keep no shared state, but some rely on
 * certain codes having no row.
 */
#include <gtest/gtest.h>

#include <set>

#include "mesas/catalogo.hpp"
#include "mesas/quem.hpp"

using namespace qz;
using namespace qz::mesas;

namespace {

TEST(Catalogo, LinhasPorCodigo) {
  // code, internal name, channels, brand, family, line, has short name
  struct Caso {
    std::uint8_t codigo;
    std::string_view interno;
    std::uint16_t canais;
    Marca marca;
    Familia familia;
    std::optional<LinhaDoModelo> linha;
    std::optional<std::string_view> curto;
  };
  // The internal name does not settle the other fields: "KT32-RTA" belongs to VELMO, "TLV99007"
  // has 16 channels, and VELMO24 and VELMO20 are of different families. That is why each column is
  // compared separately.
  const std::vector<Caso> casos = {
      {39, "VELMO32", 32, Marca::VELMO, Familia::f32, std::nullopt, "QZ32"},
      {58, "VELMO16E", 16, Marca::VELMO, Familia::f12k, LinhaDoModelo::E, "QZ16E"},
      {51, "DRAVIN20S", 20, Marca::DRAVIN, Familia::f12k, LinhaDoModelo::S, "DR20S"},
      {45, "KT32-RTA", 32, Marca::VELMO, Familia::f32, std::nullopt, std::nullopt},
      {42, "KTR32", 32, Marca::KTR, Familia::f32, std::nullopt, std::nullopt},
      {70, "TLV99007", 16, Marca::RUSK, Familia::f12k, std::nullopt, std::nullopt},
      {24, "VELMO24", 24, Marca::VELMO, Familia::f12k, std::nullopt, std::nullopt},
      {35, "DRAVIN20", 20, Marca::DRAVIN, Familia::f12k, std::nullopt, std::nullopt},
      {81, "PELT24R", 24, Marca::ZUN, Familia::f32, std::nullopt, std::nullopt},
      {94, "VELMO28", 28, Marca::VELMO, Familia::f28, std::nullopt, "QZ28"},
      {95, "VELMO20", 20, Marca::VELMO, Familia::f28, std::nullopt, "QZ20"},
  };
  for (const auto& c : casos) {
    const auto* e = buscar_no_catalogo(c.codigo);
    // The assert guards the dereferences below, and the cast makes the code print as a number
    // instead of a character.
    ASSERT_NE(e, nullptr) << int(c.codigo);
    EXPECT_EQ(e->nome_interno, c.interno);
    EXPECT_EQ(e->canais, c.canais);
    EXPECT_EQ(e->marca, c.marca);
    EXPECT_EQ(e->familia, c.familia);
    EXPECT_EQ(e->linha, c.linha);
    EXPECT_EQ(e->nome_curto, c.curto);
  }
  // Comparing addresses shows that the lookup returns the row itself, not a copy, and that code 39
  // must stay the first row.
  EXPECT_EQ(buscar_no_catalogo(39), &CATALOGO[0]);
  // Every code appears once; the other 235 codes find nothing.
  std::set<std::uint8_t> codigos;
  for (const auto& e : CATALOGO) EXPECT_TRUE(codigos.insert(e.codigo).second) << int(e.codigo);
  // 256 codes less 235 leaves 21 that find a row, so a row added with a new code lowers the
  // expected number by one.
  int sem_linha = 0;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) sem_linha += buscar_no_catalogo(static_cast<std::uint8_t>(c)) == nullptr;
  EXPECT_EQ(sem_linha, 235);
  // RegraDeCanais uses 36 as its unknown code, so giving 36 a row breaks rows there as well.
  for (int c : {0, 255, 36}) EXPECT_EQ(buscar_no_catalogo(static_cast<std::uint8_t>(c)), nullptr);
}

TEST(Catalogo, NomeDoModelo) {
  struct Caso {
    std::string texto;
    std::optional<LeituraDeModelo> esperado;
  };
  const auto E = LinhaDoModelo::E, S = LinhaDoModelo::S;
  // Letter case and leading white space are ignored, and one separator may stand between brand and
  // size, so "VELMO--16" fails. One letter after the size stays in the short name, but only E and
  // S set the line here: "velmo16x" gives QZ16X with none. Literals such as "\x83" "12" are split
  // because a hex escape would otherwise swallow the digits that follow.
  const std::vector<Caso> casos = {
      {"  Velmo-16e 01.05.02.117", LeituraDeModelo{"QZ16E", 16, Marca::VELMO, E}},
      {"VELMO16E 01.05.02.117", LeituraDeModelo{"QZ16E", 16, Marca::VELMO, E}},
      {"dr20", LeituraDeModelo{"DR20", 20, Marca::DRAVIN, std::nullopt}},
      {"VELMO 16", LeituraDeModelo{"QZ16", 16, Marca::VELMO, std::nullopt}},
      {"velmo16x", LeituraDeModelo{"QZ16X", 16, Marca::VELMO, std::nullopt}},
      {"DRAVIN_24s v1", LeituraDeModelo{"DR24S", 24, Marca::DRAVIN, S}},
      {"qz.28", LeituraDeModelo{"QZ28", 28, Marca::VELMO, std::nullopt}},
      {"QZ32\xEF\xBB\xBFx", LeituraDeModelo{"QZ32", 32, Marca::VELMO, std::nullopt}},   // BOM separator
      {"\xEF\xBB\xBFQZ32", std::nullopt},                                                // BOM is no white space
      {"VELMO\xE2\x80\x83" "12", LeituraDeModelo{"QZ12", 12, Marca::VELMO, std::nullopt}},  // em space
      {"VELMO24\xC2\x85x", LeituraDeModelo{"QZ24", 24, Marca::VELMO, std::nullopt}},      // NEL after the size
      {"VELMO 15", std::nullopt},
      {"X VELMO16", std::nullopt},
      {"VELMO16EX", std::nullopt},
      {"VELMO160", std::nullopt},
      {"VELMO--16", std::nullopt},
      {"", std::nullopt},
      {" \t\xE2\x80\x83 ", std::nullopt},
      {"VELMO16\xFF", std::nullopt},  // an invalid byte is no separator
  };
  for (const auto& c : casos) EXPECT_EQ(ler_nome_do_modelo(c.texto), c.esperado) << c.texto;
  EXPECT_EQ(ler_marca_e_canais("dr20"), (std::pair{Marca::DRAVIN, std::uint16_t{20}}));
  // KT is no brand for this reader, though reconhecer_nome_de_mesa does accept names that begin
  // with it.
  EXPECT_FALSE(ler_marca_e_canais("KT32"));
}

// The rows fix which source wins: a firmware text that can be read beats the code, a forced count
// beats the model text, and a count in the model text beats the known one. With "DRAVIN" and a
// known 22, the text has no number, so 22 is used and normalised to 20.
TEST(Catalogo, RegraDeCanais) {
  using O16 = std::optional<std::uint16_t>;
  using O8 = std::optional<std::uint8_t>;
  using OS = std::optional<std::string_view>;
  struct Caso {
    OS firmware;
    std::string_view modelo;
    O16 forcado, conhecido;
    O8 codigo;
    O16 esperado;
  };
  const std::vector<Caso> casos = {
      {"VELMO24S 01.00.00.001", "", {}, {}, 95, 24},  // the reading wins over the code
      {"V3.0", "", {}, {}, 95, 20},                    // the row of the code, unnormalised
      {"V3.0", "", {}, {}, 36, {}},                    // an unknown code: the model text decides
      {"V3.0", "DRAVIN 34", {}, {}, 36, 32},
      {{}, "", {}, {}, 94, 28},
      {{}, "VELMO 24", 18, {}, {}, 16},                // forced count, normalised
      {{}, "sala velmo26", {}, 32, {}, 24},            // a console name in the model text
      {{}, "KT-20", {}, {}, {}, 20},
      {{}, "", {}, 34, {}, 32},                        // known count, normalised
      {{}, "DRAVIN", {}, 22, {}, 20},                  // a name without a number falls through
      {{}, "", {}, {}, {}, {}},
      {{}, "", {}, {}, 200, {}},
  };
  // In a failure message "-" stands for an absent firmware text.
  for (const auto& c : casos)
    EXPECT_EQ(regra_de_canais(c.firmware, c.modelo, c.forcado, c.conhecido, c.codigo), c.esperado)
        << c.firmware.value_or("-") << " | " << c.modelo;
}

TEST(Catalogo, ModeloEmJson) {
  auto com_linha = modelo_da_entrada(*buscar_no_catalogo(58));
  // The whole text is compared, so the order of the members counts too. The commercial name is the
  // internal one with a space before the size: "VELMO16E" becomes "VELMO 16E".
  EXPECT_EQ(json::escrever(modelo_em_json(com_linha)),
            R"({"sku":58,"nomeComercial":"VELMO 16E","canais":16,"familia":"12k","marca":"VELMO","linha":"E"})");
  auto sem_linha = modelo_em_json(modelo_da_entrada(*buscar_no_catalogo(81)));
  EXPECT_EQ(json::escrever(sem_linha), R"({"sku":81,"nomeComercial":"PELT 24R","canais":24,"familia":"32","marca":"ZUN"})");
  // Without a line the member is left out rather than written as null, which leaves five members
  // instead of six.
  EXPECT_EQ(sem_linha.size(), 5u);
  EXPECT_TRUE(sem_linha["sku"].is_number_unsigned());
  EXPECT_TRUE(sem_linha["canais"].is_number_unsigned());
  // The family is written as text, even when it looks like a number.
  EXPECT_EQ(modelo_em_json(modelo_da_entrada(*buscar_no_catalogo(94)))["familia"], "28");
  ModeloDoCatalogo outro{"X32", 0, 32, Familia::f32, Marca::BEHRINGER, std::nullopt};
  EXPECT_EQ(modelo_em_json(outro)["marca"], "BEHRINGER");
}

TEST(NomesEmTextoLivre, Reconhecimento) {
  using N = NomeReconhecido;
  // There are two kinds of failure: nothing at all when no name is recognised, and a name without
  // a count when the number is of no use, as in "DRAVIN 99999". The returned name is the whole
  // text with ASCII letters upper-cased, and the count is normalised, so 34 gives 32. DRAVIN and
  // VELMO may stand anywhere in the text, while KT, KTR and TLV names must begin it.
  const std::vector<std::pair<std::string, std::optional<N>>> casos = {
      {"dravin 34 pro", N{"DRAVIN 34 PRO", 32}},
      {"Sala VELMO16E", N{"SALA VELMO16E", 16}},
      {"DRAVIN 99999", N{"DRAVIN 99999", std::nullopt}},
      {"DRAVIN 00020", N{"DRAVIN 00020", 20}},
      {"DRAVIN\xE2\x80\x83" "22", N{"DRAVIN\xE2\x80\x83" "22", 20}},  // Unicode white space
      {"DRAVIN \xD9\xA3\xD9\xA4", N{"DRAVIN \xD9\xA3\xD9\xA4", std::nullopt}},  // Arabic-Indic digits: no count
      {"velmo é 12", std::nullopt},
      {"TLV99007", N{"TLV99007", 16}},
      {"TLV99008-X", N{"TLV99008-X", 24}},
      {"tlv99008", N{"TLV99008", 24}},
      {"TLV990071", std::nullopt},
      {"X TLV99007", std::nullopt},
      {"KT-24", N{"KT-24", 24}},
      {"ktr 16", N{"KTR 16", 16}},
      {"KTR32 sala", N{"KTR32 SALA", 32}},
      {"KT 28", std::nullopt},
      {"KT 320", std::nullopt},
      {"sala KT 24", std::nullopt},
      {"mesa DRAVIN 20 e VELMO 32", N{"MESA DRAVIN 20 E VELMO 32", 20}},  // DRAVIN decides
      {"KT16 DRAVIN", N{"KT16 DRAVIN", 16}},  // DRAVIN without a digit: KT is tried next
      {"DRAVIN velmo 24", N{"DRAVIN VELMO 24", 24}},
      {"ação velmo24", N{"AçãO VELMO24", 24}},  // only ASCII letters are upper-cased
      {"", std::nullopt},
      {"\xFF\xFE VELMO 12", N{"\xFF\xFE VELMO 12", 12}},  // invalid bytes are skipped, not fatal
  };
  for (const auto& [texto, esperado] : casos) EXPECT_EQ(reconhecer_nome_de_mesa(texto), esperado) << texto;
}

TEST(NomesEmTextoLivre, NomePelosCanaisENormalizacao) {
  // 28 is a valid channel count with no name of its own here, and counts are not normalised first:
  // 18 finds nothing rather than the name for 16.
  const std::vector<std::pair<std::uint16_t, std::optional<std::string_view>>> nomes = {
      {12, "VELMO12"}, {16, "VELMO16"}, {20, "DRAVIN20"}, {24, "VELMO24"}, {32, "VELMO32"},
      {28, std::nullopt}, {0, std::nullopt}, {18, std::nullopt}};
  for (const auto& [n, nome] : nomes) EXPECT_EQ(nome_pelos_canais(n), nome) << n;
  // Only 18, 22, 26 and 34 of these change, each losing two; the others come back as they are,
  // including 0 and the largest 16-bit value.
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> normal = {
      {18, 16}, {22, 20}, {26, 24}, {34, 32}, {16, 16}, {28, 28}, {0, 0}, {65535, 65535}};
  for (const auto& [de, para] : normal) EXPECT_EQ(normalizar_canais(de), para) << de;
}

}  // namespace

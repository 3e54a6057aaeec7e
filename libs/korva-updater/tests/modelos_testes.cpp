/*
 * Checks the lookups in the table of console models by machine code, by SKU and by file name.
 * Results are pointers into that table, and the helpers turn them into 1-based row numbers, so
 * reordering the table changes the expected values here.
 */
#include <gtest/gtest.h>

#include "korva-updater/modelos.hpp"

using namespace qz::korva;

namespace {

// Row numbers (1-based, table order) of a lookup's result.
std::vector<int> linhas(const std::vector<const ModeloDeMesa*>& r) {
  std::vector<int> n;
  // The subtraction is valid because the lookup returns pointers to the table's own elements, not
  // to copies.
  for (auto* m : r) n.push_back(static_cast<int>(m - modelos_de_mesa().data()) + 1);
  return n;
}
// 0 stands for no match, which no real row can produce.
int linha(const ModeloDeMesa* m) { return m ? static_cast<int>(m - modelos_de_mesa().data()) + 1 : 0; }

// A code may belong to several models: 34 gives rows 2 and 3, in that order. Unknown codes give an
// empty list.
TEST(ModelosDeMesa, PorMaquinaPrimeiroOProprioDepoisOsAlternativos) {
  struct Caso {
    int maquina;
    std::vector<int> esperado;
  } casos[] = {
      {60, {1}}, {58, {2}}, {55, {3}}, {39, {6}}, {47, {9}},
      {34, {2, 3}}, {24, {4, 5}}, {33, {4, 5}}, {25, {7, 8}}, {35, {7, 8}},
      {0, {}}, {255, {}},
  };
  for (const auto& c : casos)
    EXPECT_EQ(linhas(modelos_por_maquina(static_cast<std::uint8_t>(c.maquina))), c.esperado) << c.maquina;
}

TEST(ModelosDeMesa, PorSkuIgnoraSoACaixaAscii) {
  // The whole text must match, so spaces are not trimmed. The last literal is split because the
  // hex escape would otherwise swallow the digits after it.
  struct Caso {
    const char* sku;
    int esperado;
  } casos[] = {
      {"QZ24S", 5}, {"qz24s", 5}, {"Qz24s", 5}, {"dr32", 9}, {"qz24", 0}, {" qz24s", 0},
      {"qz24s ", 0}, {"", 0}, {"qz12x", 0}, {"qz1", 0}, {"q\xc3\xa7" "12", 0},
  };
  for (const auto& c : casos) EXPECT_EQ(linha(modelo_por_sku(c.sku)), c.esperado) << c.sku;
}

// Folders are cut at either slash, and text after the model is tolerated. A bare qz16 matches
// neither qz16e nor qz16s.
TEST(ModelosDeMesa, PeloNomeDoArquivo) {
  struct Caso {
    const char* nome;
    int esperado;
  } casos[] = {
      {"QZ32_2.1.SP6", 6},
      {"firmware/v2/dr20s-1.0.SP1", 8},
      {"qz12 versao nova.SP1", 1},
      {"qz16.SP1", 0},
      {"pasta\\qz16e.SP5", 2},
      {"a/b\\QZ16S", 3},
      {"qz24e", 4},
      {"", 0},
      {"/", 0},
  };
  for (const auto& c : casos) EXPECT_EQ(linha(modelo_pelo_nome(c.nome)), c.esperado) << c.nome;
}

TEST(ModelosDeMesa, SoAs32TemSp5) {
  std::vector<int> com;
  for (const auto& m : modelos_de_mesa())
    if (m.tem_sp5) com.push_back(linha(&m));
  EXPECT_EQ(com, (std::vector<int>{6, 9}));
  EXPECT_EQ(modelos_de_mesa().size(), 9u);
}

}  // namespace

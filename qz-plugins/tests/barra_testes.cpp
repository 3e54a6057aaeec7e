// The host bar's model as the desktop describes it, and what clicks on it report.
#include <gtest/gtest.h>

#include "barra.hpp"

namespace qz::plugins {
namespace {

using json::Json;

// The parse result is dereferenced unchecked, so a text passed here has to be valid JSON; wrong
// types are fine, broken syntax is not.
Json j(std::string_view texto) { return *json::analisar(texto); }

// A colour needs exactly six hex digits once surrounding white space (U+00A0 included) and leading
// # signs are gone; other text gives the default 99, 115, 140. "00c853" splits into 00, c8 and 53,
// that is 0, 200 and 83. "+0c853" has six characters too, but a sign is not a hex digit.
TEST(Barra, CorLidaDoTextoOuPadrao) {
  struct Caso {
    const char* texto;
    std::array<std::uint8_t, 3> bytes;
  } casos[] = {
      {"#00c853", {0, 200, 83}},  {"  ##00C853\u00a0", {0, 200, 83}}, {"ffffff", {255, 255, 255}},
      {"#0c8", {99, 115, 140}},   {"#00c8531", {99, 115, 140}},       {"#00c85g", {99, 115, 140}},
      {"", {99, 115, 140}},       {"+0c853", {99, 115, 140}},
  };
  for (const auto& c : casos) EXPECT_EQ(cor_em_bytes(ler_cor(c.texto)), c.bytes) << c.texto;
  // Components are clamped to 0..1 before scaling: -1.0 gives 0, 2.0 gives 255, and 0.5 * 255 =
  // 127.5 rounds up to 128.
  EXPECT_EQ(cor_em_bytes({-1.0, 2.0, 0.5}), (std::array<std::uint8_t, 3>{0, 255, 128}));
}

TEST(Barra, LeituraCaiNosPadroesQuandoOTipoNaoServe) {
  // With no "barra" object the second argument becomes the name and the bar counts as switched on.
  BarraDoHost b = ler_barra(j(R"({"cmd":"abrir"})"), "DO Revera");
  EXPECT_EQ(b.nome, "DO Revera");
  EXPECT_EQ(b.dono, "");
  EXPECT_EQ(b.posicao, 0u);
  EXPECT_TRUE(b.ligado);
  EXPECT_TRUE(b.opcoes.empty());
  EXPECT_EQ(cor_em_bytes(b.cor), (std::array<std::uint8_t, 3>{99, 115, 140}));

  // Fields fall back one by one: the numeric name yields to "Título" while its valid neighbours
  // are kept. The stray 5 among the options stays as an empty option, so later options keep their
  // positions, and "sim" is not a boolean, so separa stays false.
  b = ler_barra(j(R"({"barra":{"nome":7,"dono":"Bateria","posicao":3,"ligado":false,"cor":"#00c853",
                       "opcoes":[{"chave":"a","nome":"A","marcada":true},5,{"titulo":true,"separa":"sim"}]}})"),
                "Título");
  EXPECT_EQ(b.nome, "Título");
  EXPECT_EQ(b.dono, "Bateria");
  EXPECT_EQ(b.posicao, 3u);
  EXPECT_FALSE(b.ligado);
  ASSERT_EQ(b.opcoes.size(), 3u);
  EXPECT_EQ(b.opcoes[0].chave, "a");
  EXPECT_TRUE(b.opcoes[0].marcada);
  EXPECT_EQ(b.opcoes[1].chave, "");
  EXPECT_TRUE(b.opcoes[2].titulo);
  EXPECT_FALSE(b.opcoes[2].separa);
  EXPECT_EQ(rotulo_da_barra(b), "Bateria · Insert 3");

  // A position has to be written as a positive integer. 1e2 equals 100 but is refused like 2.5 and
  // the string "3", and position 0 with no owner leaves the label empty.
  for (const char* p : {"0", "-1", "2.5", "1e2", "\"3\""}) {
    BarraDoHost c = ler_barra(j(std::string(R"({"barra":{"posicao":)") + p + "}}"), "x");
    EXPECT_EQ(c.posicao, 0u) << p;
    EXPECT_EQ(rotulo_da_barra(c), "") << p;
  }
  BarraDoHost so_posicao = ler_barra(j(R"({"barra":{"posicao":4}})"), "x");
  EXPECT_EQ(rotulo_da_barra(so_posicao), "Insert 4");
  EXPECT_TRUE(ler_barra(j(R"({"barra":{"opcoes":{"a":1}}})"), "x").opcoes.empty());
  EXPECT_TRUE(ler_barra(j(R"({"barra":[1,2]})"), "x").ligado);
  EXPECT_TRUE(ler_opcoes(Json(nullptr)).empty());
}

// The areas include their left and top edges and exclude the right and bottom ones: x = 26 hits
// the menu while x = 98 misses it, and y = 36 is already below the button.
TEST(Barra, CliquesEEscolhasDoMenu) {
  const Retangulo menu = area_do_menu(50), botao = area_do_botao(400);
  EXPECT_EQ(menu.esquerda, 26);
  EXPECT_EQ(menu.direita, 98);
  EXPECT_EQ(botao.esquerda, 358);
  EXPECT_EQ(botao.direita, 394);
  EXPECT_EQ(classificar_clique(370, 10, menu, botao), Clique::botao);
  EXPECT_EQ(classificar_clique(26, 0, menu, botao), Clique::menu);
  EXPECT_EQ(classificar_clique(98, 10, menu, botao), Clique::nada);
  EXPECT_EQ(classificar_clique(370, 36, menu, botao), Clique::nada);
  EXPECT_EQ(classificar_clique(394, 10, menu, botao), Clique::nada);

  // Choices count from 1, with 0 for a menu closed without a choice, so choice 3 is opcoes[2],
  // "b". Choice 4 lies past the end and gives null.
  std::vector<OpcaoDaBarra> opcoes{{"t", "Título", false, true, false},
                                   {"a", "A", true, false, false},
                                   {"b", "B", false, false, true}};
  EXPECT_EQ(opcao_escolhida(opcoes, 0), nullptr);
  EXPECT_EQ(opcao_escolhida(opcoes, 1), nullptr);  // a title
  EXPECT_EQ(opcao_escolhida(opcoes, 2), nullptr);  // already checked
  ASSERT_NE(opcao_escolhida(opcoes, 3), nullptr);
  EXPECT_EQ(opcao_escolhida(opcoes, 3)->chave, "b");
  EXPECT_EQ(opcao_escolhida(opcoes, 4), nullptr);

  // After normalizar the keys come out in alphabetical order, which lets the whole text be
  // compared.
  EXPECT_EQ(json::escrever(json::normalizar(evento_ligar("x", false))), R"({"evento":"ligar","inst":"x","ligado":false})");
  EXPECT_EQ(json::escrever(json::normalizar(evento_trocar("x", "b"))), R"({"chave":"b","evento":"trocar","inst":"x"})");
}

}  // namespace
}  // namespace qz::plugins

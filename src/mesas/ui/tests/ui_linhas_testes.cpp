// Incoming Ui lines: splitting and classifying, playlists, the VU2 and RTA decoders (checked
// against libsodium's base64 encoder), the library as JSON and the change filter.
#include <gtest/gtest.h>

#include "mesas/tests/mesas_ajuda.hpp"
#include "mesas/ui/ui_linhas.hpp"
#include "qz-comum/cripto.hpp"

using namespace qz::mesas;
using qz::cripto::Base64;

namespace {

std::string b64(const std::vector<std::uint8_t>& d) { return qz::cripto::para_base64(d, Base64::padrao); }

TEST(LinhasUi, SepararEClassificar) {
  // Blank lines yield no entry and trailing CRs are stripped, whereas the spaces in the third case
  // stay.
  EXPECT_EQ(separar_linhas_ui("SETD^a^1\r\n\r\n\nSETD^b^2\r\r"), (std::vector<std::string_view>{"SETD^a^1", "SETD^b^2"}));
  EXPECT_EQ(separar_linhas_ui(""), std::vector<std::string_view>{});
  EXPECT_EQ(separar_linhas_ui(" x \n"), std::vector<std::string_view>{" x "});

  using D = LinhaUi::Definir;
  // Only the first caret after the key splits, so the value of SETS^a^b^c is b^c; an empty value
  // is accepted but an empty key is not. Empty playlist and track names are dropped, and
  // PLIST_TRACKS without a playlist name falls to Outra. Commands are case-sensitive.
  const std::pair<const char*, LinhaUi> casos[] = {
      {"SETS^a^b^c", LinhaUi{D{"a", "b^c"}}},
      {"SETD^i.0.mix^", LinhaUi{D{"i.0.mix", ""}}},
      {"SETD^^1", LinhaUi{LinhaUi::Outra{}}},
      {"SETS^semcircunflexo", LinhaUi{LinhaUi::Outra{}}},
      {"VU2^", LinhaUi{LinhaUi::Vu2{""}}},
      {"RTA^AAAA", LinhaUi{LinhaUi::Rta{"AAAA"}}},
      {"PLISTS", LinhaUi{LinhaUi::Midia{MidiaUi{MidiaUi::Listas{}}}}},
      {"PLISTS^A^^B^", LinhaUi{LinhaUi::Midia{MidiaUi{MidiaUi::Listas{{"A", "B"}}}}}},
      {"PLIST_TRACKS^Show^a^^b", LinhaUi{LinhaUi::Midia{MidiaUi{MidiaUi::FaixasDaLista{"Show", {"a", "b"}}}}}},
      {"PLIST_TRACKS^Show", LinhaUi{LinhaUi::Midia{MidiaUi{MidiaUi::FaixasDaLista{"Show", {}}}}}},
      {"PLIST_TRACKS^^a", LinhaUi{LinhaUi::Outra{}}},
      {"PLIST_TRACKS^", LinhaUi{LinhaUi::Outra{}}},
      {"ALIVE", LinhaUi{LinhaUi::Outra{}}},
      {"setd^a^1", LinhaUi{LinhaUi::Outra{}}},
  };
  for (const auto& [linha, esperada] : casos) EXPECT_EQ(classificar_linha_ui(linha), esperada) << linha;
}

TEST(LinhasUi, PlaylistsTemLimite) {
  std::string listas = "PLISTS";
  for (int i = 0; i < 300; ++i) listas += "^L" + std::to_string(i);
  listas += "^" + std::string(MAIOR_VALOR_UI + 1, 'x');
  const auto l = std::get<LinhaUi::Midia>(classificar_linha_ui(listas).v).midia;
  EXPECT_EQ(std::get<MidiaUi::Listas>(l.v).nomes.size(), MAIS_PLAYLISTS_UI);
  std::string faixas = "PLIST_TRACKS^Show";
  for (int i = 0; i < 3000; ++i) faixas += "^f" + std::to_string(i);
  const auto f = std::get<LinhaUi::Midia>(classificar_linha_ui(faixas).v).midia;
  EXPECT_EQ(std::get<MidiaUi::FaixasDaLista>(f.v).faixas.size(), MAIS_FAIXAS_UI);
  // An overlong playlist name rejects the whole line instead of being cut.
  EXPECT_EQ(classificar_linha_ui("PLIST_TRACKS^" + std::string(MAIOR_VALOR_UI + 1, 'n')), LinhaUi{LinhaUi::Outra{}});
  // New playlists beyond the bound are not added.
  std::vector<ListaDoPlayerUi> b(MAIS_PLAYLISTS_UI, ListaDoPlayerUi{"x", {}});
  // The library is full and holds only playlists called x, so nova matches none and would have to
  // be appended.
  atualizar_biblioteca_ui(b, MidiaUi{MidiaUi::FaixasDaLista{"nova", {"a"}}});
  EXPECT_EQ(b.size(), MAIS_PLAYLISTS_UI);
}

TEST(LinhasUi, Vu2) {
  const auto c12 = *contagens_do_modelo_ui("ui12");
  // Eight zero bytes are a header whose section counts are all zero. Text that is not base64 and a
  // header cut to three bytes also give an empty list, not an error.
  EXPECT_TRUE(ler_vu2_ui(b64(std::vector<std::uint8_t>(8, 0)), c12).empty());
  EXPECT_TRUE(ler_vu2_ui("nao e base64!", c12).empty());
  EXPECT_TRUE(ler_vu2_ui(b64({1, 2, 3}), c12).empty());

  // One item of each section, with the level bytes 0, 1, 120, 239, 240 and 255.
  std::vector<std::uint8_t> d = {2, 1, 1, 1, 1, 3, 1, 9};
  // The header above announces 2 inputs, 1 player, 1 sub, 1 fx, 1 aux, 3 masters and 1 line, and
  // the items must follow in that order. Padding with 77 makes a read at the wrong offset give a
  // wrong level.
  auto item = [&](std::size_t tamanho, std::size_t pos, std::uint8_t b, std::optional<std::uint8_t> b2 = {}) {
    std::vector<std::uint8_t> x(tamanho, 77);
    x[pos] = b;
    if (b2) x[pos + 1] = *b2;
    d.insert(d.end(), x.begin(), x.end());
  };
  item(6, 2, 0);      // entrada/1: silence
  item(6, 2, 1);      // entrada/2
  item(6, 2, 120);    // player 1 = line/3
  item(7, 2, 239);    // sub/1
  item(7, 2, 240, 255);  // fx/1 L and R
  item(5, 1, 120);    // aux/1
  item(5, 1, 255);    // master/L
  item(5, 1, 0);      // master/R
  // Its five bytes must still be consumed, or the line item after it would be read from the wrong
  // offset.
  item(5, 1, 1);      // a third master item: skipped
  item(6, 2, 120);    // line/1
  // Levels come out rounded to one decimal: with the factor used in the Rta test, byte 120 gives
  // -80 * (1 - 0.5001), about -39.99, hence -40.0. Bytes 240 and 255 would pass zero and are held
  // at 0.0, while byte 0 has no level at all.
  const auto m = ler_vu2_ui("  " + b64(d) + "\n", c12);
  const std::vector<std::pair<std::string, std::optional<float>>> esperado = {
      {"entrada/1", std::nullopt}, {"entrada/2", -79.7f}, {"line/3", -40.0f}, {"sub/1", -0.3f}, {"fx/1/L", 0.0f},
      {"fx/1/R", 0.0f},           {"aux/1", -40.0f},     {"master/L", 0.0f}, {"master/R", std::nullopt}, {"line/1", -40.0f}};
  ASSERT_EQ(m.size(), esperado.size());
  for (std::size_t k = 0; k < m.size(); ++k) {
    EXPECT_EQ(m[k].nome, esperado[k].first) << k;
    EXPECT_EQ(m[k].nivel, esperado[k].second) << k;
  }

  // 24 inputs announced on a Ui12: 8 meters, the other 16 items consumed; then a short item ends the walk.
  std::vector<std::uint8_t> muitos = {24, 0, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 24; ++i) {
    std::vector<std::uint8_t> x(6, 0);
    x[2] = 120;
    muitos.insert(muitos.end(), x.begin(), x.end());
  }
  muitos.insert(muitos.end(), {0, 120, 0});  // aux item cut short
  // The aux item needs five bytes and gets three; the meters read before it are kept.
  const auto m2 = ler_vu2_ui(b64(muitos), c12);
  ASSERT_EQ(m2.size(), 8u);
  EXPECT_EQ(m2.back().nome, "entrada/8");
}

TEST(LinhasUi, Rta) {
  EXPECT_TRUE(ler_rta_ui("").empty());
  EXPECT_TRUE(ler_rta_ui("!!").empty());
  const auto r = ler_rta_ui(b64({0, 120, 240, 255}));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].nome, "rta/1");
  // Here byte 0 is the -80 floor, not the missing level that VU2 gives.
  EXPECT_EQ(r[0].nivel, -80.0f);
  // Band levels are not rounded: byte 120 stays near -39.992.
  EXPECT_EQ(r[1].nivel, static_cast<float>(-80 * (1 - 120 * 0.004167508166392142)));
  EXPECT_EQ(r[2].nivel, 0.0f);
  EXPECT_EQ(r[3].nome, "rta/4");
  EXPECT_EQ(ler_rta_ui(b64(std::vector<std::uint8_t>(5000, 1))).size(), MAIS_BANDAS_RTA_UI);
}

TEST(LinhasUi, BibliotecaEmJson) {
  EXPECT_EQ(biblioteca_em_json_ui({}), "[]");
  EXPECT_EQ(biblioteca_em_json_ui({{"Show", {"a b", "\"c\""}}, {"Vazia", {}}}),
            R"([{"faixas":["a b","\"c\""],"lista":"Show"},{"faixas":[],"lista":"Vazia"}])");
  EstadoUi e;
  e.biblioteca = {{"X", {}}};
  EXPECT_EQ(mudanca_da_biblioteca_ui(e),
            (MudancaNeutra{"sistema/playerBiblioteca", std::string(R"([{"faixas":[],"lista":"X"}])")}));
}

// Once the page holds the library, a media line costs it only what the line changed.
TEST(LinhasUi, ParteDaBibliotecaDeUmaLinha) {
  EstadoUi e;
  e.biblioteca = {{"Show", {"a", "b"}}, {"Ensaio", {}}};
  const std::string caminho = "sistema/playerBiblioteca";
  // Tracks are read from e.biblioteca and those in the line are ignored, so the library must
  // already hold the line's content when this is called.
  EXPECT_EQ(mudanca_da_midia_ui(e, MidiaUi{MidiaUi::FaixasDaLista{"Show", {"ignorada: vale a biblioteca"}}}),
            (MudancaNeutra{caminho, std::string(R"({"faixas":["a","b"],"lista":"Show"})")}));
  // Names that the library does not hold are left out, here fora.
  EXPECT_EQ(mudanca_da_midia_ui(e, MidiaUi{MidiaUi::Listas{{"Show", "Ensaio", "fora"}}}),
            (MudancaNeutra{caminho, std::string(R"({"listas":["Show","Ensaio"]})")}));
  EXPECT_FALSE(mudanca_da_midia_ui(e, MidiaUi{MidiaUi::FaixasDaLista{"fora", {"x"}}}));
}

TEST(LinhasUi, FiltroDeMudancas) {
  ReportadosUi reportados;
  ListaDeMudancas pendentes;
  // Four changes go in and three come out, because the second a repeats what reportados has just
  // recorded. c is reported although its number is empty, since nothing was reported for it
  // before.
  filtrar_mudancas_ui({{"a", true}, {"b", std::optional<double>(1)}, {"c", std::optional<double>()}, {"a", true}},
                      reportados, pendentes);
  EXPECT_EQ(pendentes.size(), 3u);
  pendentes.clear();
  // reportados is kept from the first call, so only differences from it pass. The type counts too:
  // a going from true to the text "true" is a change, and so is c going from no number to 0.
  filtrar_mudancas_ui({{"a", true}, {"b", std::optional<double>(1)}, {"c", std::optional<double>()},
                       {"b", std::optional<double>(2)}, {"a", std::string("true")}, {"c", std::optional<double>(0)}},
                      reportados, pendentes);
  EXPECT_EQ(pendentes, (ListaDeMudancas{{"b", std::optional<double>(2)}, {"a", std::string("true")},
                                        {"c", std::optional<double>(0)}}));
}

}  // namespace

/*
 * Checks how headphone routes given as JSON are read, filtered and stored. Text is parsed into
 * FoneJs records, which montar_tabela_de_rotas turns into a table by aux index, dropping unusable
 * keys and channel lists. iem_rotas stores routes for a connection in state shared by the process,
 * so the test that uses it cleans up at the end.
 */
#include <gtest/gtest.h>

#include "iem_host/rotas.hpp"

using namespace qz;
using namespace qz::iem;
using json::Json;

namespace {

std::vector<FoneJs> fones(std::string_view texto) {
  auto v = json::ler<std::vector<FoneJs>>(*json::analisar(texto));
  EXPECT_TRUE(v) << (v ? "" : v.error());
  return v ? *v : std::vector<FoneJs>{};
}

TEST(Rotas, ListasDeCanais) {
  using V = std::vector<std::uint32_t>;
  using R = std::optional<std::vector<std::uint16_t>>;
  struct Caso {
    V entrada;
    R saida;
  };
  // Repeats are removed before counting: six entries with four distinct channels pass, five
  // distinct ones do not. One bad channel rejects the whole list.
  const Caso casos[] = {
      {{5, 5, 9}, R{{5, 9}}}, {{1, 2, 3, 4, 5}, std::nullopt}, {{0, 7}, std::nullopt},
      {{70000}, std::nullopt}, {{}, std::nullopt}, {{65534, 1, 1, 1, 2, 3}, R{{65534, 1, 2, 3}}},
  };
  for (const auto& c : casos) EXPECT_EQ(validar_canais_da_rota(c.entrada), c.saida);
}

TEST(Rotas, ChavesDeCanal) {
  auto t = montar_tabela_de_rotas(fones(
      R"([{"aux_index":1,"envios":{"+12":[3],"-1":[3],"":[3],"a1":[3],"0":[3],"65535":[3],"++1":[3],"07":[4],"7":[5],"8":[1,2,3,4,5]},"master":[0,7]}])"));
  const auto& r = t.at(1);
  // The 0 rejects the whole master list, 7 included.
  EXPECT_TRUE(r.master.empty());
  // Only 12 and 7 remain: "+12" reads as 12, and "8" falls for having five channels.
  EXPECT_EQ(r.envios.size(), 2u);
  EXPECT_EQ(r.envios.at(12), std::vector<std::uint16_t>{3});
  EXPECT_EQ(r.envios.at(7), std::vector<std::uint16_t>{5});  // "7" comes after "07"
}

TEST(Rotas, LeituraDoRegistro) {
  // A record may also be an array in field order, with later fields left out.
  auto curto = fones(R"([[3]])");
  ASSERT_EQ(curto.size(), 1u);
  EXPECT_EQ(curto[0].aux_index, 3);
  auto e = [](std::string_view t) {
    auto r = json::ler<std::vector<FoneJs>>(*json::analisar(t));
    return r ? std::string("<ok>") : r.error();
  };
  EXPECT_EQ(e(R"([[]])"), "invalid length 0, expected struct FoneJs with 4 elements");
  EXPECT_EQ(e(R"([[1,{},{},[],5]])"), "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(e(R"([{"envios":{}}])"), "missing field `aux_index`");
  EXPECT_EQ(e(R"([{"aux_index":1,"aux_index":2}])"), "duplicate field `aux_index`");
  EXPECT_EQ(e(R"([{"aux_index":256}])"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(e(R"([{"aux_index":1,"envios":[]}])"), "invalid type: sequence, expected a map");
  EXPECT_EQ(e(R"(["x"])"), "invalid type: string \"x\", expected struct FoneJs");
  EXPECT_EQ(e(R"([{"aux_index":1,"outro":5}])"), "<ok>");
}

TEST(Rotas, ConexaoNovaEsqueceFalhas) {
  ASSERT_TRUE(iem_rotas(4, {}));
  auto marcar = [] {
    auto g = rotas_dos_fones().travar();
    (*g)->falhas_recentes[{1, 2, TipoDeMudanca::pan}] = Relogio::Instante{};
  };
  auto falhas = [] { return (*rotas_dos_fones().travar())->falhas_recentes.size(); };
  marcar();
  ASSERT_TRUE(iem_rotas(4, fones(R"([{"aux_index":1}])")));
  EXPECT_EQ(falhas(), 1u);  // same connection keeps them
  ASSERT_TRUE(iem_rotas(5, {}));
  EXPECT_EQ(falhas(), 0u);
  marcar();
  // Having no connection also empties the routes.
  ASSERT_TRUE(iem_rotas(std::nullopt, {}));
  EXPECT_EQ(falhas(), 0u);
  EXPECT_TRUE((*rotas_dos_fones().travar())->rotas.empty());
  limpar_rotas();
}

}  // namespace

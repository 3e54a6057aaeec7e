/*
 * Checks how neutral paths with values turn into native id writes, and how native id and value
 * pairs turn back into neutral changes, for the family driver, the fixed-table driver and the
 * factory that picks one of them. The helpers at the top parse a path, call the driver and compare
 * the answer with a list whose order counts. A strip's id is a base plus the strip index times a
 * stride plus a parameter offset, and many expected ids spell out that sum. Plain translation
 * needs no table state; the exclusive solo rule does, so its tests pass in a lookup of the values
 * already known.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "mesas/driver.hpp"

using namespace qz;
using namespace qz::mesas;

namespace {

using Escritas = std::optional<std::vector<EscritaNativa>>;
constexpr double INF = std::numeric_limits<double>::infinity();

// The flag comes before the mask here, the reverse of their order in EscritaNativa, so a case
// without a mask can stop at the flag: w(76, 1200, 0) has flag 0 and mask 0.
EscritaNativa w(std::uint16_t id, std::uint16_t v, std::uint8_t booleana, std::uint16_t mascara = 0) {
  return EscritaNativa{id, v, mascara, booleana, 0};
}

// A path that fails to parse is reported with its text, and the test carries on with a default
// path instead of reading an empty optional.
CaminhoDaMesa c(const std::string& texto) {
  auto r = analisar_caminho(texto);
  EXPECT_TRUE(r) << texto;
  return r.value_or(CaminhoDaMesa{});
}

Escritas traduzir(const Driver& d, const std::string& caminho, ValorDaMesa v) { return d.traduzir(c(caminho), v); }

// An empty esperado means the driver gives no translation, which is not the same as an empty list
// of writes. When a path gives several writes, as solo does, their order is part of the
// expectation.
struct CasoDeEscrita {
  std::string caminho;
  ValorDaMesa valor;
  Escritas esperado;
};

void conferir(const Driver& d, const std::vector<CasoDeEscrita>& casos) {
  for (const auto& k : casos) {
    EXPECT_EQ(traduzir(d, k.caminho, k.valor), k.esperado) << k.caminho;
    // Without the exclusive-solo rule, the table lookup changes nothing.
    if (dynamic_cast<const DriverDeFamilia*>(&d)) {
      // The lookup answers 1200 for every id, so every solo in the table reads as on, and a family
      // driver must still give the same writes as plain traduzir.
      EXPECT_EQ(d.traduzir_com_estado(c(k.caminho), k.valor, [](std::uint16_t) { return std::uint16_t{1200}; }),
                k.esperado)
          << k.caminho;
    }
  }
}

MudancaNeutra m(std::string caminho, ValorDeMudanca v) { return MudancaNeutra{std::move(caminho), std::move(v)}; }
// Numbers travel as optional<double> inside the variant, so a change can carry a number that has
// no value. NULO is that case, expected when a fader or send level reads 0.
ValorDeMudanca num(double x) { return std::optional<double>(x); }
const ValorDeMudanca NULO = std::optional<double>();

// A fader is dB times 10, rounded half away from zero, then shifted by 1200 and held to 0..1300.
// The order matters: -0.05 gives -0.5, then -1, then 1199, whereas rounding after the shift would
// turn 1199.5 into 1200. Pan rounds before its shift of 100 as well, so -37.5 becomes -38 and then
// 62. A fader that is not finite goes to 0, even for +INF, while pan and gain refuse infinity.
// Gain has no shift and is held to the 16-bit range, so 70000 becomes 65535.
TEST(DriverDeFamilia, LeisDeValorDo12k) {
  // Mute and phase are inverted on the wire, so true writes 0, while phantom writes 1 for true.
  // Solo writes 1200 instead of 1, to a left and a right id. A value of the wrong type is refused,
  // not converted: 1.0 is no mute and true is no pan.
  DriverDeFamilia d(Familia::f12k, 16);
  // Channel 1: base 64; channel 16: 64 + 15 * 62.
  conferir(d, {
                  {"entrada/1/strip/fader", {0.0}, std::vector{w(76, 1200, 0)}},
                  {"entrada/1/strip/fader", {10.0}, std::vector{w(76, 1300, 0)}},
                  {"entrada/1/strip/fader", {12.0}, std::vector{w(76, 1300, 0)}},
                  {"entrada/1/strip/fader", {-10.0}, std::vector{w(76, 1100, 0)}},
                  {"entrada/1/strip/fader", {-0.05}, std::vector{w(76, 1199, 0)}},  // half away from zero
                  {"entrada/1/strip/fader", {-120.0}, std::vector{w(76, 0, 0)}},
                  {"entrada/1/strip/fader", {-119.96}, std::vector{w(76, 0, 0)}},
                  {"entrada/1/strip/fader", {-119.94}, std::vector{w(76, 1, 0)}},
                  {"entrada/1/strip/fader", {-INF}, std::vector{w(76, 0, 0)}},
                  {"entrada/1/strip/fader", {INF}, std::vector{w(76, 0, 0)}},
                  {"entrada/1/strip/fader", {std::nan("")}, std::vector{w(76, 0, 0)}},
                  {"entrada/1/strip/fader", {1e300}, std::vector{w(76, 1300, 0)}},
                  {"entrada/1/strip/fader", {std::string("0")}, std::nullopt},
                  {"entrada/16/strip/fader", {0.0}, std::vector{w(1006, 1200, 0)}},
                  {"entrada/17/strip/fader", {0.0}, std::nullopt},
                  {"entrada/1/strip/pan", {-150.0}, std::vector{w(75, 0, 0)}},
                  {"entrada/1/strip/pan", {37.5}, std::vector{w(75, 138, 0)}},
                  {"entrada/1/strip/pan", {-37.5}, std::vector{w(75, 62, 0)}},
                  {"entrada/1/strip/pan", {true}, std::nullopt},
                  {"entrada/1/strip/pan", {INF}, std::nullopt},
                  {"entrada/1/strip/mute", {true}, std::vector{w(74, 0, 1)}},
                  {"entrada/1/strip/mute", {false}, std::vector{w(74, 1, 1)}},
                  {"entrada/1/strip/mute", {1.0}, std::nullopt},
                  {"entrada/1/strip/solo", {true}, std::vector{w(87, 1200, 1), w(88, 1200, 1)}},
                  {"entrada/1/strip/solo", {false}, std::vector{w(87, 0, 1), w(88, 0, 1)}},
                  {"entrada/1/pre/ganho", {30.5}, std::vector{w(72, 31, 0)}},
                  {"entrada/1/pre/ganho", {-5.0}, std::vector{w(72, 0, 0)}},
                  {"entrada/1/pre/ganho", {70000.0}, std::vector{w(72, 65535, 0)}},
                  {"entrada/1/pre/ganho", {-INF}, std::nullopt},
                  {"entrada/1/pre/phantom", {true}, std::vector{w(65, 1, 1)}},
                  {"entrada/1/pre/fase", {true}, std::vector{w(73, 0, 1)}},
                  {"entrada/1/pre/fase", {false}, std::vector{w(73, 1, 1)}},
                  {"entrada/1/pre/hiz", {true}, std::nullopt},  // only the fixed table writes hi-Z
                  {"entrada/1/strip/nome", {std::string("Voz")}, std::nullopt},
                  {"entrada/1/eq/ligado", {true}, std::nullopt},
                  {"aux/1/strip/fader", {0.0}, std::nullopt},
                  {"sistema/talkLigado", {true}, std::nullopt},
              });
  // The table size and the reread id go with the family, not with the number of channels: the
  // factory test gets the same 3630 for a 24-channel console of this family.
  EXPECT_EQ(d.tamanho_da_tabela(), 3630);
  EXPECT_EQ(d.id_de_releitura(), 3007);
  EXPECT_EQ(d.canais(), 16u);
  // Without a map, channel n sits in slot n - 1, which is how channel 16 reaches 64 + 15 * 62 + 12
  // = 1006.
  EXPECT_FALSE(d.mapa_de_canais());
}

// Reading undoes the write laws: (1 - 1200) / 10 gives -119.9, but a raw 0 is the bottom of the
// fader and comes back without a number. Pan is held to its range, so 250 reads as 100. Either
// solo id is enough to report the strip's solo, and a value other than 0, such as 5, counts as on.
// Ids that belong to no parameter or to a channel the console lacks give an empty list, not an
// error.
TEST(DriverDeFamilia, LeituraDeMudancas) {
  DriverDeFamilia d(Familia::f12k, 16);
  const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::vector<MudancaNeutra>>> casos = {
      {76, 1200, {m("entrada/1/strip/fader", num(0.0))}},
      {76, 1, {m("entrada/1/strip/fader", num(-119.9))}},
      {76, 0, {m("entrada/1/strip/fader", NULO)}},
      {76, 1300, {m("entrada/1/strip/fader", num(10.0))}},
      {75, 0, {m("entrada/1/strip/pan", num(-100.0))}},
      {75, 199, {m("entrada/1/strip/pan", num(99.0))}},
      {75, 250, {m("entrada/1/strip/pan", num(100.0))}},
      {74, 0, {m("entrada/1/strip/mute", true)}},
      {74, 1, {m("entrada/1/strip/mute", false)}},
      {88, 5, {m("entrada/1/strip/solo", true)}},  // solo right
      {87, 0, {m("entrada/1/strip/solo", false)}},
      {72, 42, {m("entrada/1/pre/ganho", num(42.0))}},
      {65, 1, {m("entrada/1/pre/phantom", true)}},
      {73, 0, {m("entrada/1/pre/fase", true)}},
      {64, 1, {m("entrada/1/pre/hiz", true)}},  // read back though the family never writes it
      {1006, 1200, {m("entrada/16/strip/fader", num(0.0))}},
      {64 + 16 * 62 + 12, 1200, {}},  // channel 17
      {63, 1, {}},                    // below the base
      {64 + 5, 1, {}},                // an offset without a parameter
  };
  for (const auto& [id, v, esperado] : casos) EXPECT_EQ(d.ler_mudanca(id, v), esperado) << id << "=" << v;
}

// In this family the first four channels live in slots 28 to 31 and the rest start at slot 0, so
// channel 5 is slot 0 and channel 20 is slot 15. Writing goes through the map and reading through
// its inverse; both must agree or a fader moved on the console would show on another channel.
TEST(DriverDeFamilia, MapaDeCanaisDo28) {
  DriverDeFamilia d(Familia::f28, 20);
  ASSERT_TRUE(d.mapa_de_canais());
  std::vector<std::uint32_t> mapa{28, 29, 30, 31};
  // Sixteen more entries after the first four make the 20 channels this driver was built with.
  for (std::uint32_t n = 0; n < 16; ++n) mapa.push_back(n);
  EXPECT_EQ(*d.mapa_de_canais(), mapa);
  conferir(d, {
                  {"entrada/1/strip/fader", {0.0}, std::vector{w(63 + 28 * 76 + 12, 1200, 0)}},  // 2203
                  {"entrada/4/strip/mute", {true}, std::vector{w(63 + 31 * 76 + 10, 0, 1)}},
                  {"entrada/5/strip/fader", {0.0}, std::vector{w(75, 1200, 0)}},
                  {"entrada/20/strip/fader", {0.0}, std::vector{w(63 + 15 * 76 + 12, 1200, 0)}},
                  {"entrada/21/strip/fader", {0.0}, std::nullopt},
              });
  EXPECT_EQ(d.ler_mudanca(2203, 1200), std::vector{m("entrada/1/strip/fader", num(0.0))});
  EXPECT_EQ(d.ler_mudanca(75, 1200), std::vector{m("entrada/5/strip/fader", num(0.0))});
  // These are slots 16 to 27 of the grid. They lie inside the table, but with 20 channels no map
  // entry points to them, so a value there must not be reported as a channel.
  for (std::uint32_t canal = 17; canal <= 28; ++canal)
    EXPECT_TRUE(d.ler_mudanca(static_cast<std::uint16_t>(63 + (canal - 1) * 76 + 12), 1200).empty()) << canal;
  EXPECT_TRUE(d.ler_mudanca(63 + 32 * 76 + 12, 1200).empty());  // past the 32-channel grid
  EXPECT_EQ(d.tamanho_da_tabela(), 6299);
  EXPECT_EQ(d.id_de_releitura(), 5131);

  // Small consoles: the map keeps its first four entries.
  EXPECT_EQ(DriverDeFamilia(Familia::f28, 2).mapa_de_canais()->size(), 4u);
  // The fifth entry appears once the count goes past four, so the size is the larger of 4 and the
  // channel count in these two cases.
  EXPECT_EQ(DriverDeFamilia(Familia::f28, 5).mapa_de_canais()->size(), 5u);
}

// The stride is 72 here and there is no remapping: channel 32 is slot 31, at 63 + 31 * 72 + 12 =
// 2307. Solo sits at offset 31, against 23 in the 12k family, so offsets must not be shared
// between families.
TEST(DriverDeFamilia, Familia32) {
  DriverDeFamilia d(Familia::f32, 32);
  EXPECT_EQ(traduzir(d, "entrada/32/strip/fader", {0.0}), std::vector{w(63 + 31 * 72 + 12, 1200, 0)});
  EXPECT_FALSE(traduzir(d, "entrada/33/strip/fader", {0.0}));
  EXPECT_EQ(d.ler_mudanca(63 + 31, 1200), std::vector{m("entrada/1/strip/solo", true)});
  EXPECT_EQ(d.tamanho_da_tabela(), 6147);
  EXPECT_EQ(d.id_de_releitura(), 4979);
}

// A known catalogue code decides both the driver type and the channel count, and the count passed
// in serves when the code is absent or unknown. With neither to go by there is no driver, so
// callers must check for null. A count of 0 is still a count and gives a driver with no channels.
TEST(CriarDriver, PelaLinhaDoCatalogoOuPelosCanais) {
  EXPECT_TRUE(dynamic_cast<const DriverDeTabelaFixa*>(criar_driver(81, std::nullopt).get()));
  EXPECT_TRUE(dynamic_cast<const DriverDeTabelaFixa*>(criar_driver(81, 32u).get()));
  // The row wins over the count passed in.
  auto d94 = criar_driver(94, 32u);
  // This pointer borrows from d94, which has to stay alive while f94 is used.
  auto* f94 = dynamic_cast<const DriverDeFamilia*>(d94.get());
  ASSERT_TRUE(f94);
  EXPECT_EQ(f94->canais(), 28u);
  EXPECT_EQ(f94->tamanho_da_tabela(), 6299);
  EXPECT_EQ(f94->mapa_de_canais()->size(), 28u);
  auto d58 = criar_driver(58, std::nullopt);
  EXPECT_EQ(d58->canais(), 16u);
  EXPECT_EQ(d58->tamanho_da_tabela(), 3630);
  // Code 39 gives the 32-channel family's table size although the caller said 16.
  EXPECT_EQ(criar_driver(39, 16u)->tamanho_da_tabela(), 6147);
  // A code the catalogue does not have: the count decides.
  auto d24 = criar_driver(200, 24u);
  EXPECT_EQ(d24->canais(), 24u);
  EXPECT_EQ(d24->tamanho_da_tabela(), 3630);
  EXPECT_EQ(criar_driver(std::nullopt, 28u)->tamanho_da_tabela(), 6299);
  EXPECT_EQ(criar_driver(std::nullopt, 32u)->tamanho_da_tabela(), 6147);
  EXPECT_EQ(criar_driver(std::nullopt, 0u)->canais(), 0u);
  EXPECT_FALSE(criar_driver(std::nullopt, std::nullopt));
  EXPECT_FALSE(criar_driver(200, std::nullopt));
}

// Channel 3 starts at 63 + 2 * 76 = 215. Aux send n is at offset 12 + n, so aux 2 is 229; the
// master sends are at 29 and 30, and fx send n at 32 + n. Aux strips start at 3042 with a stride
// of 109, so aux 3 is 3260, and the master sides are blocks 16 and 17. Master 1 names both sides
// and doubles the writes, left first, while L or R touches one side.
TEST(DriverDeTabelaFixa, Traducoes) {
  DriverDeTabelaFixa d;
  // Solo writes carry mask S and sends carry mask E; faders, mutes and hi-Z carry none. The value
  // itself stays a plain level such as 1200 and the mask travels beside it in the write.
  const std::uint16_t S = 0x8000, E = 0xC000;
  for (const auto& k : std::vector<CasoDeEscrita>{
           {"entrada/3/envio/aux/2/nivel", {-10.0}, std::vector{w(229, 1100, 0, E)}},
           {"entrada/3/envio/master/1/nivel", {0.0}, std::vector{w(244, 1200, 0, E), w(245, 1200, 0, E)}},
           {"entrada/3/envio/master/L/nivel", {0.0}, std::vector{w(244, 1200, 0, E)}},
           {"entrada/3/envio/master/R/nivel", {-INF}, std::vector{w(245, 0, 0, E)}},
           {"entrada/3/envio/fx/4/nivel", {0.0}, std::vector{w(251, 1200, 0, E)}},
           {"entrada/3/envio/aux/10/nivel", {0.0}, std::vector{w(63 + 2 * 76 + 22, 1200, 0, E)}},
           {"entrada/3/envio/aux/11/nivel", {0.0}, std::nullopt},
           {"entrada/3/envio/fx/5/nivel", {0.0}, std::nullopt},
           {"entrada/3/envio/sub/1/nivel", {0.0}, std::nullopt},
           {"entrada/25/envio/aux/1/nivel", {0.0}, std::nullopt},
           {"entrada/3/envio/aux/2/nivel", {true}, std::nullopt},
           {"entrada/3/envio/aux/2/ligado", {true}, std::nullopt},
           {"aux/3/strip/fader", {0.0}, std::vector{w(3260, 1200, 0)}},
           {"master/L/strip/fader", {0.0}, std::vector{w(4786, 1200, 0)}},
           {"master/R/strip/fader", {0.0}, std::vector{w(4895, 1200, 0)}},
           {"master/1/strip/mute", {true}, std::vector{w(4788, 0, 1), w(4897, 0, 1)}},
           {"aux/3/strip/solo", {true}, std::vector{w(3272, 1200, 1, S), w(3273, 1200, 1, S)}},
           {"master/L/strip/solo", {true}, std::vector{w(4798, 1200, 1, S), w(4799, 1200, 1, S)}},
           {"master/1/strip/solo", {false},
            std::vector{w(4798, 0, 1, S), w(4799, 0, 1, S), w(4907, 0, 1, S), w(4908, 0, 1, S)}},
           {"aux/11/strip/fader", {0.0}, std::nullopt},
           {"aux/3/strip/pan", {0.0}, std::nullopt},
           {"aux/3/strip/mute", {0.0}, std::nullopt},
           {"fx/1/strip/fader", {0.0}, std::nullopt},
           {"entrada/5/strip/solo", {true}, std::vector{w(398, 1200, 1, S), w(399, 1200, 1, S)}},
           {"entrada/1/pre/hiz", {true}, std::vector{w(63, 1, 1)}},
           {"entrada/24/strip/fader", {0.0}, std::vector{w(63 + 23 * 76 + 12, 1200, 0)}},
           {"entrada/25/strip/fader", {0.0}, std::nullopt},
       })
    EXPECT_EQ(traduzir(d, k.caminho, k.valor), k.esperado) << k.caminho;
  EXPECT_EQ(d.tamanho_da_tabela(), 6093);
  EXPECT_EQ(d.id_de_releitura(), 5131);
  EXPECT_EQ(d.canais(), 24u);
  // Two ids per strip, in table order. Entry 66 is 63 + 33 * 76 + 31 = 2602, so the list goes past
  // the 24 channels the driver translates. Entry 68 is the first aux solo, 3042 + 12, and entry 99
  // is the second solo id of block 15, 3042 + 15 * 109 + 13. The exclusive solo rule searches for
  // other active solos, so a gap here could bring the master back too early.
  const auto& solos = DriverDeTabelaFixa::ids_de_solo();
  ASSERT_EQ(solos.size(), 108u);
  EXPECT_EQ(std::vector(solos.begin(), solos.begin() + 4), (std::vector<std::uint16_t>{94, 95, 170, 171}));
  EXPECT_EQ(solos[66], 2602);
  EXPECT_EQ(solos[68], 3054);
  EXPECT_EQ(solos[99], 4690);
  EXPECT_EQ(std::vector(solos.end() - 2, solos.end()), (std::vector<std::uint16_t>{5111, 5112}));
}

TEST(DriverDeTabelaFixa, SoloExclusivo) {
  DriverDeTabelaFixa d;
  const std::uint16_t S = 0x8000;
  auto com_tabela = [&](const std::string& caminho, bool solo, std::map<std::uint16_t, std::uint16_t> tabela) {
    // An id missing from the map comes back as nullopt, meaning the value is not known yet, which
    // the rule below treats as solo off. The lookup holds its own copy of the map.
    return d.traduzir_com_estado(c(caminho), {solo}, [tabela](std::uint16_t id) -> std::optional<std::uint16_t> {
      auto it = tabela.find(id);
      if (it == tabela.end()) return std::nullopt;
      return it->second;
    });
  };
  const std::vector<EscritaNativa> mestre_zerado{w(4798, 0, 1, S), w(4799, 0, 1, S), w(4907, 0, 1, S),
                                                 w(4908, 0, 1, S)};
  // On: the strip's own solos, then the master's four cleared.
  auto ligar = com_tabela("entrada/5/strip/solo", true, {});
  std::vector<EscritaNativa> esperado{w(398, 1200, 1, S), w(399, 1200, 1, S)};
  esperado.insert(esperado.end(), mestre_zerado.begin(), mestre_zerado.end());
  EXPECT_EQ(ligar, esperado);

  // Turning a solo off clears the strip's two ids. If no other solo is on, the master solo returns
  // as well, with just the left id of side L (4798) and the right id of side R (4908) set to 1200.
  const std::vector<EscritaNativa> desligar{w(398, 0, 1, S), w(399, 0, 1, S)};
  auto com_mestre_de_volta = desligar;
  com_mestre_de_volta.push_back(w(4798, 1200, 1, S));
  com_mestre_de_volta.push_back(w(4908, 1200, 1, S));
  struct Caso {
    const char* quando;
    std::map<std::uint16_t, std::uint16_t> tabela;
    std::vector<EscritaNativa> esperado;
  };
  // Bit 15 is dropped before a value is judged, so 0x8000 is off, while a bare 1 is on. The
  // strip's own ids may still hold 1200 from before the write and must not keep the master away,
  // and neither do the master's own solo values.
  for (const auto& k : std::vector<Caso>{
           {"nothing known", {}, com_mestre_de_volta},
           {"only the console's own bit on another solo", {{3054, 0x8000}}, com_mestre_de_volta},
           {"another solo on", {{3054, 1200}}, desligar},
           {"the last list entry on", {{5112, 1}}, desligar},
           {"the strip's own solo ids are skipped", {{398, 1200}, {399, 1200}}, com_mestre_de_volta},
           {"master solo values do not count", {{4798, 1200}, {4907, 1200}}, com_mestre_de_volta},
       })
    EXPECT_EQ(com_tabela("entrada/5/strip/solo", false, k.tabela), k.esperado) << k.quando;

  // An aux follows the rule too; the master itself never does.
  auto aux = com_tabela("aux/1/strip/solo", true, {});
  ASSERT_TRUE(aux);
  // Two writes for the aux's own solos plus the four that clear the master.
  EXPECT_EQ(aux->size(), 6u);
  EXPECT_EQ(com_tabela("master/L/strip/solo", false, {}), (std::vector{w(4798, 0, 1, S), w(4799, 0, 1, S)}));
  EXPECT_EQ(com_tabela("master/R/strip/solo", true, {}), (std::vector{w(4907, 1200, 1, S), w(4908, 1200, 1, S)}));
  // A path the driver does not map stays unmapped with the table too.
  EXPECT_FALSE(com_tabela("entrada/25/strip/solo", true, {}));
  // A string is no fader level, so the answer is empty, and this path gets there with a null
  // lookup.
  EXPECT_FALSE(d.traduzir_com_estado(c("entrada/5/strip/fader"), {std::string("x")}, nullptr));
}

// The upper bits are stripped before the value law runs: 0xC44C without 0xC000 is 1100, which is
// -10 dB, and 0x84B0 without 0x8000 is 1200. Each master side is reported under its own letter,
// never as master 1. Empty results mark the edges of the areas: 1887 is the first id after channel
// 24, 3041 lies just below the first aux block, and 6092 is the last id of the table.
TEST(DriverDeTabelaFixa, LeituraDeMudancas) {
  DriverDeTabelaFixa d;
  const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::vector<MudancaNeutra>>> casos = {
      {229, 0xC44C, {m("entrada/3/envio/aux/2/nivel", num(-10.0))}},
      {229, 0xC000, {m("entrada/3/envio/aux/2/nivel", NULO)}},
      {244, 1200, {m("entrada/3/envio/master/L/nivel", num(0.0))}},
      {245, 1200, {m("entrada/3/envio/master/R/nivel", num(0.0))}},
      {251, 1300, {m("entrada/3/envio/fx/4/nivel", num(10.0))}},
      {63 + 2 * 76 + 23, 1200, {}},  // offset 23: nothing
      {75, 1200, {m("entrada/1/strip/fader", num(0.0))}},
      {94, 0x8000, {m("entrada/1/strip/solo", false)}},  // bit 15 is the console's
      {95, 0x84B0, {m("entrada/1/strip/solo", true)}},
      {63, 1, {m("entrada/1/pre/hiz", true)}},
      {63 + 24 * 76 + 12, 1200, {}},  // channel 25
      {1887, 1, {}},
      {3041, 1, {}},
      {3042, 1200, {m("aux/1/strip/fader", num(0.0))}},
      {3044, 0, {m("aux/1/strip/mute", true)}},
      {3260, 0, {m("aux/3/strip/fader", NULO)}},
      {3272, 1200, {m("aux/3/strip/solo", true)}},
      {3042 + 9 * 109 + 13, 0x8000, {m("aux/10/strip/solo", false)}},
      {3042 + 10 * 109, 1200, {}},  // block 10
      {4786, 1200, {m("master/L/strip/fader", num(0.0))}},
      {4798, 0x84B0, {m("master/L/strip/solo", true)}},
      {4799, 0x8000, {m("master/L/strip/solo", false)}},
      {4897, 1, {m("master/R/strip/mute", false)}},
      {4907, 0x8001, {m("master/R/strip/solo", true)}},
      {3042 + 18 * 109, 1200, {}},  // block 18
      {3043, 5, {}},                // an offset without a parameter
      {5045, 1, {}},
      {6092, 1, {}},
  };
  for (const auto& [id, v, esperado] : casos) EXPECT_EQ(d.ler_mudanca(id, v), esperado) << id << "=" << v;
}

}  // namespace

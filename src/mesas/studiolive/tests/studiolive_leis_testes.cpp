// Value laws, the mirror's readings, the native vocabulary, capabilities and meter readings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mesas/studiolive/studiolive_capacidades.hpp"
#include "mesas/studiolive/studiolive_leis.hpp"
#include "mesas/studiolive/studiolive_tabela.hpp"
#include "mesas/studiolive/tests/studiolive_ajuda.hpp"

using namespace qz::mesas;
using namespace qz::mesas::teste_sl;
namespace L = qz::mesas::leis_studiolive;

namespace {

// Silence in dB. The fader law takes it as input, where it gives position 0, and returns it for
// position 0 and for NaN.
constexpr double INF = std::numeric_limits<double>::infinity();

TEST(Leis, FaderParaPosicao) {
  struct Caso {
    double db, passos;  // the position as a multiple of 1/65535
  };
  // Both ends clamp: -84 dB and anything lower, minus infinity included, gives position 0, and 25
  // dB gives the same full position as 10 dB. The points between pin the bends of the curve; it is
  // far from linear, since 0 dB already sits at 48190 of 65535 steps.
  for (const Caso c : {Caso{-84, 0}, Caso{-INF, 0}, Caso{-200, 0}, Caso{-77.9, 70}, Caso{-50.9, 2942},
                       Caso{-39.9, 6085}, Caso{-30, 14198}, Caso{-20, 21752}, Caso{-10, 30634}, Caso{0, 48190},
                       Caso{10, 65535}, Caso{25, 65535}})
    EXPECT_DOUBLE_EQ(db_para_fader_studiolive(c.db), c.passos / 65535.0) << c.db;
  // Just above -84 dB the position jumps past one whole step and then stays between steps, so the
  // law must not round to multiples of 1/65535. Position 0 remains reserved for silence.
  EXPECT_GT(db_para_fader_studiolive(-83.99), 1 / 65535.0);
  EXPECT_LT(db_para_fader_studiolive(-83.99), 2 / 65535.0);
  EXPECT_EQ(static_cast<float>(db_para_fader_studiolive(0)), 0.73533225f);
}

TEST(Leis, FaderDeVolta) {
  // Position 0 reads as silence while a single step reads as -84 dB, so the way back is not an
  // exact inverse at the bottom: -84 dB goes out as 0 and would return as minus infinity.
  EXPECT_EQ(fader_para_db_studiolive(0), -INF);
  EXPECT_EQ(fader_para_db_studiolive(std::nan("")), -INF);
  EXPECT_EQ(fader_para_db_studiolive(1 / 65535.0), -84);
  EXPECT_EQ(fader_para_db_studiolive(48190 / 65535.0), 0);
  EXPECT_EQ(fader_para_db_studiolive(1), 10);
  EXPECT_EQ(fader_para_db_studiolive(1.5), 10);
}

// The page's level goes out as a 32-bit float and comes back within 0.01 dB everywhere above
// -84 dB, where the law's silence begins.
TEST(Leis, FaderIdaEVoltaEm001Db) {
  double pior = 0;
  // Counts in integer hundredths so that no step error builds up over the sweep. It starts at
  // -83.99 dB because -84 maps to 0 and reads back as minus infinity, which would make the worst
  // error infinite.
  for (int centesimos = -8399; centesimos <= 1000; ++centesimos) {
    const double db = centesimos / 100.0;
    const float pos = static_cast<float>(db_para_fader_studiolive(db));
    const double volta = fader_para_db_studiolive(pos);
    pior = std::max(pior, std::fabs(volta - db));
  }
  EXPECT_LE(pior, 0.01 + 1e-9);
}

TEST(Leis, ParametrosParaPosicao) {
  // x is in the law's own unit and t is the expected position from 0 to 1.
  struct Caso {
    LeiDeValorStudioLive lei;
    double x;
    double t;
  };
  // The ratio law interpolates over 19 intervals: 2.0 falls on 10/19 and 2.25 half an interval
  // later, on 10.5/19. The high-pass law is logarithmic from 24 to 1000: ln(80/24) / ln(1000/24) =
  // 0.3228. EQ gain is linear, (x + 15) / 30, so 0 gives 0.5. Values outside a law's range clamp
  // to 0 or 1.
  const Caso casos[] = {
      {L::COMP_RAZAO, 1.0, 0},        {L::COMP_RAZAO, 0.5, 0},         {L::COMP_RAZAO, 2.0, 10 / 19.0},
      {L::COMP_RAZAO, 2.25, 10.5 / 19.0}, {L::COMP_RAZAO, 4.0, 14 / 19.0}, {L::COMP_RAZAO, 14, 18.5 / 19.0},
      {L::COMP_RAZAO, 18, 1},         {L::COMP_RAZAO, 30, 1},          {L::PASSA_ALTA, 80, 0.32280675},
      {L::PASSA_ALTA, 24, 0},         {L::PASSA_ALTA, 3, 0},           {L::PASSA_ALTA, 1000, 1},
      {L::PASSA_ALTA, 5000, 1},       {L::EQ_GANHO, -15, 0},           {L::EQ_GANHO, 0, 0.5},
      {L::EQ_GANHO, 15, 1},           {L::EQ_GANHO, 40, 1},            {L::EQ_GANHO, -40, 0},
  };
  for (const auto& c : casos)
    EXPECT_FLOAT_EQ(normalizar_valor_studiolive(c.lei, c.x), static_cast<float>(c.t)) << c.x;
}

TEST(Leis, ValoresLidosDeVolta) {
  EXPECT_EQ(valor_da_lei_studiolive(L::COMP_RAZAO, 0), 1);
  EXPECT_EQ(valor_da_lei_studiolive(L::COMP_RAZAO, 1), 18);
  // Position 0.5 is 9.5 of the 19 intervals, half an interval below the ratio 2.0, hence 1.95.
  EXPECT_EQ(valor_da_lei_studiolive(L::COMP_RAZAO, 0.5), 1.95);
  EXPECT_EQ(valor_da_lei_studiolive(L::EQ_GANHO, 0.5), 0);
  EXPECT_EQ(valor_da_lei_studiolive(L::EQ_FREQ, 0), 36);
  EXPECT_EQ(valor_da_lei_studiolive(L::EQ_FREQ, 1), 18000);
  EXPECT_EQ(valor_da_lei_studiolive(L::PASSA_ALTA, 1), 1000);
  // Decimals shrink as the magnitude grows: three for 1.23456, two for -12.346, one for 123.46.
  // Halves round away from zero, so -0.0005 becomes -0.001 and not zero.
  EXPECT_EQ(arredondar_por_grandeza(1.23456), 1.235);
  EXPECT_EQ(arredondar_por_grandeza(-12.346), -12.35);
  EXPECT_EQ(arredondar_por_grandeza(123.46), 123.5);
  EXPECT_EQ(arredondar_por_grandeza(-0.0005), -0.001);
}

TEST(Leis, CoresNomesEParametrosDeEfeito) {
  EXPECT_EQ(cor_da_paleta_studiolive(3), 0xFFE5D61Fu);
  EXPECT_EQ(cor_da_paleta_studiolive(0), 0u);
  EXPECT_EQ(cor_da_faixa_studiolive(0xFFE5D61F), 3u);
  // 16777215 is 0x00FFFFFF: its top byte is zero, unlike the FF of the palette entry above, and it
  // gives index 0 instead of the nearest colour.
  EXPECT_EQ(cor_da_faixa_studiolive(16777215), 0u);
  EXPECT_EQ(cor_da_faixa_studiolive(0xFF000000 | 0x2B79DA), 12u);  // nearest
  // Wrapped to 32 bits, -5 would be 0xFFFFFFFB, with the same FF top byte as a palette colour, so
  // a negative has to give 0 before any nearest match.
  EXPECT_EQ(cor_da_faixa_studiolive(-5), 0u);
  // Each of the 12 palette entries must map back to its own index; two equal colours would break
  // this.
  for (std::uint32_t i = 1; i <= 12; ++i) EXPECT_EQ(cor_da_faixa_studiolive(cor_da_paleta_studiolive(i)), i);

  // The name is cut to 15 characters, and accented text that fits passes unchanged. A value that
  // is not text gives no name rather than a converted one.
  EXPECT_EQ(nome_curto_studiolive(t("abcdefghijklmnopqrst")), "abcdefghijklmno");
  EXPECT_EQ(nome_curto_studiolive(t("Ação")), "Ação");
  EXPECT_FALSE(nome_curto_studiolive(n(3)));
  EXPECT_FALSE(nome_curto_studiolive(b(true)));

  // These indices have no name: the numbering has gaps, so callers must handle an empty result
  // even between named indices. The reverse lookup is case-sensitive.
  for (std::uint32_t k : {0u, 11u, 20u, 32u}) EXPECT_FALSE(nome_de_parametro_de_efeito(k)) << k;
  EXPECT_EQ(nome_de_parametro_de_efeito(10), "hfdamp_gain");
  EXPECT_EQ(nome_de_parametro_de_efeito(21), "delay_l");
  EXPECT_EQ(nome_de_parametro_de_efeito(31), "delay");
  EXPECT_EQ(indice_de_parametro_de_efeito("size"), 4u);
  EXPECT_FALSE(indice_de_parametro_de_efeito("Size"));
}

TEST(Leis, ModeloPadraoETalkback) {
  MapaDeEstado m{{"line/ch1/opt/eqmodel", 0}, {"line/ch2/opt/eqmodel", 1}, {"line/ch3/opt/eqmodel", "x"}};
  EXPECT_TRUE(modelo_padrao_studiolive(m, "line/ch1", "eq"));
  EXPECT_FALSE(modelo_padrao_studiolive(m, "line/ch2", "eq"));
  // A value that is not a number counts as the standard model, and so does an absent key; here
  // only the numeric 1 makes it non-standard.
  EXPECT_TRUE(modelo_padrao_studiolive(m, "line/ch3", "eq"));
  EXPECT_TRUE(modelo_padrao_studiolive(m, "line/ch4", "eq"));

  MapaDeEstado t{{"talkback/ch1/aux1", 0.0}, {"talkback/ch1/aux2", 0.001}, {"talkback/ch1/aux17", 1},
                 {"talkback/ch1/lr", 0.49}, {"talkback/ch1/sub1", 0.5}, {"talkback/ch1/sub3", 1}};
  // Auxes fill bits from 0, so aux2 is bit 1, and any level above zero is enough. Despite the
  // count of 24, aux17 is left out, since bit 16 belongs to lr, which is off at 0.49. Subs start
  // at bit 18, and sub3 is ignored because only two subs are passed.
  EXPECT_EQ(destinos_do_talkback_studiolive(t, 24, 2), (1u << 1) | (1u << 18));
  t["talkback/ch1/lr"] = 0.5;
  // At 0.5 lr turns on and sets bit 16 alone; bit 17 stays clear. With four subs allowed, sub3 now
  // adds bit 20.
  EXPECT_EQ(destinos_do_talkback_studiolive(t, 24, 4), (1u << 1) | (1u << 16) | (1u << 18) | (1u << 20));
  EXPECT_EQ(destinos_do_talkback_studiolive(t, 24, 4) & (1u << 17), 0u);
}

TEST(Espelho, LeiturasDeUmaChave) {
  // One key per value type. The unsigned entry is above the signed 32-bit range and must not come
  // back negative.
  MapaDeEstado m{{"n", 3}, {"t", "3"}, {"u", 4000000000u}, {"neg", -2}, {"b", true}, {"z", nullptr},
                 {"a", ValorUcnet::array()}, {"o", ValorUcnet::object()}};
  EXPECT_EQ(numero_da_chave_studiolive(m, "n"), 3.0);
  EXPECT_FALSE(texto_da_chave_studiolive(m, "n"));
  EXPECT_EQ(texto_da_chave_studiolive(m, "t"), "3");
  EXPECT_FALSE(numero_da_chave_studiolive(m, "t"));
  EXPECT_EQ(numero_da_chave_studiolive(m, "u"), 4000000000.0);
  EXPECT_EQ(numero_da_chave_studiolive(m, "neg"), -2.0);
  // Booleans, null, containers and absent keys read as neither number nor text, so true is not
  // taken for 1.
  for (const char* k : {"b", "z", "a", "o", "ausente"}) {
    EXPECT_FALSE(numero_da_chave_studiolive(m, k)) << k;
    EXPECT_FALSE(texto_da_chave_studiolive(m, k)) << k;
  }
  EstadoStudioLive novo;
  EXPECT_TRUE(novo.valores.empty() && novo.listas.empty() && novo.memoria.empty());
  EXPECT_EQ(novo.contagens, ContagensStudioLive{});
}

TEST(Vocabulario, ContagensEPreamps) {
  MapaDeEstado m;
  for (int i = 1; i <= 8; ++i) m[fmt::format("line/ch{}/name", i)] = "x";
  m["line/ch10/name"] = "x";
  m["aux/ch1/chnum"] = 1;
  for (int i = 1; i <= 130; ++i) m[fmt::format("return/ch{}/chnum", i)] = i;
  for (int i = 1; i <= 20; ++i) m[fmt::format("mutegroup/mutegroup{}", i)] = 0;
  const auto c = contar_faixas_studiolive(m);
  // The order is entrada, aux, fx, line, dca, mute, sub. The "line/ch" keys count as entrada and
  // the "return/ch" keys as line. Counting stops at the first gap, so ch10 without ch9 leaves 8;
  // 130 returns are capped at 128 and 20 mute groups at 16.
  EXPECT_EQ(c, (ContagensStudioLive{8, 1, 0, 128, 0, 16, 0}));
  EXPECT_EQ(contar_faixas_studiolive({}), ContagensStudioLive{});

  struct Caso {
    const char* nome;
    std::uint32_t preamps;
  };
  // The number in the name is not always the preamp count: 32sc gives 16 while 32SX gives 32.
  // Case, outer spaces and a missing "StudioLive" prefix make no difference, and an unrecognised
  // name sets no limit.
  for (const Caso x : {Caso{"StudioLive 64S", 64}, Caso{"studiolive 32sc", 16}, Caso{"StudioLive 24R", 24},
                       Caso{"32SX", 32}, Caso{" StudioLive 16 ", 16}, Caso{"", SEM_LIMITE_DE_PREAMPS},
                       Caso{"StudioLive", SEM_LIMITE_DE_PREAMPS}, Caso{"Outra", SEM_LIMITE_DE_PREAMPS}})
    EXPECT_EQ(preamps_do_modelo_studiolive({{"global/mixer_name", x.nome}}), x.preamps) << x.nome;
  EXPECT_EQ(preamps_do_modelo_studiolive({{"global/mixer_name", 5}}), SEM_LIMITE_DE_PREAMPS);
}

TEST(Capacidades, ContagensEEstado) {
  // With no counts and no confirmation, writing is closed, yet fields and groups are already
  // described; master is the one strip present.
  const auto p = emitir_evento_mesa({capacidades_studiolive({}, false)})["data"];
  EXPECT_EQ(p["estado"], "pendente");
  EXPECT_EQ(p["escrita"], "nenhuma");
  EXPECT_EQ(p["faixas"].dump(), R"({"aux":0,"dca":0,"entrada":0,"fx":0,"line":0,"master":1,"mute":0,"sub":0})");
  EXPECT_EQ(p["campos"]["entrada"].dump(), R"(["nome","fader","mute","pan","solo","cor","fase","ganho"])");
  EXPECT_EQ(p["grupos"]["fx"].dump(), R"(["eq","eq/banda","comp","envio","membro","efeito","efeito/b"])");
  EXPECT_FALSE(p["grupos"].contains("dca"));
  EXPECT_FALSE(p["grupos"].contains("mute"));
  EXPECT_FALSE(p.contains("campoSoEm"));
  EXPECT_FALSE(p.contains("paresFixos"));
  EXPECT_TRUE(p["funcoes"].empty());
  const auto c = emitir_evento_mesa({capacidades_studiolive({32, 16, 4, 0, 8, 8, 0}, true)})["data"];
  EXPECT_EQ(c["estado"], "confirmado");
  EXPECT_EQ(c["escrita"], "completa");
  EXPECT_EQ(c["faixas"].dump(), R"({"aux":16,"dca":8,"entrada":32,"fx":4,"line":0,"master":1,"mute":8,"sub":0})");
  // One entry for each strip type, including line and sub, whose counts are 0 here.
  EXPECT_EQ(c["campos"].size(), 8u);
}

TEST(Medidores, LeiturasNomeadas) {
  const ContagensStudioLive c{3, 1, 2, 1, 0, 0, 1};
  // Each block pairs a type and variant with raw levels. Type 0 feeds entrada, 4 aux and 7 master.
  const std::vector<BlocoDeMedidores> blocos{
      {{0, 0}, {65535, 32768, 1, 9}},  // the fourth value is past the count
      {{4, 5}, {0}},
      {{7, 5}, {65535}},  // master R missing
      {{6, 0}, {65535}},  // sub block with variant 0: not read
  };
  const auto r = medidores_studiolive(blocos, c);
  // Two fx count as four readings, L and R each. The assertion stops the test before the indexing
  // below could run past the end.
  ASSERT_EQ(r.size(), 3u + 1 + 4 + 1 + 1 + 2);
  EXPECT_EQ(r[0], (LeituraDeMedidor{"entrada/1", 0.0f}));
  // Levels are 20*log10(raw/65535): 32768 gives about -6.02 dB and 1 about -96.33.
  EXPECT_NEAR(*r[1].nivel, -6.02, 0.01);
  EXPECT_NEAR(*r[2].nivel, -96.33, 0.01);
  EXPECT_EQ(r[3], (LeituraDeMedidor{"line/1", std::nullopt}));
  EXPECT_EQ(r[4], (LeituraDeMedidor{"fx/1/L", std::nullopt}));
  EXPECT_EQ(r[5], (LeituraDeMedidor{"fx/1/R", std::nullopt}));
  EXPECT_EQ(r[7].chave, "fx/2/R");
  // This block did arrive, but a raw 0 has no finite level in dB, so it reads as empty just like a
  // strip without a block.
  EXPECT_EQ(r[8], (LeituraDeMedidor{"aux/1", std::nullopt}));
  EXPECT_EQ(r[9], (LeituraDeMedidor{"sub/1", std::nullopt}));
  EXPECT_EQ(r[10], (LeituraDeMedidor{"master/L", 0.0f}));
  EXPECT_EQ(r[11], (LeituraDeMedidor{"master/R", std::nullopt}));
  // No auxes: no "aux/" reading; the master's two are always there.
  const auto so = medidores_studiolive({}, {});
  ASSERT_EQ(so.size(), 2u);
  EXPECT_EQ(so[0].chave, "master/L");
}

}  // namespace

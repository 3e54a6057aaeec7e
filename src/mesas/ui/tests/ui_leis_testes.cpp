// The Ui value laws, key helpers, the mirror's counts and decimal texts, and the identity and
// capability records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mesas/evento.hpp"
#include "mesas/ui/ui_capacidades.hpp"
#include "mesas/ui/ui_estado.hpp"
#include "mesas/ui/ui_leis.hpp"

using namespace qz::mesas;

namespace {

// The decibel value for a fader with no signal: zero, negative and NaN positions give it, and
// converting it back gives position 0.
constexpr double MENOS_INFINITO = -std::numeric_limits<double>::infinity();

// A null model leaves e.modelo unset, the state before the mixer has told its model; building a
// std::string from the null pointer would be undefined behaviour.
EstadoUi estado(const char* modelo, std::map<std::string, std::string> valores = {}) {
  EstadoUi e;
  if (modelo) e.modelo = modelo;
  e.valores = std::move(valores);
  return e;
}

TEST(LeisUi, FaderParaDb) {
  // Results carry one decimal, so exact comparison works. Positions above 1 clamp to the 10 dB
  // top, so 1.5 gives the same as 1.
  const std::pair<double, double> casos[] = {
      {0, MENOS_INFINITO}, {-0.1, MENOS_INFINITO}, {1, 10.0},  {1.5, 10.0},        {0.5, -11.6},
      {0.76470588235, 0.0}, {0.055, -60.7},       {0.01, -80.4}, {1.2e-8, MENOS_INFINITO}};
  for (const auto& [v, db] : casos) EXPECT_EQ(fader_ui_para_db(v), db) << v;
  EXPECT_EQ(fader_ui_para_db(std::nan("")), MENOS_INFINITO);
  // The table puts 1.2e-8 at silence and this puts 1.4e-8 at a finite level, so the cut-off must
  // lie between the two.
  EXPECT_TRUE(std::isfinite(fader_ui_para_db(1.4e-8)));
  EXPECT_FALSE(std::signbit(fader_ui_para_db(0.76470588235)));  // 0 dB, not -0
}

TEST(LeisUi, DbParaFaderEVolta) {
  // Positions keep eleven decimals. Levels above 10 dB clamp to 1, and -200 dB or lower closes the
  // fader.
  const std::pair<double, double> casos[] = {{0, 0.76470588235},   {-10, 0.52941176471}, {-60, 0.05882352941},
                                             {6, 0.91653908203},   {10, 1},              {25, 1},
                                             {-200, 0},            {-300, 0},            {-199.9, 0.00000001323}};
  for (const auto& [db, v] : casos) {
    EXPECT_EQ(db_para_fader_ui(db), v) << db;
    // The way back is checked just where it can be exact. Position 0 returns minus infinity, 25 dB
    // was clamped and returns 10, and -199.9 dB lands on 1.323e-8, between the two values that
    // bracket the silence cut-off in the test above.
    if (v > 0 && db <= 10 && db > -199) {
      EXPECT_EQ(fader_ui_para_db(v), db) << db;
    }
  }
  EXPECT_EQ(db_para_fader_ui(std::nan("")), 0);
  EXPECT_EQ(db_para_fader_ui(MENOS_INFINITO), 0);
}

TEST(LeisUi, LeiGeralETempos) {
  // The frequency law is logarithmic: ln(1000/20) / ln(22050/20) = 0.5584348. Inputs outside 20 to
  // 22050 clamp to 0 or 1.
  EXPECT_EQ(normalizar_valor_ui(LEI_FREQUENCIA_UI, 1000), 0.5584348);
  EXPECT_EQ(normalizar_valor_ui(LEI_FREQUENCIA_UI, 10), 0);
  EXPECT_EQ(normalizar_valor_ui(LEI_FREQUENCIA_UI, 30000), 1);
  EXPECT_EQ(normalizar_valor_ui(LEI_Q_UI, 1), 0.5252185);
  EXPECT_EQ(normalizar_valor_ui(LEI_GANHO_EQ_UI, 50), 1);  // linear: clamped after the division

  // Halfway along a logarithmic law is the geometric mean of its ends: the square root of 20 x
  // 22050 is 664.1. A position of 1.5 clamps to the top end.
  EXPECT_EQ(valor_da_lei_ui(LEI_FREQUENCIA_UI, 0.5), 664.1);
  EXPECT_EQ(valor_da_lei_ui(LEI_FREQUENCIA_UI, 0.25), 115.2);
  EXPECT_EQ(valor_da_lei_ui(LEI_FREQUENCIA_UI, 1.5), 22050);
  EXPECT_EQ(valor_da_lei_ui(LEI_GANHO_DE_SAIDA_UI, 0.5), 12);

  // The arguments are the minimum, the ratio of maximum to minimum, and the position. The exponent
  // is v(2 - v), not v: at 0.5 it is 0.75, so 10 x 200^0.75 = 531.8, and at 0.25 it is 0.4375, so
  // 400^0.4375 = 13.75.
  EXPECT_EQ(tempo_de_valor_ui(10, 200, 0.5), 531.8);
  EXPECT_EQ(tempo_de_valor_ui(5, 400, 0.5), 447.2);
  EXPECT_EQ(tempo_de_valor_ui(1, 2000, 0.5), 299.1);
  EXPECT_EQ(tempo_de_valor_ui(1, 400, 0.25), 13.75);
  // The inverse misses 0.5 slightly because 531.8 was already rounded. The range here is 10 to 10
  // x 200 = 2000, so 5 clamps to 0 and 99999 to 1.
  EXPECT_EQ(normalizar_tempo_ui(10, 200, 531.8), 0.4999895);
  EXPECT_EQ(normalizar_tempo_ui(10, 200, 5), 0);
  EXPECT_EQ(normalizar_tempo_ui(10, 200, 2000), 1);
  EXPECT_EQ(normalizar_tempo_ui(10, 200, 99999), 1);
  EXPECT_EQ(normalizar_tempo_ui(10, 200, std::nan("")), 0);

  // The ratio is 1/v with a ceiling of 40: 0.02 would give 50 and is held at 40, while 0.3 gives
  // 3.333.
  const std::pair<double, double> razoes[] = {{0.02, 40}, {0.025, 40}, {0.3, 3.333}, {0.5, 2}, {1, 1}};
  for (const auto& [v, r] : razoes) EXPECT_EQ(razao_de_valor_ui(v), r) << v;

  // The larger the value, the fewer decimals stay: one at 123, two at 12, three at 1. With three
  // decimals -0.0001 becomes zero, and its sign must go too, which EXPECT_EQ cannot see because
  // -0.0 equals 0.0.
  EXPECT_EQ(arredondar_ui(123.456), 123.5);
  EXPECT_EQ(arredondar_ui(12.3456), 12.35);
  EXPECT_EQ(arredondar_ui(1.23456), 1.235);
  EXPECT_EQ(arredondar_ui(-0.0001), 0);
  EXPECT_FALSE(std::signbit(arredondar_ui(-0.0001)));
}

TEST(LeisUi, GanhoPanEEscritas) {
  // The same position 0.5 means 25.5 dB on a ui24 and 5 dB on a ui12, so the model picks the
  // scale. With no model the ui12 scale applies, and a gain under the minimum is written as 0.
  EXPECT_EQ(escrita_ganho_ui("hw.0.gain", estado("ui24"), 25.5)[0].valor, 0.5);
  EXPECT_EQ(escrita_ganho_ui("i.0.gain", estado("ui12"), 5)[0].valor, 0.5);
  EXPECT_EQ(escrita_ganho_ui("i.0.gain", estado(nullptr), 5)[0].valor, 0.5);
  EXPECT_EQ(escrita_ganho_ui("hw.0.gain", estado("ui24"), -10)[0].valor, 0);
  // Pan from -100 to 100 maps to (p + 100) / 200, so 37.5 gives 0.6875; 150 clamps to 1.
  const std::pair<double, double> pans[] = {{-100, 0}, {0, 0.5}, {37.5, 0.6875}, {150, 1}};
  for (const auto& [p, v] : pans) {
    const auto w = escrita_pan_ui("i.2", p);
    // ASSERT, not EXPECT: reading w[0] from an empty list would be undefined behaviour.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], EscritaUi::numerica("i.2.pan", v)) << p;
  }
  EXPECT_EQ(escrita_fader_ui("m", 0)[0], EscritaUi::numerica("m.mix", 0.76470588235));
  // Switching off writes -1 whatever group is passed; switching on writes the group itself.
  EXPECT_EQ(escrita_amixgroup_ui("i.0", false, 1)[0], EscritaUi::numerica("i.0.amixgroup", -1));
  EXPECT_EQ(escrita_amixgroup_ui("i.0", true, 1)[0], EscritaUi::numerica("i.0.amixgroup", 1));
}

TEST(LeisUi, Construtores) {
  ListaDeMudancas l;
  // Each call appends to the shared list, so order matters in the comparison below. Pan is rounded
  // to whole units: 0.123 gives -75.4, stored as -75, and 1.2 clamps to 100. An empty optional
  // appends nothing.
  for (double v : {0.5, 0.123, 1.2}) mudanca_pan_ui(v, l, "entrada/1");
  mudanca_pan_ui(std::nullopt, l, "entrada/1");
  // The weight runs from -12 to 12 dB: 0.123456 x 24 - 12 = -9.037. Group values round to the
  // nearest index, so 0.4 is X and 0.5 is Y; -1 and 2 match no group and give OFF.
  for (double v : {0.5, 1.0, 0.123456}) mudanca_peso_automix_ui(v, l, "entrada/1");
  for (double v : {0.0, 0.4, 0.5, 1.0, -1.0, 2.0}) mudanca_grupo_automix_ui(v, l, "entrada/1");
  // A closed fader becomes an empty number, not minus infinity, and the EQ value is a bypass flag,
  // so 1 means off.
  mudanca_fader_ui(0.0, l, "master/1");
  mudanca_eq_ligado_ui(1.0, l, "sub/2");
  const ListaDeMudancas esperadas = {
      {"entrada/1/strip/pan", std::optional<double>(0)},     {"entrada/1/strip/pan", std::optional<double>(-75)},
      {"entrada/1/strip/pan", std::optional<double>(100)},   {"entrada/1/automix/peso", std::optional<double>(0)},
      {"entrada/1/automix/peso", std::optional<double>(12)}, {"entrada/1/automix/peso", std::optional<double>(-9.037)},
      {"entrada/1/automix/grupo", std::string("X")},         {"entrada/1/automix/grupo", std::string("X")},
      {"entrada/1/automix/grupo", std::string("Y")},         {"entrada/1/automix/grupo", std::string("Y")},
      {"entrada/1/automix/grupo", std::string("OFF")},       {"entrada/1/automix/grupo", std::string("OFF")},
      {"master/1/strip/fader", std::optional<double>()},     {"sub/2/eq/ligado", false},
  };
  EXPECT_EQ(l, esperadas);

  ListaDeMudancas subs;
  // Each call reports all four subgroups, so leaving one is seen as well as joining another. Value
  // 2 selects sub 3, -1 selects none, and a count of 0 adds nothing: two calls of four make eight
  // changes.
  mudancas_sub_ui(4, 2.0, subs, "entrada/3");
  mudancas_sub_ui(4, -1.0, subs, "entrada/3");
  mudancas_sub_ui(0, 1.0, subs, "entrada/3");
  ASSERT_EQ(subs.size(), 8u);
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(subs[k].caminho, "entrada/3/envio/sub/" + std::to_string(k % 4 + 1) + "/ligado");
    // Index 2 is sub 3 of the first call; the second call's four are all off.
    EXPECT_EQ(subs[k].valor, ValorDeMudanca(k == 2)) << k;
  }
}

TEST(ChavesUi, PrefixosEEntradasDeHardware) {
  // Neutral numbers start at 1 and mixer keys at 0. The line family joins two key families: 1 and
  // 2 are l.0 and l.1, 3 and 4 are p.0 and p.1.
  const auto c = *contagens_do_modelo_ui("ui24");
  EXPECT_EQ(prefixo_ui("line", 1, c), "l.0");
  EXPECT_EQ(prefixo_ui("line", 3, c), "p.0");
  EXPECT_EQ(prefixo_ui("line", 5, c), std::nullopt);
  EXPECT_EQ(prefixo_ui("master", 1, c), "m");
  EXPECT_EQ(prefixo_ui("master", 2, c), std::nullopt);
  EXPECT_EQ(prefixo_ui("entrada", 0, c), std::nullopt);
  EXPECT_EQ(prefixo_ui("entrada", 24, c), "i.23");
  EXPECT_EQ(prefixo_ui("dca", 6, c), "v.5");
  EXPECT_EQ(prefixo_ui("dca", 1, *contagens_do_modelo_ui("ui12")), std::nullopt);
  EXPECT_EQ(prefixo_ui("matriz", 1, c), std::nullopt);
  EXPECT_EQ(prefixo_ui("entradas", 1, c), std::nullopt);

  // With no src key, channel 4 falls back to its own index, 3. A plus sign is accepted; a minus
  // sign, another source type or a number beyond 32 bits gives no hardware input.
  const std::pair<std::optional<std::string>, std::optional<std::uint32_t>> fontes[] = {
      {std::nullopt, 3}, {"hw.7", 7}, {"hw.+7", 7},       {"hw.-7", std::nullopt},
      {"hw.", std::nullopt}, {"hw.x", std::nullopt}, {"usb.3", std::nullopt}, {"hw.4294967296", std::nullopt}};
  for (const auto& [src, hw] : fontes) {
    // A new state per case keeps one case's src from leaking into the next.
    auto e = estado("ui24");
    if (src) e.valores["i.3.src"] = *src;
    EXPECT_EQ(entrada_hw_ui(e, 4), hw) << src.value_or("(none)");
  }
  // On ui12 the preamp key follows the channel; on ui24 it follows the channel's source, so a usb
  // source has no preamp.
  EXPECT_EQ(chave_de_preamp_ui(estado("ui12"), 4, "gain"), "i.3.gain");
  EXPECT_EQ(chave_de_preamp_ui(estado("ui24", {{"i.3.src", "hw.7"}}), 4, "gain"), "hw.7.gain");
  EXPECT_EQ(chave_de_preamp_ui(estado("ui24", {{"i.3.src", "usb.1"}}), 4, "gain"), std::nullopt);
  EXPECT_EQ(chave_de_preamp_ui(estado("ui12"), 0, "gain"), std::nullopt);
  // Hi-Z belongs to the first two physical inputs. On ui24 that means the patched input: channel 6
  // fed by hw.1 has it, and channel 1 fed by hw.5 does not.
  EXPECT_TRUE(tem_hiz_ui(estado("ui12"), 2));
  EXPECT_FALSE(tem_hiz_ui(estado("ui12"), 3));
  EXPECT_TRUE(tem_hiz_ui(estado("ui24", {{"i.5.src", "hw.1"}}), 6));
  EXPECT_FALSE(tem_hiz_ui(estado("ui24", {{"i.0.src", "hw.5"}}), 1));
}

TEST(ChavesUi, LerNumero) {
  // Outer white space is trimmed, Unicode spaces included, but not inner space. Infinity, NaN,
  // hexadecimal, a double sign and 1e999, which overflows a double, all read as no number.
  const auto e = estado("ui12", {{"a", " 0.25 "}, {"b", "-3e-1"}, {"c", "inf"}, {"d", "NaN"}, {"e", ""},
                                 {"f", "abc"}, {"g", "+2"}, {"h", "+-2"}, {"i", "1e999"}, {"j", ".5"},
                                 {"k", "\u00a01\u2003"}, {"l", "0x10"}, {"m", "1 2"}});
  const std::pair<const char*, std::optional<double>> casos[] = {
      {"a", 0.25}, {"b", -0.3}, {"c", std::nullopt}, {"d", std::nullopt}, {"e", std::nullopt},
      {"f", std::nullopt}, {"g", 2}, {"h", std::nullopt}, {"i", std::nullopt}, {"j", 0.5},
      {"k", 1}, {"l", std::nullopt}, {"m", std::nullopt}, {"falta", std::nullopt}};
  for (const auto& [k, v] : casos) EXPECT_EQ(ler_numero_ui(e, k), v) << k;
  EXPECT_EQ(ler_u32_ui("+12"), 12u);
  EXPECT_EQ(ler_u32_ui("4294967295"), 4294967295u);
  EXPECT_EQ(ler_u32_ui("4294967296"), std::nullopt);
  // Unlike ler_numero_ui, the integer reader does not trim, so " 1" is refused.
  for (const char* t : {"", "+", "-", "-1", "1a", " 1"}) EXPECT_EQ(ler_u32_ui(t), std::nullopt) << t;
}

TEST(EstadoUi, ContagensETextoDecimal) {
  const auto c24 = contagens_do_modelo_ui("ui24");
  ASSERT_TRUE(c24);
  // The counts are compared by position, and the zero in the ui12 and ui16 rows is the DCA count.
  EXPECT_EQ(*c24, (ContagensUi{24, 2, 2, 4, 6, 10, 6, 6}));
  EXPECT_EQ(*contagens_do_modelo_ui("ui12"), (ContagensUi{8, 2, 2, 4, 4, 4, 0, 6}));
  EXPECT_EQ(*contagens_do_modelo_ui("ui16"), (ContagensUi{12, 2, 2, 4, 4, 6, 0, 6}));
  // Model names must match exactly: case, a trailing space or the display name all give no counts.
  for (const char* t : {"UI24", "ui24 ", "", "ui32", "Ui24R"}) EXPECT_EQ(contagens_do_modelo_ui(t), std::nullopt) << t;
  EXPECT_EQ(contagens_ui(EstadoUi{}), std::nullopt);

  // Decimal texts use no exponent and no trailing zeros, and negative zero loses its sign.
  const std::pair<double, const char*> textos[] = {{0.5, "0.5"},      {1.0, "1"},         {0.0000001, "0.0000001"},
                                                   {-0.0, "0"},       {-1, "-1"},         {0.76470588235, "0.76470588235"},
                                                   {123456789, "123456789"}, {1e-12, "0.000000000001"}};
  for (const auto& [v, t] : textos) EXPECT_EQ(texto_decimal_ui(v), t) << v;
  EXPECT_EQ(texto_da_escrita_ui(EscritaUi::numerica("k", 0.5)), "SETD^k^0.5");
  EXPECT_EQ(texto_da_escrita_ui(EscritaUi::numerica("k", 1.0)), "SETD^k^1");
  EXPECT_EQ(texto_da_escrita_ui(EscritaUi::de_texto("i.0.name", "Vox 1")), "SETS^i.0.name^Vox 1");
  // A raw write sends its first argument alone; the key beside it does not show in the text, and
  // no value is stored for it.
  EXPECT_EQ(texto_da_escrita_ui(EscritaUi::bruta("MEDIA_PLAY", "var.currentState")), "MEDIA_PLAY");
  EXPECT_EQ(valor_guardado_da_escrita_ui(EscritaUi::numerica("k", 0.25)), "0.25");
  EXPECT_EQ(valor_guardado_da_escrita_ui(EscritaUi::bruta("MEDIA_PLAY", "var.currentState")), std::nullopt);
}

TEST(IdentidadeUi, ModelosECapacidades) {
  const auto sem = identidade_do_modelo_ui("10.10.1.1", std::nullopt, std::nullopt);
  // The whole object is compared, so an unknown firmware must be left out of the data, not sent as
  // null.
  EXPECT_EQ(emitir_evento_mesa({EventoMesa::Identidade{sem}})["data"],
            (qz::json::Json{{"protocolo", "uitext"}, {"marca", "Soundcraft"}, {"modelo", "Ui"}, {"host", "10.10.1.1"},
                            {"experimental", true}}));
  EXPECT_EQ(identidade_do_modelo_ui("h", std::string("1.0.7890"), std::string("ui24")).modelo, "Ui24R");
  EXPECT_EQ(identidade_do_modelo_ui("h", std::string("1.0.7890"), std::string("ui24")).firmware, "1.0.7890");
  EXPECT_EQ(nome_do_modelo_ui(std::string("ui12")), "Ui12");
  EXPECT_EQ(nome_do_modelo_ui(std::string("ui16")), "Ui16");
  EXPECT_EQ(nome_do_modelo_ui(std::string("ui99")), "Ui");

  // Until the model is known, nothing may be written and the groups key is missing altogether.
  const auto pendente = emitir_evento_mesa({capacidades_do_modelo_ui(std::nullopt)})["data"];
  EXPECT_EQ(pendente["estado"], "pendente");
  EXPECT_EQ(pendente["escrita"], "nenhuma");
  EXPECT_TRUE(pendente["faixas"].empty());
  EXPECT_FALSE(pendente.contains("grupos"));

  const auto c24 = capacidades_do_modelo_ui(std::string("ui24"));
  EXPECT_EQ(c24.estado, EstadoDasCapacidades::confirmado);
  EXPECT_EQ(c24.escrita, NivelDeEscrita::completa);
  // The four lines are the two l and two p channels added together, and the matrix count equals
  // the aux count.
  const std::map<std::string, std::uint32_t> faixas24 = {{"aux", 10}, {"dca", 6},  {"entrada", 24}, {"fx", 4},
                                                          {"line", 4}, {"master", 1}, {"matriz", 10}, {"mute", 6},
                                                          {"sub", 6}};
  EXPECT_EQ(c24.faixas, faixas24);
  // Group order is part of the check: inputs end with rota on ui24 but with automix on ui12.
  EXPECT_EQ(c24.grupos->at("entrada").back(), "rota");
  EXPECT_EQ(c24.grupos->at("line").back(), "rota");
  EXPECT_EQ(c24.grupos->at("aux"), (std::vector<std::string>{"delay", "gate", "comp", "geq", "geq/banda", "membro", "rota", "envio"}));
  EXPECT_EQ(c24.grupos->at("master").back(), "envio");
  EXPECT_FALSE(c24.grupos->contains("dca"));

  const auto c12 = capacidades_do_modelo_ui(std::string("ui12"));
  // Families a model lacks stay in the map with a count of 0; at() would throw if they were
  // dropped.
  EXPECT_EQ(c12.faixas.at("dca"), 0u);
  EXPECT_EQ(c12.faixas.at("matriz"), 0u);
  EXPECT_EQ(c12.faixas.at("entrada"), 8u);
  EXPECT_EQ(c12.grupos->at("entrada").back(), "automix");
  EXPECT_EQ(c12.campos.at("entrada").size(), 10u);
  EXPECT_EQ(capacidades_do_modelo_ui(std::string("ui16")).faixas.at("aux"), 6u);
}

}  // namespace

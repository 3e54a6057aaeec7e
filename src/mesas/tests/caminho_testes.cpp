/*
 * Pins down how path texts become CaminhoDaMesa records and how JSON becomes ValorDaMesa. Accepted
 * paths are compared with records built by hand through ref and faixa, refused ones must give
 * nothing, and a few of the parser's inner steps are called directly. JSON samples pass through
 * valor_de, which parses and reads in one go. A last test feeds random texts to both readers. The
 * tests share helpers but no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "mesas/caminho.hpp"

using namespace qz;
using namespace qz::mesas;
using json::Json;

namespace {

using C = CaminhoDaMesa;

// The side is given only for "master" with L or R, and the number is then 1: "master/L" is
// {master, 1, L}, while "master/1" is {master, 1} with no side, a different record.
RefDeFaixa ref(std::string especie, std::uint32_t i, std::optional<std::string> lado = std::nullopt) {
  return RefDeFaixa{std::move(especie), i, std::move(lado)};
}

// The band and destination come last here so that most rows can leave them out; the record itself
// holds them before the leaf, so keep the two orders apart when adding a field.
C faixa(RefDeFaixa origem, std::string grupo, std::string folha, std::optional<std::uint32_t> banda = std::nullopt,
        std::optional<RefDeFaixa> destino = std::nullopt) {
  return C{C::ParametroDeFaixa{std::move(origem), std::move(grupo), banda, std::move(destino), std::move(folha)}};
}

// Whole records are compared, so a part stored in the wrong field fails too. For example
// "entrada/1/eq/banda/4/freq" must give group "eq/banda", band 4 and leaf "freq", and
// "entrada/5/envio/aux/2/nivel" must give the destination aux 2 and no band.
TEST(AnalisarCaminho, CaminhosAceitosEOQueGuardam) {
  // Several rows sit on the upper limits: number 999999, band 7 of eq, band 31 of geq, and names
  // of exactly 32 characters after "midia." and "x/".
  const std::vector<std::pair<std::string, C>> casos = {
      {"reset", C{C::Acao{"reset"}}},
      {"cena.senha", C{C::Acao{"cena.senha"}}},
      {"aux.link", C{C::Acao{"aux.link"}}},
      {"midia.proxima", C{C::Acao{"midia.proxima"}}},
      {"midia.a", C{C::Acao{"midia.a"}}},
      {"midia.pLay1", C{C::Acao{"midia.pLay1"}}},
      {"midia." + std::string(1, 'a') + std::string(31, 'Z'), C{C::Acao{"midia.a" + std::string(31, 'Z')}}},
      {"sistema/playerFaixa", C{C::Sistema{"playerFaixa"}}},
      {"sistema/knobMaster", C{C::Sistema{"knobMaster"}}},
      {"x/meu_botao", C{C::Bruto{"meu_botao"}}},
      {"x/a_1", C{C::Bruto{"a_1"}}},
      {"x/" + std::string(32, '9'), C{C::Bruto{std::string(32, '9')}}},
      {"cena/14/nome", C{C::Cena{14, "nome"}}},
      {"rota/recOut/2/usb", C{C::Rota{"recOut", 2, "usb"}}},
      {"rota/recIn/3/nivel", C{C::Rota{"recIn", 3, "nivel"}}},
      {"rota/saidaAux/999999/fonte", C{C::Rota{"saidaAux", 999999, "fonte"}}},
      {"entrada/12/strip/fader", faixa(ref("entrada", 12), "strip", "fader")},
      {"entrada/999999/strip/fader", faixa(ref("entrada", 999999), "strip", "fader")},
      {"aux/3/comp/limiar", faixa(ref("aux", 3), "comp", "limiar")},
      {"master/L/strip/mute", faixa(ref("master", 1, "L"), "strip", "mute")},
      {"master/R/strip/fader", faixa(ref("master", 1, "R"), "strip", "fader")},
      {"master/1/strip/fader", faixa(ref("master", 1), "strip", "fader")},
      {"digi/1/strip/nome", faixa(ref("digi", 1), "strip", "nome")},
      {"matriz/4/pre/ganho", faixa(ref("matriz", 4), "pre", "ganho")},
      {"entrada/1/eq/banda/4/freq", faixa(ref("entrada", 1), "eq/banda", "freq", 4)},
      {"entrada/1/eq/banda/7/ganho", faixa(ref("entrada", 1), "eq/banda", "ganho", 7)},
      {"entrada/1/geq/banda/31/ganho", faixa(ref("entrada", 1), "geq/banda", "ganho", 31)},
      {"entrada/1/eq/hp/freq", faixa(ref("entrada", 1), "eq/hp", "freq")},
      {"fx/2/efeito/a/decay", faixa(ref("fx", 2), "efeito/a", "decay")},
      {"fx/2/efeito/b/preDelay2", faixa(ref("fx", 2), "efeito/b", "preDelay2")},
      {"entrada/5/envio/aux/2/nivel", faixa(ref("entrada", 5), "envio", "nivel", std::nullopt, ref("aux", 2))},
      {"entrada/5/envio/master/R/nivel",
       faixa(ref("entrada", 5), "envio", "nivel", std::nullopt, ref("master", 1, "R"))},
      {"entrada/7/membro/dca/3/ligado", faixa(ref("entrada", 7), "membro", "ligado", std::nullopt, ref("dca", 3))},
      {"entrada/1/membro/mute/2/ligado", faixa(ref("entrada", 1), "membro", "ligado", std::nullopt, ref("mute", 2))},
      {"player/1/automix/peso", faixa(ref("player", 1), "automix", "peso")},
  };
  for (const auto& [texto, esperado] : casos) {
    auto c = analisar_caminho(texto);
    // The assert stops the test here because the next line dereferences the result.
    ASSERT_TRUE(c) << texto;
    EXPECT_EQ(*c, esperado) << texto;
  }
}

// Many rows are one step away from an accepted path: 1000000 after 999999, band 8 of eq and 32 of
// geq, 33-character names, a changed letter case, a leading zero, or a part too few or too many. A
// new limit or leaf in the grammar needs its near miss here.
TEST(AnalisarCaminho, CaminhosRecusados) {
  const std::vector<std::string> casos = {
      "", "Reset", "reset/", "cena.chamar/1", "midia.", "midia.1a", "midia.Play", "midia.a_b",
      "midia.a" + std::string(32, 'b'),  // 33 characters
      "midia.proxima/x",
      "entrada/0/strip/fader", "entrada/01/strip/fader", "entrada/+1/strip/fader", "entrada/1000000/strip/fader",
      "entrada/ 1/strip/fader", "Entrada/1/strip/fader", "canal/1/strip/fader",
      "digi/2/strip/nome", "master/2/strip/fader", "master/l/strip/fader", "aux/L/strip/fader",
      "entrada/1/eq/banda/8/ganho", "entrada/1/eq/banda/0/ganho", "entrada/1/geq/banda/32/ganho",
      "entrada/1/geq/banda/1/freq", "entrada/1/eq/faixa/1/ganho",
      "entrada/1/membro/aux/1/ligado", "entrada/1/envio/aux/0/nivel", "entrada/1/envio/canal/1/nivel",
      "entrada/1/strip/fader/", "entrada/1/strip", "entrada/1//fader", "entrada/1/strip/volume",
      "entrada/1/efeito/c/decay", "fx/2/efeito/a/Decay", "fx/2/efeito/a/1decay",
      "fx/2/efeito/a/" + std::string(33, 'd'), "entrada/1/eq/hp/ganho", "entrada/1/envio/nivel",
      "entrada/1/a/b/c/d/e", "entrada/1/envio/aux/2/nivel/x",
      "x/Nome", "x/", "x/a-b", "x/" + std::string(33, 'a'), "x/a/b",
      "sistema/knobmaster", "sistema/", "sistema/knobMaster/x", "sistema",
      "cena/3/nome/x", "cena/0/nome", "cena/3/titulo", "cena/3",
      "rota/entrada/1/nivel", "rota/recout/2/usb", "rota/recOut/0/usb", "rota/recOut/2", "rota/recOut/2/usb/x",
      "a//b", "/", "//", "entrada/1/strip/fader\n", "entrada/1/strip/fad\xC3\xA9r",
  };
  for (const auto& texto : casos) EXPECT_FALSE(analisar_caminho(texto)) << texto;
}

TEST(AnalisarCaminho, PassosReaproveitados) {
  EXPECT_EQ(ler_numero_do_caminho("999999"), 999999u);
  EXPECT_EQ(ler_numero_do_caminho("1"), 1u);
  // The last text is the UTF-8 form of the Arabic-Indic digit three: only ASCII digits count as a
  // number.
  for (auto s : {"0", "01", "+1", "1000000", "", "1a", "-1", "\xD9\xA3"}) EXPECT_FALSE(ler_numero_do_caminho(s)) << s;
  EXPECT_EQ(ler_ref_de_faixa("master", "L"), ref("master", 1, "L"));
  EXPECT_FALSE(ler_ref_de_faixa("digi", "L"));
  auto livres = folhas_do_grupo("efeito/a");
  ASSERT_TRUE(livres);
  // A lone "*" marks a group whose leaf names are free; the name's form is then what decides, as
  // the last two checks show: "a1B" passes, "B" does not start in lower case.
  EXPECT_EQ(std::vector<std::string_view>(livres->begin(), livres->end()), std::vector<std::string_view>{"*"});
  EXPECT_EQ(folhas_do_grupo("geq/banda")->size(), 1u);
  EXPECT_FALSE(folhas_do_grupo("efeito/c"));
  EXPECT_TRUE(nome_de_folha_livre("a1B"));
  EXPECT_FALSE(nome_de_folha_livre("B"));
}

// Pass valid JSON only, since the parse result is dereferenced unchecked.
ValorDaMesa valor_de(const char* texto) { return ler_valor(*json::analisar(texto)); }

TEST(LerValor, CadaTipoDeJson) {
  // JSON null reads as minus infinity, also inside an object.
  const double menos_inf = -std::numeric_limits<double>::infinity();
  struct Caso {
    const char* json;
    ValorDaMesa esperado;
  };
  // An expected {} is the "nenhum" value, unlike the empty object. Integers become doubles, so
  // 18446744073709551615 compares as the nearest double, 2^64. One array or object among the
  // members turns the whole object into nothing.
  const std::vector<Caso> casos = {
      {"null", {menos_inf}},
      {"true", {true}},
      {"false", {false}},
      {"-10", {-10.0}},
      {"18446744073709551615", {18446744073709551615.0}},
      {"-9223372036854775808", {-9223372036854775808.0}},
      {"2.5", {2.5}},
      {R"("12")", {std::string("12")}},
      {R"("")", {std::string()}},
      {"[]", {}},
      {"[1]", {}},
      {"{}", {ValorDaMesa::Objeto{}}},
      {R"({"b":null,"a":1})", {ValorDaMesa::Objeto{{"a", 1.0}, {"b", menos_inf}}}},
      {R"({"fonte":"in.1","slot":3,"on":true})",
       {ValorDaMesa::Objeto{{"fonte", std::string("in.1")}, {"on", true}, {"slot", 3.0}}}},
      {R"({"a":1,"b":[2]})", {}},
      {R"({"a":{"b":1}})", {}},
      // A repeated key means its last value.
      {R"({"a":[1],"a":2})", {ValorDaMesa::Objeto{{"a", 2.0}}}},
      {R"({"a":1,"a":{}})", {}},
  };
  for (const auto& c : casos) EXPECT_EQ(valor_de(c.json), c.esperado) << c.json;
  // Keys in byte order: a multi-byte key sorts after every ASCII key.
  auto o = valor_de(R"({"\u00e9":1,"z":2,"A":3})");
  ASSERT_TRUE(o.objeto());
  std::vector<std::string> chaves;
  for (const auto& [k, v] : *o.objeto()) chaves.push_back(k);
  // The first bytes are 0x41, 0x5A's lower-case peer 0x7A, and 0xC3, compared as unsigned values;
  // a signed comparison would put the last key first.
  EXPECT_EQ(chaves, (std::vector<std::string>{"A", "z", "\xC3\xA9"}));
  EXPECT_EQ(valor_de("[]").tipo(), ValorDaMesa::Tipo::nenhum);
  EXPECT_EQ(valor_de("3").tipo(), ValorDaMesa::Tipo::numero);
}

// Random texts built from the grammar's own pieces, mutated, never crash the parser; and the
// value reader takes any JSON, nested or not.
TEST(Fuzz, AnalisarCaminhoELerValorNuncaQuebram) {
  // The fixed seed repeats the same texts on each run with the same library, so a failure can be
  // reproduced.
  std::mt19937_64 g(20240611);
  const std::vector<std::string> pecas = {
      "entrada", "master", "digi", "aux", "L", "R", "1", "0", "7", "31", "999999", "1000000", "strip", "fader",
      "eq", "banda", "geq", "envio", "membro", "dca", "efeito", "a", "b", "rota", "recOut", "usb", "cena",
      "nome", "sistema", "knobMaster", "x", "midia.", "play", "", "/", "\xC3", "\xFF", std::string(1, '\0'), "é", "_"};
  std::uniform_int_distribution<std::size_t> qual(0, pecas.size() - 1), quantas(0, 9), byte(0, 255);
  std::size_t aceitos = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    for (std::size_t k = quantas(g); k > 0; --k) {
      t += pecas[qual(g)];
      // About a third of the pieces get no slash and join the next one, so "midia." and "play" can
      // form a valid action and "1" and "0" the number 10.
      if (g() % 3) t += '/';
    }
    // One text in four has a byte overwritten; the empty check keeps the remainder from dividing
    // by zero.
    if (g() % 4 == 0 && !t.empty()) t[g() % t.size()] = static_cast<char>(byte(g));
    if (auto c = analisar_caminho(t)) {
      ++aceitos;
      // What parses holds owned texts and is stable: parsing again gives the same record.
      EXPECT_EQ(analisar_caminho(std::string(t)), c) << t;
    }
  }
  // Without this, a parser that refused everything would pass the loop above.
  EXPECT_GT(aceitos, 0u);

  for (int i = 0; i < 5000; ++i) {
    std::string texto;
    const char* alfabeto[] = {"{", "}", "[", "]", ",", ":", "\"a\"", "\"b\"", "1", "-2.5e3", "null", "true", " "};
    // Up to 27 tokens are strung together at random; texts that do not parse are skipped. For
    // those that do, reading must return, and an array at the root must read as nothing.
    for (std::size_t k = quantas(g) * 3; k > 0; --k) texto += alfabeto[g() % std::size(alfabeto)];
    if (auto v = json::analisar(texto)) {
      auto lido = ler_valor(*v);
      if (v->is_array()) {
        EXPECT_EQ(lido.tipo(), ValorDaMesa::Tipo::nenhum) << texto;
      }
    }
  }
}

}  // namespace

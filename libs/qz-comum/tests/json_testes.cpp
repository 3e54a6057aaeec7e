/*
 * Checks the strict JSON parser, the typed reader built on it and the writer, mostly by comparing
 * exact error texts. Most cases go from text through j, which parses, to ler, which converts to a
 * C++ type, and erro_de turns that outcome into one string for the tables. Three small records,
 * described by specialisations of DescricaoDoRegistro, exercise required, optional, defaulted and
 * closed fields. The remaining tests cover memory use, number output and a corpus of files found
 * through the QZ_RAIZ environment variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "maior_alocacao.hpp"
#include "qz-comum/json.hpp"

using namespace qz::json;

namespace {

struct Trecho {
  std::vector<std::string> arquivos;
  std::uint64_t offset = 0;
  std::uint64_t duracao = 0;
};
struct ComOpcional {
  std::uint8_t a = 0;
  std::optional<std::string> b;
  std::uint16_t c = 7;
};
struct Fechado {
  bool x = false;
};

}  // namespace

// The specialisation has to stand outside the unnamed namespace and before the first ler<Trecho>,
// or the reader would be instantiated without it.
template <>
struct qz::json::DescricaoDoRegistro<Trecho> {
  // Error texts show this name, not the C++ one, which is why the two differ here.
  static constexpr std::string_view nome = "TrechoDaTela";
  // The order matters: in the array form of a record, elements are matched to fields by position.
  static constexpr auto campos = std::tuple(campo("arquivos", &Trecho::arquivos),
                                            campo("offset", &Trecho::offset),
                                            campo("duracao", &Trecho::duracao));
};
template <>
struct qz::json::DescricaoDoRegistro<ComOpcional> {
  static constexpr std::string_view nome = "ComOpcional";
  // An absent b reads as empty because its type is optional, while c keeps the 7 of its
  // initialiser through campo_com_padrao.
  static constexpr auto campos = std::tuple(campo("a", &ComOpcional::a), campo("b", &ComOpcional::b),
                                            campo_com_padrao("c", &ComOpcional::c));
};
template <>
struct qz::json::DescricaoDoRegistro<Fechado> {
  static constexpr std::string_view nome = "Fechado";
  static constexpr auto campos = std::tuple(campo("x", &Fechado::x));
  // With these options the record is read only from an object, and a member it does not describe
  // is an error instead of being skipped.
  static constexpr OpcoesDoRegistro opcoes{.aceita_array = false, .recusa_duplicados = true,
                                           .recusa_desconhecidos = true};
};

namespace {

// Uses EXPECT, since ASSERT cannot be used in a function that returns a value. After a failed
// parse the test goes on with a null value and reports again further down.
Json j(std::string_view t) {
  auto r = analisar(t);
  EXPECT_TRUE(r.has_value()) << t << ": " << (r ? "" : r.error());
  return r ? *r : Json();
}

// Success becomes "<accepted>", so one table can hold both accepted and refused texts.
template <class T>
std::string erro_de(std::string_view t) {
  auto r = ler<T>(j(t));
  if (r) return "<accepted>";
  return r.error();
}

TEST(Json, RecusasDeInteirosPorLarguraETipo) {
  struct Caso {
    const char* texto;
    std::string esperado;
  };
  // Integers outside the range are an "invalid value", but 5.0 and 1e3 are an "invalid type"
  // although they are whole. The message is written from the parsed number, so 1e3 comes out as
  // 1000.0.
  const Caso u32[] = {
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"5.0", "invalid type: floating point `5.0`, expected u32"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32"},
      {"2.5", "invalid type: floating point `2.5`, expected u32"},
      {"\"7\"", "invalid type: string \"7\", expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"[]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
      {"4294967295", "<accepted>"},
      {"0", "<accepted>"},
  };
  for (const auto& c : u32) EXPECT_EQ(erro_de<std::uint32_t>(c.texto), c.esperado) << c.texto;
  EXPECT_EQ(erro_de<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(erro_de<std::uint8_t>("255"), "<accepted>");
  EXPECT_EQ(erro_de<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(erro_de<std::int16_t>("-32769"), "invalid value: integer `-32769`, expected i16");
  EXPECT_EQ(erro_de<std::int16_t>("32768"), "invalid value: integer `32768`, expected i16");
  EXPECT_EQ(erro_de<std::int16_t>("-32768"), "<accepted>");
  // This is 2^63, one above the largest i64. It still fits an unsigned 64-bit integer, so the
  // message shows it exactly.
  EXPECT_EQ(erro_de<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(erro_de<std::uint64_t>("18446744073709551615"), "<accepted>");
  // Beyond 64 bits the number is kept as a floating point, as any JSON reader does.
  EXPECT_EQ(erro_de<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
}

TEST(Json, TextosDasOutrasRecusas) {
  EXPECT_EQ(erro_de<std::string>("5"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(erro_de<bool>("\"a\\\"b\""), "invalid type: string \"a\\\"b\", expected a boolean");
  // The element's own error comes out unchanged, with no index or mention of the list.
  EXPECT_EQ(erro_de<std::vector<std::uint16_t>>("[1,-2]"), "invalid value: integer `-2`, expected u16");
  EXPECT_EQ(erro_de<std::vector<std::string>>("\"x\""), "invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(erro_de<float>("\"x\""), "invalid type: string \"x\", expected f32");
  EXPECT_EQ(erro_de<float>("3"), "<accepted>");
  // 1e39 fits a double but not a float, whose limit is near 3.4e38. It becomes infinity rather
  // than an error.
  EXPECT_EQ(*ler<float>(j("1e39")), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*ler<float>(j("-1e39")), -std::numeric_limits<float>::infinity());
  // As a double this literal lies slightly above the largest float, and rounding to nearest must
  // bring it back to that value, not to infinity.
  EXPECT_EQ(*ler<float>(j("3.4028235e38")), std::numeric_limits<float>::max());
  EXPECT_EQ(*ler<float>(j("0.1")), 0.1f);
  using Par = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(erro_de<Par>("[1]"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(erro_de<Par>("[1,2,3]"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(erro_de<Par>("[1,2]"), "<accepted>");
  EXPECT_EQ(texto_de_double(1e300), "1e300");
  EXPECT_EQ(texto_de_double(0.001), "0.001");
  EXPECT_EQ(texto_de_double(1.5e-7), "1.5e-7");
  // Whole numbers keep a ".0", so they still read as floating point in the messages.
  EXPECT_EQ(texto_de_double(-2.0), "-2.0");
}

// A hostile array claims room by its length alone: the list is sized by what was read, so a
// refusal at the first element allocates nothing near the array's length in records.
TEST(Json, ListaNaoReservaPeloTamanhoQueOArrayDiz) {
  // Built before the measurement starts, so its own large allocation is not counted.
  const Json muitos = Json(Json::array_t(200000, Json(nullptr)));
  std::size_t maior = 0;
  qz::Resultado<std::vector<Trecho>> lido;
  // Only the read runs inside the measured call; lido lives outside it so that the result can be
  // checked afterwards.
  maior = qz::teste::maior_alocacao_durante([&] { lido = ler<std::vector<Trecho>>(muitos); });
  ASSERT_FALSE(lido);
  EXPECT_EQ(lido.error(), "invalid type: null, expected struct TrechoDaTela");
  // Each record holds two 64-bit numbers, so room for 200000 of them would take at least 3,200,000
  // bytes, far above this limit.
  EXPECT_LT(maior, 4096u) << "room for 200000 records was asked for before any was read";

  auto bons = ler<std::vector<std::uint16_t>>(j("[1,2,3]"));
  ASSERT_TRUE(bons);
  EXPECT_EQ(*bons, (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST(Json, RegistroNasDuasFormas) {
  // Members may come in any order, and one that Trecho does not describe is skipped.
  auto obj = ler<Trecho>(j(R"({"duracao":9,"arquivos":["a"],"offset":3,"extra":1})"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->arquivos, std::vector<std::string>{"a"});
  EXPECT_EQ(obj->offset, 3u);
  EXPECT_EQ(obj->duracao, 9u);
  auto arr = ler<Trecho>(j(R"([["a","b"],3,9])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->arquivos.size(), 2u);

  struct Caso {
    const char* texto;
    const char* erro;
  };
  // The last case has two wrong values and lacks a field. The error is about offset, which comes
  // first in the text, although arquivos is declared first.
  const Caso casos[] = {
      {"[]", "invalid length 0, expected struct TrechoDaTela with 3 elements"},
      {"[[\"a\"],1]", "invalid length 2, expected struct TrechoDaTela with 3 elements"},
      {"[[\"a\"],1,2,3]", "invalid length 4, expected fewer elements in array"},
      {"[[\"a\"],-1,2]", "invalid value: integer `-1`, expected u64"},
      {"{\"arquivos\":[],\"offset\":1}", "missing field `duracao`"},
      {"{\"arquivos\":[],\"offset\":1,\"offset\":2,\"duracao\":0}", "duplicate field `offset`"},
      {"5", "invalid type: integer `5`, expected struct TrechoDaTela"},
      {"{\"offset\":\"x\",\"arquivos\":5}", "invalid type: string \"x\", expected u64"},
  };
  for (const auto& c : casos) EXPECT_EQ(erro_de<Trecho>(c.texto), c.erro) << c.texto;
}

TEST(Json, OpcionaisPadroesEFechados) {
  auto r = ler<ComOpcional>(j(R"({"a":1})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->b.has_value());
  EXPECT_EQ(r->c, 7);
  // The array form needs all three elements, even though b and c may be left out of an object.
  EXPECT_EQ(erro_de<ComOpcional>("[1]"), "invalid length 1, expected struct ComOpcional with 3 elements");
  // An explicit null is accepted for the optional b, and a given c replaces the default.
  auto com_nulo = ler<ComOpcional>(j(R"({"a":1,"b":null,"c":2})"));
  ASSERT_TRUE(com_nulo);
  EXPECT_EQ(com_nulo->c, 2);
  EXPECT_EQ(erro_de<Fechado>("[true]"), "invalid type: sequence, expected struct Fechado");
  EXPECT_EQ(erro_de<Fechado>(R"({"x":true,"y":1})"), "unknown field `y`, expected `x`");
}

TEST(Json, AnaliseEstrita) {
  EXPECT_FALSE(analisar("{\"a\":1} x"));
  EXPECT_FALSE(analisar(""));
  EXPECT_FALSE(analisar("\xEF\xBB\xBF{}"));
  EXPECT_TRUE(analisar("\xEF\xBB\xBF{}", {.aceitar_bom = true}));
  EXPECT_FALSE(analisar("[1,]"));
  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte.
  EXPECT_FALSE(analisar("\"\xC3\x28\""));
  // Nesting of 128 levels is the deepest accepted; the extra pair of brackets below makes 129.
  std::string fundo(128, '['), fim(128, ']');
  EXPECT_TRUE(analisar(fundo + fim));
  auto demais = analisar("[" + fundo + fim + "]");
  ASSERT_FALSE(demais);
  EXPECT_NE(demais.error().find("recursion limit exceeded"), std::string::npos);
  // Very deep input is refused without exhausting the stack.
  EXPECT_FALSE(analisar(std::string(100000, '[')));
  // A number too large for a double is refused in the program's own words, wherever it is.
  struct Grande {
    const char* texto;
    const char* erro;
  };
  // The column is that of the number's last character: in "[-1e999]" the number fills columns 2 to
  // 7. Lines and columns count from 1, and the column starts again after a line break.
  for (const auto& c : {Grande{"1e400", "number out of range at line 1 column 5"},
                        Grande{"[-1e999]", "number out of range at line 1 column 7"},
                        Grande{"{\"a\":\n 2e308}", "number out of range at line 2 column 6"}}) {
    auto r = analisar(c.texto);
    ASSERT_FALSE(r) << c.texto;
    EXPECT_EQ(r.error(), c.erro) << c.texto;
  }
  EXPECT_TRUE(analisar("1.7976931348623157e308"));
  auto e = analisar("{\"a\":\n tru}");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("line 2"), std::string::npos) << e.error();
}

TEST(Json, MembrosRepetidosFicamParaOLeitor) {
  // Parsing keeps both members named b, in their order, which lets the record reader report
  // duplicates. normalizar then sorts the names and keeps the last value, so b is 3.
  auto v = j(R"({"b":1,"a":2,"b":3})");
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(escrever(v), R"({"b":1,"a":2,"b":3})");
  EXPECT_EQ(escrever(normalizar(v)), R"({"a":2,"b":3})");
}

TEST(Json, EscritaDeNumeros) {
  Json o = Json::object();
  // f32 writes the shortest text that names the float, 0.1, not the digits of its widened double.
  // NaN and infinity have no JSON form and become null.
  o["f"] = f32(0.1f);
  o["g"] = f32(1.0f);
  o["n"] = f32(std::numeric_limits<float>::quiet_NaN());
  o["d"] = f64(std::numeric_limits<double>::infinity());
  o["t"] = "ação\x01";
  EXPECT_EQ(escrever(o), "{\"f\":0.1,\"g\":1.0,\"n\":null,\"d\":null,\"t\":\"ação\\u0001\"}");
  // FF cannot occur in UTF-8, so the writer puts the replacement character U+FFFD, bytes EF BF BD,
  // in its place.
  EXPECT_EQ(escrever(Json(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
}

// The public JSONTestSuite corpus (kept beside this file, see json-test-suite/ORIGEM.md): every
// n_* refused, every i_* survived, every y_* accepted.
TEST(Json, CorpusJsonTestSuite) {
  const char* raiz = std::getenv("QZ_RAIZ");
  // Must stop the test here: building a path from a null pointer is undefined.
  ASSERT_NE(raiz, nullptr);
  std::filesystem::path pasta =
      std::filesystem::path(raiz) / "libs" / "qz-comum" / "tests" / "json-test-suite" / "test_parsing";
  ASSERT_TRUE(std::filesystem::exists(pasta)) << pasta;
  int n = 0, y = 0, i = 0;
  for (const auto& e : std::filesystem::directory_iterator(pasta)) {
    // Binary mode, because some of these files hold invalid bytes that must reach the parser
    // unchanged.
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string nome = e.path().filename().string();
    auto r = analisar(ss.str());
    if (nome.rfind("n_", 0) == 0) {
      EXPECT_FALSE(r.has_value()) << nome;
      ++n;
    } else if (nome.rfind("y_", 0) == 0) {
      EXPECT_TRUE(r.has_value()) << nome << ": " << (r ? "" : r.error());
      ++y;
    } else {
      ++i;  // either answer is fine; it must not crash
    }
  }
  // The totals catch an empty or incomplete folder, over which the loop would otherwise pass
  // without testing anything.
  EXPECT_EQ(n, 188);
  EXPECT_EQ(y, 95);
  EXPECT_EQ(i, 35);
}

}  // namespace

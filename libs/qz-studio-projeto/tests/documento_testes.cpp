/*
 * Checks how a project document is written, read and compared. conferir_cabecalho needs valid JSON
 * but judges just the format name and version, while ler_documento also checks the types and
 * repeats of the members it knows. A new project is written in record form, with a fixed key
 * order, and later saves rewrite it in value form, with sorted keys. The expected texts are
 * compared byte for byte, so a change in spacing, escaping or number style fails them. Tables pair
 * an input with its result, and a failing row prints the input.
 */
#include "qz-studio-projeto/documento.hpp"

#include <gtest/gtest.h>

#include "ajuda.hpp"
#include "qz-studio-projeto/biblioteca.hpp"

namespace qz::projeto {
namespace {

using teste::PastaTemporaria;

using teste::json;

// Each bracket pair is one nesting level and the inner text adds none, so a count of 2 gives [[1]]
// and two levels.
std::string aninhado(std::size_t niveis, std::string_view dentro = "1") {
  std::string s;
  for (std::size_t i = 0; i < niveis; ++i) s += "[";
  s += dentro;
  for (std::size_t i = 0; i < niveis; ++i) s += "]";
  return s;
}

// The name packs the escaping cases into one string: a quote, a tab, a control byte, accented
// letters and a slash.
Documento documento_de_exemplo() {
  Documento d;
  d.formato = "qz-studio";
  d.versao = 1;
  d.id = "0b6f6c1e-8a8b-4c1f-9d53-2f1e4c3a5b7d";
  d.nome = "Ensaio \"ao\tvivo\x01 ção/";
  d.tipo = TipoDoProjeto::passagem;
  d.criado_em = "2025-03-14";
  return d;
}

TEST(DocumentoForma, NovoDocumentoEmFormaDeRegistroByteAByte) {
  // In this raw string the backslashes are real output. The tab gets its short escape, byte 0x01
  // the long one because JSON has no short form for it, and the accented letters and slash stay as
  // they are. A missing session is still written, as null.
  const std::string esperado = R"({
  "formato": "qz-studio",
  "versao": 1,
  "id": "0b6f6c1e-8a8b-4c1f-9d53-2f1e4c3a5b7d",
  "nome": "Ensaio \"ao\tvivo\u0001 ção/",
  "tipo": "passagem",
  "criado_em": "2025-03-14",
  "tomadas": [],
  "sessao": null
})";
  EXPECT_EQ(documento_em_json(documento_de_exemplo()), esperado);
}

TEST(DocumentoForma, RegistroComTomadaESessaoDeixaASessaoEmOrdemDeBytes) {
  Documento d = documento_de_exemplo();
  d.nome = "Ensaio";
  d.tomadas.push_back(Tomada{7, "Mesa USB", 44100, 10, {{2, "Baixo", "Audio/Take 7/Baixo.wav"}}});
  // z comes before a and y before b, so the expected text shows the session being sorted while the
  // typed members keep their fixed order.
  d.sessao = json(R"({"z": [], "a": {"y": 1, "b": -2}})");
  const std::string esperado = R"({
  "formato": "qz-studio",
  "versao": 1,
  "id": "0b6f6c1e-8a8b-4c1f-9d53-2f1e4c3a5b7d",
  "nome": "Ensaio",
  "tipo": "passagem",
  "criado_em": "2025-03-14",
  "tomadas": [
    {
      "numero": 7,
      "aparelho": "Mesa USB",
      "taxa": 44100,
      "quadros": 10,
      "faixas": [
        {
          "canal": 2,
          "nome": "Baixo",
          "arquivo": "Audio/Take 7/Baixo.wav"
        }
      ]
    }
  ],
  "sessao": {
    "a": {
      "b": -2,
      "y": 1
    },
    "z": []
  }
})";
  EXPECT_EQ(documento_em_json(d), esperado);
  // The record form reads back to the same document.
  auto lido = ler_documento(esperado);
  ASSERT_TRUE(lido) << lido.error();
  EXPECT_EQ(lido->tomadas, d.tomadas);
  // The session was given with z first and the text has a first, so it needs a comparison that
  // ignores key order.
  EXPECT_TRUE(valores_iguais(*lido->sessao, *d.sessao));
}

// A project's life through the library: created in record form, then an outside writer adds a
// member of its own, a session is saved and a take appended, each rewrite in value form. Both
// forms are checked byte by byte here and re-read by Python's json, which must see no repeated
// key and print the same bytes.
TEST(DocumentoForma, FormasDeRegistroEValorRelidasPorOutroLeitor) {
  PastaTemporaria tmp;
  auto resumo = criar_projeto(tmp.caminho(), "Ensaio", TipoDoProjeto::mesa, "2025-03-14",
                              "0b6f6c1e-8a8b-4c1f-9d53-2f1e4c3a5b7d");
  ASSERT_TRUE(resumo) << resumo.error();
  const fs::path doc = tmp / "Ensaio 2025-03-14" / "Ensaio.dorevera";
  const std::string registro = teste::ler(doc);
  EXPECT_EQ(registro, R"({
  "formato": "qz-studio",
  "versao": 1,
  "id": "0b6f6c1e-8a8b-4c1f-9d53-2f1e4c3a5b7d",
  "nome": "Ensaio",
  "tipo": "mesa",
  "criado_em": "2025-03-14",
  "tomadas": [],
  "sessao": null
})");
  teste::escrever(tmp / "registro.json", registro);

  std::string com_extra = registro;
  // The last brace closes the root object, so the member lands at its end. Byte 0x7f is escaped
  // here, and the rewrite is expected to give it back raw.
  com_extra.insert(com_extra.rfind('}'), ",\n  \"extra\": {\"y\": [1, -2, 0.25, 1e-07, \"\\u007f\"]}\n");
  teste::escrever(doc, com_extra);

  Json sessao = json(R"({"zoom": 1.5, "taxa": 48000, "marcas": {},
    "faixas": [{"regioes": [{"offset": 0, "inicio": 0, "duracao": 48000, "arquivo": "Audio/Take 1/Voz.wav"}],
                "id": "v"}]})");
  // Both calls rewrite the same file, so the append has to keep the session that the save put
  // there.
  ASSERT_TRUE(salvar_projeto(doc, sessao, "2025-03-14T10:00:00.000Z"));
  ASSERT_TRUE(acrescentar_tomada(doc, Tomada{1, "Mesa USB", 48000, 48000, {{3, "Voz", "Audio/Take 1/Voz.wav"}}}));
  const std::string valor = teste::ler(doc);
  // Sorting reaches each level, from the root down to the region. The foreign member extra
  // survives both rewrites, and its numbers keep their kind and style.
  EXPECT_EQ(valor, "{\n"
                   "  \"criado_em\": \"2025-03-14\",\n"
                   "  \"extra\": {\n"
                   "    \"y\": [\n"
                   "      1,\n"
                   "      -2,\n"
                   "      0.25,\n"
                   "      1e-07,\n"
                   "      \"\x7f\"\n"
                   "    ]\n"
                   "  },\n"
                   "  \"formato\": \"qz-studio\",\n"
                   "  \"id\": \"0b6f6c1e-8a8b-4c1f-9d53-2f1e4c3a5b7d\",\n"
                   "  \"nome\": \"Ensaio\",\n"
                   "  \"sessao\": {\n"
                   "    \"faixas\": [\n"
                   "      {\n"
                   "        \"id\": \"v\",\n"
                   "        \"regioes\": [\n"
                   "          {\n"
                   "            \"arquivo\": \"Audio/Take 1/Voz.wav\",\n"
                   "            \"duracao\": 48000,\n"
                   "            \"inicio\": 0,\n"
                   "            \"offset\": 0\n"
                   "          }\n"
                   "        ]\n"
                   "      }\n"
                   "    ],\n"
                   "    \"marcas\": {},\n"
                   "    \"taxa\": 48000,\n"
                   "    \"zoom\": 1.5\n"
                   "  },\n"
                   "  \"tipo\": \"mesa\",\n"
                   "  \"tomadas\": [\n"
                   "    {\n"
                   "      \"aparelho\": \"Mesa USB\",\n"
                   "      \"faixas\": [\n"
                   "        {\n"
                   "          \"arquivo\": \"Audio/Take 1/Voz.wav\",\n"
                   "          \"canal\": 3,\n"
                   "          \"nome\": \"Voz\"\n"
                   "        }\n"
                   "      ],\n"
                   "      \"numero\": 1,\n"
                   "      \"quadros\": 48000,\n"
                   "      \"taxa\": 48000\n"
                   "    }\n"
                   "  ],\n"
                   "  \"versao\": 1\n"
                   "}");
  teste::escrever(tmp / "valor.json", valor);

  // A name full of escapes, in both forms.
  Documento d = documento_de_exemplo();
  teste::escrever(tmp / "escapes-registro.json", documento_em_json(d));
  Json v = json(documento_em_json(d));
  teste::escrever(tmp / "escapes-valor.json", valor_em_json(v));

  // Each argument joins the form's name and the path with a colon, and is quoted whole so that a
  // path with spaces stays in one piece.
  const std::string comando = teste::python() + " " + teste::aspas(teste::pasta_dos_testes() / "reler_documentos.py") +
                              " " + teste::aspas("registro:" + (tmp / "registro.json").string()) + " " +
                              teste::aspas("valor:" + (tmp / "valor.json").string()) + " " +
                              teste::aspas("registro:" + (tmp / "escapes-registro.json").string()) + " " +
                              teste::aspas("valor:" + (tmp / "escapes-valor.json").string());
  EXPECT_EQ(teste::executar(comando), 0);
}

// The text is parsed to its end: trailing whitespace passes, but a second value, a trailing comma,
// or a raw control byte or lone surrogate in an unrelated member fails it. A missing id, name or
// kind is no obstacle here.
TEST(DocumentoCabecalho, TabelaDeAceitesERecusas) {
  struct Caso {
    std::string texto;
    bool aceito;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // versao must be written as an integer from 1 to 4294967295, the largest 32-bit value, so 0,
  // 4294967296, "1", 1.0 and 1e0 are refused. formato must match exactly, down to case and
  // trailing space. A UTF-8 byte order mark in front is refused too.
  const std::vector<Caso> casos = {
      {R"({"formato": "qz-studio", "versao": 1})", true},
      {R"({"formato": "qz-studio", "versao": 2, "outra": [1, {}]})", true},
      {R"({"formato": "qz-studio", "versao": 4294967295})", true},
      {"{\"formato\": \"qz-studio\", \"versao\": 1} \n\r\t ", true},
      {R"({"formato": "qz-studio", "versao": 0})", false},
      {R"({"formato": "qz-studio", "versao": 1.0})", false},
      {R"({"formato": "qz-studio", "versao": 1e0})", false},
      {R"({"formato": "qz-studio", "versao": "1"})", false},
      {R"({"formato": "qz-studio", "versao": -1})", false},
      {R"({"formato": "qz-studio", "versao": null})", false},
      {R"({"formato": "qz-studio", "versao": 4294967296})", false},
      {R"({"formato": "qz-studio"})", false},
      {R"({"versao": 1})", false},
      {R"({"formato": "QZ-Studio", "versao": 1})", false},
      {R"({"formato": "qz-studio ", "versao": 1})", false},
      {R"([{"formato": "qz-studio", "versao": 1}])", false},
      {bom + R"({"formato": "qz-studio", "versao": 1})", false},
      {"", false},
      {"   ", false},
      {R"({"formato": "qz-studio", "versao": 1} x)", false},
      {R"({"formato": "qz-studio", "versao": 1}{})", false},
      {R"({"formato": "qz-studio", "versao": 1,})", false},
      {"{\"formato\": \"qz-studio\", \"versao\": 1, \"n\": \"a\x01\"}", false},
      {"{\"formato\": \"qz-studio\", \"versao\": 1, \"n\": \"\\ud800\"}", false},
      // The last of repeated keys is the one that counts.
      {R"({"formato": "outro", "versao": 0, "formato": "qz-studio", "versao": 3})", true},
      {R"({"formato": "qz-studio", "versao": 1, "versao": 0})", false},
  };
  for (const auto& c : casos) {
    auto r = conferir_cabecalho(c.texto);
    EXPECT_EQ(r.has_value(), c.aceito) << c.texto;
  }
  auto r = conferir_cabecalho(R"({"versao": 9, "formato": "qz-studio", "versao": 5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->versao, 5u);
}

// The root object counts, so 126 arrays under a key make 127 levels and pass, while 127 arrays
// make 128 and fail. An unknown key is measured like the session, so nesting in a value the reader
// has no use for still counts.
TEST(DocumentoLeitura, ProfundidadeDe127NiveisPassaE128NaoEmQualquerParte) {
  const std::string base = R"("formato": "qz-studio", "versao": 1, "id": "i", "nome": "n", "tipo": "vs", "criado_em": "d")";
  for (const char* chave : {"desconhecida", "sessao"}) {
    // The root object is the first level; the value under the key adds the rest.
    const std::string cabe = "{" + base + ", \"" + chave + "\": " + aninhado(126) + "}";
    const std::string passa = "{" + base + ", \"" + chave + "\": " + aninhado(127) + "}";
    EXPECT_TRUE(conferir_cabecalho(cabe)) << chave;
    EXPECT_TRUE(ler_documento(cabe)) << chave;
    EXPECT_FALSE(conferir_cabecalho(passa)) << chave;
    EXPECT_FALSE(ler_documento(passa)) << chave;
  }
}

// A known member may not repeat at the root, in a take or in a track, even with equal values;
// unknown ones may. tomadas can be left out, but when present it must be an array of objects, so
// null is refused.
TEST(DocumentoLeitura, TabelaDoLeitorEstrito) {
  // Has no braces, so each case can append members, starting with a comma, before the object is
  // closed.
  const std::string base = R"("formato": "qz-studio", "versao": 1, "id": "i", "nome": "n", "tipo": "vs", "criado_em": "d")";
  const std::string tomada = R"({"numero": 1, "aparelho": "a", "taxa": 48000, "quadros": 5, "faixas": []})";
  struct Caso {
    std::string resto;  // members after the base
    bool lido;
  };
  // Number limits follow the field widths: quadros accepts 18446744073709551615 and refuses one
  // more, canal accepts 65535 and refuses 65536, and numero refuses 4294967296. An empty faixas
  // list is fine, a missing one is not. sessao may be an array, as its shape is not checked here.
  const std::vector<Caso> casos = {
      {"", true},
      {R"(, "nome": "outro")", false},
      {R"(, "tipo": "vs")", false},
      {R"(, "tomadas": [], "tomadas": [])", false},
      {R"(, "tomadas": null)", false},
      {R"(, "tomadas": {})", false},
      {", \"tomadas\": [" + tomada + "]", true},
      {R"(, "tomadas": [{"numero": 1, "aparelho": "a", "taxa": 48000, "quadros": 5}])", false},
      {R"(, "tomadas": [[1, "a", 48000, 5, []]])", false},
      {R"(, "tomadas": [{"numero": 1, "numero": 2, "aparelho": "a", "taxa": 1, "quadros": 5, "faixas": []}])", false},
      {R"(, "tomadas": [{"numero": 1, "aparelho": "a", "taxa": 1, "quadros": 18446744073709551615, "faixas": []}])", true},
      {R"(, "tomadas": [{"numero": 1, "aparelho": "a", "taxa": 1, "quadros": 18446744073709551616, "faixas": []}])", false},
      {R"(, "tomadas": [{"numero": 4294967296, "aparelho": "a", "taxa": 1, "quadros": 5, "faixas": []}])", false},
      {R"(, "tomadas": [{"numero": 1, "aparelho": "a", "taxa": 1, "quadros": 5, "x": {"y": [null]}, "faixas": [{"canal": 65535, "nome": "v", "arquivo": "f"}]}])", true},
      {R"(, "tomadas": [{"numero": 1, "aparelho": "a", "taxa": 1, "quadros": 5, "faixas": [{"canal": 65536, "nome": "v", "arquivo": "f"}]}])", false},
      {R"(, "tomadas": [{"numero": 1, "aparelho": "a", "taxa": 1, "quadros": 5, "faixas": [{"canal": 1, "nome": "v"}]}])", false},
      {R"(, "tomadas": [{"numero": 1, "aparelho": "a", "taxa": 1, "quadros": 5, "faixas": [{"canal": 1, "nome": "v", "nome": "w", "arquivo": "f"}]}])", false},
      {R"(, "sessao": null)", true},
      {R"(, "sessao": [1, 2])", true},
      {R"(, "sessao": {"a": 1}, "sessao": {"a": 1})", false},
      {R"(, "outra": 1, "outra": 2, "mais": {"x": [1, 2, {"y": null}]})", true},
  };
  for (const auto& c : casos) {
    auto r = ler_documento("{" + base + c.resto + "}");
    EXPECT_EQ(r.has_value(), c.lido) << c.resto << (r ? "" : " -> " + r.error());
  }
  // Required keys, one missing at a time.
  for (const char* chave : {"formato", "versao", "id", "nome", "tipo", "criado_em"}) {
    // Parsed afresh in each pass, so exactly one key is missing each time.
    Json v = json("{" + base + "}");
    v.erase(chave);
    auto r = ler_documento(qz::json::escrever(v));
    ASSERT_FALSE(r) << chave;
    EXPECT_EQ(r.error(), std::string("missing field `") + chave + "`");
  }
  // Kinds by their exact strings.
  for (const char* tipo : {"mesa", "passagem", "vs", "vazio"}) {
    Json v = json("{" + base + "}");
    v["tipo"] = tipo;
    auto r = ler_documento(qz::json::escrever(v));
    ASSERT_TRUE(r) << tipo;
    EXPECT_EQ(qz::json::nome_da_variante(r->tipo), tipo);
  }
  for (const char* tipo : {"Mesa", "VS", "", "outro"}) {
    Json v = json("{" + base + "}");
    v["tipo"] = tipo;
    EXPECT_FALSE(ler_documento(qz::json::escrever(v))) << tipo;
  }
  EXPECT_FALSE(ler_documento("[" + base.substr(0, 0) + "]"));
}

// The header check lets the last value count, while the strict reader stops at the repeat. Passing
// the first is therefore no promise that the document can be read.
TEST(DocumentoLeitura, RepetirONomePassaNoCabecalhoMasNaoNoLeitorEstrito) {
  const std::string texto =
      R"({"formato": "qz-studio", "versao": 1, "id": "i", "nome": "a", "nome": "b", "tipo": "vs", "criado_em": "d"})";
  EXPECT_TRUE(conferir_cabecalho(texto));
  auto r = ler_documento(texto);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `nome`");
}

// Absent and null sessions both read as an empty optional, so a caller has one case to handle.
// tomadas differs: absent gives an empty list, but null is an error.
TEST(DocumentoLeitura, SessaoAusenteOuNulaETomadasAusentes) {
  const std::string base = R"({"formato": "qz-studio", "versao": 1, "id": "i", "nome": "n", "tipo": "vs", "criado_em": "d")";
  auto sem = ler_documento(base + "}");
  ASSERT_TRUE(sem);
  EXPECT_FALSE(sem->sessao);
  EXPECT_TRUE(sem->tomadas.empty());
  auto nula = ler_documento(base + R"(, "sessao": null})");
  ASSERT_TRUE(nula);
  EXPECT_FALSE(nula->sessao);
  // Inside the session, repeated keys are the front-end's business: the last one holds.
  auto livre = ler_documento(base + R"(, "sessao": {"b": 1, "a": {"x": 1, "x": 2}}})");
  ASSERT_TRUE(livre);
  // Keys come out sorted although b was first in the text.
  EXPECT_EQ(qz::json::escrever(*livre->sessao), R"({"a":{"x":2},"b":1})");
}

// regioes_da_sessao raises no error on bad input; it skips what it cannot use and goes on. A track
// is left out when fone is the boolean true, so "true" and 1 keep it. The order is by track, then
// by place in the track.
TEST(DocumentoSessao, TabelaDeRegioes) {
  struct Caso {
    std::string faixas;
    std::vector<RegiaoDaSessao> esperadas;
  };
  const std::string r1 = R"({"arquivo": "a.wav", "inicio": 10, "offset": 2, "duracao": 30})";
  // inicio, offset and duracao read as 0 unless they are non-negative integers that fit 64 bits,
  // so 10.0, 1e3, -5, "7" and 18446744073709551616 all give 0, as does a missing one. A region
  // without a string arquivo is dropped, and its neighbours are kept. An object where the track
  // list should be gives an empty result.
  const std::vector<Caso> casos = {
      {"[{\"regioes\": [" + r1 + "]}]", {{"a.wav", 10, 2, 30}}},
      {"[{\"fone\": true, \"regioes\": [" + r1 + "]}]", {}},
      {"[{\"fone\": \"true\", \"regioes\": [" + r1 + "]}]", {{"a.wav", 10, 2, 30}}},
      {"[{\"fone\": 1, \"regioes\": [" + r1 + "]}]", {{"a.wav", 10, 2, 30}}},
      {"[{\"fone\": false, \"regioes\": [" + r1 + "]}]", {{"a.wav", 10, 2, 30}}},
      {R"([{"regioes": [{"arquivo": "b", "inicio": 10.0, "offset": 1e3, "duracao": -5}]}])", {{"b", 0, 0, 0}}},
      {R"([{"regioes": [{"arquivo": "b", "inicio": "7", "offset": null, "duracao": 18446744073709551615}]}])",
       {{"b", 0, 0, 18446744073709551615ull}}},
      {R"([{"regioes": [{"arquivo": "b", "inicio": 18446744073709551616}]}])", {{"b", 0, 0, 0}}},
      {R"([{"regioes": [{"arquivo": 5, "inicio": 1}, {"inicio": 1}, 7, {"arquivo": "c"}]}])", {{"c", 0, 0, 0}}},
      {R"([{"regioes": {"arquivo": "x"}}, 3, "t", {"outra": 1}, {"regioes": [{"arquivo": "d", "duracao": 4}]}])",
       {{"d", 0, 0, 4}}},
      {R"([{"regioes": [{"arquivo": "p1"}, {"arquivo": "p2"}]}, {"regioes": [{"arquivo": "s1"}]}])",
       {{"p1", 0, 0, 0}, {"p2", 0, 0, 0}, {"s1", 0, 0, 0}}},
      {R"({"regioes": []})", {}},
  };
  for (const auto& c : casos) EXPECT_EQ(regioes_da_sessao(json(c.faixas)), c.esperadas) << c.faixas;
}

// Numbers compare by kind and value, at depth too: 1 and 1.0 differ, while 0.5 and 5e-1 are equal.
TEST(DocumentoValor, IgualdadeEstruturalSensivelAoTipoDeNumero) {
  struct Caso {
    std::string a, b;
    bool iguais;
  };
  // Key order in objects does not count, order in arrays does. A missing member is not equal to
  // one holding null, and escapes are decoded before strings are compared.
  const std::vector<Caso> casos = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"-1", "-1", true},
      {"-1", "-1.0", false},
      {"0.5", "5e-1", true},
      {"0", "-0", true},
      {R"({"a": 1, "b": [1, 2]})", R"({"b": [1, 2], "a": 1})", true},
      {R"({"a": 1, "b": [1, 2]})", R"({"b": [2, 1], "a": 1})", false},
      {R"({"a": 1})", R"({"a": 1, "b": null})", false},
      {R"({"a": {"x": [true, null, "t"]}})", R"({"a": {"x": [true, null, "t"]}})", true},
      {R"({"a": {"x": [true, null, "t"]}})", R"({"a": {"x": [true, null, "T"]}})", false},
      {R"({"a": {"x": 1}})", R"({"a": {"x": 1.0}})", false},
      {R"("é")", R"("\u00e9")", true},
      {"[]", "{}", false},
      {"null", "false", false},
  };
  for (const auto& c : casos) EXPECT_EQ(valores_iguais(json(c.a), json(c.b)), c.iguais) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace qz::projeto

// The state tree: reassembly of pieces (never with a hole), unpacking with its limits, the
// console's UBJSON dialect (checked against py-ubjson where the forms are standard), the flat
// map and the graphic EQs' source lists.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "mesas/studiolive/tests/studiolive_ajuda.hpp"
#include "mesas/studiolive/ucnet_estado.hpp"

using namespace qz::mesas;
using namespace qz::mesas::teste_sl;

namespace {

TEST(Montagem, Pedacos) {
  MontagemDePedacos m;
  const Bytes a = bytes("abc"), b = bytes("def"), c = bytes("ghi");
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 0, 9, a));
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 3, 9, b));
  auto r = reunir_pedacos_ucnet(m, 6, 9, c);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bytes("abcdefghi"));
  EXPECT_FALSE(m.em_curso);

  // Out of order, and overlapping.
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 0, 9, a));
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 6, 9, c));
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 2, 9, bytes("cd")));
  EXPECT_EQ(reunir_pedacos_ucnet(m, 4, 9, bytes("efg")), bytes("abcdefghi"));
}

TEST(Montagem, UmPedacoRepetidoNaoFechaUmBuraco) {
  MontagemDePedacos m;
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 0, 9, bytes("abc")));
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 3, 9, bytes("def")));
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 3, 9, bytes("def")));  // counted once: bytes 6..8 never came
  EXPECT_TRUE(m.em_curso);
  EXPECT_EQ(m.recebidos, 6u);
  EXPECT_EQ(reunir_pedacos_ucnet(m, 6, 9, bytes("ghi")), bytes("abcdefghi"));
}

TEST(Montagem, TotaisERecomecos) {
  MontagemDePedacos m;
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 0, 0, bytes("a")));
  EXPECT_FALSE(m.em_curso);
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 0, TOTAL_MAXIMO_UCNET + 1, bytes("a")));
  EXPECT_FALSE(m.em_curso);
  // Exactly 64 MiB is taken; the buffer grows only as far as the piece reaches.
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 0, TOTAL_MAXIMO_UCNET, bytes("a")));
  EXPECT_TRUE(m.em_curso);
  EXPECT_EQ(m.buffer.size(), 1u);
  // Another total starts over; the old assembly is lost.
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 2, 4, bytes("cd")));
  EXPECT_EQ(m.total, 4u);
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 0, 4, bytes("ab")));  // offset 0 starts over too
  EXPECT_EQ(reunir_pedacos_ucnet(m, 2, 4, bytes("cd")), bytes("abcd"));
  // After a completed assembly a piece at a non-zero offset starts a new one.
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 2, 4, bytes("cd")));
  EXPECT_EQ(m.recebidos, 2u);
  // Bytes past the total are dropped.
  EXPECT_EQ(reunir_pedacos_ucnet(m, 0, 2, bytes("xyz")), bytes("xy"));
}

TEST(Montagem, TabelaDeFaixasLimitada) {
  MontagemDePedacos m;
  const std::uint32_t total = 1u << 20;
  EXPECT_FALSE(reunir_pedacos_ucnet(m, 0, total, bytes("a")));
  for (std::uint32_t i = 1; i < 5000; ++i) (void)reunir_pedacos_ucnet(m, i * 2, total, bytes("a"));
  EXPECT_LE(m.faixas.size(), 4096u);
}

std::string erro(const EstadoAberto& e) { return e ? std::string("ok") : e.error().texto; }

EstadoAberto ubj(const Bytes& b, std::size_t* lidos = nullptr) {
  std::size_t pos = 0;
  auto r = ler_ubjson(b, pos);
  if (lidos) *lidos = pos;
  return r;
}

TEST(Ubjson, Marcadores) {
  EXPECT_EQ(*ubj(bytes({'U', 0xFF})), 255);
  EXPECT_EQ(*ubj(bytes({'i', 0xFF})), -1);
  EXPECT_EQ(*ubj(bytes({'I', 0x01, 0x00})), 256);
  EXPECT_EQ(*ubj(bytes({'l', 0xFF, 0xFF, 0xFF, 0xFE})), -2);
  EXPECT_EQ(*ubj(bytes({'L', 0, 0, 0, 1, 0, 0, 0, 0})), 4294967296LL);
  EXPECT_TRUE(ubj(bytes({'d', 0x7F, 0xC0, 0, 0}))->is_null());  // NaN
  EXPECT_EQ(*ubj(bytes({'d', 0x3F, 0x80, 0, 0})), 1.0);
  EXPECT_TRUE(ubj(bytes({'D', 0x7F, 0xF0, 0, 0, 0, 0, 0, 0}))->is_null());  // infinity
  EXPECT_EQ(*ubj(bytes({'C', 0xE9})), "\xC3\xA9");
  EXPECT_EQ(*ubj(bytes({'S', 'i', 2, 'o', 'k'})), "ok");
  EXPECT_EQ(*ubj(bytes({'H', 'U', 1, '7'})), "7");
  EXPECT_EQ(*ubj(bytes({'S', 'i', 1, 0xFF})), "\xEF\xBF\xBD");
  EXPECT_TRUE(ubj(bytes({'N'}))->is_null());
  EXPECT_EQ(*ubj(bytes({'T'})), true);
  EXPECT_EQ(*ubj(bytes({'F'})), false);
}

TEST(Ubjson, Recipientes) {
  std::size_t lidos = 0;
  EXPECT_EQ(*ubj(bytes({'[', '$', 'T', '#', 'U', 2}), &lidos), ValorUcnet::parse("[true,true]"));
  EXPECT_EQ(lidos, 6u);
  EXPECT_EQ(*ubj(bytes({'{', '#', 'i', 0xFB})), ValorUcnet::object());
  EXPECT_EQ(*ubj(bytes({'[', 'i', 1, 'S', 'i', 1, 'x', ']'})), ValorUcnet::parse(R"([1,"x"])"));
  EXPECT_EQ(*ubj(bytes({'[', '$', 'i', ']'})), ValorUcnet::array());  // a type without a count is not used
  EXPECT_EQ(*ubj(bytes({'[', '$', 'i', '#', 'i', 2, 5, 6})), ValorUcnet::parse("[5,6]"));
  EXPECT_EQ(*ubj(bytes({'{', 'i', 1, 'a', 'i', 1, 'i', 1, 'a', 'i', 2, '}'})), ValorUcnet::parse(R"({"a":2})"));
  EXPECT_EQ(*ubj(bytes({'{', '$', 'T', '#', 'i', 1, 'i', 1, 'k'})), ValorUcnet::parse(R"({"k":true})"));
  EXPECT_EQ(*ubj(bytes({'[', ']', 'Z'}), &lidos), ValorUcnet::array());  // bytes after the value
  EXPECT_EQ(lidos, 2u);
}

TEST(Ubjson, Erros) {
  // The byte 7A where a marker is expected, at position 10.
  EXPECT_EQ(erro(ubj(bytes({'[', 'i', 1, 'i', 2, 'i', 3, 'i', 4, 'T', 0x7A}))), "UBJSON: marcador 0x7a em 10");
  EXPECT_EQ(erro(ubj(bytes({'I', 1}))), "UBJSON curto em 1");
  EXPECT_EQ(erro(ubj(bytes({'S', 'i', 5, 'a'}))), "UBJSON curto em 3");
  EXPECT_EQ(erro(ubj(bytes({'S', 'i', 0xFF}))), "UBJSON: texto de tamanho negativo");
  EXPECT_EQ(erro(ubj(bytes({'S', 'T'}))), "UBJSON: tamanho com marcador 0x54");
  EXPECT_EQ(erro(ubj(bytes({'[', 'T'}))), "UBJSON curto em 2");
  EXPECT_EQ(erro(ubj(bytes({}))), "UBJSON curto em 0");
  EXPECT_FALSE(ubj(bytes({'I', 1})).error().limite);  // a short value is no attack
}

TEST(Ubjson, Limites) {
  auto limite = [](const EstadoAberto& e) { return !e && e.error().limite; };
  // 128 nested arrays are read, 129 are not.
  Bytes fundo(128, '[');
  fundo.insert(fundo.end(), 128, ']');
  EXPECT_TRUE(ubj(fundo));
  Bytes fundo_demais(129, '[');
  fundo_demais.insert(fundo_demais.end(), 129, ']');
  EXPECT_TRUE(limite(ubj(fundo_demais)));
  EXPECT_EQ(erro(ubj(fundo_demais)), "UBJSON: aninhamento passa de 128 em 129");
  // A count larger than the bytes that remain is refused before anything is built.
  EXPECT_TRUE(limite(ubj(bytes({'[', '#', 'l', 0x7F, 0xFF, 0xFF, 0xFF, 'Z'}))));
  EXPECT_TRUE(limite(ubj(bytes({'{', '#', 'L', 0x7F, 0, 0, 0, 0, 0, 0, 0}))));
  // Elements that take no bytes spend the value budget: a typed array of a billion nulls.
  EXPECT_TRUE(limite(ubj(bytes({'[', '$', 'Z', '#', 'l', 0x3B, 0x9A, 0xCA, 0x00}))));
  // Repeated typed arrays cannot multiply it either: each spends what the others left.
  Bytes muitas = {'['};
  for (int i = 0; i < 40; ++i) muitas.insert(muitas.end(), {'[', '$', 'T', '#', 'U', 200});
  muitas.push_back(']');
  EXPECT_TRUE(limite(ubj(muitas)));
  // What the values take in memory is counted: 16776000 trues would be 268 MB of nodes.
  auto v = ubj(estado_de_verdades("x", 16776000));
  ASSERT_TRUE(limite(v));
  EXPECT_TRUE(erro(v).starts_with("UBJSON: contagem 16776000 passa de 33554432 bytes de memória em ")) << erro(v);
  EXPECT_TRUE(ubj(estado_de_verdades("x", 1000)));
  // Texts and containers spend the same budget: many 1 KB texts in an array.
  Bytes textos = {'['};
  const std::string mil(1000, 'a');
  while (textos.size() < DESCOMPRIMIDO_MAXIMO_UCNET - 2000) {
    textos.push_back('S');
    ubjson_texto(textos, mil);
  }
  textos.push_back(']');
  EXPECT_TRUE(ubj(textos));  // 16 MiB of texts fit in 32 MiB
  Bytes vazias = {'['};
  while (vazias.size() < DESCOMPRIMIDO_MAXIMO_UCNET - 2) vazias.insert(vazias.end(), {'[', ']'});
  vazias.push_back(']');
  EXPECT_TRUE(erro(ubj(vazias)).starts_with("UBJSON: o estado passa de 33554432 bytes de memória em "));
}

TEST(Custo, ContaNosTextosERecipientes) {
  const std::size_t valor = sizeof(ValorUcnet);
  EXPECT_EQ(custo_de_valor_ucnet(ValorUcnet(1)), valor);
  EXPECT_EQ(custo_de_valor_ucnet(ValorUcnet("curto")), valor + sizeof(std::string));
  EXPECT_EQ(custo_de_valor_ucnet(ValorUcnet(std::string(100, 'x'))), valor + sizeof(std::string) + 101);
  EXPECT_EQ(custo_de_valor_ucnet(ValorUcnet::parse("[1,2]")), 3 * valor + sizeof(ValorUcnet::array_t));
  EXPECT_GT(custo_de_valor_ucnet(ValorUcnet::parse(R"({"a":1})")), 2 * valor + sizeof(ValorUcnet::object_t));
  EXPECT_GT(custo_de_entrada_ucnet(std::string(100, 'k'), ValorUcnet(1)), 100 + valor);
}

// The same document written by py-ubjson, an independent implementation of the standard forms.
TEST(Ubjson, ConfereComPyUbjson) {
  const char* python = std::getenv("QZ_PYTHON");
  const std::string doc =
      R"({"id":"Synchronize","n":[1,-2,300,70000,5000000000,0.25,-1.5e10,true,false,null],)"
      R"("s":"ação","vazio":{},"lista":[[],{"a":"b"}]})";
  const std::string cmd = std::string(python ? python : "/usr/bin/python3") +
                          " -c 'import sys,json,ubjson; sys.stdout.buffer.write(ubjson.dumpb(json.loads(sys.argv[1])))' '" +
                          doc + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  Bytes b;
  int c;
  while ((c = std::fgetc(p)) != EOF) b.push_back(static_cast<std::uint8_t>(c));
  if (::pclose(p) != 0) GTEST_SKIP() << "py-ubjson is not installed";
  auto v = ubj(b);
  ASSERT_TRUE(v) << v.error().texto;
  EXPECT_EQ(*v, ValorUcnet::parse(doc));
  // And what our writer makes, py-ubjson reads back (the round trip the peer relies on).
  EXPECT_EQ(*ubj(ubjson(ValorUcnet::parse(doc))), ValorUcnet::parse(doc));
}

TEST(AbrirZb, Desvios) {
  const ValorUcnet doc = ValorUcnet::parse(R"({"id":"Synchronize","x":1})");
  const Bytes z = zlib(ubjson(doc));
  EXPECT_EQ(*abrir_zb(z), doc);
  Bytes com_contagem = {9, 9, 9, 9};
  com_contagem.insert(com_contagem.end(), z.begin(), z.end());
  EXPECT_EQ(*abrir_zb(com_contagem), doc);  // the second try, after a 4-byte count
  Bytes quadro = montar_quadro_ucnet("ZB", carga_zb(doc), ENDERECO_UCNET);
  EXPECT_EQ(*abrir_zb(quadro), doc);  // a whole "ZB" frame: its 16 header bytes are skipped
  EXPECT_EQ(abrir_zb({}).error().texto, "estado sem zlib: ");
  EXPECT_TRUE(abrir_zb(bytes("junk, junk")).error().texto.starts_with("estado sem zlib: "));
  EXPECT_FALSE(abrir_zb(bytes("junk, junk")).error().limite);
  // A zlib bomb: 20 MiB of zeros in a few dozen kilobytes stops at the cap.
  const Bytes bomba = zlib(Bytes(20u << 20, 0), 9);
  EXPECT_LT(bomba.size(), 100000u);
  auto r = abrir_zb(bomba);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().limite);
  EXPECT_EQ(r.error().texto, "estado descomprimido passa de 16777216 bytes");
}

TEST(Achatar, ChavesECopias) {
  const auto raiz = ValorUcnet::parse(R"({"id":"Synchronize","shared":{"strings":[]},
    "values":{"top":1},
    "children":{"global":{"values":{"mixer_name":"StudioLive 32","obj":{"a":[1]}}},
                "line":{"children":{"ch1":{"values":{"volume":0.5},"strings":{"x":1}}}}}})");
  MapaDeEstado m;
  achatar_estado(raiz, "", m);
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("top"), 1);
  EXPECT_EQ(m.at("global/mixer_name"), "StudioLive 32");
  EXPECT_EQ(m.at("global/obj"), ValorUcnet::parse(R"({"a":[1]})"));
  EXPECT_EQ(m.at("line/ch1/volume"), 0.5);
}

TEST(Achatar, ComLimiteDeMemoria) {
  // Every key path repeats its ancestors' names: 2000 values under 100 levels named with 1000
  // letters each cost 200 MB as a map, from a tree of a few hundred kilobytes.
  ValorUcnet raiz = ValorUcnet::object();
  ValorUcnet* no = &raiz;
  for (int i = 0; i < 100; ++i) no = &(*no)["children"][std::string(1000, static_cast<char>('a' + i % 26))];
  for (int i = 0; i < 2000; ++i) (*no)["values"][fmt::format("v{}", i)] = i;
  MapaDeEstado m;
  std::size_t resta = MEMORIA_MAXIMA_DO_ESTADO_UCNET;
  EXPECT_FALSE(achatar_estado(raiz, "", m, resta));
  EXPECT_LT(m.size(), 400u);

  // What fits is counted exactly: the map's entries add up to what was spent, a repeated path once.
  const auto pequena = ValorUcnet::parse(R"({"values":{"a/b":"x","c":[1,2]},"children":{"a":{"values":{"b":"yy"}}}})");
  MapaDeEstado p;
  resta = 1000;
  ASSERT_TRUE(achatar_estado(pequena, "", p, resta));
  std::size_t soma = 0;
  for (const auto& [k, v] : p) soma += custo_de_entrada_ucnet(k, v);
  EXPECT_EQ(p.at("a/b"), "yy");
  EXPECT_EQ(1000 - resta, soma);
  resta = soma - 1;
  MapaDeEstado q;
  EXPECT_FALSE(achatar_estado(pequena, "", q, resta));
}

TEST(Geq, ListasDeFontes) {
  const auto raiz = ValorUcnet::parse(R"({"shared":{"strings":[["Main","Mix 1"],"nao",["Mix 2"]]},
    "children":{"geq":{"children":{
      "ch1":{"strings":{"source":0}},
      "ch+3":{"strings":{"source":["Mix 3",7,"Main"]}},
      "ch":{"strings":{"source":0}},
      "chA":{"strings":{"source":0}},
      "ch4":{"strings":{"source":3}},
      "ch5":{"strings":{"source":1}},
      "ch6":{"strings":{"source":-1}},
      "ch7":{"strings":{"source":2}}}}}})");
  const auto l = listas_de_fontes_geq(raiz);
  EXPECT_EQ(l, (ListasDeFontes{{1, {"Main", "Mix 1"}}, {3, {"Mix 3", "Main"}}, {7, {"Mix 2"}}}));
  EXPECT_TRUE(listas_de_fontes_geq(ValorUcnet::parse("{}")).empty());
}

TEST(Nome, EStudioLive) {
  EXPECT_TRUE(e_studiolive(" StudioLive 32SC"));
  EXPECT_TRUE(e_studiolive("\u00A0STUDIOLIVE"));
  EXPECT_FALSE(e_studiolive(""));
  EXPECT_FALSE(e_studiolive("studio live"));
}

}  // namespace

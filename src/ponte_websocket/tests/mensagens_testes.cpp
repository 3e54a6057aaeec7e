/*
 * Checks the bridge's text and byte handling by direct calls, with no connection opened. JSON
 * texts are parsed, read into messages or configurations and, for messages, written back and
 * compared as exact text; deadlines, headers and addresses go straight to the functions that
 * clamp, merge or split them. The frame counter tests build raw server bytes, set a limit on a
 * fresh counter and feed it the bytes in two pieces, so that its result must not depend on where a
 * read ends. Most tests are tables of input and expected result, and the failure message names the
 * input or the cut.
 */
#include <gtest/gtest.h>

#include "plataforma/texto_no_canal.hpp"
#include "ponte_websocket/cliente.hpp"
#include "ponte_websocket/mensagens.hpp"
#include "ponte_websocket/plugin_da_pagina.hpp"

namespace qz::ponte_ws {
namespace {

// Takes only well-formed JSON: EXPECT_TRUE reports a parse failure but does not stop, because
// ASSERT_TRUE cannot be used in a function that returns a value, and *v is read next. Even the
// texts with repeated keys must therefore get through the parser and be refused by json::ler.
Resultado<WebSocketMessage> ler_msg(std::string_view texto) {
  auto v = json::analisar(texto);
  EXPECT_TRUE(v) << texto;
  return json::ler<WebSocketMessage>(*v);
}

// Has the same precondition as ler_msg: the text must parse, so a refusal seen by a test comes
// from reading the configuration, not from JSON syntax.
Resultado<ConnectionConfig> ler_config(std::string_view texto) {
  auto v = json::analisar(texto);
  EXPECT_TRUE(v) << texto;
  return json::ler<ConnectionConfig>(*v);
}

TEST(MensagemDaPonte, LeituraEEscritaDeIdaEVolta) {
  // Each text read and written again (null: refused).
  const std::vector<std::pair<std::string, std::string>> casos = {
      {R"({"type":"Text","data":""})", R"({"data":"","type":"Text"})"},
      {R"({"data":"","type":"Text","x":[1]})", R"({"data":"","type":"Text"})"},
      {R"(["Text","oi"])", R"({"data":"oi","type":"Text"})"},
      {R"({"type":"Close"})", R"({"data":null,"type":"Close"})"},
      {R"({"type":"Close","data":null})", R"({"data":null,"type":"Close"})"},
      {R"({"type":"Close","data":{"code":1000,"reason":"","x":1}})", R"({"data":{"code":1000,"reason":""},"type":"Close"})"},
      {R"({"type":"Binary","data":[]})", R"({"data":[],"type":"Binary"})"},
      {R"({"type":"Binary","data":[0,127,255]})", R"({"data":[0,127,255],"type":"Binary"})"},
      {R"({"type":"Ping","data":[1]})", R"({"data":[1],"type":"Ping"})"},
      {R"({"type":"Pong","data":[2]})", R"({"data":[2],"type":"Pong"})"},
      {R"({"type":"Text"})", ""},
      {R"({"type":"text","data":""})", ""},
      {R"({"type":"Binary","data":[256]})", ""},
      {R"({"type":"Binary","data":[-1]})", ""},
      {R"({"type":"Binary","data":[1.5]})", ""},
      {R"({"type":"Close","data":{"code":1000}})", ""},
      {R"({"type":"Close","data":{"code":70000,"reason":""}})", ""},
      {R"({"type":"Close","data":5})", ""},
      {R"({"type":"Text","type":"Text","data":""})", ""},
      {R"({"type":"Text","data":"","data":""})", ""},
      {R"({"data":""})", ""},
      {R"({"type":5,"data":""})", ""},
      {R"(["Text"])", ""},
  };
  for (const auto& [entrada, saida] : casos) {
    auto m = ler_msg(entrada);
    // An empty expected text marks an input that must be refused; the continue keeps the lines
    // below from reading a message that is not there.
    if (saida.empty()) {
      EXPECT_FALSE(m) << entrada;
      continue;
    }
    ASSERT_TRUE(m) << entrada << ": " << m.error();
    // The comparison is on text, so it also fixes the key order, "data" before "type", whatever
    // order the input used, and shows that unknown keys such as "x" are dropped.
    EXPECT_EQ(json::escrever(mensagem_em_json(*m)), saida) << entrada;
  }
  // Variant names are matched with case: "text" is not "Text", and the error says so rather than
  // complaining about the data.
  EXPECT_NE(ler_msg(R"({"type":"text","data":""})").error().find("unknown variant"), std::string::npos);
  // An item holding a plain string, used here for an error text, becomes a bare JSON string with
  // no "type" object around it.
  EXPECT_EQ(json::escrever(mensagem_recebida_em_json(std::string("IO error: x"))), R"("IO error: x")");
}

// What arrives, as the text the page receives: the bytes of binary, ping and pong messages are
// written without the JSON writer, and must come out as it would write them.
TEST(MensagemDaPonte, TextoDoQueChegaIgualAoDoEscritorJson) {
  using K = WebSocketMessage::Tipo;
  // Holds each byte value from 0 to 255 once, so that numbers of one, two and three digits are all
  // written.
  std::string todos;
  for (int b = 0; b < 256; ++b) todos += static_cast<char>(b);
  std::string ao_contrario(todos.rbegin(), todos.rend());
  // The bytes in the Ping case sit on both sides of a change in digits or hundreds: 9 and 10, 99
  // and 100, 199 and 200. The lone zero byte is built with a count, since a "\0" literal converted
  // to a string would come out empty.
  const std::vector<ItemRecebido> casos = {
      WebSocketMessage::binario(""),
      WebSocketMessage::binario(std::string(1, '\0')),
      WebSocketMessage::binario("\xff"),
      WebSocketMessage::binario(todos),
      WebSocketMessage::binario(ao_contrario + todos),
      WebSocketMessage{K::Ping, std::string("\x09\x0a\x63\x64\xc7\xc8", 6), {}},
      WebSocketMessage{K::Pong, "", {}},
      WebSocketMessage::texto("ol\xc3\xa1 \"aspas\" \\ \n\x01\x7f"),
      WebSocketMessage{K::Close, "", std::nullopt},
      WebSocketMessage{K::Close, "", CloseFrame{4000, "tchau"}},
      std::string("IO error: x"),
  };
  for (const auto& c : casos) {
    const auto t = mensagem_recebida_em_texto(c);
    EXPECT_EQ(t, json::escrever(mensagem_recebida_em_json(c)));
  }
  // The explicit length 3 is needed because the first byte is zero and would otherwise end the
  // string at once.
  const auto t = mensagem_recebida_em_texto(WebSocketMessage::binario(std::string("\x00\x7f\xff", 3)));
  EXPECT_EQ(t, R"({"data":[0,127,255],"type":"Binary"})");

  // The shells take such a text as it stands, and only a value made for that.
  const auto m = plataforma::mensagem_em_texto_json(std::vector<std::uint8_t>(t.begin(), t.end()));
  ASSERT_TRUE(plataforma::texto_json_da_mensagem(m));
  EXPECT_EQ(std::string(*plataforma::texto_json_da_mensagem(m)), R"({"data":[0,127,255],"type":"Binary"})");
  // Ordinary binary values are refused, with no subtype or with 7, and so is a JSON string that
  // happens to contain JSON; otherwise page data could be mistaken for finished text.
  EXPECT_FALSE(plataforma::texto_json_da_mensagem(Json::binary({1, 2})));
  EXPECT_FALSE(plataforma::texto_json_da_mensagem(Json::binary({1, 2}, 7)));
  EXPECT_FALSE(plataforma::texto_json_da_mensagem(Json("{}")));
}

TEST(MensagemDaPonte, Config) {
  auto vazia = ler_config("{}");
  ASSERT_TRUE(vazia);
  EXPECT_FALSE(vazia->acceptUnmaskedFrames);
  EXPECT_FALSE(vazia->maxMessageSize);
  EXPECT_FALSE(vazia->prazoMs);

  // Null counts as absent for maxMessageSize, while 0 is kept as a real value. The deadline is
  // also read under the name prazo_ms, and an unknown key is ignored.
  auto c = ler_config(R"({"maxMessageSize":null,"maxFrameSize":0,"prazo_ms":7,"headers":[["Authorization","1"],["Sec-WebSocket-Protocol","2"]],"outra":1})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->maxMessageSize);
  EXPECT_EQ(c->maxFrameSize, 0u);
  EXPECT_EQ(c->prazoMs, 7u);
  ASSERT_TRUE(c->headers);
  EXPECT_EQ(c->headers->size(), 2u);
  EXPECT_EQ((*c->headers)[1].first, "Sec-WebSocket-Protocol");

  // An array is read by position: the second element is writeBufferSize and the fourth
  // maxMessageSize. Fields past the end of a short array stay unset.
  auto a = ler_config(R"([1,2,null,4])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->writeBufferSize, 2u);
  EXPECT_EQ(a->maxMessageSize, 4u);
  EXPECT_FALSE(a->prazoMs);

  // The two maximum sizes share one fixed error text for a wrong type, a negative number or a
  // fraction, so the whole message is compared.
  for (const char* ruim : {R"({"maxMessageSize":"none"})", R"({"maxMessageSize":-1})", R"({"maxFrameSize":1.5})"}) {
    auto r = ler_config(ruim);
    ASSERT_FALSE(r) << ruim;
    EXPECT_EQ(r.error(), TEXTO_MAX_INVALIDO);
  }
  // Only refusal matters here. Unlike maxMessageSize, acceptUnmaskedFrames does not take null;
  // giving both spellings of the deadline counts as a duplicate, and each header must be a pair of
  // exactly two strings.
  for (const char* ruim : {R"({"readBufferSize":1.5})", R"({"readBufferSize":-1})", R"({"acceptUnmaskedFrames":null})",
                           R"({"prazoMs":1,"prazo_ms":1})", R"({"prazoMs":1,"prazoMs":1})", R"({"headers":[["Authorization"]]})",
                           R"({"headers":[["Authorization","1","2"]]})", R"({"headers":[[1,"x"]]})", R"({"prazoMs":18446744073709551616})",
                           R"([1,2,3,4,5,false,null,8,9])", "5"})
    EXPECT_FALSE(ler_config(ruim)) << ruim;
  // The largest 64-bit value is still read exactly; one more, in the list above, is refused
  // instead of wrapping to 0.
  EXPECT_EQ(ler_config(R"({"prazoMs":18446744073709551615})")->prazoMs, 18446744073709551615u);
}

TEST(MensagemDaPonte, PrazoContido) {
  using std::chrono::milliseconds;
  EXPECT_FALSE(prazo_de_conexao(std::nullopt));
  // The clamp has to happen while the value is unsigned. Turned into a signed 64-bit number first,
  // 18446744073709551615 would be -1 and end up at 500 instead of 15000.
  const std::vector<std::pair<std::uint64_t, std::int64_t>> casos = {
      {0, 500}, {100, 500}, {500, 500}, {501, 501}, {15000, 15000}, {15001, 15000}, {1000000000000, 15000},
      {18446744073709551615u, 15000}};
  for (auto [dado, esperado] : casos) EXPECT_EQ(prazo_de_conexao(dado), milliseconds(esperado)) << dado;
  EXPECT_EQ(texto_prazo_de_conexao(500), "timeout ao conectar (QZ_E31, prazo de 500 ms)");
  EXPECT_EQ(texto_conexao_nao_encontrada(42), "connection not found for the given id: 42");
}

TEST(MensagemDaPonte, Cabecalhos) {
  using P = std::vector<std::pair<std::string, std::string>>;
  auto r = conferir_cabecalhos(P{{"X-A", "1"}, {"x-a", "2"}, {"Host", "h\tx"}});
  ASSERT_TRUE(r);
  // The merged header keeps the place and spelling of the first name, "X-A", and takes the value
  // of the later one, "2". A tab inside a value is accepted.
  EXPECT_EQ(*r, (P{{"X-A", "2"}, {"Host", "h\tx"}}));
  // Both name and value are bad here, and the name's error is the one reported.
  EXPECT_EQ(conferir_cabecalhos(P{{"a b", "x\n"}}).error(), TEXTO_NOME_DE_CABECALHO);
  EXPECT_EQ(conferir_cabecalhos(P{{"", "x"}}).error(), TEXTO_NOME_DE_CABECALHO);
  EXPECT_EQ(conferir_cabecalhos(P{{"A", "x\n"}}).error(), TEXTO_VALOR_DE_CABECALHO);
  EXPECT_EQ(conferir_cabecalhos(P{{"A", std::string("x\x7f")}}).error(), TEXTO_VALOR_DE_CABECALHO);
}

TEST(MensagemDaPonte, Enderecos) {
  auto p = preparar_pedido("ws://exemplo:8080/a/b?c=1");
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->seguro);
  EXPECT_EQ(p->host, "exemplo");
  EXPECT_EQ(p->porta, 8080);
  EXPECT_EQ(p->autoridade, "exemplo:8080");
  EXPECT_EQ(p->alvo, "/a/b?c=1");
  // Without a port in the address, ws gives 80 and wss 443, and an empty path becomes "/".
  EXPECT_EQ(preparar_pedido("ws://exemplo")->porta, 80);
  EXPECT_EQ(preparar_pedido("ws://exemplo")->alvo, "/");
  EXPECT_EQ(preparar_pedido("wss://exemplo")->porta, 443);
  EXPECT_TRUE(preparar_pedido("wss://exemplo")->seguro);
  // The brackets of an IPv6 address are taken off the host, and the colons inside them are not
  // read as the start of a port.
  EXPECT_EQ(preparar_pedido("ws://[::1]:9/")->host, "::1");
  // In turn: a scheme other than ws or wss, an empty host, no scheme at all, and a port above
  // 65535.
  for (const char* ruim : {"http://exemplo/", "ws:///x", "nada", "ws://exemplo:99999/"}) {
    auto r = preparar_pedido(ruim);
    ASSERT_FALSE(r) << ruim;
    EXPECT_TRUE(r.error().starts_with("URL error: ")) << r.error();
  }
}

// The server's bytes as the frame counter sees them: the handshake response, then frames of the
// three length forms (masked or not), fed whole and cut at every byte.
TEST(ContadorDeQuadros, LimiteDoQuadro) {
  // Builds one binary frame with n payload bytes. Up to 125 the length sits in the second byte; up
  // to 65535 that byte holds 126 and two bytes follow, high byte first, so 1024 gives 04 00;
  // beyond that it holds 127 and eight bytes follow. The mask flag is the top bit of the second
  // byte and adds a four-byte key. The payload is left as plain "x", since only lengths are under
  // test.
  const auto quadro = [](std::uint64_t n, bool mascara) {
    std::string q = "\x82";
    const char m = mascara ? '\x80' : '\0';
    if (n <= 125) {
      q += static_cast<char>(m | static_cast<char>(n));
    } else if (n <= 65535) {
      q += static_cast<char>(m | 126);
      q += {static_cast<char>(n >> 8), static_cast<char>(n)};
    } else {
      q += static_cast<char>(m | 127);
      for (int k = 7; k >= 0; --k) q += static_cast<char>(n >> (8 * k));
    }
    if (mascara) q += "abcd";
    return q + std::string(n, 'x');
  };
  const std::string resposta = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  struct Caso {
    std::string bytes;
    std::uint64_t limite;
    // Declared length of the first frame above the limit, or none when they all fit; a frame
    // exactly at the limit fits.
    std::optional<std::uint64_t> excesso;
  };
  const std::vector<Caso> casos = {
      {resposta + quadro(10, false) + quadro(1024, false) + quadro(125, true), 1024, std::nullopt},
      {resposta + quadro(10, false) + quadro(1025, false), 1024, 1025},
      {resposta + quadro(126, true), 125, 126},
      {resposta + quadro(70000, false) + quadro(0, false) + quadro(3, false), 70000, std::nullopt},
      {resposta + quadro(5, false) + quadro(70001, false), 70000, 70001},
      {resposta + quadro(200, false), 16u << 20, std::nullopt},
  };
  for (const auto& c : casos) {
    // Inputs over 2000 bytes are cut every 997 bytes instead of at each one, which keeps the
    // 70000-byte cases quick.
    for (std::size_t corte = 0; corte <= c.bytes.size(); corte += c.bytes.size() > 2000 ? 997 : 1) {
      ContadorDeQuadros k;
      k.limitar(c.limite);
      const auto* b = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
      const bool a = k.passar(b, corte);
      const bool d = k.passar(b + corte, c.bytes.size() - corte);
      // Both pieces are always fed, so an excess found in the first must still be reported after
      // the second has gone through.
      EXPECT_EQ(a && d, !c.excesso) << "limit " << c.limite << ", cut at " << corte;
      EXPECT_EQ(k.excesso(), c.excesso) << "limit " << c.limite << ", cut at " << corte;
    }
  }
}

// What a read hands up when it brings an oversized header: every byte before that header (the
// handshake's answer, whole frames), none after it; a header begun in an earlier read gives 0.
TEST(ContadorDeQuadros, BytesAntesDoCabecalhoGrande) {
  const std::string resposta = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  const std::string oi = "\x81\x02oi";
  const std::string grande = std::string("\x82\x7e\x07\xd0") + std::string(2000, 'x');  // 2000 bytes
  struct Caso {
    std::string bytes;
    std::size_t antes;  // bytes before the oversized header; npos: none
    // Length of the oversized header itself: two bytes plus a two-byte length makes 4, and the
    // last case, with an eight-byte length, sets 10.
    std::size_t cabecalho = 4;
  };
  const std::vector<Caso> casos = {
      {resposta + grande, resposta.size()},
      {resposta + oi + grande + oi, resposta.size() + oi.size()},
      {resposta + oi + oi, std::string::npos},
      {resposta + std::string("\x82\x7f") + std::string(6, '\0') + std::string("\x08\x00", 2), resposta.size(), 10},
  };
  for (const auto& c : casos) {
    for (std::size_t corte = 0; corte <= c.bytes.size(); ++corte) {
      ContadorDeQuadros k;
      k.limitar(1024);
      const auto* b = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
      const std::size_t a = k.passar_ate(b, corte);
      // A first read that hands up fewer bytes than it was given has met the oversized header, so
      // reading stops there and the second piece counts as 0.
      const std::size_t d = a < corte ? 0 : k.passar_ate(b + corte, c.bytes.size() - corte);
      if (c.antes == std::string::npos) {
        EXPECT_EQ(a + d, c.bytes.size()) << corte;
        EXPECT_FALSE(k.excesso());
        continue;
      }
      // A cut inside the header hands up its first bytes; the next read none.
      const bool no_cabecalho = corte > c.antes && corte < c.antes + c.cabecalho;
      // With the 36-byte response and a 4-byte header, a cut at 38 hands up 38 bytes, because the
      // header is still incomplete, and then 0. A cut at 36 or at 40 gives 36.
      EXPECT_EQ(a + d, no_cabecalho ? corte : c.antes) << corte;
      EXPECT_TRUE(k.excesso()) << corte;
      // The excess is final: the counter hands up nothing more, not even a byte that was fine at
      // the start.
      EXPECT_EQ(k.passar_ate(b, 1), 0u);
    }
  }
}

}  // namespace
}  // namespace qz::ponte_ws

// UCNet frames and payloads: the byte vectors of the messages this system writes, the stream
// splitter on junk and partial frames, and the readers on malformed payloads.
#include <gtest/gtest.h>

#include "mesas/studiolive/tests/studiolive_ajuda.hpp"
#include "mesas/studiolive/ucnet.hpp"
#include "qz-comum/bytes.hpp"

using namespace qz::mesas;
using namespace qz::mesas::teste_sl;

namespace {

// Every test frame but "UM" goes through here, so the address word is 0x0065006A; the "UM" vector
// below calls montar_quadro_ucnet directly because it carries the other one.
Bytes frame(std::string_view tipo, const Bytes& carga) { return montar_quadro_ucnet(tipo, carga, ENDERECO_UCNET); }

TEST(Ucnet, VetoresDeBytes) {
  // 1.0f has the bits 0x3F800000, so little-endian order puts 00 00 80 3F after the key and its
  // three zero bytes.
  EXPECT_EQ(carga_pv("a", 1.0f), bytes({0x61, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F}));
  // The length field is 0x0E: 8 payload bytes plus 6 for the type and the address word. The
  // address 0x0065006A appears as 6A 00 65 00.
  EXPECT_EQ(frame("PV", carga_pv("a", 1.0f)),
            bytes({0x55, 0x43, 0x00, 0x01, 0x0E, 0x00, 0x50, 0x56, 0x6A, 0x00, 0x65, 0x00, 0x61, 0, 0, 0, 0x00, 0x00,
                   0x80, 0x3F}));
  EXPECT_EQ(quadro_de_parametro_ucnet(pv("a", 1.0f)), frame("PV", carga_pv("a", 1.0f)));
  // An empty payload still declares length 6, the smallest value the splitter accepts as a frame.
  EXPECT_EQ(frame("KA", {}), bytes({0x55, 0x43, 0x00, 0x01, 0x06, 0x00, 0x4B, 0x41, 0x6A, 0x00, 0x65, 0x00}));
  EXPECT_EQ(montar_quadro_ucnet("UM", bytes({0x39, 0x30}), ENDERECO_UCNET_UM),
            bytes({0x55, 0x43, 0x00, 0x01, 0x08, 0x00, 0x55, 0x4D, 0x00, 0x00, 0x65, 0x00, 0x39, 0x30}));
  EXPECT_EQ(carga_pc("k", 0xFFE5D61F), bytes({'k', 0, 0, 0, 0x1F, 0xD6, 0xE5, 0xFF}));
  EXPECT_EQ(carga_ps("k", "Voz"), bytes({'k', 0, 0, 0, 'V', 'o', 'z', 0}));
  // One key byte, three zeros, then "Voz" with its closing zero.
  EXPECT_EQ(carga_ps("k", "Voz").size(), 1u + 3 + 4);
}

TEST(Ucnet, InscricaoCompactaEmOrdemDeBytes) {
  const auto jm = carga_jm(json_de_inscricao("QZ Control", "0123456789abcdef"));
  // The first four bytes are the count, checked separately below; the text starts after them.
  const std::string texto(jm.begin() + 4, jm.end());
  EXPECT_EQ(texto,
            R"({"clientDescription":"QZ Control","clientEncoding":23106,"clientIdentifier":"0123456789abcdef",)"
            R"("clientInternalName":"ucremoteapp","clientName":"QZ Control","clientOptions":"perm users levl redu rtan",)"
            R"("clientType":"PC","id":"Subscribe"})");
  EXPECT_EQ(qz::ler_u32_le(jm.data()), texto.size());
  const auto fim = carga_jm(json_de_desinscricao());
  EXPECT_EQ(std::string(fim.begin() + 4, fim.end()), R"({"id":"Unsubscribe"})");
}

TEST(Ucnet, SeparadorDeQuadros) {
  const Bytes ka = frame("KA", {});
  const Bytes pv1 = frame("PV", carga_pv("a", 1.0f));
  {  // 5 bytes that begin with the magic: no frame, kept whole
    // The length field is cut after its first byte, so the splitter can't yet tell how long the
    // frame is and must leave the buffer alone.
    Bytes b = bytes({0x55, 0x43, 0x00, 0x01, 0x06});
    EXPECT_TRUE(separar_quadros_ucnet(b).empty());
    EXPECT_EQ(b.size(), 5u);
  }
  {  // junk before a frame is dropped
    // The junk ends in 55 43, the first half of a magic, right before the real one: the search has
    // to go past that false start and find the frame at index 5.
    Bytes b = bytes({1, 2, 3, 0x55, 0x43});
    b.insert(b.end(), pv1.begin(), pv1.end());
    const auto q = separar_quadros_ucnet(b);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(q[0].e("PV"));
    EXPECT_EQ(q[0].carga, carga_pv("a", 1.0f));
    EXPECT_TRUE(b.empty());
  }
  {  // ten bytes of junk leave the last three
    Bytes b = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_TRUE(separar_quadros_ucnet(b).empty());
    EXPECT_EQ(b, bytes({8, 9, 10}));
  }
  for (int l = 0; l < 6; ++l) {  // a length below 6 drops the magic alone
    // After the four magic bytes are skipped, the two length bytes become junk in front of the
    // "KA" frame, which must still come out. Skipping the declared length instead would put the
    // cursor at the wrong place.
    Bytes b = bytes({0x55, 0x43, 0x00, 0x01, l, 0x00});
    b.insert(b.end(), ka.begin(), ka.end());
    const auto q = separar_quadros_ucnet(b);
    ASSERT_EQ(q.size(), 1u) << l;
    EXPECT_TRUE(q[0].e("KA"));
    EXPECT_TRUE(q[0].carga.empty());
  }
  {  // two frames and half of a third; the rest completes it
    Bytes b = ka;
    b.insert(b.end(), pv1.begin(), pv1.end());
    // Nine bytes hold the magic and the length 14, so the splitter knows it needs 20 bytes and
    // waits with the partial frame at the front of the buffer.
    b.insert(b.end(), pv1.begin(), pv1.begin() + 9);
    EXPECT_EQ(separar_quadros_ucnet(b).size(), 2u);
    EXPECT_EQ(b, Bytes(pv1.begin(), pv1.begin() + 9));
    b.insert(b.end(), pv1.begin() + 9, pv1.end());
    const auto q = separar_quadros_ucnet(b);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].carga, carga_pv("a", 1.0f));
  }
}

TEST(Ucnet, LeitoresDeParametros) {
  auto m = ler_carga_pv(carga_pv("line/ch1/volume", 0.5f));
  // ASSERT rather than EXPECT, since the next line dereferences the optional.
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, pv("line/ch1/volume", 0.5f));
  EXPECT_EQ(ler_carga_pc(carga_pc("line/ch1/color", 7)), pc("line/ch1/color", 7));
  EXPECT_EQ(ler_carga_ps(carga_ps("line/ch1/username", "Voz")), ps("line/ch1/username", "Voz"));
  EXPECT_FALSE(ler_carga_pv(bytes({'a', 'b', 'c'})));                       // no zero byte
  EXPECT_FALSE(ler_carga_pv(bytes({'a', 0, 0, 0, 1, 2})));                  // five bytes after the zero
  EXPECT_FALSE(ler_carga_pc(bytes({'a', 0, 0, 0, 1, 2})));
  EXPECT_EQ(ler_carga_ps(bytes({'a', 0})), ps("a", ""));                    // zero is the last byte
  EXPECT_EQ(ler_carga_ps(bytes({'a', 0, 0, 0, 'x', 'y'})), ps("a", "xy"));  // text to the end
  // 0xFF never occurs in UTF-8 and 0xC3 lacks its second byte; each becomes U+FFFD, encoded EF BF
  // BD, in the key as in the text.
  EXPECT_EQ(ler_carga_ps(bytes({0xFF, 0, 0, 0, 0xC3, 0})), ps("\xEF\xBF\xBD", "\xEF\xBF\xBD"));
}

// Collects what is sent in memory. With `aceita` false it refuses the write and stores nothing,
// standing for an output that fails.
struct SaidaDeMemoria final : SaidaUcnet {
  Bytes escrito;
  bool aceita = true;
  bool escrever_tudo(VistaDeBytes d) override {
    if (!aceita) return false;
    escrito.insert(escrito.end(), d.begin(), d.end());
    return true;
  }
};

TEST(Ucnet, EnviarParametro) {
  SaidaDeMemoria s;
  EXPECT_TRUE(enviar_parametro_ucnet(s, ps("k", "t")));
  EXPECT_EQ(s.escrito, frame("PS", carga_ps("k", "t")));
  s.aceita = false;
  // The refusal of the output must come back as the result of the send.
  EXPECT_FALSE(enviar_parametro_ucnet(s, pv("k", 1)));
}

TEST(Ucnet, ZbECk) {
  // Three bytes can't hold the 32-bit count.
  EXPECT_FALSE(dados_de_zb(bytes({1, 0, 0})));
  EXPECT_FALSE(dados_de_zb(bytes({3, 0, 0, 0, 'a', 'b'})));  // the count runs past the payload
  // The count is 2 and three bytes follow: the surplus byte is left out of the view and is no
  // error.
  EXPECT_EQ(dados_de_zb(bytes({2, 0, 0, 0, 'a', 'b', 'c'}))->size(), 2u);

  // Appends in little-endian order, lowest byte first, whatever the byte order of the host.
  auto u32 = [](Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  struct Caso {
    int forma;  // 0 A, 1 B, 2 C
  };
  // The three header layouts differ in what precedes the offset: one word (16-byte header),
  // nothing (12) or two words (20). For the last, the reader tries 16 and 12 first; they read
  // piece lengths of 10 and 4, which don't add up to the 23 bytes present, so only the 20-byte
  // layout fits.
  for (int forma = 0; forma < 3; ++forma) {
    Bytes c;
    if (forma == 0) u32(c, 0xDEADBEEF);
    if (forma == 2) {
      u32(c, 1);
      u32(c, 2);
    }
    u32(c, 4);   // offset
    u32(c, 10);  // total
    u32(c, 3);   // piece length
    c.insert(c.end(), {'x', 'y', 'z'});
    auto p = ler_pedaco_ck(c);
    ASSERT_TRUE(p) << forma;
    EXPECT_EQ(p->deslocamento, 4u);
    EXPECT_EQ(p->total, 10u);
    EXPECT_EQ(Bytes(p->pedaco.begin(), p->pedaco.end()), bytes("xyz"));
    // One extra byte must make all three layouts fail, since each demands that header plus piece
    // length equal the payload size exactly.
    c.push_back('!');  // the length no longer matches the payload
    EXPECT_FALSE(ler_pedaco_ck(c)) << forma;
  }
  // Built in the 12-byte layout with a length that matches, so the range check alone can reject
  // it.
  Bytes alem;
  u32(alem, 8);
  u32(alem, 10);
  u32(alem, 3);
  alem.insert(alem.end(), {'x', 'y', 'z'});
  EXPECT_FALSE(ler_pedaco_ck(alem));  // 8 + 3 > 10
}

TEST(Ucnet, Medidores) {
  // tag, 2 unread bytes, N = 3, values, B = 2, blocks (0,0) first 0 count 2 and (7,5) first 2 count 1
  Bytes d = bytes({'l', 'e', 'v', 'l', 9, 9, 3, 0, 1, 0, 2, 0, 3, 0, 2, 0, 0, 0, 0, 2, 0, 7, 5, 2, 0, 1, 0, 0xAA});
  auto m = ler_medidores_ucnet(d);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->etiqueta, "levl");
  ASSERT_EQ(m->blocos.size(), 2u);
  EXPECT_EQ(m->blocos[0], (BlocoDeMedidores{{0, 0}, {1, 2}}));
  EXPECT_EQ(m->blocos[1], (BlocoDeMedidores{{7, 5}, {3}}));

  EXPECT_FALSE(ler_medidores_ucnet(bytes({'l', 'e', 'v', 'l', 0, 0, 9, 0, 1, 0})));  // N past the end
  // Zero blocks is a valid datagram, told apart from a malformed one by an engaged optional with
  // an empty list.
  auto sem = ler_medidores_ucnet(bytes({'f', 'd', 'r', 's', 0, 0, 1, 0, 5, 0, 0}));
  ASSERT_TRUE(sem);
  EXPECT_TRUE(sem->blocos.empty());
  EXPECT_FALSE(ler_medidores_ucnet(bytes({'l', 'e', 'v', 'l', 0, 0, 1, 0, 5, 0, 1, 0, 0, 0})));  // table cut short
  EXPECT_FALSE(ler_medidores_ucnet(bytes({'l', 'e', 'v', 'l', 0, 0, 1, 0, 5, 0, 1, 0, 0, 0, 0, 2, 0})));  // beyond N
  EXPECT_FALSE(ler_medidores_ucnet(bytes({'l', 'e', 'v'})));
  // Seven bytes: the tag is complete, but the 16-bit N at offset 6 lacks its second byte.
  EXPECT_FALSE(ler_medidores_ucnet(bytes({'l', 'e', 'v', 'l', 0, 0, 0})));
}

}  // namespace

/*
 * Pins the link frame byte by byte: 0x80, a length byte, a type, the payload and a CRC sent high
 * byte first. The length counts everything after itself, so it is the payload plus 3. The tests
 * check the builders against fixed bytes first, then use their frames, whole or damaged, as input
 * for the splitter and the reader.
 */
#include <gtest/gtest.h>

#include "nucleo/quadro.hpp"
#include "qz-comum/hex.hpp"

namespace qz::nucleo {
namespace {

// The two overloads are inverses chosen by argument: text becomes bytes, bytes become text. The
// text must be valid hex.
Bytes hex(std::string_view h) { return *hex_em_bytes(h); }
std::string hex(Vista b) { return para_hex(b); }

TEST(Quadro, ExemplosDoProtocolo) {
  EXPECT_EQ(hex(quadro_ola()), "800400002568");
  EXPECT_EQ(hex(quadro_de_um_id()), "8005060002d244");
  const Par p{0x0102, 0x0304};
  // Id first, then value, each high byte first; the length 7 is 1 for the type, 4 for the pair and
  // 2 for the CRC.
  EXPECT_EQ(hex(*quadro_de_pares(std::span(&p, 1))), "80070301020304707e");
  EXPECT_EQ(crc16_modbus(hex("80040000")), 0x2568);
}

TEST(Quadro, LimitesDeTamanho) {
  // The largest payload: 252 + 3 fills the length byte at 255, and the whole frame is 257 bytes.
  // One byte more would need 256.
  const Bytes carga252(252, 0xAB);
  auto q = montar_quadro(9, carga252);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->size(), 257u);
  EXPECT_EQ((*q)[1], 255);
  auto grande = montar_quadro(9, Bytes(253, 0));
  ASSERT_FALSE(grande);
  EXPECT_EQ(texto_de_depuracao(grande.error()), "Grande(253)");

  // 60 ids are the most one read may ask for: 120 bytes of payload and 5 of framing. The error
  // carries the refused count, 61 or 0.
  std::vector<std::uint16_t> ids(60, 7);
  auto l = quadro_de_ids(ids);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 125u);
  ids.push_back(1);
  EXPECT_EQ(quadro_de_ids(ids).error(), (ErroDoQuadro{ErroDoQuadro::Tipo::LeituraForaDoLimite, 61}));
  EXPECT_EQ(quadro_de_ids({}).error(), (ErroDoQuadro{ErroDoQuadro::Tipo::LeituraForaDoLimite, 0}));
  // 63 pairs of 4 bytes fill the 252-byte payload exactly; 64 would need 256.
  EXPECT_EQ(quadro_de_pares(std::vector<Par>(64)).error().tipo, ErroDoQuadro::Tipo::GravacaoForaDoLimite);
  EXPECT_TRUE(quadro_de_pares(std::vector<Par>(63)));
}

TEST(Quadro, SepararParaNoPrimeiroDefeito) {
  const Bytes a = quadro_ola(), b = quadro_de_um_id();
  Bytes ruim = b;
  // Only the CRC is damaged; the length still fits, so the check itself must catch it.
  ruim.back() ^= 1;
  auto junto = [](std::initializer_list<Bytes> partes) {
    Bytes r;
    for (const auto& p : partes) r.insert(r.end(), p.begin(), p.end());
    return r;
  };
  const Bytes vazio5 = *montar_quadro(42, {});
  struct Caso {
    const char* nome;
    Bytes dados;
    std::size_t quadros;
  };
  // The splitter keeps the frames before the first defect and does not search for a later start: a
  // wrong byte ahead of a good frame yields none.
  const std::vector<Caso> casos = {
      {"dois bons e um com CRC ruim", junto({a, b, ruim}), 2},
      {"primeiro byte errado", junto({Bytes{0x00}, a}), 0},
      {"termina em 4 bytes de um quadro", junto({a, Bytes(b.begin(), b.begin() + 4)}), 1},
      {"termina num quadro cortado", junto({a, Bytes(b.begin(), b.end() - 1)}), 1},
      {"quadro vazio de 5 bytes", vazio5, 1},
      {"comprimento 2", junto({a, Bytes{0x80, 0x02, 0x00, 0x00, 0x00}}), 1},
      {"nada", Bytes{}, 0},
  };
  for (const auto& c : casos) EXPECT_EQ(separar_quadros(c.dados).size(), c.quadros) << c.nome;
  const Bytes dois = junto({a, b});
  auto qs = separar_quadros(dois);
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(Bytes(qs[1].begin(), qs[1].end()), b);
}

TEST(Quadro, LerPorTipo) {
  using Q = QuadroRecebido;
  // Six bytes hold one pair of four; the two left over are dropped and the frame is still
  // accepted.
  const Bytes seis = *montar_quadro(TIPO_PARES, hex("000100020003"));
  auto p = ler_quadro(seis);
  ASSERT_TRUE(p);
  ASSERT_TRUE(std::holds_alternative<Q::Pares>(p->forma));
  EXPECT_EQ(std::get<Q::Pares>(p->forma).pares, (std::vector<Par>{{1, 2}}));

  auto b37 = ler_quadro(*montar_quadro(TIPO_PARES_COM_BRUTO, hex("00010002ff")));
  ASSERT_TRUE(b37);
  const auto& pb = std::get<Q::ParesComBruto>(b37->forma);
  EXPECT_EQ(pb.pares.size(), 1u);
  // The payload is kept whole beside the pairs, with the odd byte ff that belongs to none of them.
  EXPECT_EQ(pb.carga, hex("00010002ff"));

  EXPECT_TRUE(std::holds_alternative<Q::Texto>(ler_quadro(*montar_quadro(58, hex("41")))->forma));
  EXPECT_TRUE(std::holds_alternative<Q::Tipo163>(ler_quadro(*montar_quadro(163, {}))->forma));
  EXPECT_TRUE(std::holds_alternative<Q::Tipo164>(ler_quadro(*montar_quadro(164, {}))->forma));
  EXPECT_TRUE(std::holds_alternative<Q::Ola>(ler_quadro(quadro_ola())->forma));
  // A type without a form of its own is still read, and keeps its number.
  auto outro = ler_quadro(*montar_quadro(70, hex("001f")));
  EXPECT_EQ(std::get<Q::Outro>(outro->forma).tipo, 70);

  Bytes crc_ruim = seis;
  crc_ruim[4] ^= 0xFF;
  Bytes curto = seis;
  curto.resize(curto.size() - 1);
  // In turn: a changed payload byte, a missing last byte, a length under the minimum of 3, and a
  // wrong first byte.
  for (const Bytes& r : {crc_ruim, curto, Bytes{0x80, 0x02, 0x00, 0x01}, Bytes{0x81, 0x03, 0x00, 0x00, 0x00}})
    EXPECT_FALSE(ler_quadro(r)) << hex(r);
}

TEST(Quadro, IdsEPares) {
  // An odd last byte makes no id and is ignored.
  EXPECT_EQ(ler_ids(hex("0001ffff07")), (std::vector<std::uint16_t>{1, 0xFFFF}));
  const std::vector<std::uint16_t> ids{0x1234, 2};
  EXPECT_EQ(hex(ids_em_bytes(ids)), "12340002");
  EXPECT_TRUE(pares_em_bytes({}).empty());
}

}  // namespace
}  // namespace qz::nucleo

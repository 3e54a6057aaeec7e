/*
 * Checks the building and reading of the two frame formats, the common one with a length byte and
 * the fixed 264-byte data frame. The tests build frames, damage or join them, and read them back
 * either as a single datagram or from a stream buffer. The stream reader removes what it has used
 * from the buffer, so the checks look at what remains as well as at the frame returned.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "korva-updater/quadro.hpp"
#include "qz-comum/crc.hpp"

using namespace qz::korva;

namespace {

// Takes int so that values such as 0x80 can be written without a cast at each use.
Bytes b(std::initializer_list<int> v) {
  Bytes r;
  for (int x : v) r.push_back(static_cast<std::uint8_t>(x));
  return r;
}
Bytes juntar(Bytes a, const Bytes& c) {
  a.insert(a.end(), c.begin(), c.end());
  return a;
}
// Counts up from `base` and wraps at 255, so base 7 ends in 6.
std::array<std::uint8_t, 256> bloco(std::uint8_t base) {
  std::array<std::uint8_t, 256> d{};
  std::iota(d.begin(), d.end(), base);
  return d;
}
Bytes dados(std::uint32_t endereco, std::uint8_t base = 0) {
  const auto q = montar_quadro_de_dados(endereco, bloco(base));
  return Bytes(q.begin(), q.end());
}

// The length byte counts start, length, type and payload but not the two check bytes: one payload
// byte gives length 4 and six bytes in all.
TEST(QuadroComum, Vetores) {
  EXPECT_EQ(montar_quadro_comum(0, b({0x00})), b({0x80, 0x04, 0x00, 0x00, 0x25, 0x68}));
  const auto vazio = montar_quadro_comum(0x39, {});
  ASSERT_EQ(vazio.size(), 5u);
  EXPECT_EQ(vazio[1], 3);
  EXPECT_EQ(vazio[2], 0x39);
  const Bytes grande(251, 0xAB);
  const auto q = montar_quadro_comum(7, grande);
  EXPECT_EQ(q.size(), 256u);
  EXPECT_EQ(q[1], 254);
  EXPECT_EQ(decodificar_quadro(q), (QuadroRecebido{7, grande}));
  // 251 bytes give length 254, the largest allowed. 252 would need 255, the value that announces a
  // data frame.
  EXPECT_THROW(montar_quadro_comum(7, Bytes(252, 0)), std::logic_error);
}

TEST(QuadroDeDados, EnderecoDe24BitsECrc) {
  const auto q = dados(0x012345);
  // Three header bytes, three address bytes, 256 of data and two check bytes make 264.
  ASSERT_EQ(q.size(), 264u);
  EXPECT_EQ(Bytes(q.begin(), q.begin() + 6), b({0x80, 0xFF, 0xFF, 0x01, 0x23, 0x45}));
  // Just the low 24 bits travel, highest byte first, so 0x01000000 is sent as three zeros.
  const auto alto = dados(0x01000000);
  EXPECT_EQ(Bytes(alto.begin() + 3, alto.begin() + 6), b({0, 0, 0}));
  Bytes buf = q;
  auto lido = ler_quadro_do_fluxo(buf);
  ASSERT_TRUE(lido);
  EXPECT_EQ(lido->tipo, 0xFF);
  // The address stays in the payload: 3 + 256 bytes, with the data starting at index 3.
  ASSERT_EQ(lido->payload.size(), 259u);
  EXPECT_EQ(Bytes(lido->payload.begin(), lido->payload.begin() + 3), b({0x01, 0x23, 0x45}));
  EXPECT_EQ(lido->payload[3], 0);
  EXPECT_EQ(lido->payload[258], 255);
  EXPECT_TRUE(buf.empty());
}

TEST(DecodificarQuadro, SoOPrimeiroQuadroValidoDeUmDatagrama) {
  const auto bom = montar_quadro_comum(0, b({0x00}));
  EXPECT_EQ(decodificar_quadro(juntar(bom, b({1, 2, 3}))), (QuadroRecebido{0, b({0})}));
  Bytes crc_errado = bom;
  crc_errado.back() ^= 1;
  Bytes inicio_errado = bom;
  inicio_errado[0] = 0x81;
  Bytes longo = bom;
  // Claims more bytes than the six that are there.
  longo[1] = 9;
  // Length bytes of 1 and 2 with a matching check are still no frame.
  auto curto = [](int l) {
    Bytes q = b({0x80, l});
    if (l == 2) q.push_back(0x11);
    const auto c = qz::crc16_modbus(Vista(q).first(static_cast<std::size_t>(l)));
    q.push_back(static_cast<std::uint8_t>(c >> 8));
    q.push_back(static_cast<std::uint8_t>(c));
    while (q.size() < 5) q.push_back(0);
    return q;
  };
  // The intact data frame is refused too: this decoder handles common frames, and data frames are
  // read from the stream.
  const Bytes casos[] = {b({}), b({0x80, 0x03, 0x00, 0x00}), crc_errado, inicio_errado, longo,
                         dados(0), curto(1), curto(2)};
  for (const auto& c : casos) EXPECT_FALSE(decodificar_quadro(c)) << c.size();
}

TEST(LerQuadroDoFluxo, RuidoMetadesEDoisSeguidos) {
  const auto a = montar_quadro_comum(0xFE, b({0x81}));
  const auto c = montar_quadro_comum(0xFC, b({0xFF}));
  Bytes buf = juntar(b({1, 2, 3, 0x80, 0x01}), a);  // noise, and a start byte with a short length
  buf = juntar(buf, c);
  EXPECT_EQ(ler_quadro_do_fluxo(buf), (QuadroRecebido{0xFE, b({0x81})}));
  EXPECT_EQ(ler_quadro_do_fluxo(buf), (QuadroRecebido{0xFC, b({0xFF})}));
  EXPECT_FALSE(ler_quadro_do_fluxo(buf));
  EXPECT_TRUE(buf.empty());

  // Half a frame stays until the rest arrives.
  Bytes metade(a.begin(), a.begin() + 3);
  EXPECT_FALSE(ler_quadro_do_fluxo(metade));
  // An incomplete frame must stay in the buffer, or the bytes that arrive later could not complete
  // it.
  EXPECT_EQ(metade.size(), 3u);
  metade.insert(metade.end(), a.begin() + 3, a.end());
  EXPECT_EQ(ler_quadro_do_fluxo(metade), (QuadroRecebido{0xFE, b({0x81})}));

  // Only noise: emptied.
  Bytes ruido = b({1, 2, 3});
  EXPECT_FALSE(ler_quadro_do_fluxo(ruido));
  EXPECT_TRUE(ruido.empty());
}

// Dropping the full claimed length after a failed check could discard a good frame, so the search
// resumes one byte further on.
TEST(LerQuadroDoFluxo, CrcRuimPerdeUmByteEAchaOProximo) {
  Bytes ruim = montar_quadro_comum(1, b({1, 2}));
  ruim.back() ^= 0x55;
  const auto bom = montar_quadro_comum(2, b({9}));
  Bytes buf = juntar(ruim, bom);
  EXPECT_EQ(ler_quadro_do_fluxo(buf), (QuadroRecebido{2, b({9})}));
  EXPECT_TRUE(buf.empty());
  // A start byte and a length whose span holds a good frame: the check fails, one byte goes,
  // and the good frame inside is found.
  Bytes dentro = juntar(b({0x80, 0x07}), bom);
  // Length 7 spans 7 + 2 = 9 bytes. This last byte makes the buffer exactly that long, so the
  // check can be made and fail instead of waiting for more. It is left over once the inner frame
  // is taken.
  dentro.push_back(0x00);
  EXPECT_EQ(ler_quadro_do_fluxo(dentro), (QuadroRecebido{2, b({9})}));
  EXPECT_EQ(dentro, b({0x00}));
}

TEST(LerQuadroDoFluxo, OitentaFfEhSempreQuadroDeDados) {
  // 80 FF and any third byte wait for 264 bytes.
  Bytes buf = dados(0x000200, 7);
  buf[2] = 0x12;
  // 100 of the 264 bytes: nothing may be dropped yet.
  Bytes parcial(buf.begin(), buf.begin() + 100);
  EXPECT_FALSE(ler_quadro_do_fluxo(parcial));
  EXPECT_EQ(parcial.size(), 100u);
  // The console's block acknowledgement: type 0xFF, 3 payload bytes, length 6, 8 bytes in all.
  const auto ack = montar_quadro_comum(0xFF, b({0x00, 0x02, 0x00}));
  ASSERT_EQ(ack.size(), 8u);
  EXPECT_EQ(ack[1], 6);
  // The third byte of this frame is also 0xFF, but its length of 6 marks it as common. Reading one
  // of the two leaves the other's eight bytes.
  Bytes a = juntar(ack, ack);
  EXPECT_EQ(ler_quadro_do_fluxo(a), (QuadroRecebido{0xFF, b({0x00, 0x02, 0x00})}));
  EXPECT_EQ(a.size(), 8u);
}

}  // namespace

// Device text, identity facts and the direct channel's keys.
#include <gtest/gtest.h>
#include <sodium.h>

#include "rede/canal_direto.hpp"
#include "mesas/fatos.hpp"
#include "mesas/texto_do_aparelho.hpp"
#include "nucleo/quadro.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/relogio.hpp"

namespace qz {
namespace {

using mesas::TextoDoAparelho;

// Wraps the text in a complete frame, type 57 unless told otherwise. The length comes from the
// view, so a NUL inside the text is kept. The text must fit one frame, at most 252 bytes.
std::vector<std::uint8_t> resposta(std::string_view texto, std::uint8_t tipo = 57) {
  return *nucleo::montar_quadro(tipo, std::span(reinterpret_cast<const std::uint8_t*>(texto.data()), texto.size()));
}

TEST(TextoDoAparelho, Pedidos) {
  const auto curto = mesas::pedir_texto_do_aparelho();
  // 31 bytes are 3 of header, 26 of text and 2 of CRC. The length byte 0x1d is 29, all that
  // follows it, and 0x39 is type 57.
  ASSERT_EQ(curto.size(), 31u);
  EXPECT_EQ(para_hex(std::span(curto).first(3)), "801d39");
  EXPECT_EQ(std::string(curto.begin() + 3, curto.begin() + 29), "DEVNAME=\nFW_VER=\nFW_BUILD=");
  EXPECT_EQ(mesas::cauda_do_pedido_longo().size(), 20u);
  const auto longo = mesas::pedir_texto_longo();
  // 26 bytes of short text and 20 of tail make 46; the type byte and the CRC bring the length byte
  // to 49.
  EXPECT_EQ(longo[1], 49);
  EXPECT_TRUE(nucleo::quadro_valido(longo));
}

TEST(TextoDoAparelho, CodigoDoChip) {
  EXPECT_EQ(mesas::codigo_do_chip("0123456789ABCDEF01234567"), "RK5J-7RRP");
  EXPECT_EQ(mesas::em_base32(0, 3, 3), "");
}

TEST(TextoDoAparelho, Leitura) {
  // The uid of CodigoDoChip above, so a reply that carries it must yield RK5J-7RRP even when it
  // sends no code of its own.
  const std::string uid = "0123456789ABCDEF01234567";
  struct Caso {
    const char* nome;
    // A std::string, so that one case can hold a NUL: the explicit count of 18 is 9 for
    // "DEVNAME=Z", 1 for the NUL and 8 for "UNIT_ID=".
    std::string texto;
    // No value means the whole reply is refused, which differs from a reply that is read with some
    // fields absent.
    std::optional<TextoDoAparelho> esperado;
  };
  // Fills the fields by position: name, version, code and uid. The third and the last stay empty,
  // so each accepted case also checks that the reader leaves those two unset.
  auto t = [](std::optional<std::string> n, std::optional<std::string> v, std::optional<std::string> c = {},
              std::optional<std::string> u = {}) { return TextoDoAparelho{n, v, {}, c, u, {}}; };
  // Keys match in exact case and the value starts after the first '='. CR, LF and NUL all end a
  // line, and blanks around a value go. An unusable code or uid is dropped while the name stays,
  // and a code alone is not enough for a result. A uid brings its own code, so a sent code that
  // disagrees with it refuses everything, while "rk5j-7rrp" agrees once put in upper case.
  const std::vector<Caso> casos = {
      {"duas linhas com CRLF", "DEVNAME=CONSOLE 16\r\nFW_VER= V1 \r\n", t("CONSOLE 16", "V1")},
      {"chaves com caixa", "devname=X", std::nullopt},
      {"dois iguais", "DEVNAME=a=b", t("a=b", {})},
      {"valor vazio não apaga", "FW_VER=1\nFW_VER=", t({}, "1")},
      {"código com espaço some", "DEVNAME=A\nCONS_ID=AB CD", t("A", {})},
      {"código curto some", "DEVNAME=A\nCONS_ID=ABC", t("A", {})},
      {"código só com hífens some", "DEVNAME=A\nCONS_ID=----", t("A", {})},
      {"código sozinho não basta", "CONS_ID=ABCD", std::nullopt},
      {"código com nome", "DEVNAME=A\nCONS_ID=abcd", t("A", {}, "ABCD")},
      {"uid em minúsculas", "UNIT_ID=" + std::string("0123456789abcdef01234567"), t({}, {}, "RK5J-7RRP", uid)},
      {"uid e código que não casam", "UNIT_ID=" + uid + "\nCONS_ID=AAAA-BBBB", std::nullopt},
      {"uid e código que casam", std::string("DEVNAME=Z\0UNIT_ID=", 18) + uid + "\rCONS_ID=rk5j-7rrp", t("Z", {}, "RK5J-7RRP", uid)},
      {"uid todo zero", "DEVNAME=A\nUNIT_ID=000000000000000000000000", t("A", {})},
      {"uid todo F", "DEVNAME=A\nUNIT_ID=FFFFFFFFFFFFFFFFFFFFFFFF", t("A", {})},
      {"uid curto", "DEVNAME=A\nUNIT_ID=0123", t("A", {})},
      {"UTF-8 inválido substituído", "DEVNAME=\xff" "A", t("\xEF\xBF\xBD" "A", {})},
  };
  for (const auto& c : casos) EXPECT_EQ(mesas::ler_texto_do_aparelho(resposta(c.texto)), c.esperado) << c.nome;
  EXPECT_FALSE(mesas::ler_texto_do_aparelho(resposta("DEVNAME=A", 58)));
  auto q = resposta("DEVNAME=A");
  // This frame has 14 bytes, so its true length byte is 12; 13 claims one byte more than there is.
  q[1] = static_cast<std::uint8_t>(q.size() - 1);  // length beyond the bytes
  EXPECT_FALSE(mesas::ler_texto_do_aparelho(q));
  q = resposta("DEVNAME=A");
  q.back() ^= 0xFF;  // the check is not examined here
  EXPECT_TRUE(mesas::ler_texto_do_aparelho(q));
  // A length of 2 cannot cover the type byte and the two CRC bytes, which need 3.
  EXPECT_FALSE(mesas::ler_texto_do_aparelho(std::vector<std::uint8_t>{0x80, 0x02, 57, 0, 0}));
}

TEST(FatosDaMesa, MontagemEAuxiliares) {
  mesas::RegistroDeIdentidade r;
  // Pairs of stored count and reported count: 34 and 18 come out two lower, 30 is unchanged, and
  // an absent count stays absent.
  for (auto [dado, visto] : std::vector<std::pair<std::optional<std::uint16_t>, std::optional<std::uint16_t>>>{
           {34, 32}, {30, 30}, {18, 16}, {std::nullopt, std::nullopt}}) {
    r.canais = dado;
    EXPECT_EQ(mesas::montar_fatos_da_mesa("1.2.3.4", r, true, 7, false).canais, visto);
  }
  EXPECT_FALSE(mesas::montar_fatos_da_mesa("1.2.3.4", r, true, 7, false).build_do_firmware);
  // Case does not matter but spacing does: a second blank or a hyphen makes it another name.
  EXPECT_TRUE(mesas::nome_generico("mixer velmo"));
  EXPECT_TRUE(mesas::nome_generico("Mixer"));
  EXPECT_FALSE(mesas::nome_generico("MIXER  VELMO"));
  EXPECT_FALSE(mesas::nome_generico("MIXER-VELMO"));
  // Found in the middle of a longer text. The lower-case form is not found, nor is one that ends
  // before the last hyphen.
  EXPECT_TRUE(mesas::achar_marca_korva("v2.1-KORVA-RD-7"));
  EXPECT_FALSE(mesas::achar_marca_korva("-korva-rd-"));
  EXPECT_FALSE(mesas::achar_marca_korva("-KORVA-RD"));
  RelogioVirtual rv;
  // Five seconds before the clock's zero is -5000 ms, which would wrap to a huge number if it were
  // simply made unsigned; the result must stop at 0.
  rv.definir_parede(Relogio::Parede{} - std::chrono::seconds(5));
  instalar_relogio(&rv);
  EXPECT_EQ(mesas::agora_em_ms(), 0u);
  // The installed pointer is to the local rv, so it has to be replaced before rv is destroyed.
  instalar_relogio(nullptr);
}

using rede::Chave32;

// Needs valid hex of at most 32 bytes; shorter input leaves the end of the key zero.
Chave32 chave(std::string_view h) {
  Chave32 c{};
  auto b = *hex_em_bytes(h);
  std::copy(b.begin(), b.end(), c.begin());
  return c;
}

TEST(CanalDireto, HkdfNosVetoresDaRfc5869) {
  // Test cases 1 and 3.
  const auto ikm = *hex_em_bytes("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const auto sal = *hex_em_bytes("000102030405060708090a0b0c");
  const auto info = *hex_em_bytes("f0f1f2f3f4f5f6f7f8f9");
  auto prk = cripto::hkdf_extrair(sal, ikm);
  EXPECT_EQ(para_hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes are more than one 32-byte SHA-256 block, so expansion must chain a second block and
  // cut it to 10 bytes.
  EXPECT_EQ(para_hex(cripto::hkdf_expandir(prk, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // An empty salt must act as 32 zero bytes; HMAC pads its key with zeros, so both give the same
  // result.
  auto prk3 = cripto::hkdf_extrair({}, ikm);
  EXPECT_EQ(para_hex(cripto::hkdf_expandir(prk3, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(CanalDireto, AcordoEAssinatura) {
  auto a = rede::gerar_par_do_canal();
  auto b = rede::gerar_par_do_canal();
  ASSERT_TRUE(a && b);
  const Chave32 sal = chave("0000000000000000000000000000000000000000000000000000000000000001");
  // Copied before the pair is handed over, because both sides of the agreement still need the
  // public keys afterwards.
  const Chave32 pa = a->publica, pb = b->publica;
  auto k1 = rede::acordar_segredo(std::move(*a), sal, pa, pb);
  ASSERT_TRUE(k1);
  EXPECT_TRUE(std::all_of(a->segredo.begin(), a->segredo.end(), [](auto x) { return x == 0; }));  // wiped
  // The console side derives the same key with its own secret.
  Chave32 comum{};
  // X25519 gives the same point from either side: b's secret with a's public key equals a's secret
  // with b's.
  ASSERT_EQ(crypto_scalarmult(comum.data(), b->segredo.data(), pa.data()), 0);
  EXPECT_EQ(rede::derivar_chave_do_canal(sal, comum, pa, pb), *k1);
  // The order of the public keys is part of the derivation, so both ends must put the program's
  // key first and the console's second.
  EXPECT_NE(rede::derivar_chave_do_canal(sal, comum, pb, pa), *k1);
  // An all-zero console key gives an all-zero secret: refused.
  auto c = rede::gerar_par_do_canal();
  EXPECT_FALSE(rede::acordar_segredo(std::move(*c), sal, pa, Chave32{}));

  const auto vazio = rede::assinar_contador(*k1, 1, {});
  // Even an empty frame gets 12 bytes: the counter in 4, high byte first, and a signature in the
  // last 8.
  ASSERT_EQ(vazio.size(), 12u);
  EXPECT_EQ(para_hex(std::span(vazio).first(4)), "00000001");
  const std::vector<std::uint8_t> q{0x80, 0x04, 0x00, 0x00, 0x25, 0x68};
  const auto s1 = rede::assinar_contador(*k1, 1, q), s2 = rede::assinar_contador(*k1, 2, q);
  EXPECT_EQ(s1.size(), q.size() + 12);
  // The frame is the same and only the counter changed, so the signature must cover the counter
  // too.
  EXPECT_NE(std::vector(s1.end() - 8, s1.end()), std::vector(s2.end() - 8, s2.end()));
}

TEST(CanalDireto, MensagemDeEntrada) {
  std::vector<std::uint8_t> carga(35);
  // Each payload byte holds its own index, so a value found later tells which offset it was read
  // from.
  for (std::size_t i = 0; i < carga.size(); ++i) carga[i] = static_cast<std::uint8_t>(i);
  const auto oferta = *nucleo::montar_quadro(rede::TIPO_DA_OFERTA, carga);  // 40 bytes
  Chave32 pub{};
  pub.fill(0xAA);
  auto m = rede::mensagem_de_entrada(oferta, pub);
  ASSERT_TRUE(m);
  // 5 bytes of framing and 34 of payload: two bytes, 0 and 1, then the 32-byte public key from
  // byte 5 on.
  EXPECT_EQ(m->size(), 39u);
  EXPECT_EQ((*m)[2], rede::TIPO_DA_ENTRADA);
  EXPECT_EQ((*m)[3], 0);
  EXPECT_EQ((*m)[4], 1);
  EXPECT_EQ((*m)[5], 0xAA);
  EXPECT_TRUE(nucleo::quadro_valido(*m));
  EXPECT_EQ((*rede::sal_da_oferta(oferta))[0], 3);  // frame byte 6 is payload byte 3
  // The salt starts at frame byte 6 and takes 32 bytes, so an offer needs at least 38; 37 is one
  // short.
  EXPECT_FALSE(rede::mensagem_de_entrada(std::span(oferta).first(37), pub));
}

TEST(CanalDireto, EnderecosQueUsaram) {
  const rede::EnderecoDeSocket e{rede::ipv4(10, 1, 1, 1), 8086};
  // The marks outlive this test's variables, so this holds only while no earlier test in the same
  // process has marked the address.
  EXPECT_FALSE(rede::usou_canal_direto(e));
  rede::marcar_canal_direto(e);
  // Marking an address again must do no harm.
  rede::marcar_canal_direto(e);
  EXPECT_TRUE(rede::usou_canal_direto(e));
  // The port counts as well as the IP: a mark on 8086 says nothing about 8087.
  EXPECT_FALSE(rede::usou_canal_direto({e.ip, 8087}));
}

}  // namespace
}  // namespace qz

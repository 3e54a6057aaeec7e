/*
 * Runs the key derivation, sealing, hashing and base64 functions on fixed inputs and compares the
 * results with known answers. Expected bytes are kept as hex text and results pass through
 * para_hex, so a mismatch prints in readable form. Functions that can refuse their input are
 * tested for success before the result is dereferenced or compared, and the refusals are checked
 * beside the good cases.
 */
#include <gtest/gtest.h>

#include "qz-comum/cripto.hpp"
#include "qz-comum/hex.hpp"

using namespace qz;
using namespace qz::cripto;

namespace {

// Dereferences without a check, so it takes only literals that are valid hex.
Bytes hx(std::string_view t) { return *hex_em_bytes(t); }
// Both ends are included: seq(0x00, 0x0c) gives 13 bytes. The counter is an int because a byte
// counter would wrap from 255 to 0 and seq(0xb0, 0xff) would not end.
Bytes seq(std::uint8_t de, std::uint8_t ate) {
  Bytes b;
  for (int i = de; i <= ate; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

// RFC 5869, appendix A, cases 1 to 3 (SHA-256).
TEST(Cripto, HkdfNosVetoresDaRfc5869) {
  struct Caso {
    Bytes ikm, sal, info;
    std::size_t tamanho;
    const char* okm;
  };
  // The 82-byte case needs three SHA-256 blocks, 32 + 32 + 18, so it exercises both the chaining
  // of blocks and the cut of the last one. The third case covers empty salt and info.
  const Caso casos[] = {
      {Bytes(22, 0x0b), seq(0x00, 0x0c), seq(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {seq(0x00, 0x4f), seq(0x60, 0xaf), seq(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : casos) {
    auto okm = hkdf_sha256(c.ikm, c.sal, c.info, c.tamanho);
    ASSERT_TRUE(okm);
    EXPECT_EQ(para_hex(*okm), c.okm);
  }
  // HKDF numbers its blocks with one byte, so 255 blocks of 32 bytes, 8160 in all, is the most it
  // can give. One byte more must be refused.
  EXPECT_FALSE(hkdf_sha256(Bytes(1), {}, {}, 255 * 32 + 1));
  EXPECT_EQ(hkdf_sha256(Bytes(1), {}, {}, 255 * 32)->size(), 255u * 32);
}

// The XChaCha20-Poly1305 test vector of the IETF draft (A.3.1), both ways, and every kind of
// damage refused.
TEST(Cripto, XChaChaNoVetorConhecido) {
  // The ranges give the exact sizes the cipher needs: 32 bytes of key and 24 of nonce.
  auto chave = seq(0x80, 0x9f);
  auto nonce = seq(0x40, 0x57);
  auto aad = hx("50515253c0c1c2c3c4c5c6c7");
  std::string texto =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  // The 114 bytes of ciphertext come first and the 16-byte tag, the last literal, follows them.
  const std::string esperado =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  auto selado = selar_xchacha(chave, nonce, vista(texto), aad);
  ASSERT_TRUE(selado);
  EXPECT_EQ(para_hex(*selado), esperado);
  auto aberto = abrir_xchacha(chave, nonce, *selado, aad);
  ASSERT_TRUE(aberto);
  EXPECT_EQ(como_texto(*aberto), texto);

  // The sealed message has 130 bytes, so the flipped bits fall in bytes 0 and 65, both ciphertext,
  // and 129, the end of the tag.
  for (std::size_t i : {std::size_t{0}, selado->size() / 2, selado->size() - 1}) {
    auto estragado = *selado;
    estragado[i] ^= 0x01;
    EXPECT_FALSE(abrir_xchacha(chave, nonce, estragado, aad)) << i;
  }
  auto outro_nonce = nonce;
  outro_nonce[23] ^= 0x80;
  EXPECT_FALSE(abrir_xchacha(chave, outro_nonce, *selado, aad));
  // Leaving out the associated data must fail too, since the tag was computed over it.
  EXPECT_FALSE(abrir_xchacha(chave, nonce, *selado));
  // Fifteen bytes cannot even hold the tag.
  EXPECT_FALSE(abrir_xchacha(chave, nonce, Bytes(15)));
  // An empty message seals to its tag alone.
  auto vazio = selar_xchacha(chave, nonce, {});
  ASSERT_TRUE(vazio);
  EXPECT_EQ(vazio->size(), 16u);
  EXPECT_EQ(abrir_xchacha(chave, nonce, *vazio)->size(), 0u);
  // A key or nonce of the wrong length is a refusal, not something to pad or cut.
  EXPECT_FALSE(selar_xchacha(Bytes(31), nonce, {}));
  EXPECT_FALSE(selar_xchacha(chave, Bytes(12), {}));
}

TEST(Cripto, Sha256EHmacConhecidos) {
  EXPECT_EQ(para_hex(sha256(vista("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, case 2.
  EXPECT_EQ(para_hex(hmac_sha256(vista("Jefe"), vista("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Cripto, Base64Estrito) {
  struct Caso {
    const char* texto;
    Base64 variante;
    const char* hex;  // nullptr: refused
  };
  // In "-_8" the three characters carry 18 bits, 16 for fb ff and two left over, which must be
  // zero. "-_9" sets one of those two, so accepting it would give the same bytes a second
  // spelling.
  const Caso casos[] = {
      {"-_8", Base64::url_sem_preenchimento, "fbff"},
      {"+/8", Base64::url_sem_preenchimento, nullptr},
      {"-_8=", Base64::url_sem_preenchimento, nullptr},
      {"-_9", Base64::url_sem_preenchimento, nullptr},  // unused low bits set
      {"+/8=", Base64::padrao, "fbff"},
      {"+/8", Base64::padrao, nullptr},
      {"", Base64::padrao, ""},
      {"QQ==x", Base64::padrao, nullptr},
  };
  for (const auto& c : casos) {
    auto r = de_base64(c.texto, c.variante);
    // Tests the pointer, not the text: an empty hex string means success with no bytes.
    if (!c.hex) {
      EXPECT_FALSE(r) << c.texto;
    } else {
      ASSERT_TRUE(r) << c.texto;
      EXPECT_EQ(para_hex(*r), c.hex) << c.texto;
    }
  }
  EXPECT_EQ(para_base64(hx("fbff"), Base64::url_sem_preenchimento), "-_8");
  EXPECT_EQ(para_base64(hx("fbff"), Base64::padrao), "+/8=");
}

}  // namespace

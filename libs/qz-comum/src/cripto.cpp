/*
 * Wraps libsodium for hashing, key derivation, authenticated encryption, base64, comparison and
 * signature checks, and takes secrets out of the environment. Functions that need the library
 * started call iniciar first, directly or through hmac_sha256. HKDF is built from HMAC:
 * hkdf_extrair makes the key that hkdf_expandir stretches. Bad sizes and failed checks come back
 * as an empty optional, false or an error text, though hkdf_expandir and iniciar throw.
 */
#include "qz-comum/cripto.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "qz-comum/aleatorio.hpp"

namespace qz::cripto {

namespace {

// The static makes initialisation run once, even with several threads; if it throws, the next call
// tries again.
void iniciar() {
  static const bool pronto = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    return true;
  }();
  (void)pronto;
}

int variante_sodium(Base64 v) {
  switch (v) {
    case Base64::padrao: return sodium_base64_VARIANT_ORIGINAL;
    case Base64::padrao_sem_preenchimento: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::url: return sodium_base64_VARIANT_URLSAFE;
    case Base64::url_sem_preenchimento: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(Vista dados) {
  iniciar();
  std::array<std::uint8_t, 32> r{};
  crypto_hash_sha256(r.data(), dados.data(), dados.size());
  return r;
}

// The init/update/final form is used because it takes a key of any length. The state is derived
// from the key, so it is wiped.
std::array<std::uint8_t, 32> hmac_sha256(Vista chave, Vista mensagem) {
  iniciar();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, chave.data(), chave.size());
  crypto_auth_hmacsha256_update(&st, mensagem.data(), mensagem.size());
  std::array<std::uint8_t, 32> r{};
  crypto_auth_hmacsha256_final(&st, r.data());
  sodium_memzero(&st, sizeof st);
  return r;
}

// The salt is the HMAC key and ikm the message. The salt comes first here but second in
// hkdf_sha256, and the shared type Vista lets a swap compile.
std::array<std::uint8_t, 32> hkdf_extrair(Vista sal, Vista ikm) {
  const std::array<std::uint8_t, 32> zeros{};
  return hmac_sha256(sal.empty() ? Vista(zeros) : sal, ikm);
}

// Each block is the HMAC of the previous block, info and a one-byte counter starting at 1, which
// caps the output at 255 blocks. For 42 bytes it makes two blocks and keeps 32 + 10 bytes.
Bytes hkdf_expandir(const std::array<std::uint8_t, 32>& prk, Vista info, std::size_t tamanho) {
  iniciar();
  constexpr std::size_t H = 32;
  if (tamanho > 255 * H) throw std::length_error("hkdf: output too long");
  Bytes saida;
  // With the full size reserved, the inserts never reallocate and so leave no copies of key bytes
  // in freed memory.
  saida.reserve(tamanho);
  std::array<std::uint8_t, H> t{};
  std::size_t tam_t = 0;
  for (std::uint8_t i = 1; saida.size() < tamanho; ++i) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    // tam_t is still zero in the first round, so no previous block is fed in.
    crypto_auth_hmacsha256_update(&st, t.data(), tam_t);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &i, 1);
    crypto_auth_hmacsha256_final(&st, t.data());
    sodium_memzero(&st, sizeof st);
    tam_t = H;
    std::size_t n = std::min(H, tamanho - saida.size());
    saida.insert(saida.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
  }
  sodium_memzero(t.data(), t.size());
  return saida;
}

// Tests the length itself, so the exception in hkdf_expandir is not reached. Wiping the returned
// bytes is up to the caller.
Resultado<Bytes> hkdf_sha256(Vista ikm, Vista sal, Vista info, std::size_t tamanho) {
  if (tamanho > 255 * 32) return falha("hkdf: output too long");
  auto prk = hkdf_extrair(sal, ikm);
  Bytes saida = hkdf_expandir(prk, info, tamanho);
  sodium_memzero(prk.data(), prk.size());
  return saida;
}

// The result is the ciphertext plus a 16-byte tag, so 5 bytes become 21. The nonce is not
// included: the caller must keep it for opening and never reuse it with the same key.
std::optional<Bytes> selar_xchacha(Vista chave, Vista nonce, Vista texto, Vista associados) {
  iniciar();
  if (chave.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES)
    return std::nullopt;
  if (texto.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return std::nullopt;
  Bytes r(texto.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(r.data(), &n, texto.data(), texto.size(), associados.data(),
                                                 associados.size(), nullptr, nonce.data(), chave.data()) != 0)
    return std::nullopt;
  r.resize(static_cast<std::size_t>(n));
  return r;
}

// Needs the same key, nonce and associated data as the sealing. Wrong sizes and failed
// authentication both give nullopt, whereas a sealed empty text gives an empty Bytes.
std::optional<Bytes> abrir_xchacha(Vista chave, Vista nonce, Vista selado, Vista associados) {
  iniciar();
  if (chave.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES ||
      selado.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES)
    return std::nullopt;
  // Cannot wrap below zero, because inputs shorter than the tag were refused above.
  Bytes r(selado.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(r.data(), &n, nullptr, selado.data(), selado.size(),
                                                 associados.data(), associados.size(), nonce.data(),
                                                 chave.data()) != 0)
    return std::nullopt;
  r.resize(static_cast<std::size_t>(n));
  return r;
}

std::string para_base64(Vista dados, Base64 variante) {
  iniciar();
  const int v = variante_sodium(variante);
  std::string r(sodium_base64_encoded_len(dados.size(), v), '\0');
  sodium_bin2base64(r.data(), r.size(), dados.data(), dados.size(), v);
  r.resize(r.size() - 1);  // the terminating NUL
  return r;
}

std::optional<Bytes> de_base64(std::string_view texto, Base64 variante) {
  iniciar();
  // Room enough for unpadded text as well: 7 characters hold 5 bytes and get 6.
  Bytes r(texto.size() / 4 * 3 + 3);
  std::size_t n = 0;
  const char* fim = nullptr;
  if (sodium_base642bin(r.data(), r.size(), texto.data(), texto.size(), nullptr, &n, &fim,
                        variante_sodium(variante)) != 0)
    return std::nullopt;
  // Given an end pointer, the decoder stops at a foreign character and still reports success, so
  // trailing text has to be refused here.
  if (fim != texto.data() + texto.size()) return std::nullopt;
  r.resize(n);
  return r;
}

Resultado<Bytes> sortear(std::size_t n) {
  Bytes b(n);
  try {
    aleatorio().preencher(b);
  } catch (const std::exception& e) {
    return falha(std::string("rng error: ") + e.what());
  }
  return b;
}

// Unlike a plain memset, sodium_memzero is not optimised away when the buffer is not read again.
void apagar(std::span<std::uint8_t> dados) { sodium_memzero(dados.data(), dados.size()); }

// Returns a copy and wipes the value in the process environment before unsetting it. No other
// thread may use the environment meanwhile. A variable set to nothing gives an empty string, not
// nullopt.
std::optional<std::string> tirar_segredo_do_ambiente(const char* nome) {
  const char* valor = std::getenv(nome);
  if (!valor) return std::nullopt;
  // Copied first, because valor points into the very memory wiped below.
  std::string segredo(valor);
  const std::size_t n = std::strlen(nome);
  for (char** e = environ; e && *e; ++e) {
    // The '=' test keeps a name from matching a longer one that begins with it.
    if (std::strncmp(*e, nome, n) != 0 || (*e)[n] != '=') continue;
    char* v = *e + n + 1;
    sodium_memzero(v, std::strlen(v));
  }
  ::unsetenv(nome);
  return segredo;
}

// The time taken does not depend on where the contents differ, but a difference in length is
// answered at once.
bool iguais(Vista a, Vista b) {
  iniciar();
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool verificar_ed25519(Vista assinatura, Vista mensagem, Vista chave_publica) {
  iniciar();
  // The library call takes these two as bare pointers, so wrong sizes must be stopped here.
  if (assinatura.size() != crypto_sign_BYTES || chave_publica.size() != crypto_sign_PUBLICKEYBYTES) return false;
  return crypto_sign_verify_detached(assinatura.data(), mensagem.data(), mensagem.size(), chave_publica.data()) == 0;
}

std::array<std::uint8_t, 64> blake2b_512(Vista dados) {
  iniciar();
  std::array<std::uint8_t, 64> r{};
  crypto_generichash(r.data(), r.size(), dados.data(), dados.size(), nullptr, 0);
  return r;
}

}  // namespace qz::cripto

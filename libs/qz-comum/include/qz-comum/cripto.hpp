#pragma once
// Cryptographic primitives on libsodium: SHA-256, HMAC-SHA256, HKDF-SHA256 (RFC 5869, on
// libsodium's HMAC), XChaCha20-Poly1305, base64 and wiping.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qz-comum/resultado.hpp"

namespace qz::cripto {

using Bytes = std::vector<std::uint8_t>;
using Vista = std::span<const std::uint8_t>;

inline Vista vista(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view como_texto(Vista b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline constexpr std::size_t TAMANHO_DA_CHAVE_AEAD = 32;
inline constexpr std::size_t TAMANHO_DO_NONCE_AEAD = 24;
inline constexpr std::size_t TAMANHO_DA_ETIQUETA_AEAD = 16;

std::array<std::uint8_t, 32> sha256(Vista dados);
std::array<std::uint8_t, 32> hmac_sha256(Vista chave, Vista mensagem);

// RFC 5869 with SHA-256. An empty salt means 32 zero bytes. Fails above 255 * 32 bytes.
Resultado<Bytes> hkdf_sha256(Vista ikm, Vista sal, Vista info, std::size_t tamanho);
// Its two steps. Extract: the pseudorandom key of the salt (empty: 32 zero bytes) and the input
// key material. Expand: `tamanho` bytes of it; above 255 * 32 is a broken invariant
// (std::length_error).
std::array<std::uint8_t, 32> hkdf_extrair(Vista sal, Vista ikm);
Bytes hkdf_expandir(const std::array<std::uint8_t, 32>& prk, Vista info, std::size_t tamanho);

// XChaCha20-Poly1305 (IETF construction, 24-byte nonce): ciphertext followed by the 16-byte
// tag. Nothing when the message is above the cipher's size limit or the sizes are wrong.
std::optional<Bytes> selar_xchacha(Vista chave, Vista nonce, Vista texto, Vista associados = {});
// The plaintext, or nothing when the tag does not match or the input is shorter than a tag.
std::optional<Bytes> abrir_xchacha(Vista chave, Vista nonce, Vista selado, Vista associados = {});

enum class Base64 { padrao, padrao_sem_preenchimento, url, url_sem_preenchimento };
std::string para_base64(Vista dados, Base64 variante);
// Strict: only the variant's alphabet, correct padding, unused low bits zero.
std::optional<Bytes> de_base64(std::string_view texto, Base64 variante);

// n bytes from the process's random source; "rng error: " and its text when it fails.
Resultado<Bytes> sortear(std::size_t n);

// Overwrites with zeros in a way the compiler cannot drop.
void apagar(std::span<std::uint8_t> dados);

// A secret handed over in the environment, taken out of it: the value is copied, then wiped
// where it lies in every entry of that name (unsetting alone leaves the bytes in the process's
// initial environment block, which /proc/PID/environ shows), and the name is unset. Nothing when
// the name is not set. Call it before other threads exist: the environment has no lock.
std::optional<std::string> tirar_segredo_do_ambiente(const char* nome);

// Compares in constant time.
bool iguais(Vista a, Vista b);

// Ed25519 over the message (detached signature of 64 bytes, public key of 32 bytes).
bool verificar_ed25519(Vista assinatura, Vista mensagem, Vista chave_publica);
// BLAKE2b with a 64-byte digest (minisign's pre-hash).
std::array<std::uint8_t, 64> blake2b_512(Vista dados);

}  // namespace qz::cripto

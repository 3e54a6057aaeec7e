/*
 * Agrees a key with the console over X25519 and signs outgoing data with it. gerar_par_do_canal
 * makes a fresh pair, mensagem_de_entrada builds the frame that carries its public half, and
 * sal_da_oferta takes the salt from the same offer. acordar_segredo then consumes the pair
 * together with the console's public key and returns the key that assinar_contador signs with.
 * Intermediate secrets are overwritten once they have served. Apart from this, a process-wide set
 * behind a mutex remembers the socket addresses given to marcar_canal_direto.
 */
#include "rede/canal_direto.hpp"

#include <sodium.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "qz-comum/aleatorio.hpp"
#include "qz-comum/bytes.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/quadro_de_ligacao.hpp"

namespace qz::rede {

namespace {

struct Sodio {
  Sodio() {
    if (sodium_init() < 0) std::terminate();  // no usable primitives: a broken installation
  }
};
// A function-local static is initialised once even when threads race here, so callers can simply
// call this before using libsodium.
void iniciar_sodio() { static Sodio s; }

template <class C>
void apagar(C& c) {
  sodium_memzero(c.data(), c.size() * sizeof(c[0]));
}

}  // namespace

// Copying a std::array leaves the source intact, so the old secret has to be wiped by hand.
ParDoCanal::ParDoCanal(ParDoCanal&& o) noexcept : segredo(o.segredo), publica(o.publica) { apagar(o.segredo); }
ParDoCanal& ParDoCanal::operator=(ParDoCanal&& o) noexcept {
  // Without this test a self-move would wipe the only copy of the secret.
  if (this != &o) {
    segredo = o.segredo;
    publica = o.publica;
    apagar(o.segredo);
  }
  return *this;
}
ParDoCanal::~ParDoCanal() { apagar(segredo); }

std::array<std::uint8_t, TAMANHO_DO_ROTULO> rotulo_do_canal() {
  std::array<std::uint8_t, TAMANHO_DO_ROTULO> r{};
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = ROTULO_MASCARADO[i] ^ MASCARA_DO_ROTULO;
  return r;
}

std::optional<std::vector<std::uint8_t>> mensagem_de_entrada(std::span<const std::uint8_t> oferta,
                                                             const Chave32& publica_do_programa) {
  // The length is tested first, so that byte 2 exists when it is read.
  if (oferta.size() < TAMANHO_MINIMO_DA_OFERTA || oferta[2] != TIPO_DA_OFERTA) return std::nullopt;
  std::vector<std::uint8_t> carga{oferta[3], oferta[4]};
  carga.insert(carga.end(), publica_do_programa.begin(), publica_do_programa.end());
  return ligacao::montar_quadro(TIPO_DA_ENTRADA, carga);
}

std::optional<Chave32> sal_da_oferta(std::span<const std::uint8_t> oferta) {
  // Only the length is checked here, not the type byte.
  if (oferta.size() < TAMANHO_MINIMO_DA_OFERTA) return std::nullopt;
  Chave32 sal{};
  std::copy(oferta.begin() + 6, oferta.begin() + 38, sal.begin());
  return sal;
}

std::optional<ParDoCanal> gerar_par_do_canal() {
  iniciar_sodio();
  ParDoCanal p;
  try {
    aleatorio().preencher(p.segredo);
  } catch (...) {
    return std::nullopt;  // no random source: no pair
  }
  crypto_scalarmult_base(p.publica.data(), p.segredo.data());
  return p;
}

Chave32 derivar_chave_do_canal(const Chave32& sal, const Chave32& segredo, const Chave32& publica_do_programa,
                               const Chave32& publica_da_mesa) {
  iniciar_sodio();
  std::vector<std::uint8_t> info;
  // 13 label bytes plus two 32-byte public keys. Swapping the keys' order would derive a different
  // key.
  info.reserve(77);
  const auto rotulo = rotulo_do_canal();
  info.insert(info.end(), rotulo.begin(), rotulo.end());
  info.insert(info.end(), publica_do_programa.begin(), publica_do_programa.end());
  info.insert(info.end(), publica_da_mesa.begin(), publica_da_mesa.end());
  auto prk = cripto::hkdf_extrair(sal, segredo);
  auto okm = cripto::hkdf_expandir(prk, info, 32);
  apagar(prk);
  Chave32 chave{};
  std::copy(okm.begin(), okm.end(), chave.begin());
  apagar(okm);
  return chave;
}

std::optional<Chave32> acordar_segredo(ParDoCanal&& par, const Chave32& sal, const Chave32& publica_do_programa,
                                       const Chave32& publica_da_mesa) {
  iniciar_sodio();
  // Taking the pair over zeroes the caller's secret, and this copy is wiped on return whether or
  // not a key comes out.
  ParDoCanal meu = std::move(par);
  Chave32 comum{};
  const int r = crypto_scalarmult(comum.data(), meu.segredo.data(), publica_da_mesa.data());
  const bool zero = r != 0 || sodium_is_zero(comum.data(), comum.size());
  std::optional<Chave32> chave;
  if (!zero) chave = derivar_chave_do_canal(sal, comum, publica_do_programa, publica_da_mesa);
  apagar(comum);
  return chave;
}

std::vector<std::uint8_t> assinar_contador(const Chave32& chave, std::uint32_t contador,
                                           std::span<const std::uint8_t> dados) {
  iniciar_sodio();
  std::uint8_t c[4];
  escrever_u32_be(c, contador);
  std::array<std::uint8_t, 32> mac{};
  crypto_auth_hmacsha256_state s;
  crypto_auth_hmacsha256_init(&s, chave.data(), chave.size());
  // The tag covers direction, counter and data in that order, although the output puts the data
  // before the counter.
  crypto_auth_hmacsha256_update(&s, &DIRECAO_DO_PROGRAMA, 1);
  crypto_auth_hmacsha256_update(&s, c, 4);
  // An empty span may hold a null pointer.
  if (!dados.empty()) crypto_auth_hmacsha256_update(&s, dados.data(), dados.size());
  crypto_auth_hmacsha256_final(&s, mac.data());
  sodium_memzero(&s, sizeof s);
  std::vector<std::uint8_t> saida(dados.begin(), dados.end());
  saida.insert(saida.end(), c, c + 4);
  // Ten bytes of data thus give 10 + 4 + 8 = 22 bytes.
  saida.insert(saida.end(), mac.begin(), mac.begin() + 8);
  return saida;
}

namespace {
std::mutex trava_dos_enderecos;
std::set<EnderecoDeSocket>& enderecos_com_canal_direto() {
  // Never destroyed, so it stays usable while other statics are torn down at exit.
  static auto* s = new std::set<EnderecoDeSocket>();
  return *s;
}
}  // namespace

void marcar_canal_direto(const EnderecoDeSocket& e) {
  std::lock_guard l(trava_dos_enderecos);
  enderecos_com_canal_direto().insert(e);
}

bool usou_canal_direto(const EnderecoDeSocket& e) {
  std::lock_guard l(trava_dos_enderecos);
  return enderecos_com_canal_direto().contains(e);
}

}  // namespace qz::rede

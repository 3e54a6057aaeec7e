/*
 * Holds the host's manager key, checks the proof of a phone that claims to know it, and handles
 * the direct channel offer and its keyed answer. The key and the latest manager state live in the
 * host's shared state, and the commands touch them only with the host lock held. The hex, proof,
 * fingerprint and answer functions take no lock and work on their arguments alone. A pushed state
 * is stored first and then queued to the managers on record, while a direct offer is recorded or
 * erased before the phone is told.
 */
#include "iem_host/gerente.hpp"

#include <algorithm>
#include <cstdio>

#include "qz-comum/cripto.hpp"
#include "qz-comum/bytes.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::iem {

// Reads two digits at a time, so "a3" gives 10 * 16 + 3 = 163. Empty text reads as an empty list
// rather than as a failure, which is why callers that need a key also check for 32 bytes.
std::optional<std::vector<std::uint8_t>> ler_hex_estrito(std::string_view texto) {
  if (texto.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> r;
  r.reserve(texto.size() / 2);
  for (std::size_t i = 0; i < texto.size(); i += 2) {
    const int alto = valor_hex(texto[i]), baixo = valor_hex(texto[i + 1]);
    if (alto < 0 || baixo < 0) return std::nullopt;
    r.push_back(static_cast<std::uint8_t>(alto * 16 + baixo));
  }
  return r;
}

// Recomputes the HMAC over the 11 label bytes followed by the 16 nonce bytes, 27 in all, and
// compares it with the 32 bytes read from `prova`. Text that is not exactly 64 hexadecimal digits
// fails before any HMAC is computed.
bool verificar_prova_do_gerente(std::span<const std::uint8_t, 32> chave, std::span<const std::uint8_t, 16> nonce,
                                std::string_view prova) {
  auto lida = ler_hex_estrito(prova);
  if (!lida || lida->size() != 32) return false;
  std::vector<std::uint8_t> mensagem(ROTULO_DA_PROVA.begin(), ROTULO_DA_PROVA.end());
  mensagem.insert(mensagem.end(), nonce.begin(), nonce.end());
  const auto esperada = cripto::hmac_sha256(chave, mensagem);
  return cripto::iguais(*lida, esperada);
}

// Hashes 22 + 64 + 10 = 96 characters and keeps the first 4 bytes of the digest, so the result is
// 8 hexadecimal digits. It serves to compare keys by eye without showing them.
std::string impressao_da_chave(std::span<const std::uint8_t, 32> chave) {
  const std::string texto = std::string(PREFIXO_DA_IMPRESSAO) + para_hex(chave) + std::string(SUFIXO_DA_IMPRESSAO);
  const auto d = cripto::sha256(cripto::vista(texto));
  return para_hex(std::span(d).first(4));
}

// The lossy decoding comes first so that the loop walks well-formed text even when the phone sent
// broken bytes. Matches are dropped, not replaced: "A", U+200B, "B" becomes "AB", and text made
// only of such characters comes back empty.
std::string sem_controles(std::string_view texto) {
  const auto limpo = utf8::decodificar_com_perdas(texto);
  std::string r;
  for (std::size_t pos = 0; pos < limpo.size();) {
    const char32_t c = utf8::proximo(limpo, pos);
    // C0 (NUL among them), DEL, C1, the line and paragraph separators, the bidirectional
    // embeddings, overrides, isolates and marks, the zero-width characters, and what renders
    // as nothing: the soft hyphen, the Hangul fillers, the interlinear annotation controls and
    // the tag characters.
    const bool controle = c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
                          (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || (c >= 0x200B && c <= 0x200F) ||
                          (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || c == 0x061C || c == 0x180E || c == 0x00AD ||
                          c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB) ||
                          (c >= 0xE0000 && c <= 0xE007F);
    if (!controle) utf8::acrescentar(r, c);
  }
  return r;
}

Resultado<Json> iem_gerente_chave(std::optional<std::string> chave) {
  auto t = estado_do_host().travar();
  if (!t) return falha(TEXTO_TRAVA_DO_HOST);
  auto& e = **t;
  // No argument is the way to remove the key, and it counts as success.
  if (!chave) {
    e.chave_do_gerente.reset();
    return Json(nullptr);
  }
  auto lida = ler_hex_estrito(*chave);
  if (!lida || lida->size() != 32) {
    // No key is better than a key nobody meant: the old one goes too.
    e.chave_do_gerente.reset();
    return falha("chave do gerente inválida: são 64 dígitos hexadecimais");
  }
  std::array<std::uint8_t, 32> k{};
  std::copy(lida->begin(), lida->end(), k.begin());
  // The decoded copy is wiped once its bytes are in `k`; the log line below carries only the
  // fingerprint.
  cripto::apagar(*lida);
  e.chave_do_gerente = k;
  std::fprintf(stderr, "[gerente] chave do anfitrião: %s\n", impressao_da_chave(k).c_str());
  return Json(nullptr);
}

Resultado<Json> iem_gerente_estado(Json estado) {
  auto t = estado_do_host().travar();
  if (!t) return falha(TEXTO_TRAVA_DO_HOST);
  auto& e = **t;
  // Stored even when no manager is connected. The number returned sums what the outboxes answered,
  // so it can be lower than the number of managers.
  e.estado_do_gerente = estado;
  std::uint64_t aceitos = 0;
  for (const auto& [id, g] : e.gerentes) aceitos += g.first->enfileirar(host::GerenteEstado{estado});
  return Json(aceitos);
}

}  // namespace qz::iem

namespace qz::iem {

Resultado<Json> iem_direto_oferecer(std::string device_id, std::optional<Json> info, std::uint16_t mascara,
                                    std::optional<std::string>, std::optional<Json> permissoes) {
  auto t = estado_do_host().travar();
  if (!t) return falha(TEXTO_TRAVA_DO_HOST);
  auto& e = **t;
  bool concedida = false;
  std::uint8_t aux = 0;
  if (auto i = e.membros.find(device_id); i != e.membros.end()) {
    const auto& m = i->second;
    // The mask has 16 bits, so an aux of 16 or more has no bit in it. Missing or null `info` also
    // refuses the offer.
    if (m.status == StatusDoMembro::connected && m.aux_index && *m.aux_index < 16 && info && !info->is_null()) {
      aux = *m.aux_index;
      const std::uint16_t bit = static_cast<std::uint16_t>(1u << aux);
      const std::uint16_t par = static_cast<std::uint16_t>(1u << (aux ^ 1u));
      // The pair partner is the aux with its lowest bit flipped: 4 pairs with 5. For aux 4 the
      // masks 0x0010 and 0x0030 pass, 0x0020 fails for lacking the member's own aux, and 0x0050
      // fails for reaching aux 6.
      concedida = (mascara & bit) && (mascara & ~(bit | par)) == 0;
    }
  }
  // A refusal also withdraws an earlier offer, and the phone is then sent a null `info` so that it
  // does not go on with the old one.
  if (concedida) e.ofertas_diretas.insert_or_assign(device_id, std::pair(aux, mascara));
  else e.ofertas_diretas.erase(device_id);
  if (auto c = e.caixas_de_saida.find(device_id); c != e.caixas_de_saida.end()) {
    if (concedida) c->second.caixa->enfileirar(host::Direto{*info, permissoes.value_or(nullptr)});
    else c->second.caixa->enfileirar(host::Direto{nullptr, nullptr});
  }
  return Json(concedida);
}

std::optional<std::array<std::uint8_t, 32>> responder_pedido_direto(const std::array<std::uint8_t, 32>& chave,
                                                                    std::span<const std::uint8_t, 40> a1,
                                                                    std::span<const std::uint8_t, 32> x,
                                                                    std::uint16_t mascara) {
  if (std::all_of(x.begin(), x.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  // The order of the joined bytes is part of the agreement: the other side derives the same 32
  // bytes only from the same sequence.
  std::vector<std::uint8_t> material(chave.begin(), chave.end());
  material.insert(material.end(), x.begin(), x.end());
  std::vector<std::uint8_t> info(ROTULO_DO_DIRETO.begin(), ROTULO_DO_DIRETO.end());
  acrescentar_u16_be(info, mascara);
  auto okm = cripto::hkdf_sha256(material, a1, info, 32);
  // Wiped before the result is checked, so the key material is cleared when the derivation fails
  // too.
  cripto::apagar(material);
  if (!okm) return std::nullopt;
  std::array<std::uint8_t, 32> r{};
  std::copy(okm->begin(), okm->end(), r.begin());
  cripto::apagar(*okm);
  return r;
}

}  // namespace qz::iem

#pragma once
// The manager role: a phone that proves it knows the host's manager key (an HMAC over a fresh
// challenge) receives the state the operator's page pushes and may send it actions. And the
// direct channel offer to one musician's phone.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "iem_host/estado.hpp"

namespace qz::iem {

// The 11 bytes put in front of the challenge in the proof, and the texts around the key's hex
// in its fingerprint (22 and 10 bytes); the manager phone uses the same.
inline constexpr std::string_view ROTULO_DA_PROVA = "QZ-GERENTE1";
inline constexpr std::string_view PREFIXO_DA_IMPRESSAO = "QZ-IEM-GERENTE-CHAVE-1";
inline constexpr std::string_view SUFIXO_DA_IMPRESSAO = "-IMPRESSAO";

// Two hexadecimal digits per byte, either case, nothing else; nothing when it does not read.
std::optional<std::vector<std::uint8_t>> ler_hex_estrito(std::string_view texto);

bool verificar_prova_do_gerente(std::span<const std::uint8_t, 32> chave, std::span<const std::uint8_t, 16> nonce,
                                std::string_view prova);
std::string impressao_da_chave(std::span<const std::uint8_t, 32> chave);
// A phone's text as the operator sees it (names, labels, device ids) and as the log writes it:
// controls, bidirectional controls, zero-width characters and the characters that render as
// nothing (soft hyphen, Hangul fillers, tags, interlinear annotation controls) removed, so
// that no text reads as another, hides what it carries, or reorders what is around it.
std::string sem_controles(std::string_view texto);

Resultado<Json> iem_gerente_chave(std::optional<std::string> chave);
Resultado<Json> iem_gerente_estado(Json estado);

}  // namespace qz::iem

namespace qz::iem {

// The direct channel offer: granted while the member is connected on an aux below 16 and the
// mask holds that aux and at most its pair partner.
Resultado<Json> iem_direto_oferecer(std::string device_id, std::optional<Json> info, std::uint16_t mascara,
                                    std::optional<std::string> motivo, std::optional<Json> permissoes);

// The answer to a phone's direct channel request, bound to the key the host's link connection
// agreed with the console (`chave`, only a peer that holds it can check or forge an answer):
// HKDF-SHA256 with that key followed by the phone's 32-byte `x` as input key material, the
// 40-byte `a1` as salt, and ROTULO_DO_DIRETO followed by the mask (2 bytes, big-endian) as
// info; 32 bytes. Nothing when `x` is all zeros (no key).
inline constexpr std::string_view ROTULO_DO_DIRETO = "QZ-IEM-DIRETO-A2";
std::optional<std::array<std::uint8_t, 32>> responder_pedido_direto(const std::array<std::uint8_t, 32>& chave,
                                                                    std::span<const std::uint8_t, 40> a1,
                                                                    std::span<const std::uint8_t, 32> x,
                                                                    std::uint16_t mascara);

}  // namespace qz::iem

#pragma once
// The direct channel's keys: an ephemeral X25519 pair, the agreement with the console's key
// (HKDF-SHA256 over the shared secret), the signing of outgoing frames (a counter and a
// truncated HMAC-SHA256 tag), and the console addresses that have answered with a key.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rede/endereco.hpp"

namespace qz::rede {

using Chave32 = std::array<std::uint8_t, 32>;

// The secret is wiped when the pair goes away or is consumed by the agreement.
struct ParDoCanal {
  Chave32 segredo{};
  Chave32 publica{};
  ParDoCanal() = default;
  ParDoCanal(ParDoCanal&& o) noexcept;
  ParDoCanal& operator=(ParDoCanal&& o) noexcept;
  ParDoCanal(const ParDoCanal&) = delete;
  ParDoCanal& operator=(const ParDoCanal&) = delete;
  ~ParDoCanal();
};

// Both sides of a channel must use these: the console derives the same key and checks the
// same tags. The label is kept masked and unmasked at run time.
inline constexpr std::size_t TAMANHO_DO_ROTULO = 13;
inline constexpr std::uint8_t MASCARA_DO_ROTULO = 0x5A;
// "QZ-NUCLEO-CD1", each byte XOR 0x5A.
inline constexpr std::array<std::uint8_t, TAMANHO_DO_ROTULO> ROTULO_MASCARADO{
    0x0B, 0x00, 0x77, 0x14, 0x0F, 0x19, 0x16, 0x1F, 0x15, 0x77, 0x19, 0x1E, 0x6B};
inline constexpr std::uint8_t DIRECAO_DO_PROGRAMA = 0x01;  // first byte of every signed message
std::array<std::uint8_t, TAMANHO_DO_ROTULO> rotulo_do_canal();

// The program's entry message, answering the console's offer (a type-161 frame of at least 38
// bytes, whose bytes 6 to 37 are the salt): a type-162 frame whose payload is the offer's bytes
// 3 and 4 followed by the program's public key, 39 bytes like the console's type-163 answer.
inline constexpr std::uint8_t TIPO_DA_OFERTA = 161;
inline constexpr std::uint8_t TIPO_DA_ENTRADA = 162;
inline constexpr std::size_t TAMANHO_MINIMO_DA_OFERTA = 38;
std::optional<std::vector<std::uint8_t>> mensagem_de_entrada(std::span<const std::uint8_t> oferta,
                                                             const Chave32& publica_do_programa);
std::optional<Chave32> sal_da_oferta(std::span<const std::uint8_t> oferta);

std::optional<ParDoCanal> gerar_par_do_canal();
// Nothing when the shared secret is all zero (a console key of low order).
std::optional<Chave32> acordar_segredo(ParDoCanal&& par, const Chave32& sal, const Chave32& publica_do_programa,
                                       const Chave32& publica_da_mesa);
Chave32 derivar_chave_do_canal(const Chave32& sal, const Chave32& segredo, const Chave32& publica_do_programa,
                               const Chave32& publica_da_mesa);
// The bytes, the counter (4 bytes, big-endian) and the first 8 bytes of the HMAC.
std::vector<std::uint8_t> assinar_contador(const Chave32& chave, std::uint32_t contador,
                                           std::span<const std::uint8_t> dados);

void marcar_canal_direto(const EnderecoDeSocket& e);
bool usou_canal_direto(const EnderecoDeSocket& e);

}  // namespace qz::rede

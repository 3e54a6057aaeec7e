#pragma once
// The updater's frames, on the maker's link frame (qz-comum/quadro_de_ligacao.hpp). Common
// frames carry at most 251 payload bytes, so the length 255 only ever marks the fixed 264-byte
// data frame that carries one 256-byte block of firmware behind a 24-bit address.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qz::korva {

using Bytes = std::vector<std::uint8_t>;
using Vista = std::span<const std::uint8_t>;

struct QuadroRecebido {
  std::uint8_t tipo = 0;
  Bytes payload;
  bool operator==(const QuadroRecebido&) const = default;
};

inline constexpr std::size_t CARGA_MAXIMA_COMUM = 251;
inline constexpr std::size_t TAMANHO_DO_BLOCO = 256;
inline constexpr std::size_t TAMANHO_DO_QUADRO_DE_DADOS = 264;
inline constexpr std::uint8_t MARCA_DE_DADOS = 0xFF;  // the length byte of a data frame

// Payload length + 5 bytes. A payload above 251 bytes is a broken invariant (std::logic_error
// "payload grande demais para quadro comum"); no caller sends one.
Bytes montar_quadro_comum(std::uint8_t tipo, Vista payload);
// The 264-byte data frame; only the low 24 bits of the address are written.
std::array<std::uint8_t, TAMANHO_DO_QUADRO_DE_DADOS> montar_quadro_de_dados(
    std::uint32_t endereco, std::span<const std::uint8_t, TAMANHO_DO_BLOCO> dados);

// The first frame of one datagram, or nothing when it is none (data frames are never taken
// from datagrams).
std::optional<QuadroRecebido> decodificar_quadro(Vista datagrama);

// One complete frame off the front of a TCP receive buffer. Noise before it and frames whose
// check fails are dropped (one byte at a time, so a start byte inside them can begin the next
// frame); an incomplete frame stays for the next call. Never blocks.
std::optional<QuadroRecebido> ler_quadro_do_fluxo(Bytes& buffer);

}  // namespace qz::korva

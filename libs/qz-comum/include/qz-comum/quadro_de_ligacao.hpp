#pragma once
// The link frame of the maker's consoles, which the link core and the firmware updater both
// speak: 0x80, a length byte L (payload + 3), a type byte, the payload and a CRC-16/MODBUS over
// the first L bytes, high byte first.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qz::ligacao {

inline constexpr std::uint8_t INICIO_DO_QUADRO = 0x80;
inline constexpr std::size_t CARGA_MAXIMA = 252;  // L = 255
// The type of a frame that carries text: the console's identity text and what asks for it.
inline constexpr std::uint8_t TIPO_TEXTO = 57;

// The whole frame. A payload above CARGA_MAXIMA is a broken invariant (std::length_error);
// callers check the size first.
std::vector<std::uint8_t> montar_quadro(std::uint8_t tipo, std::span<const std::uint8_t> carga);

// Writes the check of every byte but the last two into the last two (a frame of at least 2 bytes).
void selar(std::span<std::uint8_t> quadro);
// Whether the last two bytes are the check of the ones before them.
bool selo_confere(std::span<const std::uint8_t> quadro);

// The size (L + 2) of the frame at the start of `dados` when its start byte, its length (at least
// 3, and no more than the bytes there) and its check are right; 0 otherwise.
std::size_t quadro_no_inicio(std::span<const std::uint8_t> dados);

}  // namespace qz::ligacao

#pragma once
// CRC-16/MODBUS (initial 0xFFFF, reflected polynomial 0xA001, no final XOR). The maker's link
// frames and the updater's frames both carry it.
#include <cstdint>
#include <span>

namespace qz {

// Sixteen bytes per step through sixteen 256-entry tables (slicing-by-16), the tail byte by
// byte; the same value as the one-table loop below on every input.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes);

// The plain byte-by-byte loop through one 256-entry table: the definition the fast path is
// checked against.
std::uint16_t crc16_modbus_byte_a_byte(std::span<const std::uint8_t> bytes);

}  // namespace qz

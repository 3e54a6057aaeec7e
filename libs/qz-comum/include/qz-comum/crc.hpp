#pragma once
// CRC-16/MODBUS (initial 0xFFFF, reflected polynomial 0xA001, no final XOR), byte by byte
// through the 256-entry table. The maker's link frames and the updater's frames both carry it.
#include <cstdint>
#include <span>

namespace qz {

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes);

}  // namespace qz

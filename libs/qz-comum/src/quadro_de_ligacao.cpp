/*
 * Builds, reseals and recognises link frames: start byte, length, type, payload, then a big-endian
 * CRC over everything before it.
 */
#include "qz-comum/quadro_de_ligacao.hpp"

#include <stdexcept>

#include "qz-comum/bytes.hpp"
#include "qz-comum/crc.hpp"

namespace qz::ligacao {

std::vector<std::uint8_t> montar_quadro(std::uint8_t tipo, std::span<const std::uint8_t> carga) {
  if (carga.size() > CARGA_MAXIMA) throw std::length_error("link frame payload above 252 bytes");
  std::vector<std::uint8_t> q;
  q.reserve(carga.size() + 5);
  q.push_back(INICIO_DO_QUADRO);
  // Counts type, payload and CRC: 4 payload bytes give 7 in a 9-byte frame, and 252 give 255, the
  // most a byte holds.
  q.push_back(static_cast<std::uint8_t>(carga.size() + 3));
  q.push_back(tipo);
  q.insert(q.end(), carga.begin(), carga.end());
  acrescentar_u16_be(q, crc16_modbus(q));
  return q;
}

// Needs at least two bytes, since the size minus 2 is unsigned and would wrap.
void selar(std::span<std::uint8_t> q) {
  const std::uint16_t crc = crc16_modbus(q.first(q.size() - 2));
  q[q.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
  q[q.size() - 1] = static_cast<std::uint8_t>(crc & 0xFF);
}

bool selo_confere(std::span<const std::uint8_t> q) {
  if (q.size() < 2) return false;
  return crc16_modbus(q.first(q.size() - 2)) == ler_u16_be(q.data() + q.size() - 2);
}

// Returns the frame's full length, or 0 alike for a wrong start, an incomplete frame and a bad
// CRC.
std::size_t quadro_no_inicio(std::span<const std::uint8_t> d) {
  if (d.size() < 5 || d[0] != INICIO_DO_QUADRO) return 0;
  const std::size_t l = d[1];
  if (l < 3 || l + 2 > d.size()) return 0;
  return selo_confere(d.first(l + 2)) ? l + 2 : 0;
}

}  // namespace qz::ligacao

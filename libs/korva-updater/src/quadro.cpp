#include "korva-updater/quadro.hpp"

#include <algorithm>
#include <stdexcept>

#include "qz-comum/crc.hpp"

namespace qz::korva {

namespace {

std::uint16_t u16_em(Vista b, std::size_t i) { return static_cast<std::uint16_t>((b[i] << 8) | b[i + 1]); }

}  // namespace

Bytes montar_quadro_comum(std::uint8_t tipo, Vista payload) {
  if (payload.size() > CARGA_MAXIMA_COMUM) throw std::logic_error("payload grande demais para quadro comum");
  Bytes q;
  q.reserve(payload.size() + 5);
  q.push_back(INICIO_DO_QUADRO);
  q.push_back(static_cast<std::uint8_t>(payload.size() + 3));
  q.push_back(tipo);
  q.insert(q.end(), payload.begin(), payload.end());
  const auto crc = crc16_modbus(q);
  q.push_back(static_cast<std::uint8_t>(crc >> 8));
  q.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  return q;
}

std::array<std::uint8_t, TAMANHO_DO_QUADRO_DE_DADOS> montar_quadro_de_dados(
    std::uint32_t endereco, std::span<const std::uint8_t, TAMANHO_DO_BLOCO> dados) {
  std::array<std::uint8_t, TAMANHO_DO_QUADRO_DE_DADOS> q{};
  q[0] = INICIO_DO_QUADRO;
  q[1] = MARCA_DE_DADOS;
  q[2] = MARCA_DE_DADOS;
  q[3] = static_cast<std::uint8_t>(endereco >> 16);
  q[4] = static_cast<std::uint8_t>(endereco >> 8);
  q[5] = static_cast<std::uint8_t>(endereco);
  std::copy(dados.begin(), dados.end(), q.begin() + 6);
  const auto crc = crc16_modbus(Vista(q).first(262));
  q[262] = static_cast<std::uint8_t>(crc >> 8);
  q[263] = static_cast<std::uint8_t>(crc & 0xFF);
  return q;
}

std::optional<QuadroRecebido> decodificar_quadro(Vista d) {
  if (d.size() < 5 || d[0] != INICIO_DO_QUADRO) return std::nullopt;
  const std::size_t l = d[1];
  if (l == 255 || d.size() < l + 2) return std::nullopt;
  if (crc16_modbus(d.first(l)) != u16_em(d, l)) return std::nullopt;
  if (l < 3) return std::nullopt;
  return QuadroRecebido{d[2], Bytes(d.begin() + 3, d.begin() + static_cast<std::ptrdiff_t>(l))};
}

std::optional<QuadroRecebido> ler_quadro_do_fluxo(Bytes& buffer) {
  // Works on an offset and drops the consumed front once, so noise costs linear time.
  std::size_t ini = 0;
  std::optional<QuadroRecebido> r;
  const Vista b(buffer);
  while (ini < b.size()) {
    auto it = std::find(b.begin() + static_cast<std::ptrdiff_t>(ini), b.end(), INICIO_DO_QUADRO);
    if (it == b.end()) {
      ini = b.size();
      break;
    }
    ini = static_cast<std::size_t>(it - b.begin());
    const std::size_t resto = b.size() - ini;
    if (resto < 2) break;
    const std::size_t l = b[ini + 1];
    if (l < 3) {
      ++ini;
      continue;
    }
    const std::size_t f = l == 255 ? TAMANHO_DO_QUADRO_DE_DADOS : l + 2;
    if (resto < f) break;
    const auto q = b.subspan(ini, f);
    if (crc16_modbus(q.first(f - 2)) != u16_em(q, f - 2)) {
      ++ini;
      continue;
    }
    r = QuadroRecebido{q[2], Bytes(q.begin() + 3, q.end() - 2)};
    ini += f;
    break;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(ini));
  return r;
}

}  // namespace qz::korva

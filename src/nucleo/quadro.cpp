#include "nucleo/quadro.hpp"

#include <fmt/format.h>

#include <array>

#include "qz-comum/crc.hpp"

namespace qz::nucleo {

namespace {

void acrescentar_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::uint16_t u16_em(Vista b, std::size_t i) {
  return static_cast<std::uint16_t>((b[i] << 8) | b[i + 1]);
}

}  // namespace

std::string texto_de_depuracao(const ErroDoQuadro& e) {
  constexpr std::array<const char*, 4> NOMES{"TextoVazio", "Grande", "LeituraForaDoLimite", "GravacaoForaDoLimite"};
  return fmt::format("{}({})", NOMES[static_cast<std::size_t>(e.tipo)], e.valor);
}

std::uint16_t crc16_modbus(Vista bytes) { return qz::crc16_modbus(bytes); }

QuadroMontado montar_quadro(std::uint8_t tipo, Vista carga) {
  if (carga.size() > CARGA_MAXIMA) return std::unexpected(ErroDoQuadro{ErroDoQuadro::Tipo::Grande, carga.size()});
  Bytes q;
  q.reserve(carga.size() + 5);
  q.push_back(INICIO_DO_QUADRO);
  q.push_back(static_cast<std::uint8_t>(carga.size() + 3));
  q.push_back(tipo);
  q.insert(q.end(), carga.begin(), carga.end());
  acrescentar_u16(q, crc16_modbus(q));
  return q;
}

Bytes quadro_ola() {
  const std::uint8_t carga[] = {0x00};
  return *montar_quadro(TIPO_OLA, carga);
}

Bytes quadro_de_um_id() {
  const std::uint16_t id = 2;
  return *quadro_de_ids(std::span(&id, 1));
}

QuadroMontado quadro_de_ids(std::span<const std::uint16_t> ids) {
  if (ids.empty() || ids.size() > IDS_POR_LEITURA)
    return std::unexpected(ErroDoQuadro{ErroDoQuadro::Tipo::LeituraForaDoLimite, ids.size()});
  return montar_quadro(TIPO_LEITURA, ids_em_bytes(ids));
}

QuadroMontado quadro_de_pares(std::span<const Par> pares) {
  if (pares.size() > PARES_POR_QUADRO)
    return std::unexpected(ErroDoQuadro{ErroDoQuadro::Tipo::GravacaoForaDoLimite, pares.size()});
  return montar_quadro(TIPO_PARES, pares_em_bytes(pares));
}

Bytes ids_em_bytes(std::span<const std::uint16_t> ids) {
  Bytes b;
  b.reserve(ids.size() * 2);
  for (auto id : ids) acrescentar_u16(b, id);
  return b;
}

Bytes pares_em_bytes(std::span<const Par> pares) {
  Bytes b;
  b.reserve(pares.size() * 4);
  for (const auto& p : pares) {
    acrescentar_u16(b, p.id);
    acrescentar_u16(b, p.valor);
  }
  return b;
}

std::vector<Par> ler_pares(Vista carga) {
  std::vector<Par> pares;
  pares.reserve(carga.size() / 4);
  for (std::size_t i = 0; i + 4 <= carga.size(); i += 4) pares.push_back(Par{u16_em(carga, i), u16_em(carga, i + 2)});
  return pares;
}

std::vector<std::uint16_t> ler_ids(Vista carga) {
  std::vector<std::uint16_t> ids;
  ids.reserve(carga.size() / 2);
  for (std::size_t i = 0; i + 2 <= carga.size(); i += 2) ids.push_back(u16_em(carga, i));
  return ids;
}

std::vector<Vista> separar_quadros(Vista dados) {
  std::vector<Vista> quadros;
  std::size_t p = 0;
  while (dados.size() - p >= 5) {
    if (dados[p] != INICIO_DO_QUADRO) break;
    const std::size_t l = dados[p + 1];
    if (l < 3 || p + l + 2 > dados.size()) break;
    if (crc16_modbus(dados.subspan(p, l)) != u16_em(dados, p + l)) break;
    quadros.push_back(dados.subspan(p, l + 2));
    p += l + 2;
  }
  return quadros;
}

bool quadro_valido(Vista q) {
  if (q.size() < 3 || q[0] != INICIO_DO_QUADRO) return false;
  const std::size_t l = q[1];
  if (l < 3 || q.size() != l + 2) return false;
  return crc16_modbus(q.first(l)) == u16_em(q, l);
}

std::optional<QuadroRecebido> ler_quadro(Vista q) {
  if (!quadro_valido(q)) return std::nullopt;
  const std::uint8_t tipo = tipo_do_quadro(q);
  const Vista carga = carga_do_quadro(q);
  const Bytes copia(carga.begin(), carga.end());
  using Q = QuadroRecebido;
  switch (tipo) {
    case TIPO_LEITURA: return Q{Q::RespostaDeLeitura{ler_pares(carga)}};
    case TIPO_PARES: return Q{Q::Pares{ler_pares(carga)}};
    case TIPO_PARES_COM_BRUTO: return Q{Q::ParesComBruto{ler_pares(carga), copia}};
    case TIPO_TEXTO:
    case TIPO_TEXTO_58: return Q{Q::Texto{tipo, copia}};
    case TIPO_OLA: return Q{Q::Ola{copia}};
    case TIPO_163: return Q{Q::Tipo163{}};
    case TIPO_164: return Q{Q::Tipo164{}};
    default: return Q{Q::Outro{tipo, copia}};
  }
}

}  // namespace qz::nucleo

/*
 * Builds outgoing link frames and turns received bytes back into typed values, holding no state
 * between calls. On the way out, ids or pairs are counted, packed as big-endian bytes and framed
 * by the ligacao layer. On the way in, separar_quadros cuts a datagram into views, and ler_quadro
 * checks one view before choosing a variant by its type byte.
 */
#include "nucleo/quadro.hpp"

#include <fmt/format.h>

#include <array>

#include "qz-comum/bytes.hpp"
#include "qz-comum/quadro_de_ligacao.hpp"

namespace qz::nucleo {

std::string texto_de_depuracao(const ErroDoQuadro& e) {
  // Indexed by the numeric value of ErroDoQuadro::Tipo, so the names must stay in the enumerators'
  // order: Grande is 1 and picks the second entry.
  constexpr std::array<const char*, 4> NOMES{"TextoVazio", "Grande", "LeituraForaDoLimite", "GravacaoForaDoLimite"};
  return fmt::format("{}({})", NOMES[static_cast<std::size_t>(e.tipo)], e.valor);
}

QuadroMontado montar_quadro(std::uint8_t tipo, Vista carga) {
  if (carga.size() > CARGA_MAXIMA) return std::unexpected(ErroDoQuadro{ErroDoQuadro::Tipo::Grande, carga.size()});
  return ligacao::montar_quadro(tipo, carga);
}

Bytes quadro_ola() {
  const std::uint8_t carga[] = {0x00};
  // Dereferenced without a check because a one-byte payload cannot exceed CARGA_MAXIMA.
  return *montar_quadro(TIPO_OLA, carga);
}

Bytes quadro_de_um_id() {
  const std::uint16_t id = 2;
  return *quadro_de_ids(std::span(&id, 1));
}

QuadroMontado quadro_de_ids(std::span<const std::uint16_t> ids) {
  // An empty list is refused too, with valor 0; 60 ids pass and make 120 payload bytes.
  if (ids.empty() || ids.size() > IDS_POR_LEITURA)
    return std::unexpected(ErroDoQuadro{ErroDoQuadro::Tipo::LeituraForaDoLimite, ids.size()});
  return montar_quadro(TIPO_LEITURA, ids_em_bytes(ids));
}

QuadroMontado quadro_de_pares(std::span<const Par> pares) {
  // 63 pairs take 63 * 4 = 252 bytes, exactly a full payload. An empty list passes and gives a
  // frame without payload.
  if (pares.size() > PARES_POR_QUADRO)
    return std::unexpected(ErroDoQuadro{ErroDoQuadro::Tipo::GravacaoForaDoLimite, pares.size()});
  return montar_quadro(TIPO_PARES, pares_em_bytes(pares));
}

Bytes ids_em_bytes(std::span<const std::uint16_t> ids) {
  Bytes b;
  b.reserve(ids.size() * 2);
  for (auto id : ids) acrescentar_u16_be(b, id);
  return b;
}

Bytes pares_em_bytes(std::span<const Par> pares) {
  Bytes b;
  b.reserve(pares.size() * 4);
  for (const auto& p : pares) {
    acrescentar_u16_be(b, p.id);
    acrescentar_u16_be(b, p.valor);
  }
  return b;
}

std::vector<Par> ler_pares(Vista carga) {
  std::vector<Par> pares;
  pares.reserve(carga.size() / 4);
  // Bytes after the last whole pair are ignored: a 10-byte payload gives pairs at offsets 0 and 4,
  // and the last two bytes are dropped.
  for (std::size_t i = 0; i + 4 <= carga.size(); i += 4)
    pares.push_back(Par{ler_u16_be(&carga[i]), ler_u16_be(&carga[i + 2])});
  return pares;
}

std::vector<std::uint16_t> ler_ids(Vista carga) {
  std::vector<std::uint16_t> ids;
  ids.reserve(carga.size() / 2);
  for (std::size_t i = 0; i + 2 <= carga.size(); i += 2) ids.push_back(ler_u16_be(&carga[i]));
  return ids;
}

std::vector<Vista> separar_quadros(Vista dados) {
  std::vector<Vista> quadros;
  std::size_t p = 0;
  // A length of 0 ends the loop, so whatever follows the first bad frame is not searched. The
  // views point into dados, which must outlive them.
  while (const std::size_t n = ligacao::quadro_no_inicio(dados.subspan(p))) {
    quadros.push_back(dados.subspan(p, n));
    p += n;
  }
  return quadros;
}

// Comparing with the full size rejects trailing bytes. The empty test is needed because a length
// of 0 would equal the size of an empty view.
bool quadro_valido(Vista q) { return !q.empty() && ligacao::quadro_no_inicio(q) == q.size(); }

std::optional<QuadroRecebido> ler_quadro(Vista q) {
  // Must come first: the two accessors below index the header bytes without checking the size.
  if (!quadro_valido(q)) return std::nullopt;
  const std::uint8_t tipo = tipo_do_quadro(q);
  const Vista carga = carga_do_quadro(q);
  // The result outlives the caller's buffer, so variants that keep raw bytes get an owned copy,
  // not the view.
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
    // Types without a case, TIPO_MEDIDORES among them, keep their type byte and raw payload.
    default: return Q{Q::Outro{tipo, copia}};
  }
}

}  // namespace qz::nucleo

#pragma once
// The link frame of the maker's consoles: 0x80, a length byte L (payload + 3), a type byte,
// the payload (at most 252 bytes) and a CRC-16/MODBUS over the first L bytes, high byte
// first. One datagram or WebSocket message may carry several frames back to back.
//
// Types the program handles: 0 hello, 3 and 37 (id, value) pairs, 6 read request / answer
// (the read of the single id 2 is the keep-alive), 57 and 58 device text, 70 meter frames,
// 163 and 164. A pair is a big-endian u16 id and a big-endian u16 value.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qz-comum/crc.hpp"
#include "qz-comum/quadro_de_ligacao.hpp"

namespace qz::nucleo {

using Bytes = std::vector<std::uint8_t>;
using Vista = std::span<const std::uint8_t>;

inline constexpr std::uint8_t INICIO_DO_QUADRO = ligacao::INICIO_DO_QUADRO;
inline constexpr std::size_t CARGA_MAXIMA = ligacao::CARGA_MAXIMA;
inline constexpr std::size_t IDS_POR_LEITURA = 60;
inline constexpr std::size_t PARES_POR_QUADRO = 63;  // (252 / 4)

inline constexpr std::uint8_t TIPO_OLA = 0;
inline constexpr std::uint8_t TIPO_PARES = 3;
inline constexpr std::uint8_t TIPO_LEITURA = 6;
inline constexpr std::uint8_t TIPO_PARES_COM_BRUTO = 37;
inline constexpr std::uint8_t TIPO_TEXTO = ligacao::TIPO_TEXTO;
inline constexpr std::uint8_t TIPO_TEXTO_58 = 58;
inline constexpr std::uint8_t TIPO_MEDIDORES = 70;
inline constexpr std::uint8_t TIPO_163 = 163;
inline constexpr std::uint8_t TIPO_164 = 164;

struct Par {
  std::uint16_t id = 0;
  std::uint16_t valor = 0;
  bool operator==(const Par&) const = default;
};

// Why a frame was not built. `TextoVazio` (a device-text request without text) and
// `GravacaoForaDoLimite` (more pairs than one type-3 frame holds) come from the builders
// that take texts and pair lists.
struct ErroDoQuadro {
  enum class Tipo : std::uint8_t { TextoVazio, Grande, LeituraForaDoLimite, GravacaoForaDoLimite };
  Tipo tipo;
  std::size_t valor = 0;
  bool operator==(const ErroDoQuadro&) const = default;
};
std::string texto_de_depuracao(const ErroDoQuadro& e);  // "Grande(253)"

using QuadroMontado = std::expected<Bytes, ErroDoQuadro>;

// The parsed frame, one variant per type byte.
struct QuadroRecebido {
  struct RespostaDeLeitura { std::vector<Par> pares; };
  struct Pares { std::vector<Par> pares; };
  struct ParesComBruto { std::vector<Par> pares; Bytes carga; };
  struct Texto { std::uint8_t tipo; Bytes carga; };
  struct Ola { Bytes carga; };
  struct Tipo163 {};
  struct Tipo164 {};
  struct Outro { std::uint8_t tipo; Bytes carga; };
  std::variant<RespostaDeLeitura, Pares, ParesComBruto, Texto, Ola, Tipo163, Tipo164, Outro> forma;
};

QuadroMontado montar_quadro(std::uint8_t tipo, Vista carga);
Bytes quadro_ola();
Bytes quadro_de_um_id();  // the keep-alive: a read of id 2
QuadroMontado quadro_de_ids(std::span<const std::uint16_t> ids);
// A type-3 write of the pairs; more than 63 pairs do not fit one frame.
QuadroMontado quadro_de_pares(std::span<const Par> pares);

Bytes ids_em_bytes(std::span<const std::uint16_t> ids);
Bytes pares_em_bytes(std::span<const Par> pares);
std::vector<Par> ler_pares(Vista carga);
std::vector<std::uint16_t> ler_ids(Vista carga);

// The valid frames at the start of a datagram, as views into it; the first failure ends it.
std::vector<Vista> separar_quadros(Vista dados);
// Exactly one frame; nothing when its start byte, length or check is wrong.
std::optional<QuadroRecebido> ler_quadro(Vista quadro);

// Whether the bytes are one whole frame with a good check (start, length, CRC).
bool quadro_valido(Vista quadro);
// The type byte and payload of a frame whose shape was already checked.
inline std::uint8_t tipo_do_quadro(Vista q) { return q[2]; }
inline Vista carga_do_quadro(Vista q) { return q.subspan(3, q[1] - 3u); }

}  // namespace qz::nucleo

#pragma once
// The device text of the maker's consoles: lines KEY=value naming the device, its firmware and
// its identity. The program asks with a type-57 link frame and reads the answer into a
// `TextoDoAparelho`; a console's identity code is checked against the one its chip uid gives.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::mesas {

struct TextoDoAparelho {
  std::optional<std::string> nome_do_aparelho;    // DEVNAME
  std::optional<std::string> versao_do_firmware;  // FW_VER
  std::optional<std::string> build_do_firmware;   // FW_BUILD
  std::optional<std::string> codigo_de_identidade;
  std::optional<std::string> uid_do_chip;  // 24 upper-case hex digits
  std::optional<std::uint16_t> canais;     // only from the WebSocket probe
  bool operator==(const TextoDoAparelho&) const = default;
};

// The short request's text, and the two further keys the long request asks for. The console
// answers the keys by these names, so they are shared with it.
inline constexpr std::string_view PEDIDO_CURTO = "DEVNAME=\nFW_VER=\nFW_BUILD=";
inline constexpr std::string_view CHAVE_DO_CODIGO = "CONS_ID";
inline constexpr std::string_view CHAVE_DO_UID = "UNIT_ID";
// The long request's 20-byte tail: "\nCONS_ID=\nUNIT_ID=\n" and a NUL.
std::string cauda_do_pedido_longo();

std::vector<std::uint8_t> pedir_texto_do_aparelho();  // 31 bytes: 80 1D 39 + the text + CRC
std::vector<std::uint8_t> pedir_texto_longo();        // 51 bytes

// A received type-57 frame (its CRC is not checked here), or nothing when it names nothing.
std::optional<TextoDoAparelho> ler_texto_do_aparelho(std::span<const std::uint8_t> quadro);

// "XXXX-XXXX": SHA-512 of the 12 uid bytes, its first 40 bits in Crockford base-32.
std::string codigo_do_chip(std::string_view uid_do_chip);
std::string em_base32(std::uint64_t valor, int primeiro, int fim);

}  // namespace qz::mesas

#pragma once
// Identity facts: what the program knows about one of the maker's consoles, from a fresh
// device text, the identity cache or a discovery record, in the one shape from which an
// identity sheet is decided.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mesas/quem.hpp"
#include "mesas/texto_do_aparelho.hpp"

namespace qz::mesas {

struct FatosDaMesa {
  std::string ip;
  std::optional<std::string> versao_do_firmware;
  std::optional<std::string> build_do_firmware;  // only a fresh device-text answer fills it
  std::optional<std::string> nome_do_aparelho;
  std::optional<std::string> codigo_de_identidade;
  std::optional<std::string> uid_do_chip;
  std::optional<std::string> mac;
  std::optional<std::uint16_t> canais;  // normalised (18 -> 16, 22 -> 20, 26 -> 24, 34 -> 32)
  bool codigo_do_ola_conhecido = false;
  std::uint8_t codigo_do_ola = 0;
  bool respondeu_por_udp = false;
  bool operator==(const FatosDaMesa&) const = default;
};

// The identity record the builder takes.
struct RegistroDeIdentidade {
  std::optional<std::string> nome_do_aparelho;
  std::optional<std::string> versao_do_firmware;
  std::optional<std::string> codigo_de_identidade;
  std::optional<std::string> uid_do_chip;
  std::optional<std::string> mac;
  std::optional<std::uint16_t> canais;
};
RegistroDeIdentidade registro_de(const TextoDoAparelho& t);
RegistroDeIdentidade registro_de(const IdentidadeGuardada& g);

FatosDaMesa montar_fatos_da_mesa(std::string ip, const RegistroDeIdentidade& r, bool codigo_do_ola_conhecido,
                                 std::uint8_t codigo_do_ola, bool respondeu_por_udp);

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t agora_em_ms();
// Whether the text holds "-KORVA-RD-" (case-sensitive).
bool achar_marca_korva(std::string_view texto);
// MIXER, MIXERVELMO or MIXER VELMO, ASCII case ignored: a placeholder device name.
bool nome_generico(std::string_view nome);

}  // namespace qz::mesas

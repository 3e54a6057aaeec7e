#pragma once
// A channel message that its sender has already written as compact JSON text, exactly as
// json::escrever would write the value. It travels through Canal::enviar as a JSON binary value
// of the subtype below that holds the text, and each shell puts the text in place as it stands:
// a large message (the bytes of a WebSocket binary message as an array of numbers) reaches the
// page without a JSON value being built for each of its parts. The shells' own writers check
// nothing in it; only the program's own writers make such a value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz-comum/json.hpp"

namespace qz::plataforma {

inline constexpr std::uint8_t SUBTIPO_DO_TEXTO_JSON = 0x4a;  // 'J'

inline json::Json mensagem_em_texto_json(std::vector<std::uint8_t> texto) {
  return json::Json::binary(std::move(texto), SUBTIPO_DO_TEXTO_JSON);
}

// The text of such a message; nothing for any other value.
inline std::optional<std::string_view> texto_json_da_mensagem(const json::Json& m) {
  if (!m.is_binary()) return std::nullopt;
  const auto& b = m.get_binary();
  if (!b.has_subtype() || b.subtype() != SUBTIPO_DO_TEXTO_JSON) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace qz::plataforma

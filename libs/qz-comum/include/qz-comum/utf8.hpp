#pragma once
// UTF-8 helpers. A "character" is one Unicode code point.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz::utf8 {

// The first n characters of a UTF-8 text; never splits a character.
std::string primeiros_caracteres(std::string_view texto, std::size_t n);

// Number of characters (code points) of a valid UTF-8 text.
std::size_t contar_caracteres(std::string_view texto);

bool valido(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every ill-formed sequence by U+FFFD (maximal subparts).
std::string decodificar_com_perdas(std::string_view bytes);

// Unicode White_Space property.
bool eh_espaco_unicode(char32_t c);

// Removes leading and trailing characters with the White_Space property (text must be valid).
std::string_view aparar(std::string_view texto);
std::string_view aparar_inicio(std::string_view texto);
std::string_view aparar_fim(std::string_view texto);

// Decodes the code point starting at `pos` of a valid text and advances pos.
char32_t proximo(std::string_view texto, std::size_t& pos);
void acrescentar(std::string& destino, char32_t c);

// Cuts a byte length back to a character boundary (at most 3 bytes back).
std::size_t recuar_para_fronteira(std::string_view texto, std::size_t corte);

}  // namespace qz::utf8

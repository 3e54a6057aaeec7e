/*
 * Validates, repairs, decodes, encodes, counts and trims UTF-8 text. sequencia() is the strict
 * check behind valido() and decodificar_com_perdas(), while proximo() is a lenient decoder that
 * steps through the text for cutting and trimming. The trimming functions return views into their
 * input, which has to outlive them.
 */
#include "qz-comum/utf8.hpp"

#include <algorithm>

namespace qz::utf8 {

namespace {

// Length of a well-formed sequence starting at i, or 0 when ill-formed; `maximo` receives the
// length of the maximal ill-formed subpart for replacement.
std::size_t sequencia(std::string_view s, std::size_t i, std::size_t& maximo) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  maximo = 1;
  if (c < 0x80) return 1;
  std::size_t n;
  // These bounds narrow the second byte only: A0 after E0 and 90 after F0 shut out overlong forms,
  // 9F after ED shuts out surrogates, 8F after F4 shuts out values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) { n = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) { n = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) { n = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) { n = 4; hi = 0x8F; }
  else return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    // Grows with each good byte: E2 82 41 ends with 2, so the pair becomes one replacement and the
    // 41 is read afresh.
    maximo = k + 1;
  }
  return n;
}

}  // namespace

bool valido(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t m;
    std::size_t n = sequencia(s, i, m);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decodificar_com_perdas(std::string_view s) {
  // Plain ASCII, nearly every text a console sends, is valid as it stands.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(s);
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t m;
    std::size_t n = sequencia(s, i, m);
    if (n == 0) {
      r += "\xEF\xBF\xBD";
      i += m;
    } else {
      r.append(s.substr(i, n));
      i += n;
    }
  }
  return r;
}

// Needs `pos` below s.size() and moves it by at least one byte. Continuation bytes are masked, not
// checked; a stray or cut-off sequence gives U+FFFD and one step. C3 A9 gives (3 << 6) | 0x29 =
// E9.
char32_t proximo(std::string_view s, std::size_t& pos) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(pos);
  if (c < 0x80) { ++pos; return c; }
  if ((c >> 5) == 0x6 && pos + 1 < s.size()) {
    char32_t r = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    pos += 2;
    return r;
  }
  if ((c >> 4) == 0xE && pos + 2 < s.size()) {
    char32_t r = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
    return r;
  }
  if ((c >> 3) == 0x1E && pos + 3 < s.size()) {
    char32_t r = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
                 (b(pos + 3) & 0x3F);
    pos += 4;
    return r;
  }
  ++pos;
  return 0xFFFD;
}

void acrescentar(std::string& d, char32_t c) {
  if (c < 0x80) {
    d += static_cast<char>(c);
  } else if (c < 0x800) {
    d += static_cast<char>(0xC0 | (c >> 6));
    d += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC comes out as E2 82 AC.
    d += static_cast<char>(0xE0 | (c >> 12));
    d += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    d += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    d += static_cast<char>(0xF0 | (c >> 18));
    d += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    d += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    d += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Counts code points, not visible characters; an `n` past the end returns the whole text.
std::string primeiros_caracteres(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) proximo(s, pos);
  return std::string(s.substr(0, pos));
}

// Counts the bytes that start a character, so a stray continuation byte adds nothing, though
// proximo() would spend a step on it.
std::size_t contar_caracteres(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool eh_espaco_unicode(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view aparar_inicio(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t p = pos;
    if (!eh_espaco_unicode(proximo(s, p))) break;
    pos = p;
  }
  return s.substr(pos);
}

std::string_view aparar_fim(std::string_view s) {
  std::size_t fim = s.size();
  while (fim > 0) {
    // Steps back to the lead byte: for 61 C2 A0, 2 becomes 1, proximo() reads U+00A0 and `fim`
    // drops to 1.
    std::size_t inicio = fim - 1;
    while (inicio > 0 && (static_cast<unsigned char>(s[inicio]) & 0xC0) == 0x80) --inicio;
    std::size_t p = inicio;
    if (!eh_espaco_unicode(proximo(s, p))) break;
    fim = inicio;
  }
  return s.substr(0, fim);
}

std::string_view aparar(std::string_view s) { return aparar_fim(aparar_inicio(s)); }

std::size_t recuar_para_fronteira(std::string_view s, std::size_t corte) {
  if (corte >= s.size()) return s.size();
  std::size_t recuo = 0;
  // A character has at most three continuation bytes, so malformed text cannot drag the cut
  // further back. In 61 E2 82 AC a cut at 3 moves to 1.
  while (corte > 0 && recuo < 3 && (static_cast<unsigned char>(s[corte]) & 0xC0) == 0x80) {
    --corte;
    ++recuo;
  }
  return corte;
}

}  // namespace qz::utf8

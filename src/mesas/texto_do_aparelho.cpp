/*
 * Builds the frames that ask a device for its text and reads the answer into name, firmware
 * version, build, identity code and chip uid. The reader checks the frame, splits the text into
 * key=value pieces, then checks the two identity fields against each other, since the code can be
 * derived from the uid.
 */
#include "mesas/texto_do_aparelho.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "qz-comum/quadro_de_ligacao.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

namespace {

// Must stay at 32 symbols, because em_base32 indexes it with five bits. I, L, O and U are absent.
constexpr std::string_view ALFABETO = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::string maiusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// Accepts 4 to 24 letters, digits or hyphens and returns them in upper case, so ab-1 becomes AB-1.
// Hyphens alone are refused.
std::optional<std::string> codigo_valido(std::string_view v) {
  std::string c = maiusculas(v);
  if (c.size() < 4 || c.size() > 24) return std::nullopt;
  bool alnum = false;
  for (char ch : c) {
    const bool letra_ou_digito = (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!letra_ou_digito && ch != '-') return std::nullopt;
    alnum = alnum || letra_ou_digito;
  }
  if (!alnum) return std::nullopt;
  return c;
}

std::optional<std::string> uid_valido(std::string_view v) {
  std::string u = maiusculas(v);
  if (u.size() != 24) return std::nullopt;
  if (!std::all_of(u.begin(), u.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }))
    return std::nullopt;
  // All zeros or all Fs have the right form but identify no chip.
  if (u.find_first_not_of('0') == std::string::npos || u.find_first_not_of('F') == std::string::npos)
    return std::nullopt;
  return u;
}

std::vector<std::uint8_t> pedido(std::string_view texto) {
  return ligacao::montar_quadro(ligacao::TIPO_TEXTO,
                                std::span(reinterpret_cast<const std::uint8_t*>(texto.data()), texto.size()));
}

}  // namespace

std::string cauda_do_pedido_longo() {
  std::string t = "\n";
  t += CHAVE_DO_CODIGO;
  t += "=\n";
  t += CHAVE_DO_UID;
  t += "=\n";
  // push_back is needed because appending "\0" as a C string would add nothing.
  t.push_back('\0');
  return t;
}

std::vector<std::uint8_t> pedir_texto_do_aparelho() { return pedido(PEDIDO_CURTO); }

std::vector<std::uint8_t> pedir_texto_longo() { return pedido(std::string(PEDIDO_CURTO) + cauda_do_pedido_longo()); }

std::string em_base32(std::uint64_t valor, int primeiro, int fim) {
  std::string s;
  for (int i = primeiro; i < fim; ++i) {
    // Adding 59 modulo 64 is stepping back by 5, so indexes 0 to 7 give shifts 35, 30, down to 0:
    // the low 40 bits, highest group first.
    const int deslocamento = static_cast<int>((static_cast<unsigned>(i) * 59u + 35u) % 64u);
    s.push_back(ALFABETO[(valor >> deslocamento) & 31u]);
  }
  return s;
}

std::string codigo_do_chip(std::string_view uid) {
  auto bytes = hex_em_bytes(uid);
  if (!bytes) return {};
  unsigned char d[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(d, bytes->data(), bytes->size());
  std::uint64_t v = 0;
  // Five hash bytes, first one highest, make 40 bits, exactly eight symbols of five bits.
  for (int i = 0; i < 5; ++i) v = (v << 8) | d[i];
  const std::string c = em_base32(v, 0, 8);
  return c.substr(0, 4) + "-" + c.substr(4);
}

std::optional<TextoDoAparelho> ler_texto_do_aparelho(std::span<const std::uint8_t> q) {
  const std::size_t n = q.size();
  if (n <= 4 || q[0] != ligacao::INICIO_DO_QUADRO || q[2] != ligacao::TIPO_TEXTO) return std::nullopt;
  const std::size_t l = q[1];
  // The length covers the three header bytes and the text, and two more bytes must follow. With l
  // = 10 the text is 7 bytes and n must be at least 12. A length under 3 would make l - 3 wrap
  // around.
  if (l < 3 || l + 2 > n) return std::nullopt;
  const std::string texto = utf8::decodificar_com_perdas(
      std::string_view(reinterpret_cast<const char*>(q.data()) + 3, l - 3));

  TextoDoAparelho t;
  std::size_t inicio = 0;
  while (inicio <= texto.size()) {
    // The explicit length 3 keeps the leading NUL, which would otherwise end the string at once.
    std::size_t fim = texto.find_first_of(std::string_view("\0\n\r", 3), inicio);
    if (fim == std::string::npos) fim = texto.size();
    const std::string_view peca = utf8::aparar(std::string_view(texto).substr(inicio, fim - inicio));
    inicio = fim + 1;
    const auto igual = peca.find('=');
    if (igual == std::string_view::npos) continue;
    const std::string_view chave = utf8::aparar(peca.substr(0, igual));
    const std::string_view valor = utf8::aparar(peca.substr(igual + 1));
    // An empty value leaves what an earlier line set. A repeated key overwrites it, and an invalid
    // code or uid clears it.
    if (valor.empty()) continue;
    if (chave == "DEVNAME") t.nome_do_aparelho.emplace(valor);
    else if (chave == "FW_VER") t.versao_do_firmware.emplace(valor);
    else if (chave == "FW_BUILD") t.build_do_firmware.emplace(valor);
    else if (chave == CHAVE_DO_CODIGO) t.codigo_de_identidade = codigo_valido(valor);
    else if (chave == CHAVE_DO_UID) t.uid_do_chip = uid_valido(valor);
  }
  if (t.uid_do_chip) {
    const std::string c = codigo_do_chip(*t.uid_do_chip);
    if (!t.codigo_de_identidade) {
      t.codigo_de_identidade = c;
    } else if (*t.codigo_de_identidade != c) {
      // When the two disagree neither can be believed, so both go, while name and firmware stay.
      t.codigo_de_identidade.reset();
      t.uid_do_chip.reset();
    }
  }
  const bool identificada = t.uid_do_chip.has_value();
  // A code without a uid is not enough to return a result.
  if (!identificada && !t.nome_do_aparelho && !t.versao_do_firmware && !t.build_do_firmware) return std::nullopt;
  return t;
}

}  // namespace qz::mesas

// Answers the reference scripts' questions about the link codec and the direct channel's keys,
// one line in, one line out:
//   quadro TIPO HEX | separar HEX | acordo SEGREDO SAL PUBLICA_PROGRAMA PUBLICA_MESA |
//   assinar CHAVE CONTADOR HEX | rotulo
#include <sodium.h>

#include <iostream>
#include <sstream>
#include <string>

#include "rede/canal_direto.hpp"
#include "nucleo/quadro.hpp"
#include "qz-comum/hex.hpp"

using namespace qz;
using namespace qz::nucleo;

namespace {

// A field of "-" stands for no bytes, since >> skips blanks and could not read an empty field.
// Other text must be valid hex.
std::vector<std::uint8_t> bytes(const std::string& h) { return h == "-" ? std::vector<std::uint8_t>{} : *hex_em_bytes(h); }

// Takes at most 32 bytes of hex; fewer leave zeros at the end of the key.
rede::Chave32 chave(const std::string& h) {
  rede::Chave32 c{};
  auto b = bytes(h);
  std::copy(b.begin(), b.end(), c.begin());
  return c;
}

}  // namespace

int main() {
  // Only a negative result is a failure: sodium_init returns 1 when the library is already set up.
  if (sodium_init() < 0) return 1;
  std::string linha;
  while (std::getline(std::cin, linha)) {
    std::istringstream in(linha);
    std::string cmd;
    in >> cmd;
    if (cmd == "quadro") {
      // Read as an int because >> into a std::uint8_t would take one character: "57" would give
      // '5'.
      int tipo;
      std::string h;
      in >> tipo >> h;
      auto q = montar_quadro(static_cast<std::uint8_t>(tipo), bytes(h));
      std::cout << (q ? para_hex(*q) : "erro:" + texto_de_depuracao(q.error())) << "\n";
    } else if (cmd == "separar") {
      std::string h;
      in >> h;
      const auto d = bytes(h);
      std::string saida;
      for (auto q : separar_quadros(d)) saida += para_hex(q) + " ";
      std::cout << (saida.empty() ? "-" : saida) << "\n";
    } else if (cmd == "acordo") {
      std::string s, sal, pp, pm;
      in >> s >> sal >> pp >> pm;
      rede::ParDoCanal par;
      par.segredo = chave(s);
      // The pair's public half is computed from the secret; PUBLICA_PROGRAMA is passed to the
      // agreement separately.
      crypto_scalarmult_base(par.publica.data(), par.segredo.data());
      auto k = rede::acordar_segredo(std::move(par), chave(sal), chave(pp), chave(pm));
      std::cout << (k ? para_hex(*k) : "recusado") << "\n";
    } else if (cmd == "assinar") {
      std::string k, h;
      std::uint32_t contador;
      in >> k >> contador >> h;
      std::cout << para_hex(rede::assinar_contador(chave(k), contador, bytes(h))) << "\n";
    } else if (cmd == "rotulo") {
      std::cout << para_hex(rede::rotulo_do_canal()) << "\n";
    } else {
      std::cout << "?\n";
    }
    // Send each answer out before reading on, for a script that waits on a pipe for one reply at a
    // time.
    std::cout.flush();
  }
}

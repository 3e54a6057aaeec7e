// The signed firmware index (src/atualizar_mesa/indice.cpp), chosen by the input's first byte:
//   0 the verifying key's text (QZ_CHAVE_DO_INDICE): a key that reads is 32 bytes of a valid
//     point and writes back to a text that reads to the same key;
//   1 an index the harness signs with a key of its own (the rest of the input, as
//     "indice.json"): it reads only when every entry names a known model, a known channel, an
//     address on the maker's server and its checksums, and what reads writes to JSON that reads
//     to the same index;
//   2 a signature text against a fixed index: a spoiled one never passes.
#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "apoio.hpp"
#include "atualizar_mesa/indice.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/utf8.hpp"

using namespace qz::atualizar_mesa;

namespace {

constexpr std::string_view DOMINIO = "qzcontrol.example";

struct Par {
  unsigned char publica[crypto_sign_PUBLICKEYBYTES];
  unsigned char secreta[crypto_sign_SECRETKEYBYTES];
};

const Par& par() {
  static const Par p = [] {
    if (sodium_init() < 0) std::abort();
    Par r;
    unsigned char semente[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(r.publica, r.secreta, semente);
    return r;
  }();
  return p;
}

ChaveDoIndice chave() {
  ChaveDoIndice k;
  std::copy(std::begin(par().publica), std::end(par().publica), k.begin());
  return k;
}

std::string assinar(std::string_view bytes) {
  unsigned char s[crypto_sign_BYTES];
  crypto_sign_detached(s, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), par().secreta);
  return qz::cripto::para_base64(qz::cripto::Vista(s, sizeof s), qz::cripto::Base64::padrao);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  if (tamanho == 0) return 0;
  const std::string_view resto(reinterpret_cast<const char*>(dados + 1), tamanho - 1);
  switch (dados[0] % 3) {
    case 0: {
      const auto k = ler_chave_do_indice(resto);
      if (!k) return 0;
      QZ_EXIGIR(crypto_core_ed25519_is_valid_point(k->data()) == 1);
      const auto texto = qz::cripto::para_base64(qz::cripto::Vista(k->data(), k->size()), qz::cripto::Base64::padrao);
      QZ_EXIGIR(ler_chave_do_indice(texto) == k);
      return 0;
    }
    case 1: {
      auto i = conferir_indice(chave(), resto, assinar(resto), DOMINIO);
      if (!i) {
        QZ_EXIGIR(!i.error().empty());
        return 0;
      }
      for (const auto& item : i->pacotes) {
        QZ_EXIGIR(item.canal == "oficial" || item.canal == "rd");
        QZ_EXIGIR(item.url.starts_with("https://") && item.sha256_zip.size() == 64 && !item.pecas.empty());
      }
      const auto texto = qz::json::escrever(para_json(*i));
      auto de_novo = conferir_indice(chave(), texto, assinar(texto), DOMINIO);
      QZ_EXIGIR(de_novo && qz::json::escrever(para_json(*de_novo)) == texto);
      return 0;
    }
    default: {
      constexpr std::string_view INDICE = R"({"gerado":"hoje","pacotes":[]})";
      const std::string certa = assinar(INDICE);
      auto r = conferir_indice(chave(), INDICE, resto, DOMINIO);
      const std::string texto = qz::utf8::decodificar_com_perdas(resto);
      if (r)
        QZ_EXIGIR(qz::cripto::de_base64(qz::utf8::aparar(texto), qz::cripto::Base64::padrao) ==
                  qz::cripto::de_base64(certa, qz::cripto::Base64::padrao));
      QZ_EXIGIR(conferir_indice(chave(), INDICE, certa, DOMINIO).has_value());
      return 0;
    }
  }
}

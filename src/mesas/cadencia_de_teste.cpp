/*
 * Reads test timings from the environment, first the switch and the family's JSON object, then one
 * duration per key.
 */
#include "mesas/cadencia_de_teste.hpp"

#include <cstdlib>

#include "mesas/mod.hpp"
#include "qz-comum/log.hpp"

namespace qz::mesas {

std::optional<json::Json> cadencia_do_ambiente(const char* variavel, std::string_view etiqueta) {
  const char* teste = std::getenv(VARIAVEL_DA_MESA_DE_TESTE);
  const char* texto = std::getenv(variavel);
  if (!teste || std::string_view(teste) != "1" || !texto) return std::nullopt;
  auto j = json::analisar(texto);
  if (!j || !j->is_object()) {
    diagnostico("{} {} ignorada: não é um objeto JSON", etiqueta, variavel);
    return std::nullopt;
  }
  return std::move(*j);
}

void ler_milissegundos(const json::Json& j, const char* chave, std::chrono::nanoseconds& d) {
  // A missing key, a negative number, a fraction or a text leaves d as it was, so the default
  // survives. 250 sets 250 ms.
  if (auto it = j.find(chave); it != j.end() && it->is_number_unsigned())
    d = std::chrono::milliseconds(it->get<std::uint64_t>());
}

}  // namespace qz::mesas

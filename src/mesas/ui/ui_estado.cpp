/*
 * Builds native writes, turns them into frame text or mirror values, and looks up strip counts by
 * model. A write is made by one of three factories, whose tag decides which fields the two text
 * functions read. Numeric writes use the same decimal text in the frame and in the mirror, so both
 * agree on the value.
 */
#include "mesas/ui/ui_estado.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace qz::mesas {

EscritaUi EscritaUi::numerica(std::string chave, double valor) {
  EscritaUi e;
  e.tipo = Tipo::numerica;
  e.chave = std::move(chave);
  e.valor = valor;
  return e;
}

EscritaUi EscritaUi::de_texto(std::string chave, std::string texto) {
  EscritaUi e;
  e.tipo = Tipo::texto;
  e.chave = std::move(chave);
  e.texto = std::move(texto);
  return e;
}

EscritaUi EscritaUi::bruta(std::string linha, std::string chave_de_estado) {
  EscritaUi e;
  e.tipo = Tipo::bruta;
  e.chave = std::move(chave_de_estado);
  e.texto = std::move(linha);
  return e;
}

std::string texto_decimal_ui(double valor) {
  // The console reads plain decimals; fixed notation without a precision is still the
  // shortest text that reads back exactly.
  valor += 0.0;  // -0 becomes 0
  // Fixed notation of a finite double can need over 300 characters, as with 1e-300, so a short
  // buffer would not do.
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), valor, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf.data(), r.ptr);
}

std::string texto_da_escrita_ui(const EscritaUi& e) {
  switch (e.tipo) {
    case EscritaUi::Tipo::numerica: return "SETD^" + e.chave + "^" + texto_decimal_ui(e.valor);
    case EscritaUi::Tipo::texto: return "SETS^" + e.chave + "^" + e.texto;
    case EscritaUi::Tipo::bruta: return e.texto;
  }
  return e.texto;
}

std::optional<std::string> valor_guardado_da_escrita_ui(const EscritaUi& e) {
  switch (e.tipo) {
    case EscritaUi::Tipo::numerica: return texto_decimal_ui(e.valor);
    case EscritaUi::Tipo::texto: return e.texto;
    // A raw line names the key it affects, but its value cannot be told from the line here.
    case EscritaUi::Tipo::bruta: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ContagensUi> contagens_do_modelo_ui(std::string_view modelo) {
  // The values follow the field order of `ContagensUi`: "ui12" has 8 inputs, 2 lines, 2 players, 4
  // fx, 4 subs, 4 auxes, 0 VCAs and 6 mutes.
  if (modelo == "ui12") return ContagensUi{8, 2, 2, 4, 4, 4, 0, 6};
  if (modelo == "ui16") return ContagensUi{12, 2, 2, 4, 4, 6, 0, 6};
  if (modelo == "ui24") return ContagensUi{24, 2, 2, 4, 6, 10, 6, 6};
  return std::nullopt;
}

std::optional<ContagensUi> contagens_ui(const EstadoUi& estado) {
  if (!estado.modelo) return std::nullopt;
  return contagens_do_modelo_ui(*estado.modelo);
}

std::optional<ContagensUi> contagens_do_estado_ui(TravaDoEstadoUi::Guarda guarda) { return contagens_ui(*guarda); }

std::optional<std::string> modelo_conhecido_ui(TravaDoEstadoUi& estado) {
  auto g = estado.travar();
  if (!g) return std::nullopt;
  // The code is copied into the result before the guard is destroyed, so the read stays under the
  // lock.
  return (*g)->modelo;
}

}  // namespace qz::mesas

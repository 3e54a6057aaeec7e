#pragma once
// Processing stages of the mix plan. Each kind of stage has a header of its own in
// qz-studio-motor/etapas (its record, the record's field table, how a chain runs it) and one row
// in the list of kinds there (lista.def); the stage's alternatives, the readers' tag texts and
// the chains' per-kind states are all made from that list.
//
// Every record is a plain value. Fields of the records stand in the order of the record's array
// form (the readers' descriptions fix that order for all); a member initialiser is the value a
// missing key takes (required fields are initialised only so that a record is never left
// indeterminate). Enumerations hold their position in the declared list, which is also what the
// effects receive.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"
#include "qz-studio-motor/etapas/todas.hpp"

namespace qz::plano {

using json::Json;

// The plan's stage kinds, one row each (lista.def): the record a stage of that kind carries and
// its "tipo" text. The row order is the declared order of the kinds. The stage's alternatives
// and the readers' tag texts are made from this list, and so are the chains' per-kind states,
// from each kind's EfeitoDaEtapa row (which the kind's header holds; a kind lacking it does not
// compile).
template <class R>
struct TipoDeEtapa {
  using Registro = R;
  std::string_view tipo;
};
inline constexpr auto TIPOS_DE_ETAPA = std::tuple_cat(
#define QZ_ETAPA(cabecalho, Registro, texto) std::tuple(TipoDeEtapa<Registro>{texto}),
#include "qz-studio-motor/etapas/lista.def"
#undef QZ_ETAPA
    std::tuple<>());
inline constexpr std::size_t QUANTOS_TIPOS_DE_ETAPA = std::tuple_size_v<decltype(TIPOS_DE_ETAPA)>;

namespace detalhe {
template <class Lista>
struct VarianteDaLista;
template <class... R>
struct VarianteDaLista<const std::tuple<TipoDeEtapa<R>...>> {
  using Tipo = std::variant<R...>;
};
}  // namespace detalhe

// One stage of a chain, tagged by "tipo": one alternative per row of the list above, in its order.
struct EtapaDoPlano {
  using Conteudo = detalhe::VarianteDaLista<decltype(TIPOS_DE_ETAPA)>::Tipo;
  Conteudo conteudo{};
  bool operator==(const EtapaDoPlano&) const = default;
};

// The "tipo" texts of the list, in its order.
inline constexpr auto TEXTOS_DOS_TIPOS_DE_ETAPA = std::apply(
    [](const auto&... linha) { return std::array<std::string_view, sizeof...(linha)>{linha.tipo...}; }, TIPOS_DE_ETAPA);
static_assert(std::variant_size_v<EtapaDoPlano::Conteudo> == TEXTOS_DOS_TIPOS_DE_ETAPA.size(),
              "one tipo text per stage alternative");

// The "tipo" text of a stage's kind.
std::string_view tipo_da_etapa(const EtapaDoPlano& etapa);

// ---- readers: each takes a JSON value and gives its record or the reading error ----
Resultado<EtapaDoPlano> ler_etapa_do_plano(const Json& valor);
// The list under a key "cadeia": a JSON array of stages, read whole or not at all.
Resultado<std::vector<EtapaDoPlano>> ler_cadeia_do_plano(const Json& valor);

Resultado<CompDoPlano> ler_comp_do_plano(const Json& valor);
Resultado<GateDoPlano> ler_gate_do_plano(const Json& valor);
Resultado<ModeloDoGateNoPlano> ler_modelo_do_gate(const Json& valor);

Resultado<BandaNoPlano> ler_banda_no_plano(const Json& valor);
Resultado<CorteNoPlano> ler_corte_no_plano(const Json& valor);
Resultado<TipoDaBandaNoPlano> ler_tipo_da_banda(const Json& valor);
Resultado<CanalDaBandaNoPlano> ler_canal_da_banda(const Json& valor);

Resultado<DelayQzDoPlano> ler_delay_qz_do_plano(const Json& valor);
Resultado<ReverbQzDoPlano> ler_reverb_qz_do_plano(const Json& valor);
Resultado<ModeloDoDelayQzNoPlano> ler_modelo_do_delay_qz(const Json& valor);
Resultado<ModeloDoReverbQzNoPlano> ler_modelo_do_reverb_qz(const Json& valor);

}  // namespace qz::plano

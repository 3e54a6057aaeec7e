#pragma once
// Processing stages of the mix plan and the effect records they carry.
//
// Every record is a plain value. Fields of the records declared here stand in the order of the
// record's array form (the readers' descriptions fix that order for all); a member initialiser
// is the value a missing key takes (required fields are initialised only
// so that a record is never left indeterminate). Enumerations hold their position in the
// declared list, which is also what the effects receive.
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
#include "qz-dsp/delay.hpp"
#include "qz-dsp/dinamica.hpp"
#include "qz-dsp/espaco.hpp"
#include "qz-dsp/reverb.hpp"

namespace qz::plano {

using json::Json;

// One normalised second-order section (a0 = 1): b0, b1, b2, a1, a2.
using SecaoDoFiltro = std::array<double, 5>;

// The effects' own records serve the plan where the two carry the same fields.
using ModeloDoGateNoPlano = dsp::ModeloDoPortao;
using ModeloDoDelayQzNoPlano = dsp::ModeloDoDelayQz;
using ModeloDoReverbQzNoPlano = dsp::ModeloDoReverbQz;
using DelayDoPlano = dsp::ParametrosDoEco;
using DelayQzDoPlano = dsp::ParametrosDoDelay;
using ReverbDoPlano = dsp::ParametrosDoEspaco;
using ReverbQzDoPlano = dsp::ParametrosDoReverb;

enum class TipoDaBandaNoPlano : std::uint8_t { bell, low_shelf, high_shelf, notch, band_pass, tilt };

enum class CanalDaBandaNoPlano : std::uint8_t { stereo, l, r, mid, side };

struct CompDoPlano {
  float limiar_db = 0;
  float razao = 0;
  float ataque_ms = 0;
  float solta_ms = 0;
  float ganho_db = 0;
  float joelho_db = 0;
  bool rms = false;
  float hpf_hz = 0;
  bool solta_auto = false;
  float entrada_db = 0;
  float cor = 0;
  float mix = 1;
  std::optional<float> teto_db{};
  std::optional<std::string> fonte{};
  bool operator==(const CompDoPlano&) const = default;
};

struct GateDoPlano {
  float limiar_db = 0;
  float faixa_db = 0;
  float ataque_ms = 0;
  float segura_ms = 0;
  float solta_ms = 0;
  float filtro_hz = 0;
  std::optional<std::string> fonte{};
  ModeloDoGateNoPlano modelo = ModeloDoGateNoPlano::gate;
  float razao = 0;
  float filtro_alto_hz = 0;
  float antecipacao_ms = 0;
  float histerese_db = 0;
  bool rms = false;
  bool escutar = false;
  bool operator==(const GateDoPlano&) const = default;
};

struct DinamicaNoPlano {
  float limiar_db = -30;
  float faixa_db = -6;
  float ataque_ms = 5;
  float solta_ms = 120;
  bool operator==(const DinamicaNoPlano&) const = default;
};

struct BandaNoPlano {
  bool ligada = true;
  TipoDaBandaNoPlano tipo = TipoDaBandaNoPlano::bell;
  float freq_hz = 1000;
  float ganho_db = 0;
  float q = 1;
  CanalDaBandaNoPlano canal = CanalDaBandaNoPlano::stereo;
  std::optional<DinamicaNoPlano> dinamica{};
  std::optional<std::string> fonte{};
  bool operator==(const BandaNoPlano&) const = default;
};

struct CorteNoPlano {
  bool ligado = false;
  float freq_hz = 80;
  std::uint8_t inclinacao = 24;  // dB per octave
  bool operator==(const CorteNoPlano&) const = default;
};

struct Eq {
  std::vector<SecaoDoFiltro> secoes{};
  bool operator==(const Eq&) const = default;
};

struct EqQzDoPlano {
  std::vector<BandaNoPlano> bandas{};
  // An absent cut is off at its own corner; a cut that is present reads with the field
  // defaults of CorteNoPlano (so a present `lpf` without `freq_hz` sits at 80 Hz).
  CorteNoPlano hpf{false, 80, 24};
  CorteNoPlano lpf{false, 18000, 24};
  float saida_db = 0;
  bool auto_ganho = false;
  std::optional<std::uint64_t> solo{};
  bool operator==(const EqQzDoPlano&) const = default;
};

struct VstDoPlano {
  std::string id{};
  bool operator==(const VstDoPlano&) const = default;
};

// The plan's stage kinds, one row each: the record a stage of that kind carries and its "tipo"
// text. The row order is the declared order of the kinds. The stage's alternatives and the
// readers' tag texts are made from this list, and so are the chains' per-kind states, from each
// kind's row in qz-studio-motor/mistura (which does not compile for a kind it lacks).
template <class R>
struct TipoDeEtapa {
  using Registro = R;
  std::string_view tipo;
};
inline constexpr auto TIPOS_DE_ETAPA = std::tuple(
    TipoDeEtapa<Eq>{"eq"}, TipoDeEtapa<CompDoPlano>{"comp"}, TipoDeEtapa<GateDoPlano>{"gate"},
    TipoDeEtapa<ReverbDoPlano>{"reverb"}, TipoDeEtapa<DelayDoPlano>{"delay"},
    TipoDeEtapa<ReverbQzDoPlano>{"reverb-qz"}, TipoDeEtapa<DelayQzDoPlano>{"delay-qz"},
    TipoDeEtapa<EqQzDoPlano>{"eq-qz"}, TipoDeEtapa<VstDoPlano>{"vst"});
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

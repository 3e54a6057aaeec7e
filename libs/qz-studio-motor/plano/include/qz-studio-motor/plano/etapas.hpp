#pragma once
// Processing stages of the mix plan and the effect records they carry.
//
// Every record is a plain value. Fields stand in the order of the record's array form; a
// member initialiser is the value a missing key takes (required fields are initialised only
// so that a record is never left indeterminate). Enumerations hold their position in the
// declared list, which is also what the effects receive.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::plano {

using json::Json;

// One normalised second-order section (a0 = 1): b0, b1, b2, a1, a2.
using SecaoDoFiltro = std::array<double, 5>;

enum class ModeloDoGateNoPlano : std::uint8_t { gate, expander, ducker };

enum class TipoDaBandaNoPlano : std::uint8_t { bell, low_shelf, high_shelf, notch, band_pass, tilt };

enum class CanalDaBandaNoPlano : std::uint8_t { stereo, l, r, mid, side };

enum class ModeloDoDelayQzNoPlano : std::uint8_t {
  digital, tape, analog, ping_pong, slapback, multi_tap, dual, reverse, lo_fi, modulated
};

enum class ModeloDoReverbQzNoPlano : std::uint8_t {
  hall, room, plate, chamber, cathedral, spring, ambience, shimmer, gated, reverse
};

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

struct ReverbDoPlano {
  float tamanho = 0;
  float amortecimento = 0;
  float pre_atraso_ms = 0;
  float largura = 0;
  float mix = 0;
  bool operator==(const ReverbDoPlano&) const = default;
};

struct DelayDoPlano {
  float tempo_ms = 0;
  float realimentacao = 0;
  float corte_hz = 0;
  bool pingue_pongue = false;
  float mix = 0;
  bool operator==(const DelayDoPlano&) const = default;
};

struct DelayQzDoPlano {
  ModeloDoDelayQzNoPlano modelo = ModeloDoDelayQzNoPlano::digital;
  float tempo_ms = 375;
  float tempo_r_ms = 500;
  float realimentacao = 0.35f;
  float corte_alto_hz = 8000;
  float corte_baixo_hz = 100;
  float modulacao = 0;
  float vel_mod_hz = 0.8f;
  float ducking = 0;
  float saturacao = 0.2f;
  float largura = 1;
  float mix = 1;
  std::uint8_t padrao = 0;
  float degradacao = 0.5f;
  bool operator==(const DelayQzDoPlano&) const = default;
};

struct ReverbQzDoPlano {
  ModeloDoReverbQzNoPlano modelo = ModeloDoReverbQzNoPlano::hall;
  float decaimento_s = 2.2f;
  float pre_atraso_ms = 20;
  float tamanho = 0.6f;
  float difusao = 0.8f;
  float modulacao = 0.4f;
  float graves_mult = 1.1f;
  float agudos_mult = 0.5f;
  float cruzamento_graves_hz = 250;
  float cruzamento_agudos_hz = 4000;
  float corte_baixo_hz = 80;
  float corte_alto_hz = 12000;
  float reflexoes = 0.5f;
  float largura = 1;
  float mix = 1;
  float shimmer = 0;
  float intervalo_st = 12;
  bool operator==(const ReverbQzDoPlano&) const = default;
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

// One stage of a chain, tagged by "tipo". The alternatives stand in the declared order of
// the kinds: "eq", "comp", "gate", "reverb", "delay", "reverb-qz", "delay-qz", "eq-qz", "vst".
struct EtapaDoPlano {
  using Conteudo = std::variant<Eq, CompDoPlano, GateDoPlano, ReverbDoPlano, DelayDoPlano,
                                ReverbQzDoPlano, DelayQzDoPlano, EqQzDoPlano, VstDoPlano>;
  Conteudo conteudo{};
  bool operator==(const EtapaDoPlano&) const = default;
};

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
Resultado<DinamicaNoPlano> ler_dinamica_no_plano(const Json& valor);
Resultado<CorteNoPlano> ler_corte_no_plano(const Json& valor);
Resultado<TipoDaBandaNoPlano> ler_tipo_da_banda(const Json& valor);
Resultado<CanalDaBandaNoPlano> ler_canal_da_banda(const Json& valor);

Resultado<DelayQzDoPlano> ler_delay_qz_do_plano(const Json& valor);
Resultado<ReverbQzDoPlano> ler_reverb_qz_do_plano(const Json& valor);
Resultado<ModeloDoDelayQzNoPlano> ler_modelo_do_delay_qz(const Json& valor);
Resultado<ModeloDoReverbQzNoPlano> ler_modelo_do_reverb_qz(const Json& valor);

}  // namespace qz::plano

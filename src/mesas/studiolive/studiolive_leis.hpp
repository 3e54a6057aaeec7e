#pragma once
// StudioLive value laws: UCNet carries normalised 0..1 floats; the neutral side speaks dB,
// Hz, ms, ratios, palette indexes and names. Forward for the translator, backward (rounded)
// for the state reader.
#include <cstdint>
#include <optional>
#include <string>

#include "mesas/caminho.hpp"
#include "mesas/studiolive/studiolive_estado.hpp"

namespace qz::mesas {

struct LeiDeValorStudioLive {
  enum class Forma : std::uint8_t { linear, logaritmica, razao };
  Forma forma = Forma::linear;
  double minimo = 0;
  double maximo = 1;
};

namespace leis_studiolive {
using F = LeiDeValorStudioLive::Forma;
inline constexpr LeiDeValorStudioLive EQ_Q{F::logaritmica, 0.1, 3.6};
inline constexpr LeiDeValorStudioLive EQ_FREQ{F::logaritmica, 36, 18000};
inline constexpr LeiDeValorStudioLive EQ_GANHO{F::linear, -15, 15};
inline constexpr LeiDeValorStudioLive PASSA_ALTA{F::logaritmica, 24, 1000};
// The lowest high-pass position a write sends (just above 24 Hz). A console reports its
// high-pass off as a tiny position such as 2.01e-08, not 0: below the threshold it is off.
inline constexpr float PASSA_ALTA_MINIMA = 0.0001f;
inline constexpr double PASSA_ALTA_DESLIGADA_ABAIXO = 0.00001;
inline constexpr LeiDeValorStudioLive COMP_LIMIAR{F::linear, -56, 0};
inline constexpr LeiDeValorStudioLive COMP_ATAQUE{F::logaritmica, 0.2, 2000};
inline constexpr LeiDeValorStudioLive COMP_LIBERACAO{F::logaritmica, 2.5, 9000};
inline constexpr LeiDeValorStudioLive COMP_GANHO{F::linear, 0, 28};
inline constexpr LeiDeValorStudioLive COMP_RAZAO{F::razao, 1, 18};
inline constexpr LeiDeValorStudioLive GATE_LIMIAR{F::linear, -84, 0};
inline constexpr LeiDeValorStudioLive GATE_ATAQUE{F::logaritmica, 0.02, 1250};
inline constexpr LeiDeValorStudioLive GATE_LIBERACAO{F::logaritmica, 50, 9800};
inline constexpr LeiDeValorStudioLive LIMITADOR_LIMIAR{F::linear, -28, 0};
inline constexpr LeiDeValorStudioLive ATRASO_DE_ENTRADA{F::linear, 0, 85};
inline constexpr LeiDeValorStudioLive ATRASO_DE_BUS{F::linear, 0, 170};
inline constexpr LeiDeValorStudioLive GANHO_DO_PREAMP{F::linear, 0, 60};
inline constexpr LeiDeValorStudioLive GEQ_GANHO{F::linear, -12, 12};
}  // namespace leis_studiolive

// dB to fader position: 0 at or below -84 dB, the breakpoint table above, 1 from +10 dB.
double db_para_fader_studiolive(double db);
// Fader position to dB at 0.01 dB resolution; minus infinity at or below 0.
double fader_para_db_studiolive(double x);

float normalizar_valor_studiolive(const LeiDeValorStudioLive& lei, double x);
// The physical value of a 0..1 position, rounded by magnitude.
double valor_da_lei_studiolive(const LeiDeValorStudioLive& lei, double x);
// Below 10: three decimals, below 100: two, else one; halves away from zero.
double arredondar_por_grandeza(double v);

// Palette index 0..12 to the console's colour number, and a colour back to the nearest index.
std::uint32_t cor_da_paleta_studiolive(std::uint32_t indice);
std::uint32_t cor_da_faixa_studiolive(double x);

// A text value's first 15 characters; none for any other kind.
std::optional<std::string> nome_curto_studiolive(const ValorDaMesa& v);

// Whether the strip runs the console's standard model of the block ("eq" or "comp").
bool modelo_padrao_studiolive(const MapaDeEstado& valores, const std::string& prefixo, const char* bloco);
// Talkback destinations: bits 0-15 aux 1-16, 16 main L/R, 18-21 sub 1-4.
std::uint32_t destinos_do_talkback_studiolive(const MapaDeEstado& valores, std::uint32_t auxes, std::uint32_t subs);

}  // namespace qz::mesas

#pragma once
// The value laws of the Ui consoles (most parameters are numbers 0..1 under dotted keys such
// as i.3.mix) and the small helpers both directions share: the fader law and its inverse,
// the general linear and logarithmic law, gain, pan and time laws, strip prefixes, the
// hardware input behind an input channel, reading a number from the mirror, and one-line
// builders of native writes and of neutral changes. All pure; the mirror is only read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesas/evento.hpp"
#include "mesas/ui/ui_estado.hpp"

namespace qz::mesas {

struct LeiDeValorUi {
  enum class Forma : std::uint8_t { linear, logaritmica };
  Forma forma = Forma::linear;
  double minimo = 0;
  double maximo = 1;
};

inline constexpr LeiDeValorUi LEI_FREQUENCIA_UI{LeiDeValorUi::Forma::logaritmica, 20, 22050};
inline constexpr LeiDeValorUi LEI_Q_UI{LeiDeValorUi::Forma::logaritmica, 0.05, 15};
inline constexpr LeiDeValorUi LEI_GANHO_EQ_UI{LeiDeValorUi::Forma::linear, -20, 20};
inline constexpr LeiDeValorUi LEI_BANDA_GEQ_UI{LeiDeValorUi::Forma::linear, -15, 15};
inline constexpr LeiDeValorUi LEI_AUTOMIX_UI{LeiDeValorUi::Forma::linear, -12, 12};
inline constexpr LeiDeValorUi LEI_LIMIAR_UI{LeiDeValorUi::Forma::linear, -90, 6};
inline constexpr LeiDeValorUi LEI_GANHO_DE_SAIDA_UI{LeiDeValorUi::Forma::linear, -24, 48};

// ---- laws ----

// Fader position to dB (0.1 dB steps), minus infinity at or below 0 and below the gain floor.
double fader_ui_para_db(double v);
// dB to fader position (11 decimals): 0 for NaN and at or below -200 dB, 1 from +10 dB.
double db_para_fader_ui(double db);
// Physical value to position 0..1 (7 decimals).
double normalizar_valor_ui(const LeiDeValorUi& lei, double x);
// Position to physical value (decimal rule).
double valor_da_lei_ui(const LeiDeValorUi& lei, double p);
// The decimal rule: 1 decimal from 100, 2 from 10, else 3; never a negative zero.
double arredondar_ui(double x);
// a·f^(1 - (1-p)²), rounded; and its inverse (7 decimals).
double tempo_de_valor_ui(double a, double f, double p);
double normalizar_tempo_ui(double a, double f, double t);
// Compressor and de-esser ratio of a position.
double razao_de_valor_ui(double v);

// Rounds halves away from zero to `casas` decimals (multiply, round, divide); never -0.
double arredondar_casas_ui(double x, int casas);
// x + 0: a negative zero becomes 0.
inline double sem_zero_negativo(double x) { return x + 0.0; }

// ---- keys ----

// An unsigned 32-bit decimal: an optional leading "+", then digits only, no overflow.
std::optional<std::uint32_t> ler_u32_ui(std::string_view texto);
// The finite number the mirror holds under the key (its text trimmed), or nothing.
std::optional<double> ler_numero_ui(const EstadoUi& estado, std::string_view chave);
std::optional<double> ler_numero_de_texto_ui(std::string_view texto);
// The hardware input behind input channel n (from 1): its own (n-1) unless "i.{n-1}.src"
// names another "hw.N"; nothing when fed by something else.
std::optional<std::uint32_t> entrada_hw_ui(const EstadoUi& estado, std::uint32_t n);
// "hw.N.{parametro}" on a Ui24R, else "i.{n-1}.{parametro}".
std::optional<std::string> chave_de_preamp_ui(const EstadoUi& estado, std::uint32_t n, std::string_view parametro);
bool tem_hiz_ui(const EstadoUi& estado, std::uint32_t n);
// The Ui prefix of a neutral strip: i.N, l.N, p.N, f.N, s.N, a.N, v.N or m.
std::optional<std::string> prefixo_ui(std::string_view especie, std::uint32_t n, const ContagensUi& c);
bool envia_para_aux_ui(std::string_view especie);
bool e_ui24(const EstadoUi& estado);

// ---- native writes ----

std::vector<EscritaUi> escrita_numerica_ui(std::string chave, double valor);
std::vector<EscritaUi> escrita_pan_ui(std::string_view prefixo, double pan);
std::vector<EscritaUi> escrita_fader_ui(std::string_view prefixo, double db);
std::vector<EscritaUi> escrita_amixgroup_ui(std::string_view prefixo, bool com_grupo, double grupo);
std::vector<EscritaUi> escrita_ganho_ui(std::string chave, const EstadoUi& estado, double db);

// ---- neutral changes (an absent value appends nothing) ----

using ListaDeMudancas = std::vector<MudancaNeutra>;
void mudanca_fader_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa);
void mudanca_pan_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa);
void mudanca_mute_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa);
void mudanca_solo_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa);
void mudanca_nome_ui(std::optional<std::string> nome, ListaDeMudancas& l, std::string_view faixa);
void mudanca_fase_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa);
void mudanca_eq_ligado_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa);
void mudanca_rota_rec_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa);
void mudanca_matriz_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa);
void mudanca_peso_automix_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa);
void mudanca_grupo_automix_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa);
void mudancas_sub_ui(std::uint32_t subs, std::optional<double> v, ListaDeMudancas& l, std::string_view faixa);

// A fader level as a change value: null at minus infinity.
ValorDeMudanca nivel_de_mudanca_ui(double db);
// round((clamp(v, 0, 1) - 0.5) · 200).
double pan_de_valor_ui(double v);

}  // namespace qz::mesas

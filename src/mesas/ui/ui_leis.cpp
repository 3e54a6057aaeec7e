/*
 * Converts between the console's 0..1 values and units such as dB, pan and time, and builds the
 * keys, writes and neutral changes around them. Outgoing values pass through an inverse law and
 * become `EscritaUi` entries; incoming ones pass through the forward law and are appended to a
 * change list. Strip numbers are one-based on the page's side and zero-based in keys. Both
 * directions of a law share constants or ranges, so they must be changed together.
 */
#include "mesas/ui/ui_leis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "qz-comum/utf8.hpp"

namespace qz::mesas {

namespace {

constexpr double C4 = -0.4878099877028098;
constexpr double C3 = 12.195249692570245;
constexpr double C2 = -26.23877598214595;
constexpr double C1 = 23.90844819639692;
// Q3 to Q1 are coefficients of the derivative of the polynomial in C4 to C1. The solver in
// `db_para_fader_ui` needs the two sets to match.
constexpr double Q3 = -1.9512399508112392;  // 4·c4
constexpr double Q2 = 36.58574907771074;    // 3·c3
constexpr double Q1 = -52.4775519642919;    // 2·c2
constexpr double W = 28.559933214452666;    // pi / 0.11: the toe's sine reaches 1 at 0.055
// Scales the curve so that a full fader gives +10 dB: the polynomial is about 9.377 at 1, and K
// times its exponential is about 3.162.
constexpr double K = 0.0002676529517952372;
constexpr double PE = 0.055;

double polinomio(double v) { return (((C4 * v + C3) * v + C2) * v + C1) * v; }
// Fades the gain to zero at the bottom of the travel; the sine has reached 1 at 0.055, so the
// curve has no jump there.
double pe(double v) { return v < PE ? std::sin(v * W) : 1.0; }

double limitar(double x, double a, double b) {
  // NaN stays NaN, as the callers expect of a clamp.
  if (std::isnan(x)) return x;
  return std::min(std::max(x, a), b);
}

}  // namespace

double arredondar_casas_ui(double x, int casas) {
  const double f = std::pow(10.0, casas);
  // Rounding can produce a negative zero, for example -0.04 to one place, which is turned into 0.
  return sem_zero_negativo(std::round(x * f) / f);
}

double fader_ui_para_db(double v) {
  // Written as a negation so that NaN is caught together with zero and negatives.
  if (!(v > 0)) return -std::numeric_limits<double>::infinity();
  v = std::min(v, 1.0);
  const double g = K * pe(v) * std::exp(polinomio(v));
  // 1e-10 is -200 dB, the same floor below which `db_para_fader_ui` returns 0.
  if (g < 1e-10) return -std::numeric_limits<double>::infinity();
  return sem_zero_negativo(std::round(20.0 * std::log10(g) * 10.0) / 10.0);
}

double db_para_fader_ui(double db) {
  if (std::isnan(db) || db <= -200) return 0;
  if (db >= 10) return 1;
  const double alvo = std::pow(10.0, db / 20.0);
  // The curve has no simple inverse, so Newton's method looks for the position whose gain equals
  // `alvo`, starting mid-travel. For 0 dB it settles near 0.7647.
  double b = 0.5;
  for (int i = 0; i < 20; ++i) {
    const double e = std::exp(polinomio(b));
    const double f = K * pe(b) * e;
    const double derivada = ((Q3 * b + Q2) * b + Q1) * b + C1;
    // Slope of the curve with the common factor `K * e` taken out. Below 0.055 the product rule
    // adds the sine's own slope.
    const double h = b < PE ? std::sin(b * W) * derivada + std::cos(b * W) * W : derivada;
    const double passo = (f - alvo) / (K * e * h);
    // Keeps the next guess on the fader's travel; `fmax` and `fmin` also discard a NaN step.
    b = std::fmin(std::fmax(b - passo, 1e-10), 1.0);
    if (std::fabs(passo) < 1e-15) break;
  }
  return arredondar_casas_ui(b, 11);
}

double normalizar_valor_ui(const LeiDeValorUi& lei, double x) {
  double t;
  if (lei.forma == LeiDeValorUi::Forma::logaritmica) {
    // Clamped before the logarithm, which needs a positive ratio; `minimo` must therefore be above
    // 0. With 20 to 20000, 200 gives 0.3333333.
    x = limitar(x, lei.minimo, lei.maximo);
    t = std::log(x / lei.minimo) / std::log(lei.maximo / lei.minimo);
  } else {
    t = (x - lei.minimo) / (lei.maximo - lei.minimo);
  }
  return arredondar_casas_ui(limitar(t, 0.0, 1.0), 7);
}

double arredondar_ui(double x) {
  // Keeps about four significant digits from 1 upwards: 123.456 becomes 123.5, 12.3456 becomes
  // 12.35 and 1.23456 becomes 1.235.
  const double a = std::fabs(x);
  if (a >= 100) return arredondar_casas_ui(x, 1);
  if (a >= 10) return arredondar_casas_ui(x, 2);
  return arredondar_casas_ui(x, 3);
}

double valor_da_lei_ui(const LeiDeValorUi& lei, double p) {
  p = limitar(p, 0.0, 1.0);
  // Equal steps of `p` multiply the value by equal factors: halfway between 20 and 20000 is 632.5.
  if (lei.forma == LeiDeValorUi::Forma::logaritmica)
    return arredondar_ui(lei.minimo * std::pow(lei.maximo / lei.minimo, p));
  return arredondar_ui(lei.minimo + p * (lei.maximo - lei.minimo));
}

double tempo_de_valor_ui(double a, double f, double p) {
  p = limitar(p, 0.0, 1.0);
  const double t = 1.0 - p;
  // `a` is the shortest time and `f` the ratio of longest to shortest. With a = 10, f = 100 and p
  // = 0.5 the exponent is 0.75 and the result 316.2.
  return arredondar_ui(a * std::pow(f, 1.0 - t * t));
}

double normalizar_tempo_ui(double a, double f, double t) {
  // NaN and times below `a` count as `a`, which gives position 0 and keeps the logarithm from
  // going negative.
  const double x = std::isnan(t) ? a : std::max(a, t);
  const double d = limitar(std::log(x / a) / std::log(f), 0.0, 1.0);
  const double r = limitar(1.0 - std::sqrt(std::fabs(1.0 - d)), 0.0, 1.0);
  return arredondar_casas_ui(r, 7);
}

double razao_de_valor_ui(double v) {
  // Also catches 0 and negatives before the division. Above it the ratio is the reciprocal: 0.3
  // gives 3.333 and 0.03 gives 33.33.
  if (v < 0.025) return 40;
  const double r = std::min(1.0 / v, 40.0);
  return arredondar_casas_ui(r, r < 10 ? 3 : 2);
}

// ---- keys ----

std::optional<std::uint32_t> ler_u32_ui(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit accumulator cannot overflow however long the text is.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::optional<double> ler_numero_de_texto_ui(std::string_view texto) {
  std::string_view t = utf8::valido(texto) ? utf8::aparar(texto) : texto;
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    // `from_chars` takes no leading plus, so one is removed; a second sign is refused here, or
    // "+-5" would read as -5.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // The whole text must be a finite number: "1.5dB", "inf" and "nan" give nothing.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> ler_numero_ui(const EstadoUi& estado, std::string_view chave) {
  auto it = estado.valores.find(std::string(chave));
  if (it == estado.valores.end()) return std::nullopt;
  return ler_numero_de_texto_ui(it->second);
}

std::optional<std::uint32_t> entrada_hw_ui(const EstadoUi& estado, std::uint32_t n) {
  if (n == 0) return std::nullopt;
  auto it = estado.valores.find(fmt::format("i.{}.src", n - 1));
  // Without a stored source the channel uses the hardware input of its own number: channel 3 gives
  // 2, while "hw.5" under "i.2.src" gives 5. A source of another kind has no hardware input.
  if (it == estado.valores.end()) return n - 1;
  const std::string_view v = it->second;
  if (!v.starts_with("hw.")) return std::nullopt;
  return ler_u32_ui(v.substr(3));
}

bool e_ui24(const EstadoUi& estado) { return estado.modelo && *estado.modelo == "ui24"; }

std::optional<std::string> chave_de_preamp_ui(const EstadoUi& estado, std::uint32_t n, std::string_view parametro) {
  if (n == 0) return std::nullopt;
  // On "ui24" the preamp belongs to the hardware input, so the key follows the patch: channel 3
  // fed from "hw.5" uses "hw.5.", on the other models "i.2.".
  if (e_ui24(estado)) {
    auto hw = entrada_hw_ui(estado, n);
    if (!hw) return std::nullopt;
    return fmt::format("hw.{}.{}", *hw, parametro);
  }
  return fmt::format("i.{}.{}", n - 1, parametro);
}

bool tem_hiz_ui(const EstadoUi& estado, std::uint32_t n) {
  if (n == 0) return false;
  if (e_ui24(estado)) {
    auto hw = entrada_hw_ui(estado, n);
    // The first two hardware inputs have it, whichever channel they feed: channel 7 patched to
    // "hw.1" counts, channel 1 patched to "hw.5" does not.
    return hw && *hw <= 1;
  }
  return n == 1 || n == 2;
}

std::optional<std::string> prefixo_ui(std::string_view especie, std::uint32_t n, const ContagensUi& c) {
  if (n == 0) return std::nullopt;
  auto com = [&](char letra, std::uint32_t limite, std::uint32_t base) -> std::optional<std::string> {
    if (n > limite) return std::nullopt;
    return fmt::format("{}.{}", letra, n - 1 - base);
  };
  if (especie == "entrada") return com('i', c.entradas, 0);
  if (especie == "line") {
    if (n <= c.linhas) return com('l', c.linhas, 0);
    return com('p', c.linhas + c.players, c.linhas);
  }
  if (especie == "fx") return com('f', c.fx, 0);
  if (especie == "sub") return com('s', c.subs, 0);
  if (especie == "aux") return com('a', c.auxes, 0);
  if (especie == "dca") return com('v', c.vcas, 0);
  if (especie == "master" && n == 1) return std::string("m");
  return std::nullopt;
}

bool envia_para_aux_ui(std::string_view especie) {
  return especie == "entrada" || especie == "line" || especie == "fx";
}

// ---- native writes ----

std::vector<EscritaUi> escrita_numerica_ui(std::string chave, double valor) {
  return {EscritaUi::numerica(std::move(chave), valor)};
}

std::vector<EscritaUi> escrita_pan_ui(std::string_view prefixo, double pan) {
  const double p = std::clamp(pan, -100.0, 100.0);
  // Maps -100..100 onto 0..1, so -50 becomes 0.25; `pan_de_valor_ui` is the way back.
  return escrita_numerica_ui(fmt::format("{}.pan", prefixo), arredondar_casas_ui(p / 200.0 + 0.5, 6));
}

std::vector<EscritaUi> escrita_fader_ui(std::string_view prefixo, double db) {
  return escrita_numerica_ui(fmt::format("{}.mix", prefixo), db_para_fader_ui(db));
}

std::vector<EscritaUi> escrita_amixgroup_ui(std::string_view prefixo, bool com_grupo, double grupo) {
  // -1 stands for no group and is reported as "OFF" by `mudanca_grupo_automix_ui`.
  return escrita_numerica_ui(fmt::format("{}.amixgroup", prefixo), com_grupo ? grupo : -1.0);
}

std::vector<EscritaUi> escrita_ganho_ui(std::string chave, const EstadoUi& estado, double db) {
  const bool ui24 = e_ui24(estado);
  const double baixo = ui24 ? -6.0 : -40.0;
  const double alto = ui24 ? 57.0 : 50.0;
  // The same gain lands elsewhere on each range: 12 dB is 0.2857143 on "ui24" and 0.5777778
  // otherwise. Gains outside the range stop at its ends.
  const double t = limitar((db - baixo) / (alto - baixo), 0.0, 1.0);
  return escrita_numerica_ui(std::move(chave), arredondar_casas_ui(t, 7));
}

// ---- neutral changes ----

ValorDeMudanca nivel_de_mudanca_ui(double db) {
  // A closed fader comes from `fader_ui_para_db` as minus infinity and is reported as an empty
  // number.
  if (std::isinf(db) && db < 0) return std::optional<double>();
  return std::optional<double>(db);
}

double pan_de_valor_ui(double v) { return sem_zero_negativo(std::round((std::clamp(v, 0.0, 1.0) - 0.5) * 200.0)); }

namespace {
void juntar(ListaDeMudancas& l, std::string_view faixa, std::string_view sufixo, ValorDeMudanca valor) {
  l.push_back(MudancaNeutra{std::string(faixa) + std::string(sufixo), std::move(valor)});
}
}  // namespace

void mudanca_fader_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa) {
  // As in the other functions of this group, an absent value appends nothing, so an unknown state
  // is not reported as a default.
  if (v) juntar(l, faixa, "/strip/fader", nivel_de_mudanca_ui(fader_ui_para_db(*v)));
}
void mudanca_pan_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa) {
  if (v) juntar(l, faixa, "/strip/pan", std::optional<double>(pan_de_valor_ui(*v)));
}
void mudanca_mute_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa) {
  if (v) juntar(l, faixa, "/strip/mute", *v >= 0.5);
}
void mudanca_solo_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa) {
  if (v) juntar(l, faixa, "/strip/solo", *v >= 0.5);
}
void mudanca_nome_ui(std::optional<std::string> nome, ListaDeMudancas& l, std::string_view faixa) {
  if (nome) juntar(l, faixa, "/strip/nome", std::move(*nome));
}
void mudanca_fase_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa) {
  if (v) juntar(l, faixa, "/pre/fase", *v >= 0.5);
}
void mudanca_eq_ligado_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa) {
  // Inverted against the other switches: a value of 0.5 or more means the EQ is off.
  if (v) juntar(l, faixa, "/eq/ligado", *v < 0.5);
}
void mudanca_rota_rec_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa) {
  if (v) juntar(l, faixa, "/rota/rec", *v >= 0.5);
}
void mudanca_matriz_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa) {
  if (v) juntar(l, faixa, "/rota/matriz", *v >= 0.5);
}
void mudanca_peso_automix_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa) {
  // Spreads 0..1 over -12..12, so 0.75 becomes 6.
  if (v) juntar(l, faixa, "/automix/peso", std::optional<double>(arredondar_ui(std::clamp(*v, 0.0, 1.0) * 24.0 - 12.0)));
}

namespace {
// round(v) as a whole number, NaN as 0.
double inteiro_de(double v) { return std::isnan(v) ? 0.0 : std::round(v); }
}  // namespace

void mudanca_grupo_automix_ui(std::optional<double> v, ListaDeMudancas& l, std::string_view faixa) {
  if (!v) return;
  const double k = inteiro_de(*v);
  juntar(l, faixa, "/automix/grupo", std::string(k == 0 ? "X" : k == 1 ? "Y" : "OFF"));
}

void mudancas_sub_ui(std::uint32_t subs, std::optional<double> v, ListaDeMudancas& l, std::string_view faixa) {
  if (!v) return;
  const double k = inteiro_de(*v);
  // Reports each sub, not just the chosen one, so that a move also clears the old assignment. With
  // 4 subs, value 1 turns on sub 2 and turns off 1, 3 and 4; value -1 turns off all four.
  for (std::uint32_t c = 1; c <= subs; ++c)
    l.push_back(MudancaNeutra{fmt::format("{}/envio/sub/{}/ligado", faixa, c), static_cast<double>(c) == k + 1});
}

}  // namespace qz::mesas

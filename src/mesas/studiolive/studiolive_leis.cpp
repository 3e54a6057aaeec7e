/*
 * Converts between the console's normalised 0 to 1 positions and the units shown on the page:
 * fader decibels, linear, logarithmic and ratio parameters, and palette colours. Forward and
 * inverse conversions share the same tables, so editing a table changes both directions together.
 * Results bound for the page are rounded, so a round trip is close but not exact. Small helpers
 * also read model and talkback state from the mirror.
 */
#include "mesas/studiolive/studiolive_leis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "qz-comum/utf8.hpp"

namespace qz::mesas {

namespace {

// One point of the fader curve. Both columns must rise through the table, because the two searches
// stop at the first point that is not below the value and interpolate from the one before.
struct Ponto {
  double db;
  double pos;
};
constexpr double P(double passos) { return passos / 65535.0; }
constexpr std::array<Ponto, 9> FADER{{
    {-84, P(1)}, {-77.9, P(70)}, {-50.9, P(2942)}, {-39.9, P(6085)}, {-30, P(14198)},
    {-20, P(21752)}, {-10, P(30634)}, {0, P(48190)}, {10, P(65535)},
}};

constexpr std::array<double, 20> RAZOES{1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7, 1.8, 1.9,
                                        2.0, 2.5, 3.0, 3.5, 4.0, 5.0, 6.0, 8.0, 10.0, 18.0};

constexpr std::array<std::uint32_t, 13> PALETA{0x00000000, 0xFFFFA85F, 0xFFFF5C8B, 0xFFE5D61F, 0xFF48D9A7,
                                               0xFF6BD931, 0xFFF8BD38, 0xFFFF5BC5, 0xFF4AD8F4, 0xFF8E3FFF,
                                               0xFF6B6BFF, 0xFFFF5CF0, 0xFF2B79D9};

double limitar(double x) { return std::clamp(x, 0.0, 1.0); }

// A value that rounds to zero from below is -0: adding 0 makes it a plain 0 for the page.
double arredondar(double v, double escala) { return std::round(v * escala) / escala + 0.0; }

}  // namespace

// Straight line between neighbouring points: -5 dB falls between -10 and 0, giving (30634 + 17556
// / 2) / 65535, about 0.601. Above 10 dB the fader stays at the top.
double db_para_fader_studiolive(double db) {
  if (!(db > -84.0)) return 0.0;  // minus infinity and NaN included
  db = std::min(db, 10.0);
  std::size_t i = 1;
  while (i + 1 < FADER.size() && FADER[i].db < db) ++i;
  const auto& a = FADER[i - 1];
  const auto& b = FADER[i];
  return a.pos + (db - a.db) * (b.pos - a.pos) / (b.db - a.db);
}

// Zero, negative and NaN positions read as minus infinity, while any positive position up to the
// first point reads as -84 dB.
double fader_para_db_studiolive(double x) {
  if (!(x > 0.0)) return -std::numeric_limits<double>::infinity();
  x = std::min(x, 1.0);
  if (x <= FADER[0].pos) return -84.0;
  std::size_t i = 1;
  while (i + 1 < FADER.size() && FADER[i].pos < x) ++i;
  const auto& a = FADER[i - 1];
  const auto& b = FADER[i];
  return arredondar(a.db + (x - a.pos) * (b.db - a.db) / (b.pos - a.pos), 100);
}

float normalizar_valor_studiolive(const LeiDeValorStudioLive& lei, double x) {
  double t = 0;
  switch (lei.forma) {
    case LeiDeValorStudioLive::Forma::linear: t = (x - lei.minimo) / (lei.maximo - lei.minimo); break;
    case LeiDeValorStudioLive::Forma::logaritmica:
      // Raised to the lower limit so that, with positive limits, the logarithm never sees zero or
      // a negative number. With limits 20 and 20000, 200 gives 1/3.
      x = std::max(x, std::min(lei.minimo, lei.maximo));
      t = std::log(x / lei.minimo) / std::log(lei.maximo / lei.minimo);
      break;
    // Ratios sit at equal steps of 1/19, with a straight line between them: 2.25 is halfway from
    // entry 10 (2.0) to entry 11 (2.5), so 10.5 / 19, about 0.553. Stopping k at 18 keeps k + 1
    // inside the table.
    case LeiDeValorStudioLive::Forma::razao: {
      x = std::clamp(x, 1.0, 18.0);
      std::size_t k = 0;
      while (k < 18 && RAZOES[k + 1] < x) ++k;
      t = (static_cast<double>(k) + (x - RAZOES[k]) / (RAZOES[k + 1] - RAZOES[k])) / 19.0;
      break;
    }
  }
  // Catches a NaN input and the 0/0 of a law with equal limits; clamping alone would let NaN
  // through.
  if (std::isnan(t)) t = 0;
  return static_cast<float>(limitar(t));
}

double arredondar_por_grandeza(double v) {
  const double a = std::fabs(v);
  if (a < 10) return arredondar(v, 1000);
  if (a < 100) return arredondar(v, 100);
  return arredondar(v, 10);
}

double valor_da_lei_studiolive(const LeiDeValorStudioLive& lei, double x) {
  const double t = limitar(x);
  double v = 0;
  switch (lei.forma) {
    case LeiDeValorStudioLive::Forma::linear: v = lei.minimo + t * (lei.maximo - lei.minimo); break;
    case LeiDeValorStudioLive::Forma::logaritmica: v = lei.minimo * std::pow(lei.maximo / lei.minimo, t); break;
    case LeiDeValorStudioLive::Forma::razao: {
      const double p = t * 19.0;
      // At the top p is 19, so the index is held at 18 and the fraction becomes 1, which yields
      // the last ratio.
      const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(p), 18);
      v = RAZOES[i] + (p - static_cast<double>(i)) * (RAZOES[i + 1] - RAZOES[i]);
      break;
    }
  }
  return arredondar_por_grandeza(v);
}

std::uint32_t cor_da_paleta_studiolive(std::uint32_t indice) { return indice < PALETA.size() ? PALETA[indice] : 0; }

// Picks the palette entry with the smallest squared distance over the three low bytes. A colour
// whose top byte is zero maps to entry 0, which is otherwise left out of the search; on a tie the
// lower index wins.
std::uint32_t cor_da_faixa_studiolive(double x) {
  if (std::isnan(x)) x = 0;
  const auto c = static_cast<std::uint32_t>(std::clamp(x, 0.0, 4294967295.0));
  if ((c >> 24) == 0) return 0;
  auto componentes = [](std::uint32_t v) {
    return std::array<std::int64_t, 3>{(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF};
  };
  const auto alvo = componentes(c);
  std::uint32_t melhor = 1;
  std::int64_t menor = std::numeric_limits<std::int64_t>::max();
  for (std::uint32_t i = 1; i < PALETA.size(); ++i) {
    const auto p = componentes(PALETA[i]);
    std::int64_t d = 0;
    for (int k = 0; k < 3; ++k) d += (alvo[k] - p[k]) * (alvo[k] - p[k]);
    if (d < menor) {
      menor = d;
      melhor = i;
    }
  }
  return melhor;
}

std::optional<std::string> nome_curto_studiolive(const ValorDaMesa& v) {
  const auto* t = v.texto();
  if (!t) return std::nullopt;
  return utf8::primeiros_caracteres(*t, 15);
}

// A key that is absent or not a number counts as the default model, the same as 0.
bool modelo_padrao_studiolive(const MapaDeEstado& valores, const std::string& prefixo, const char* bloco) {
  const auto n = numero_da_chave_studiolive(valores, fmt::format("{}/opt/{}model", prefixo, bloco));
  return !n || *n == 0;
}

// Packs the talkback targets into bits: auxes in 0 to 15, "lr" in 16, subs in 18 to 21, with 17
// left clear. Auxes 1 and 3, "lr" and sub 2 give 1 + 4 + 65536 + 524288 = 589829. An aux counts
// with any value above zero, the others from 0.5.
std::uint32_t destinos_do_talkback_studiolive(const MapaDeEstado& valores, std::uint32_t auxes, std::uint32_t subs) {
  std::uint32_t m = 0;
  for (std::uint32_t i = 1; i <= std::min<std::uint32_t>(auxes, 16); ++i)
    if (auto n = numero_da_chave_studiolive(valores, fmt::format("talkback/ch1/aux{}", i)); n && *n > 0)
      m |= 1u << (i - 1);
  if (auto n = numero_da_chave_studiolive(valores, "talkback/ch1/lr"); n && *n >= 0.5) m |= 1u << 16;
  for (std::uint32_t i = 1; i <= std::min<std::uint32_t>(subs, 4); ++i)
    if (auto n = numero_da_chave_studiolive(valores, fmt::format("talkback/ch1/sub{}", i)); n && *n >= 0.5)
      m |= 1u << (17 + i);
  return m;
}

}  // namespace qz::mesas

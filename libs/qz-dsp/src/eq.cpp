#include "qz-dsp/eq.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "qz-dsp/pecas.hpp"
#include "qz-dsp/tercos.hpp"

namespace qz::dsp {

namespace {

using Coef = CoeficientesDoEq;

constexpr std::size_t tamanho_do_pedaco = 32;

bool e_unitario(const Coef& c) { return c == coeficientes_unitarios; }

double clamp_ou(double v, double lo, double hi, double se_nan) {
  if (std::isnan(v)) return se_nan;
  return std::clamp(v, lo, hi);
}

TipoDaBanda tipo_valido(TipoDaBanda t) {
  return static_cast<std::uint8_t>(t) <= 5 ? t : TipoDaBanda::bell;
}

CanalDaBanda canal_valido(CanalDaBanda c) {
  return static_cast<std::uint8_t>(c) <= 4 ? c : CanalDaBanda::stereo;
}

bool sem_ganho(TipoDaBanda t) {
  return t == TipoDaBanda::notch || t == TipoDaBanda::band_pass;
}

// Direct form I; outputs below 1e-25 become 0, and a state that stopped being finite starts over.
inline double df1(const Coef& c, MemoriaDf1& m, double x) {
  double y = c[0] * x + c[1] * m.x1 + c[2] * m.x2 - c[3] * m.y1 - c[4] * m.y2;
  if (std::fabs(y) < 1e-25) y = 0;
  if (!std::isfinite(y)) {
    m = MemoriaDf1{};
    return 0.0;
  }
  m.x2 = m.x1;
  m.x1 = x;
  m.y2 = m.y1;
  m.y1 = y;
  return y;
}

// Squared magnitude of b0 + b1 z^-1 + b2 z^-2 at angle w.
double quadrado_do_modulo(double c0, double c1, double c2, double w) {
  return c0 * c0 + c1 * c1 + c2 * c2 + 2.0 * (c0 * c1 + c1 * c2) * std::cos(w) +
         2.0 * c0 * c2 * std::cos(2.0 * w);
}

struct Polos {
  double a1, a2;
};

Polos polos(double zeta, double wp) {
  double c = zeta <= 1.0 ? std::cos(wp * std::sqrt(1.0 - zeta * zeta))
                         : std::cosh(wp * std::sqrt(zeta * zeta - 1.0));
  double e = std::exp(-zeta * wp);
  return {-2.0 * e * c, e * e};
}

// Magnitude-matched second-order design (after M. Vicanek). Empty when it does not hold.
std::optional<Coef> casado(double zeta, double wp, double w, double h0, double hn, double hc) {
  double phi1 = std::sin(w / 2.0);
  phi1 *= phi1;
  double phi0 = 1.0 - phi1;
  double phi2 = 4.0 * phi0 * phi1;
  if (!(phi2 >= 1e-14)) return std::nullopt;
  Polos p = polos(zeta, wp);
  double A0 = (1.0 + p.a1 + p.a2) * (1.0 + p.a1 + p.a2);
  double A1 = (1.0 - p.a1 + p.a2) * (1.0 - p.a1 + p.a2);
  double A2 = -4.0 * p.a2;
  double B0 = h0 * A0;
  double B1 = hn * A1;
  double B2 = (hc * (A0 * phi0 + A1 * phi1 + A2 * phi2) - B0 * phi0 - B1 * phi1) / phi2;
  double r0 = std::sqrt(std::max(B0, 0.0));
  double r1 = std::sqrt(std::max(B1, 0.0));
  double W = (r0 + r1) / 2.0;
  double D = W * W + B2;
  if (!std::isfinite(D) || D < 0.0) return std::nullopt;
  double b0 = (W + std::sqrt(D)) / 2.0;
  if (!(b0 > 1e-300)) return std::nullopt;
  double b1 = (r0 - r1) / 2.0;
  double b2 = -B2 / (4.0 * b0);
  Coef c{b0, b1, b2, p.a1, p.a2};
  for (double v : c) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return c;
}

}  // namespace

std::uint8_t quantizar_inclinacao(std::uint8_t i) {
  if (i < 9) return 6;
  if (i < 15) return 12;
  if (i < 21) return 18;
  if (i < 31) return 24;
  if (i < 43) return 36;
  return 48;
}

CoeficientesDoEq projetar_receita(TipoDaBanda tipo, double fn, double ganho_db, double q) {
  double w = 2.0 * pi_d * fn;
  double A = std::pow(10.0, ganho_db / 40.0);
  double cw = std::cos(w);
  double sw = std::sin(w);
  double alfa = sw / (2.0 * q);
  double beta = std::sqrt(A) * sw / q;
  double b0, b1, b2, a0, a1, a2;
  switch (tipo) {
    case TipoDaBanda::low_shelf:
      b0 = A * ((A + 1) - (A - 1) * cw + beta);
      b1 = 2 * A * ((A - 1) - (A + 1) * cw);
      b2 = A * ((A + 1) - (A - 1) * cw - beta);
      a0 = (A + 1) + (A - 1) * cw + beta;
      a1 = -2 * ((A - 1) + (A + 1) * cw);
      a2 = (A + 1) + (A - 1) * cw - beta;
      break;
    case TipoDaBanda::high_shelf:
      b0 = A * ((A + 1) + (A - 1) * cw + beta);
      b1 = -2 * A * ((A - 1) + (A + 1) * cw);
      b2 = A * ((A + 1) + (A - 1) * cw - beta);
      a0 = (A + 1) - (A - 1) * cw + beta;
      a1 = 2 * ((A - 1) - (A + 1) * cw);
      a2 = (A + 1) - (A - 1) * cw - beta;
      break;
    case TipoDaBanda::band_pass:
    case TipoDaBanda::notch:
      b0 = alfa;
      b1 = 0;
      b2 = -alfa;
      a0 = 1 + alfa;
      a1 = -2 * cw;
      a2 = 1 - alfa;
      break;
    default:  // peaking
      b0 = 1 + alfa * A;
      b1 = -2 * cw;
      b2 = 1 - alfa * A;
      a0 = 1 + alfa / A;
      a1 = -2 * cw;
      a2 = 1 - alfa / A;
      break;
  }
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

CoeficientesDoEq projetar_banda(TipoDaBanda tipo, double f, double ganho, double q,
                                double fs) {
  tipo = tipo_valido(tipo);
  f = clamp_ou(f, 10.0, 0.49 * fs, 10.0);
  q = clamp_ou(q, 0.025, 40.0, 0.025);
  ganho = clamp_ou(ganho, -60.0, 60.0, -60.0);
  double w = 2.0 * pi_d * f / fs;
  double Om = pi_d / w;
  double Om2 = Om * Om;
  constexpr double limite_polo = 2.9845130209103035;  // 0.95 pi
  std::optional<Coef> r;
  switch (tipo) {
    case TipoDaBanda::bell: {
      if (std::fabs(ganho) < 1e-4) return coeficientes_unitarios;
      double A = std::pow(10.0, ganho / 40.0);
      double u = (1.0 - Om2) * (1.0 - Om2);
      double hn = (u + std::pow(Om * A / q, 2)) / (u + std::pow(Om / (A * q), 2));
      r = casado(1.0 / (2.0 * A * q), w, w, 1.0, hn, A * A * A * A);
      if (!r) return projetar_receita(tipo, f / fs, ganho, q);
      return *r;
    }
    case TipoDaBanda::low_shelf:
    case TipoDaBanda::high_shelf: {
      if (std::fabs(ganho) < 1e-4) return coeficientes_unitarios;
      double A = std::pow(10.0, ganho / 40.0);
      bool baixo = tipo == TipoDaBanda::low_shelf;
      double wp = std::min(baixo ? w / std::sqrt(A) : w * std::sqrt(A), limite_polo);
      double rq = A / (q * q);
      double p = (A - Om2) * (A - Om2) + rq * Om2;   // (A - W^2)^2 + r W^2
      double s = (1.0 - A * Om2) * (1.0 - A * Om2) + rq * Om2;
      double hn = baixo ? A * A * p / s : A * A * s / p;
      double h0 = baixo ? A * A * A * A : 1.0;
      r = casado(1.0 / (2.0 * q), wp, w, h0, hn, A * A);
      if (!r) return projetar_receita(tipo, f / fs, ganho, q);
      return *r;
    }
    case TipoDaBanda::notch: {
      Polos p = polos(1.0 / (2.0 * q), w);
      double g = (1.0 + p.a1 + p.a2) / (2.0 - 2.0 * std::cos(w));
      return {g, -2.0 * std::cos(w) * g, g, p.a1, p.a2};
    }
    case TipoDaBanda::band_pass: {
      double u = (1.0 - Om2) * (1.0 - Om2);
      double v = std::pow(Om / q, 2);
      r = casado(1.0 / (2.0 * q), w, w, 0.0, v / (u + v), 1.0);
      if (!r) return projetar_receita(tipo, f / fs, 0.0, q);
      return *r;
    }
    case TipoDaBanda::tilt: {
      if (std::fabs(ganho) < 1e-4) return coeficientes_unitarios;
      double G = std::pow(10.0, ganho / 20.0);
      double rg = std::sqrt(G);
      double p = std::exp(-w * rg);
      double t = (1.0 - p) / rg;
      double m = (1.0 + p) * std::sqrt((Om2 * G + 1.0) / (Om2 + G));
      return {(m + t) / 2.0, (t - m) / 2.0, 0.0, -p, 0.0};
    }
  }
  return coeficientes_unitarios;
}

std::array<CoeficientesDoEq, 4> projetar_corte(TipoDeCorte tipo, double f, unsigned inclinacao,
                                               double fs) {
  f = clamp_ou(f, 10.0, 0.49 * fs, 10.0);
  double w = 2.0 * pi_d * f / fs;
  unsigned n = inclinacao < 6 ? 1u : std::min(inclinacao / 6u, 8u);
  std::array<Coef, 4> r;
  r.fill(coeficientes_unitarios);
  bool altas = tipo == TipoDeCorte::passa_altas;
  double phi1 = std::sin(w / 2.0);
  phi1 *= phi1;
  double phi0 = 1.0 - phi1;
  double phi2 = 4.0 * phi0 * phi1;
  double phi1l = std::max(phi1, 1e-300);
  std::size_t proxima = 0;
  if (n % 2 == 1) {
    double p = std::exp(-w);
    double R = ((1 + p) * (1 + p) * phi1 + (1 - p) * (1 - p) * (1 - phi1)) / 2.0;
    if (altas) {
      double b0 = std::sqrt(R / phi1l) / 2.0;
      r[0] = {b0, -b0, 0.0, -p, 0.0};
    } else {
      double M = std::sqrt(std::max((R - (1 - p) * (1 - p) * (1 - phi1)) / phi1l, 0.0));
      r[0] = {((1 - p) + M) / 2.0, ((1 - p) - M) / 2.0, 0.0, -p, 0.0};
    }
    proxima = 1;
  }
  for (unsigned k = 0; k < n / 2 && proxima < r.size(); ++k, ++proxima) {
    double theta = n % 2 == 1 ? (k + 1) * pi_d / n : (2.0 * k + 1) * pi_d / (2.0 * n);
    double Q = 1.0 / (2.0 * std::cos(theta));
    Polos p = polos(1.0 / (2.0 * Q), w);
    double A0 = (1.0 + p.a1 + p.a2) * (1.0 + p.a1 + p.a2);
    double A1 = (1.0 - p.a1 + p.a2) * (1.0 - p.a1 + p.a2);
    double A2 = -4.0 * p.a2;
    double S = A0 * phi0 + A1 * phi1 + A2 * phi2;
    if (altas) {
      double b0 = Q * std::sqrt(std::max(S, 0.0)) / (4.0 * phi1l);
      r[proxima] = {b0, -2.0 * b0, b0, p.a1, p.a2};
    } else {
      double B1 = (S * Q * Q - A0 * phi0) / phi1l;
      double b0 = (std::sqrt(std::max(B1, 0.0)) + std::sqrt(A0)) / 2.0;
      r[proxima] = {b0, std::sqrt(A0) - b0, 0.0, p.a1, p.a2};
    }
  }
  return r;
}

double ganho_automatico(const std::array<BandaDoEq, 8>& bandas, double fs) {
  std::array<Coef, 8> projetos;
  std::size_t n = 0;
  for (const BandaDoEq& b : bandas) {
    if (!b.ligada) continue;
    projetos[n++] = projetar_banda(b.tipo, b.freq_hz, b.ganho_db, b.q, fs);
  }
  if (n == 0) return 0.0;
  double soma = 0;
  std::size_t usadas = 0;
  for (double f : frequencias_dos_tercos) {
    if (!(f < 0.49 * fs)) continue;
    double w = 2.0 * pi_d * f / fs;
    double db = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Coef& c = projetos[i];
      double num = std::max(quadrado_do_modulo(c[0], c[1], c[2], w), 1e-300);
      double den = std::max(quadrado_do_modulo(1.0, c[3], c[4], w), 1e-300);
      db += 10.0 * std::log10(num / den);
    }
    soma += std::clamp(db, -30.0, 30.0);
    ++usadas;
  }
  if (usadas == 0) return 0.0;
  return std::clamp(-soma / static_cast<double>(usadas), -24.0, 24.0);
}

EstadoDoEq criar_estado_de_eq() { return EstadoDoEq{}; }

namespace {

// Step 10 of a band's chunk (also used by cuts and the solo filter): interpolate from the
// previous target to the new set over the chunk.
void mirar(FiltroInterpolado& f, const Coef& novo, std::size_t n) {
  f.atual = f.alvo;
  f.pulado = e_unitario(f.atual) && e_unitario(novo);
  if (novo == f.alvo) {
    f.interpolando = false;
    return;
  }
  f.alvo = novo;
  for (std::size_t i = 0; i < 5; ++i) f.incremento[i] = (f.alvo[i] - f.atual[i]) / static_cast<double>(n);
  f.interpolando = true;
}

inline bool pular(const FiltroInterpolado& f) { return f.pulado; }

inline void avancar(FiltroInterpolado& f) {
  if (!f.interpolando) return;
  for (std::size_t i = 0; i < 5; ++i) f.atual[i] += f.incremento[i];
}

inline void fechar(FiltroInterpolado& f) {
  f.atual = f.alvo;
  f.interpolando = false;
}

double suavizar(double v, double alvo, double k, double encaixe) {
  double novo = (v - alvo) * k + alvo;
  if (std::fabs(novo - alvo) <= encaixe) novo = alvo;
  return novo;
}

struct Alvos {
  double log2_freq, ganho_db, log2_q;
};

Alvos alvos_da_banda(const BandaDoEq& b, double fs) {
  return {std::log2(clamp_ou(b.freq_hz, 10.0, 0.49 * fs, 10.0)),
          clamp_ou(b.ganho_db, -30.0, 30.0, -30.0),
          std::log2(clamp_ou(b.q, 0.025, 40.0, 0.025))};
}

void iniciar_banda(EstadoDaBandaDoEq& e, const BandaDoEq& b, const Alvos& a, double rampa) {
  e = EstadoDaBandaDoEq{};
  e.iniciada = true;
  e.tipo = tipo_valido(b.tipo);
  e.canal = canal_valido(b.canal);
  e.log2_freq = a.log2_freq;
  e.ganho_db = a.ganho_db;
  e.log2_q = a.log2_q;
  e.rampa = rampa;
  e.mix = sem_ganho(e.tipo) ? rampa : 1.0;
}

bool dinamica_no_detector(const EstadoDaBandaDoEq& e, const BandaDoEq& b) {
  return b.dinamica && b.ligada && tipo_valido(b.tipo) == e.tipo && !sem_ganho(e.tipo);
}

struct Pedaco {
  std::size_t n;
  double k;
  double fs;
};

// Per-chunk upkeep of one band: life cycle, smoothing, dynamics and the design of its filter.
// `a` holds the band's targets, which depend only on the call's parameters and rate.
void preparar_banda(EstadoDaBandaDoEq& e, const BandaDoEq& b, const Alvos& a, const Pedaco& p) {
  TipoDaBanda tipo = tipo_valido(b.tipo);
  CanalDaBanda canal = canal_valido(b.canal);
  if (!e.iniciada) {
    iniciar_banda(e, b, a, b.ligada ? 1.0 : 0.0);
  } else if ((tipo != e.tipo || canal != e.canal) && e.rampa == 0.0) {
    iniciar_banda(e, b, a, 0.0);
  }
  bool em_vigor = tipo == e.tipo && canal == e.canal;

  e.rampa = suavizar(e.rampa, (b.ligada && em_vigor) ? 1.0 : 0.0, p.k, 0.001);
  if (em_vigor) {
    e.log2_freq = suavizar(e.log2_freq, a.log2_freq, p.k, 1e-6);
    e.ganho_db = suavizar(e.ganho_db, a.ganho_db, p.k, 1e-4);
    e.log2_q = suavizar(e.log2_q, a.log2_q, p.k, 1e-6);
  }

  bool ativa = b.dinamica && b.ligada && em_vigor && !sem_ganho(e.tipo);
  e.rampa_dinamica = suavizar(e.rampa_dinamica, ativa ? 1.0 : 0.0, p.k, 0.001);
  if (ativa) {
    const DinamicaDaBanda& d = *b.dinamica;
    double nivel = e.envelope > 0 ? 20.0 * std::log10(e.envelope) : -200.0;
    double sobra = nivel - static_cast<double>(d.limiar_db);
    double t;
    if (sobra <= -3.0) {
      t = 0.0;
    } else if (sobra < 3.0) {
      t = (sobra + 3.0) * (sobra + 3.0) / 12.0;
    } else {
      t = sobra;  // also NaN
    }
    double faixa = clamp_ou(d.faixa_db, -30.0, 30.0, -30.0);
    double m = std::isnan(t) ? std::fabs(faixa) : std::min(std::fabs(faixa), t);
    double sinal = faixa > 0 ? 1.0 : (faixa < 0 ? -1.0 : 0.0);
    e.ganho_dinamico_db = sinal * m * e.rampa_dinamica;
    if (!e.detector_projetado || e.log2_freq != e.detector_log2_freq ||
        e.log2_q != e.detector_log2_q) {
      e.detector = projetar_banda(TipoDaBanda::band_pass, std::exp2(e.log2_freq), 0.0,
                                  std::max(std::exp2(e.log2_q), 0.3), p.fs);
      e.detector_log2_freq = e.log2_freq;
      e.detector_log2_q = e.log2_q;
      e.detector_projetado = true;
    }
  } else {
    e.ganho_dinamico_db *= p.k;
    if (std::fabs(e.ganho_dinamico_db) < 0.001) e.ganho_dinamico_db = 0;
    e.envelope = 0;
    e.memoria_detector = {};
  }

  double ganho = e.ganho_db + e.ganho_dinamico_db;
  if (!sem_ganho(e.tipo)) ganho *= e.rampa;

  double alvo_mix = sem_ganho(e.tipo) ? e.rampa : 1.0;
  e.passo_mix = (alvo_mix - e.mix) / static_cast<double>(p.n);

  bool ligado = e.rampa != 0.0;
  Coef novo = e.filtro.alvo;
  if (!(e.projetado && e.log2_freq == e.projeto_log2_freq && e.log2_q == e.projeto_log2_q &&
        ligado == e.projeto_ligado && std::fabs(ganho - e.projeto_ganho_db) < 0.02)) {
    novo = ligado ? projetar_banda(e.tipo, std::exp2(e.log2_freq), ganho, std::exp2(e.log2_q), p.fs)
                  : coeficientes_unitarios;
    e.projeto_log2_freq = e.log2_freq;
    e.projeto_ganho_db = ganho;
    e.projeto_log2_q = e.log2_q;
    e.projeto_ligado = ligado;
    e.projetado = true;
  }
  if (e_unitario(novo) && e_unitario(e.filtro.atual) && e_unitario(e.filtro.alvo)) {
    e.filtro.memoria = {};
  }
  mirar(e.filtro, novo, p.n);
}

double alvo_do_corte(const CorteDoEq& c, double fs) { return std::log2(clamp_ou(c.freq_hz, 10.0, 0.49 * fs, 10.0)); }

// `alvo` is the cut's target (alvo_do_corte), fixed for the call.
void preparar_corte(EstadoDoCorteDoEq& e, const CorteDoEq& c, double alvo, TipoDeCorte tipo, const Pedaco& p) {
  std::uint8_t inclinacao = quantizar_inclinacao(c.inclinacao);
  if (!e.iniciado) {
    e = EstadoDoCorteDoEq{};
    e.iniciado = true;
    e.log2_freq = alvo;
    e.rampa = e.mix = c.ligado ? 1.0 : 0.0;
    e.inclinacao = inclinacao;
  } else if (inclinacao != e.inclinacao && e.rampa == 0.0) {
    for (FiltroInterpolado& s : e.secoes) s.memoria = {};
    e.inclinacao = inclinacao;
  }
  e.rampa = suavizar(e.rampa, (c.ligado && inclinacao == e.inclinacao) ? 1.0 : 0.0, p.k, 0.001);
  e.log2_freq = suavizar(e.log2_freq, alvo, p.k, 1e-6);
  bool ligado = e.rampa > 0.0;
  if (!e.projetado || e.log2_freq != e.projeto_log2_freq || e.inclinacao != e.projeto_inclinacao ||
      ligado != e.projeto_ligado) {
    std::array<Coef, 4> novos;
    if (ligado) {
      novos = projetar_corte(tipo, std::exp2(e.log2_freq), e.inclinacao, p.fs);
    } else {
      novos.fill(coeficientes_unitarios);
    }
    for (std::size_t i = 0; i < 4; ++i) mirar(e.secoes[i], novos[i], p.n);
    e.projeto_log2_freq = e.log2_freq;
    e.projeto_inclinacao = e.inclinacao;
    e.projeto_ligado = ligado;
    e.projetado = true;
  } else {
    for (FiltroInterpolado& s : e.secoes) mirar(s, s.alvo, p.n);
  }
  e.passo_mix = (e.rampa - e.mix) / static_cast<double>(p.n);
}

Coef projeto_do_solo(const EstadoDaBandaDoEq& b, double fs) {
  double f = std::exp2(b.log2_freq);
  switch (b.tipo) {
    case TipoDaBanda::low_shelf:
      return projetar_corte(TipoDeCorte::passa_baixas, f, 12, fs)[0];
    case TipoDaBanda::high_shelf:
      return projetar_corte(TipoDeCorte::passa_altas, f, 12, fs)[0];
    case TipoDaBanda::tilt:
      return projetar_banda(TipoDaBanda::band_pass, f, 0.0, 0.5, fs);
    default:
      return projetar_banda(TipoDaBanda::band_pass, f, 0.0,
                            std::max(std::exp2(b.log2_q), 0.5), fs);
  }
}

// Runs the filter over one or two channels (ch = memory index).
inline double filtrar(FiltroInterpolado& f, std::size_t ch, double x) { return df1(f.atual, f.memoria[ch], x); }

// A cut's four sections on both channels, then its wet mix against its own input.
void rodar_corte(EstadoDoCorteDoEq& c, double& L, double& R, bool estereo) {
  c.mix += c.passo_mix;
  for (FiltroInterpolado& s : c.secoes) avancar(s);
  double l = L, r = R;
  for (FiltroInterpolado& s : c.secoes) {
    if (pular(s)) continue;
    l = filtrar(s, 0, l);
    if (estereo) r = filtrar(s, 1, r);
  }
  if (c.mix < 1.0) {
    l = c.mix * (l - L) + L;
    r = c.mix * (r - R) + R;
  }
  L = l;
  R = estereo ? r : l;
}

// End of a chunk: filters at their targets, mixes and output gain settled, dynamics reported.
void fechar_pedaco(EstadoDoEq& e) {
  for (EstadoDaBandaDoEq& eb : e.bandas) {
    fechar(eb.filtro);
    eb.mix = std::clamp(eb.mix, 0.0, 1.0);
  }
  for (EstadoDoCorteDoEq* c : {&e.hpf, &e.lpf}) {
    for (FiltroInterpolado& s : c->secoes) fechar(s);
    c->mix = std::clamp(c->mix, 0.0, 1.0);
  }
  fechar(e.solo);
  e.ganho_saida = e.alvo_saida;
  for (std::size_t b = 0; b < 8; ++b) {
    float g = static_cast<float>(e.bandas[b].ganho_dinamico_db);
    if (std::fabs(g) > std::fabs(e.ganho_dinamico_db[b])) e.ganho_dinamico_db[b] = g;
  }
}

// True when no filter of the chunk would touch a sample: every band and cut section skipped,
// no detector running and no solo sounding. The chunk is then only the output gain.
bool nada_ativo(const EstadoDoEq& e, const std::array<bool, 8>& detecta, bool com_solo) {
  if (com_solo || e.mix_solo > 0.0) return false;
  for (std::size_t b = 0; b < 8; ++b)
    if (detecta[b] || !pular(e.bandas[b].filtro)) return false;
  for (const EstadoDoCorteDoEq* c : {&e.hpf, &e.lpf})
    for (const FiltroInterpolado& s : c->secoes)
      if (!pular(s)) return false;
  return true;
}

// A chunk with nothing active: the same arithmetic as the full loop once every skipped filter
// is taken out (non-finite input as silence, the output gain ramp), and the wet mixes moved on
// as the loop moves them, without running anything else per sample.
void passar_sem_efeito(EstadoDoEq& e, float* pl, float* pr, std::size_t n) {
  for (EstadoDaBandaDoEq& eb : e.bandas)
    if (eb.passo_mix != 0.0)
      for (std::size_t i = 0; i < n; ++i) eb.mix += eb.passo_mix;
  for (EstadoDoCorteDoEq* c : {&e.hpf, &e.lpf})
    if (c->passo_mix != 0.0)
      for (std::size_t i = 0; i < n; ++i) c->mix += c->passo_mix;
  if (e.passo_saida == 0.0 && e.ganho_saida == 1.0) {
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(pl[i])) pl[i] = 0.0f;
    if (pr)
      for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(pr[i])) pr[i] = 0.0f;
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    e.ganho_saida += e.passo_saida;
    const double L = std::isfinite(pl[i]) ? pl[i] : 0.0;
    pl[i] = static_cast<float>(L * e.ganho_saida);
    if (pr) {
      const double R = std::isfinite(pr[i]) ? pr[i] : 0.0;
      pr[i] = static_cast<float>(R * e.ganho_saida);
    }
  }
}

// What a cut does in a chunk: nothing, only its mix of its input with itself (which turns -0
// into +0), or its filtering.
enum class Corte : std::uint8_t { nada, soma_zero, rodar };

// A chunk in which every filter that runs is steady: no detector, no solo sounding, no cut
// section running, and each active band at its target coefficients with its wet mix at 1.
// Then nothing links one band's samples to another's but the signal itself, and the chunk
// runs band after band over the whole chunk, each band's memories held in locals: the same
// df1 steps on the same values as the sample loop, in the same order, so the output is the
// same to the bit.
bool pedaco_firme(const EstadoDoEq& e, const std::array<std::uint8_t, 8>& ativas, std::size_t n_ativas,
                  bool algum_detector, bool solo_ativo, bool cortes_rodam) {
  if (algum_detector || solo_ativo || cortes_rodam) return false;
  for (std::size_t a = 0; a < n_ativas; ++a) {
    const EstadoDaBandaDoEq& eb = e.bandas[ativas[a]];
    if (eb.filtro.interpolando || eb.passo_mix != 0.0 || eb.mix != 1.0) return false;
  }
  return true;
}

// One band over a chunk of n samples in `l` and `r` (r unused with one channel), by its channel
// mode as the sample loop does.
void banda_no_pedaco(EstadoDaBandaDoEq& eb, double* l, double* r, std::size_t n, bool estereo) {
  const Coef c = eb.filtro.atual;
  MemoriaDf1 m0 = eb.filtro.memoria[0], m1 = eb.filtro.memoria[1];
  if (!estereo) {
    if (eb.canal != CanalDaBanda::side)
      for (std::size_t i = 0; i < n; ++i) l[i] = df1(c, m0, l[i]);
  } else {
    switch (eb.canal) {
      case CanalDaBanda::stereo:
        for (std::size_t i = 0; i < n; ++i) {
          l[i] = df1(c, m0, l[i]);
          r[i] = df1(c, m1, r[i]);
        }
        break;
      case CanalDaBanda::l:
        for (std::size_t i = 0; i < n; ++i) l[i] = df1(c, m0, l[i]);
        break;
      case CanalDaBanda::r:
        for (std::size_t i = 0; i < n; ++i) r[i] = df1(c, m1, r[i]);
        break;
      case CanalDaBanda::mid:
        for (std::size_t i = 0; i < n; ++i) {
          const double s = (l[i] - r[i]) / 2.0;
          const double m = df1(c, m0, (l[i] + r[i]) / 2.0);
          l[i] = m + s;
          r[i] = m - s;
        }
        break;
      case CanalDaBanda::side:
        for (std::size_t i = 0; i < n; ++i) {
          const double m = (l[i] + r[i]) / 2.0;
          const double s = df1(c, m0, (l[i] - r[i]) / 2.0);
          l[i] = m + s;
          r[i] = m - s;
        }
        break;
    }
  }
  eb.filtro.memoria[0] = m0;
  eb.filtro.memoria[1] = m1;
}

// A steady chunk (pedaco_firme) of n samples at pl and pr (null with one channel): the input
// as the sample loop reads it, the active bands band after band, the cuts' mixes that only add
// zero, and the output gain.
void rodar_pedaco_firme(EstadoDoEq& e, const std::array<std::uint8_t, 8>& ativas, std::size_t n_ativas,
                        const std::array<Corte, 2>& cortes, float* pl, float* pr, std::size_t n) {
  const bool estereo = pr != nullptr;
  double bl[tamanho_do_pedaco], br[tamanho_do_pedaco];
  for (std::size_t j = 0; j < n; ++j) {
    bl[j] = std::isfinite(pl[j]) ? pl[j] : 0.0;
    br[j] = estereo ? (std::isfinite(pr[j]) ? pr[j] : 0.0) : bl[j];
  }
  auto soma_zero = [&](Corte c) {
    if (c != Corte::soma_zero) return;
    for (std::size_t j = 0; j < n; ++j) {
      bl[j] += 0.0;
      br[j] += 0.0;
    }
  };
  soma_zero(cortes[0]);
  for (std::size_t a = 0; a < n_ativas; ++a) banda_no_pedaco(e.bandas[ativas[a]], bl, br, n, estereo);
  soma_zero(cortes[1]);
  for (std::size_t j = 0; j < n; ++j) {
    e.ganho_saida += e.passo_saida;
    pl[j] = static_cast<float>(bl[j] * e.ganho_saida);
    if (estereo) pr[j] = static_cast<float>(br[j] * e.ganho_saida);
  }
}

// The state with every filter memory cleared, for comparing chunk ends.
void sem_memorias(const EstadoDoEq& e, EstadoDoEq& destino) {
  std::memcpy(&destino, &e, sizeof e);
  for (EstadoDaBandaDoEq& b : destino.bandas) {
    b.filtro.memoria = {};
    b.memoria_detector = {};
  }
  for (EstadoDoCorteDoEq* c : {&destino.hpf, &destino.lpf})
    for (FiltroInterpolado& f : c->secoes) f.memoria = {};
  destino.solo.memoria = {};
}

}  // namespace

float processar_eq(EstadoDoEq& e, const ParametrosDoEq& par, float taxa, std::span<float> esq,
                   std::optional<std::span<float>> dir, const ChavesDoEq& chaves) {
  double fs = taxa >= 1.0f ? static_cast<double>(taxa) : 1.0;
  if (fs != e.taxa) {
    e = EstadoDoEq{};
    e.taxa = fs;
  }
  if (par.auto_ganho) {
    if (!e.bandas_do_auto_ganho || !(*e.bandas_do_auto_ganho == par.bandas)) {
      e.ganho_auto_db = ganho_automatico(par.bandas, fs);
      e.bandas_do_auto_ganho = par.bandas;
    }
  }
  double auto_db = par.auto_ganho ? e.ganho_auto_db : 0.0;
  double trim = clamp_ou(par.saida_db, -30.0, 30.0, -30.0);
  bool estereo = dir.has_value();
  std::size_t total = estereo ? std::min(esq.size(), dir->size()) : esq.size();
  float* pl = esq.data();
  float* pr = estereo ? dir->data() : nullptr;
  std::optional<std::size_t> solo;
  if (par.solo && *par.solo < 8) solo = static_cast<std::size_t>(*par.solo);
  e.ganho_dinamico_db.fill(0.0f);
  e.maior_corte_db = 0;

  double passo_solo = 1.0 / (0.01 * fs);
  // What the parameters and the rate alone decide is worked out once per call, not per chunk.
  std::array<Alvos, 8> alvos;
  for (std::size_t b = 0; b < 8; ++b) alvos[b] = alvos_da_banda(par.bandas[b], fs);
  const double alvo_hpf = alvo_do_corte(par.hpf, fs);
  const double alvo_lpf = alvo_do_corte(par.lpf, fs);
  const double alvo_saida = std::pow(10.0, (auto_db + trim) / 20.0);
  std::array<double, 8> c_ataque{}, c_solta{};
  std::array<bool, 8> detecta{};

  // Once a chunk with nothing active leaves the state exactly as the one before it did, every
  // later chunk of the call would repeat it: the rest of the block skips the preparation too.
  static_assert(std::is_trivially_copyable_v<EstadoDoEq>);
  EstadoDoEq foto;
  bool tem_foto = false;
  bool assentado = false;
  // The same for a chunk whose filters are all steady (pedaco_firme): once one such full chunk
  // ends in the state the one before it ended in, filter memories aside, every later full chunk
  // would prepare the same and end the same (the preparation reads no memory, and the end of a
  // chunk changes nothing more in that state): those run their filters alone.
  struct Firme {
    std::array<std::uint8_t, 8> ativas;
    std::size_t n_ativas;
    std::array<Corte, 2> cortes;
  };
  std::optional<Firme> firme;
  EstadoDoEq foto_firme[2];
  std::size_t ultima_firme = 0;
  bool tem_foto_firme = false;

  for (std::size_t inicio = 0; inicio < total; inicio += tamanho_do_pedaco) {
    std::size_t n = std::min(tamanho_do_pedaco, total - inicio);
    if (assentado) {
      passar_sem_efeito(e, pl + inicio, pr ? pr + inicio : nullptr, n);
      fechar_pedaco(e);
      continue;
    }
    if (firme && n == tamanho_do_pedaco) {
      rodar_pedaco_firme(e, firme->ativas, firme->n_ativas, firme->cortes, pl + inicio, pr ? pr + inicio : nullptr, n);
      continue;
    }
    Pedaco p{n, std::exp(-static_cast<double>(n) / (0.02 * fs)), fs};

    for (std::size_t b = 0; b < 8; ++b) {
      const BandaDoEq& banda = par.bandas[b];
      EstadoDaBandaDoEq& eb = e.bandas[b];
      preparar_banda(eb, banda, alvos[b], p);
      detecta[b] = dinamica_no_detector(eb, banda);
      if (detecta[b]) {
        const DinamicaDaBanda& d = *banda.dinamica;
        c_ataque[b] = std::exp(-1.0 / (std::max(static_cast<double>(d.ataque_ms), 0.1) * 0.001 * fs));
        c_solta[b] = std::exp(-1.0 / (std::max(static_cast<double>(d.solta_ms), 1.0) * 0.001 * fs));
        if (std::isnan(c_ataque[b])) c_ataque[b] = 0;
        if (std::isnan(c_solta[b])) c_solta[b] = 0;
      }
    }
    preparar_corte(e.hpf, par.hpf, alvo_hpf, TipoDeCorte::passa_altas, p);
    preparar_corte(e.lpf, par.lpf, alvo_lpf, TipoDeCorte::passa_baixas, p);

    double nova_saida = suavizar(e.ganho_saida, alvo_saida, p.k, 1e-7);
    e.alvo_saida = nova_saida;
    e.passo_saida = (nova_saida - e.ganho_saida) / static_cast<double>(n);

    if (solo) {
      mirar(e.solo, projeto_do_solo(e.bandas[*solo], fs), n);
    } else if (e.mix_solo <= 0.0) {
      e.solo = FiltroInterpolado{};
    } else {
      mirar(e.solo, e.solo.alvo, n);
    }

    if (nada_ativo(e, detecta, solo.has_value())) {
      if (tem_foto && n == tamanho_do_pedaco && std::memcmp(&foto, &e, sizeof e) == 0) {
        assentado = true;
      } else {
        std::memcpy(&foto, &e, sizeof e);
        tem_foto = n == tamanho_do_pedaco;
      }
      passar_sem_efeito(e, pl + inicio, pr ? pr + inicio : nullptr, n);
      fechar_pedaco(e);
      tem_foto_firme = false;
      continue;
    }
    tem_foto = false;

    // Skipped filters stay skipped for the whole chunk: only the sections that run are visited
    // per sample, and the wet mixes of the others move on here, step by step as the loop would.
    std::array<std::uint8_t, 8> ativas{};
    std::size_t n_ativas = 0;
    bool algum_detector = false;
    for (std::size_t b = 0; b < 8; ++b) {
      algum_detector = algum_detector || detecta[b];
      EstadoDaBandaDoEq& eb = e.bandas[b];
      if (!pular(eb.filtro)) {
        ativas[n_ativas++] = static_cast<std::uint8_t>(b);
      } else if (eb.passo_mix != 0.0) {
        for (std::size_t i = 0; i < n; ++i) eb.mix += eb.passo_mix;
      }
    }
    // A cut whose four sections are skipped still mixes its input with itself while its mix is
    // below 1, which only turns -0 into +0: kept, so that the output is the same to the bit.
    std::array<Corte, 2> cortes{};
    for (std::size_t c = 0; c < 2; ++c) {
      const EstadoDoCorteDoEq& ec = c == 0 ? e.hpf : e.lpf;
      bool secao = false;
      for (const FiltroInterpolado& sc : ec.secoes) secao = secao || !pular(sc);
      cortes[c] = secao || ec.passo_mix != 0.0 ? Corte::rodar : ec.mix < 1.0 ? Corte::soma_zero : Corte::nada;
    }
    auto passar_corte = [&](Corte c, EstadoDoCorteDoEq& ec, double& L, double& R) {
      if (c == Corte::rodar) {
        rodar_corte(ec, L, R, estereo);
      } else if (c == Corte::soma_zero) {
        L += 0.0;
        R += 0.0;
      }
    };
    // With no solo asked for and none fading out, the solo mix stays at 0 and its filter idle.
    const bool solo_ativo = solo.has_value() || e.mix_solo != 0.0;

    if (pedaco_firme(e, ativas, n_ativas, algum_detector, solo_ativo,
                     cortes[0] == Corte::rodar || cortes[1] == Corte::rodar)) {
      rodar_pedaco_firme(e, ativas, n_ativas, cortes, pl + inicio, pr ? pr + inicio : nullptr, n);
      fechar_pedaco(e);
      if (n == tamanho_do_pedaco) {
        sem_memorias(e, foto_firme[1 - ultima_firme]);
        if (tem_foto_firme && std::memcmp(&foto_firme[0], &foto_firme[1], sizeof(EstadoDoEq)) == 0) {
          firme = Firme{ativas, n_ativas, cortes};
        } else {
          ultima_firme = 1 - ultima_firme;
          tem_foto_firme = true;
        }
      } else {
        tem_foto_firme = false;
      }
      continue;
    }
    tem_foto_firme = false;

    for (std::size_t i = inicio; i < inicio + n; ++i) {
      double L = std::isfinite(pl[i]) ? pl[i] : 0.0;
      double R = estereo ? (std::isfinite(pr[i]) ? pr[i] : 0.0) : L;
      const double seco_l = L, seco_r = R;

      for (std::size_t b = 0; algum_detector && b < 8; ++b) {
        if (!detecta[b]) continue;
        EstadoDaBandaDoEq& eb = e.bandas[b];
        double nivel;
        std::span<const float> chave = chaves[b];
        if (i < chave.size()) {
          double k = std::isfinite(chave[i]) ? chave[i] : 0.0;
          nivel = std::fabs(df1(eb.detector, eb.memoria_detector[0], k));
        } else {
          switch (eb.canal) {
            case CanalDaBanda::l:
              nivel = std::fabs(df1(eb.detector, eb.memoria_detector[0], L));
              break;
            case CanalDaBanda::r:
              nivel = std::fabs(df1(eb.detector, eb.memoria_detector[0], R));
              break;
            case CanalDaBanda::mid:
              nivel = std::fabs(df1(eb.detector, eb.memoria_detector[0], (L + R) / 2.0));
              break;
            case CanalDaBanda::side:
              nivel = std::fabs(df1(eb.detector, eb.memoria_detector[0], (L - R) / 2.0));
              break;
            default:
              nivel = std::fabs(df1(eb.detector, eb.memoria_detector[0], L));
              if (estereo) {
                nivel = std::max(nivel, std::fabs(df1(eb.detector, eb.memoria_detector[1], R)));
              }
              break;
          }
        }
        double c = nivel > eb.envelope ? c_ataque[b] : c_solta[b];
        eb.envelope = (eb.envelope - nivel) * c + nivel;
        if (eb.envelope < 1e-20) eb.envelope = 0;
      }

      passar_corte(cortes[0], e.hpf, L, R);

      for (std::size_t a = 0; a < n_ativas; ++a) {
        EstadoDaBandaDoEq& eb = e.bandas[ativas[a]];
        FiltroInterpolado& f = eb.filtro;
        eb.mix += eb.passo_mix;
        avancar(f);
        double l = L, r = R;
        if (!estereo) {
          if (eb.canal != CanalDaBanda::side) l = filtrar(f, 0, L);
          r = l;
        } else {
          switch (eb.canal) {
            case CanalDaBanda::stereo:
              l = filtrar(f, 0, L);
              r = filtrar(f, 1, R);
              break;
            case CanalDaBanda::l:
              l = filtrar(f, 0, L);
              break;
            case CanalDaBanda::r:
              r = filtrar(f, 1, R);
              break;
            case CanalDaBanda::mid: {
              double s = (L - R) / 2.0;
              double m = filtrar(f, 0, (L + R) / 2.0);
              l = m + s;
              r = m - s;
              break;
            }
            case CanalDaBanda::side: {
              double m = (L + R) / 2.0;
              double s = filtrar(f, 0, (L - R) / 2.0);
              l = m + s;
              r = m - s;
              break;
            }
          }
        }
        if (eb.mix < 1.0) {
          l = eb.mix * (l - L) + L;
          r = eb.mix * (r - R) + R;
        }
        L = l;
        R = r;
      }

      passar_corte(cortes[1], e.lpf, L, R);

      if (solo_ativo) {
        e.mix_solo = std::clamp(e.mix_solo + (solo ? passo_solo : -passo_solo), 0.0, 1.0);
        avancar(e.solo);
      }
      if (e.mix_solo > 0.0) {
        double sl = filtrar(e.solo, 0, seco_l);
        double sr = estereo ? filtrar(e.solo, 1, seco_r) : sl;
        L = L + e.mix_solo * (sl - L);
        R = R + e.mix_solo * (sr - R);
      }

      e.ganho_saida += e.passo_saida;
      pl[i] = static_cast<float>(L * e.ganho_saida);
      if (estereo) pr[i] = static_cast<float>(R * e.ganho_saida);
    }
    fechar_pedaco(e);
  }

  float maior = 0;
  for (float g : e.ganho_dinamico_db) maior = std::max(maior, -g);
  e.maior_corte_db = maior;
  return maior;
}

}  // namespace qz::dsp

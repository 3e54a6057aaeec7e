#include "qz-dsp/dinamica.hpp"

#include <algorithm>
#include <cmath>

#include "qz-dsp/pecas.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include "qz-comum/simd.hpp"
#endif

namespace qz::dsp {

namespace {

// 10^(-A/20), 0 when A >= 120 or NaN.
inline float ganho_de_reducao(float a) {
  if (!(a < 120.0f)) return 0.0f;
  return std::pow(10.0f, -a / 20.0f);
}

// Side-chain high-pass or low-pass, Q = 1/sqrt 2, in 64-bit floats; the state is kept.
void projetar_filtro_lateral(SecaoBiquad& s, float corte, float fs, bool altas) {
  double w = 2.0 * pi_d * std::min(static_cast<double>(corte) / fs, 0.45);
  double cw = std::cos(w);
  double alfa = std::sin(w) / std::sqrt(2.0);
  double n = 1.0 + alfa;
  if (altas) {
    s.b0 = (1.0 + cw) / 2.0 / n;
    s.b1 = -(1.0 + cw) / n;
  } else {
    s.b0 = (1.0 - cw) / 2.0 / n;
    s.b1 = (1.0 - cw) / n;
  }
  s.b2 = s.b0;
  s.a1 = -2.0 * cw / n;
  s.a2 = (1.0 - alfa) / n;
}

// One sample through a side-chain section; a state that stopped being finite, or an output
// past the float range, starts over.
inline float filtrar_lateral(SecaoBiquad& s, float x) {
  const float y = static_cast<float>(passo_biquad(s, x));
  if (!std::isfinite(y) || !std::isfinite(s.s1) || !std::isfinite(s.s2)) {
    s.s1 = s.s2 = 0;
    return 0.0f;
  }
  return y;
}

inline float finito_ou_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

// Truncation of a non-negative float to u32, saturating; negative or NaN gives 0.
inline std::uint32_t truncar_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

float linear_de_db(float db) {
  if (!(db > -120.0f)) return 0.0f;
  return std::pow(10.0f, db / 20.0f);
}

namespace {

// The compressor runs a block in chunks of this many samples, in passes: the recursive steps
// (smoothed gains, side-chain filter, mean square, envelopes, ceiling) one sample after another,
// the conversions between level and decibels over the whole chunk at once, where they
// vectorise. Every sample goes through the same f32 steps as one at a time, so the output does
// not depend on the chunking.
constexpr std::size_t amostras_do_pedaco = 64;

// One step of a smoothed value, and whether that step leaves it where it is (bit for bit): then
// every later step does too, and the chunk reads it as a constant.
inline float passo_suavizado(float atual, float alvo, float a) { return guardar(alvo + (atual - alvo) * a); }
inline bool parado(float atual, float proximo) {
  return std::bit_cast<std::uint32_t>(atual) == std::bit_cast<std::uint32_t>(proximo);
}

// nivel_db_rapido without branches, lane by lane: every value is computed and then chosen, so
// that the loops over a chunk vectorise.
inline float nivel_db_em_lote(float x) {
  const float a = std::fabs(x);
  const std::uint32_t b = std::bit_cast<std::uint32_t>(a);
  const float e0 = static_cast<float>(static_cast<int>((b >> 23) & 0xFF) - 127);
  const float m0 = std::bit_cast<float>((b & 0x007FFFFFu) | 0x3F800000u);
  const float m1 = m0 * 0.5f, e1 = e0 + 1.0f;
  const bool acima = m0 > 1.41421356f;
  const float m = acima ? m1 : m0;
  const float e = acima ? e1 : e0;
  const float t = (m - 1.0f) / (m + 1.0f);
  const float t2 = t * t;
  const float serie =
      2.8853900817779268f +
      t2 * (0.9617966939259756f + t2 * (0.5770780163555854f + t2 * (0.4121985831111324f + t2 * 0.3205988979753252f)));
  const float d = 6.020599913279624f * (e + t * serie);
  const float r = d < -120.0f ? -120.0f : d;
  const float r2 = a > std::numeric_limits<float>::max() ? a : r;
  return a > 1e-6f ? r2 : -120.0f;
}

// ganho_de_reducao_rapido without branches for A >= 0 (the envelopes never go below 0); a
// negative A gives 1 here and is mended by the caller.
inline float ganho_em_lote(float a) {
  const bool dentro = (a > 0.0f) & (a < 120.0f);
  const float aa = dentro ? a : 0.0f;
  const float x = aa * -0.16609640474436813f;
  // floor(x + 0.5) by truncation (|x| < 20 here).
  const float meio = x + 0.5f;
  const int ti = static_cast<int>(meio);
  const float tf = static_cast<float>(ti);
  const bool passou = tf > meio;
  const float n = passou ? tf - 1.0f : tf;
  const int ni = passou ? ti - 1 : ti;
  const float y = (x - n) * 0.6931471805599453f;
  const float p =
      1.0f + y * (1.0f + y * (0.5f + y * (0.16666667f + y * (0.041666668f + y * (0.008333334f + y * (0.0013888889f + y * 0.0001984127f))))));
  const auto escala = std::bit_cast<float>(static_cast<std::uint32_t>(ni + 127) << 23);
  const float g = p * escala;
  const float g1 = a == 0.0f ? 1.0f : g;
  return a < 120.0f ? g1 : 0.0f;
}

// The static curve: decibels of reduction for a level L.
inline float curva(float L, float limiar, float W, float s) {
  const float o = L - limiar;
  float r;
  if (W == 0.0f) {
    r = s * std::max(o, 0.0f);
  } else {
    const float joelho = s * (o + W / 2.0f) * (o + W / 2.0f) / (2.0f * W);
    const float acima = s * o;
    r = 2.0f * std::fabs(o) <= W ? joelho : acima;
    r = 2.0f * o < -W ? 0.0f : r;
  }
  return !(r >= 0.0f) ? 0.0f : r;  // a NaN threshold must not reach the envelopes
}

// The compressor's body, compiled once per instruction set by the functions below.
[[gnu::always_inline]] inline void comprimir_em(EstadoDoCompressor& e, const ParametrosDoCompressor& p, float fs,
                                                std::span<float> bloco, std::optional<std::span<const float>> chave) {
  const float a_att = coeficiente_de_tempo(std::fmax(p.ataque_ms, 0.01f) * 0.001f, fs);
  const float a_rel = coeficiente_de_tempo(std::fmax(p.solta_ms, 1.0f) * 0.001f, fs);
  const float a10 = coeficiente_de_tempo(0.010000001f, fs);
  const float a60 = coeficiente_de_tempo(0.06f, fs);
  const float a300 = coeficiente_de_tempo(0.3f, fs);
  const float a80 = coeficiente_de_tempo(0.080000006f, fs);

  const float t_g = linear_de_db(p.ganho_db);
  const float t_e = linear_de_db(p.entrada_db);
  const float t_m = std::isnan(p.mix) ? 1.0f : std::clamp(p.mix, 0.0f, 1.0f);

  if (p.hpf_hz > 0.0f && p.hpf_hz != e.filtro_atual_hz) {
    projetar_filtro_lateral(e.filtro, p.hpf_hz, fs, true);
    e.filtro_atual_hz = p.hpf_hz;
  }
  float c_lin = 0, c_db = -120.0f;
  if (p.teto_db) {
    c_lin = linear_de_db(*p.teto_db);
    // Through the same conversion as the samples, so that a sample right at the ceiling has no
    // excess.
    c_db = c_lin > 0.0f ? nivel_db_rapido(c_lin) : -120.0f;
  }
  e.reducao_db = 0;
  // A gain past the largest float (771 dB or more) is an infinity; like the gate's floor, the
  // smoothed gains keep only finite values, so such a gain silences the path instead of
  // turning every later sample into NaN.
  if (!e.preparado) {
    e.ganho_atual = guardar(t_g);
    e.entrada_atual = guardar(t_e);
    e.mix_atual = t_m;
    e.preparado = true;
  }
  const float W = std::fmax(p.joelho_db, 0.0f);
  const float s = 1.0f - 1.0f / std::fmax(p.razao, 1.0f);
  const float k = 1.0f + 2.0f * p.cor;
  const float limiar = p.limiar_db;
  const bool filtrar = p.hpf_hz > 0.0f;

  alignas(64) float xs[amostras_do_pedaco], us[amostras_do_pedaco], ls[amostras_do_pedaco],
      gs[amostras_do_pedaco], ms[amostras_do_pedaco], as[amostras_do_pedaco];
  for (std::size_t i0 = 0; i0 < bloco.size(); i0 += amostras_do_pedaco) {
    const std::size_t n = std::min(amostras_do_pedaco, bloco.size() - i0);
    float* const b = bloco.data() + i0;

    // Input, smoothed gains and detector input.
    const bool ganho_parado = parado(e.ganho_atual, passo_suavizado(e.ganho_atual, t_g, a10));
    const bool entrada_parada = parado(e.entrada_atual, passo_suavizado(e.entrada_atual, t_e, a10));
    const bool mix_parado = parado(e.mix_atual, t_m + (e.mix_atual - t_m) * a10);
    for (std::size_t j = 0; j < n; ++j) xs[j] = finito_ou_zero(b[j]);
    if (ganho_parado) {
      std::fill_n(gs, n, e.ganho_atual);
    } else {
      for (std::size_t j = 0; j < n; ++j) gs[j] = e.ganho_atual = passo_suavizado(e.ganho_atual, t_g, a10);
    }
    if (mix_parado) {
      std::fill_n(ms, n, e.mix_atual);
    } else {
      for (std::size_t j = 0; j < n; ++j) ms[j] = e.mix_atual = t_m + (e.mix_atual - t_m) * a10;
    }
    if (entrada_parada) {
      const float g = e.entrada_atual;
      for (std::size_t j = 0; j < n; ++j) us[j] = xs[j] * g;
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        e.entrada_atual = passo_suavizado(e.entrada_atual, t_e, a10);
        us[j] = xs[j] * e.entrada_atual;
      }
    }
    if (chave) {
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t i = i0 + j;
        ls[j] = i < chave->size() ? finito_ou_zero((*chave)[i]) : 0.0f;
      }
    } else {
      std::copy_n(us, n, ls);
    }
    if (filtrar)
      for (std::size_t j = 0; j < n; ++j) ls[j] = filtrar_lateral(e.filtro, ls[j]);

    // Level in decibels, then the curve.
    if (p.rms) {
      for (std::size_t j = 0; j < n; ++j) {
        const float d = ls[j];
        e.media_quadratica = d * d + (e.media_quadratica - d * d) * a10;
        const float m = std::fmax(e.media_quadratica, 0.0f);
        e.media_quadratica = guardar(e.media_quadratica);
        ls[j] = m != 0.0f && std::isfinite(m) ? potencia_db_rapida(m) + 3.0103f : -116.9897f;
      }
    } else {
      for (std::size_t j = 0; j < n; ++j) ls[j] = nivel_db_em_lote(ls[j]);
    }
    for (std::size_t j = 0; j < n; ++j) ls[j] = curva(ls[j], limiar, W, s);

    // Envelopes. Each step waits on the one before, so these loops run at the latency of one
    // step; the largest reduction and the sign check ride along in its idle slots. The meter
    // starts the block at 0 and takes only values above it, so it is never NaN.
    float maior = e.reducao_db;
    bool negativo = false;
    if (!p.solta_auto) {
      float env = e.envelope_db;
      for (std::size_t j = 0; j < n; ++j) {
        const float r = ls[j];
        env = guardar(r + (env - r) * (env < r ? a_att : a_rel));
        as[j] = env;
        maior = env > maior ? env : maior;
        negativo |= env < 0.0f;
      }
      e.envelope_db = env;
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        const float r = ls[j];
        e.envelope_db = r + (e.envelope_db - r) * (r > e.envelope_db ? a_att : a60);
        e.envelope_db = guardar(e.envelope_db);
        const float en = e.envelope_db;
        e.envelope_lento_db = en + (e.envelope_lento_db - en) * (en > e.envelope_lento_db ? a300 : a_rel);
        e.envelope_lento_db = guardar(e.envelope_lento_db);
        const float a = std::max(e.envelope_lento_db, en);
        as[j] = a;
        maior = a > maior ? a : maior;
        negativo |= a < 0.0f;
      }
    }

    // Gain, drive and mix.
    float* const vs = ls;
    for (std::size_t j = 0; j < n; ++j) vs[j] = us[j] * ganho_em_lote(as[j]);
    if (negativo)
      for (std::size_t j = 0; j < n; ++j)
        if (as[j] < 0.0f) vs[j] = us[j] * ganho_de_reducao_rapido(as[j]);
    if (p.cor > 0.0f)
      for (std::size_t j = 0; j < n; ++j) vs[j] = std::tanh(vs[j] * k) / k;
    for (std::size_t j = 0; j < n; ++j) b[j] = xs[j] + (vs[j] * gs[j] - xs[j]) * ms[j];

    if (p.teto_db) {
      for (std::size_t j = 0; j < n; ++j) {
        const float excesso = std::max(nivel_db_rapido(b[j]) - c_db, 0.0f);
        e.teto_reducao_db = guardar(e.teto_reducao_db < excesso
                                        ? excesso
                                        : excesso + (e.teto_reducao_db - excesso) * a80);
        b[j] = std::clamp(b[j] * ganho_de_reducao_rapido(e.teto_reducao_db), -c_lin, c_lin);
        as[j] = as[j] + e.teto_reducao_db;
      }
      // The ceiling only adds to each reduction, so the envelopes' largest cannot be above these.
      for (std::size_t j = 0; j < n; ++j) maior = as[j] > maior ? as[j] : maior;
    }
    e.reducao_db = maior;
  }
}

// On x86-64 the compressor is also built for AVX2, and each call takes that build when the
// width allows it (qz::simd::largura): its passes over a chunk then go eight lanes at a time.
// The same steps on wider vectors (nothing is contracted or reassociated), so the same values.
// The choice is a plain pointer, not a loader-resolved clone: a resolver runs during
// relocation, before a sanitizer's runtime is up, and an instrumented one kills the program
// there.
#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] void comprimir_em_avx2(EstadoDoCompressor& e, const ParametrosDoCompressor& p, float fs,
                                               std::span<float> bloco, std::optional<std::span<const float>> chave) {
  comprimir_em(e, p, fs, bloco, chave);
}
#endif

using Compressor = void (*)(EstadoDoCompressor&, const ParametrosDoCompressor&, float, std::span<float>,
                            std::optional<std::span<const float>>);

Compressor compressor_da_largura() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (simd::largura() >= simd::Largura::avx2) return comprimir_em_avx2;
#endif
  return comprimir_portatil;
}

}  // namespace

void comprimir_portatil(EstadoDoCompressor& e, const ParametrosDoCompressor& p, float fs, std::span<float> bloco,
                        std::optional<std::span<const float>> chave) {
  comprimir_em(e, p, fs, bloco, chave);
}

void comprimir(EstadoDoCompressor& e, const ParametrosDoCompressor& p, float fs, std::span<float> bloco,
               std::optional<std::span<const float>> chave) {
  compressor_da_largura()(e, p, fs, bloco, chave);
}

void comprimir_sem_chave(EstadoDoCompressor& e, const ParametrosDoCompressor& p, float fs, std::span<float> bloco) {
  comprimir(e, p, fs, bloco, std::nullopt);
}

std::uint32_t amostras_de_antecipacao(float ms, float taxa) {
  float v = std::round(std::fmin(std::fmax(ms, 0.0f), 10.0f) * 0.001f * std::fmax(taxa, 0.0f));
  return truncar_u32(v);
}

std::uint32_t amostras_de_antecipacao(const ParametrosDoPortao& p, std::uint32_t taxa) {
  return amostras_de_antecipacao(p.antecipacao_ms, static_cast<float>(taxa));
}

void preparar_portao(EstadoDoPortao& e, float fs) {
  if (!e.atraso.empty() && e.taxa == fs) return;
  e.atraso.assign(static_cast<std::size_t>(truncar_u32(std::ceil(fs * 0.010000001f))) + 2, 0.0f);
  e.escrita = 0;
  e.taxa = fs;
}

void processar_portao(EstadoDoPortao& e, const ParametrosDoPortao& p, float fs, std::span<float> bloco,
                      std::optional<std::span<const float>> chave) {
  const float filtro_hz = std::fmax(p.filtro_hz, 0.0f);
  const float filtro_alto_hz = std::fmax(p.filtro_alto_hz, 0.0f);
  const float histerese = std::fmax(p.histerese_db, 0.0f);
  const float razao = std::fmax(p.razao, 0.0f);

  const float Z = linear_de_db(p.limiar_db);
  const float t_f = linear_de_db(p.faixa_db);
  const float Z_h = linear_de_db(p.limiar_db - histerese);
  const float a_att = coeficiente_de_tempo(std::fmax(p.ataque_ms, 0.05f) * 0.001f, fs);
  const float a_rel = coeficiente_de_tempo(std::fmax(p.solta_ms, 1.0f) * 0.001f, fs);
  const std::uint32_t H = truncar_u32(p.segura_ms * 0.001f * fs);
  const float a10 = coeficiente_de_tempo(0.010000001f, fs);
  const float a50 = coeficiente_de_tempo(0.05f, fs);

  if (filtro_hz > 0.0f && filtro_hz != e.passa_altas_hz) {
    projetar_filtro_lateral(e.passa_altas, filtro_hz, fs, true);
    e.passa_altas_hz = filtro_hz;
  }
  if (filtro_alto_hz > 0.0f && filtro_alto_hz != e.passa_baixas_hz) {
    projetar_filtro_lateral(e.passa_baixas, filtro_alto_hz, fs, false);
    e.passa_baixas_hz = filtro_alto_hz;
  }
  const std::uint64_t J = amostras_de_antecipacao(p.antecipacao_ms, fs);
  preparar_portao(e, fs);

  const float k = razao > 0.0f ? std::min(std::max(razao, 1.0f), 100.0f) - 1.0f : 1.0f;
  const float B = !(p.faixa_db > -120.0f) ? 120.0f : std::fmax(-p.faixa_db, 0.0f);
  const std::uint32_t N = std::max<std::uint32_t>(truncar_u32(fs * 0.010000001f), 1);
  const float E = p.escutar ? 1.0f : 0.0f;
  auto modelo = static_cast<std::uint8_t>(p.modelo);
  if (modelo > 2) modelo = 0;

  if (!e.preparado) {
    e.faixa_atual = t_f;
    e.antecipacao = J;
    e.modelo_atual = modelo;
    e.escuta_atual = E;
    e.preparado = true;
  } else if (modelo != e.modelo_atual) {
    e.modelo_atual = modelo;
    e.ganho_na_troca = e.ultimo_ganho;
    e.troca_modelo = N;
  }
  if (bloco.empty()) {
    e.reducao_db = 0;
    return;
  }

  const std::uint64_t L = e.atraso.size();
  auto pos = [&](std::uint64_t D) { return (e.escrita + L - std::min(L - 1, D)) % L; };
  const float limiar = p.limiar_db;
  const float passo_escuta = 1.0f / static_cast<float>(N);
  float m_min = 1.0f;

  for (std::size_t i = 0; i < bloco.size(); ++i) {
    const float x = finito_ou_zero(bloco[i]);
    e.faixa_atual = guardar(t_f + (e.faixa_atual - t_f) * a10);
    const float R = (t_f == 0.0f && e.faixa_atual < 0.000001f) ? 0.0f : e.faixa_atual;

    float w = x;
    if (chave) w = i < chave->size() ? finito_ou_zero((*chave)[i]) : 0.0f;
    if (filtro_hz > 0.0f) w = filtrar_lateral(e.passa_altas, w);
    if (filtro_alto_hz > 0.0f) w = filtrar_lateral(e.passa_baixas, w);

    float v;
    if (p.rms) {
      e.media_quadratica = w * w + (e.media_quadratica - w * w) * a10;
      e.media_quadratica = guardar(e.media_quadratica);
      v = std::sqrt(std::fmax(e.media_quadratica, 0.0f)) * 1.4142135f;
    } else {
      v = std::fabs(w);
    }

    float G;
    if (modelo == 1) {
      e.pico = e.pico < v ? v : v + (e.pico - v) * a50;
      e.pico = guardar(e.pico);
      const float P = e.pico > 0.0f ? std::max(20.0f * std::log10(e.pico), -120.0f) : -120.0f;
      float o;
      if (P >= limiar) {
        e.segura = H;
        o = 0.0f;
      } else if (e.segura > 0) {
        --e.segura;
        o = 0.0f;
      } else {
        const float produto = (limiar - P) * k;
        o = std::isnan(produto) ? B : std::min(produto, B);
      }
      e.reducao_expansor_db =
          o + (e.reducao_expansor_db - o) * (o < e.reducao_expansor_db ? a_att : a_rel);
      e.reducao_expansor_db = guardar(e.reducao_expansor_db);
      const float g = ganho_de_reducao(e.reducao_expansor_db);
      G = std::max(R, g);
    } else {
      float u;
      if (v >= Z || (e.aberto && v >= Z_h)) {
        e.aberto = true;
        e.segura = H;
        u = 1.0f;
      } else if (e.segura > 0) {
        --e.segura;
        u = 1.0f;
      } else {
        e.aberto = false;
        u = 0.0f;
      }
      e.envelope = u + (e.envelope - u) * (e.envelope < u ? a_att : a_rel);
      e.envelope = guardar(e.envelope);
      G = modelo == 0 ? R + (1.0f - R) * e.envelope : 1.0f - (1.0f - R) * e.envelope;
    }

    if (e.troca_modelo > 0) {
      const std::uint32_t d = e.troca_modelo;
      G = G + (e.ganho_na_troca - G) * static_cast<float>(d) / static_cast<float>(N);
      e.troca_modelo = d - 1;
    }
    e.ultimo_ganho = G;

    e.atraso[e.escrita] = x;
    float a;
    if (e.troca_antecipacao == 0 && e.antecipacao == J) {
      a = e.atraso[pos(e.antecipacao)];
    } else {
      std::uint32_t d;
      if (e.troca_antecipacao == 0) {
        e.antecipacao_anterior = e.antecipacao;
        e.antecipacao = J;
        d = N;
      } else {
        d = e.troca_antecipacao;
      }
      e.troca_antecipacao = d - 1;
      const float novo = e.atraso[pos(e.antecipacao)];
      const float velho = e.atraso[pos(e.antecipacao_anterior)];
      a = novo + (velho - novo) * static_cast<float>(d) / static_cast<float>(N);
    }
    e.escrita = (e.escrita + 1) % L;

    if (E != e.escuta_atual) {
      e.escuta_atual = E > e.escuta_atual ? std::min(e.escuta_atual + passo_escuta, 1.0f)
                                          : std::max(e.escuta_atual - passo_escuta, 0.0f);
    }
    const float ag = a * G;
    bloco[i] = e.escuta_atual == 0.0f ? ag : (w - ag) * e.escuta_atual + ag;
    if (std::isnan(m_min) || G < m_min) m_min = G;
  }
  e.reducao_db = m_min > 0.0f ? std::min(120.0f, std::max(0.0f, -20.0f * std::log10(m_min))) : 120.0f;
}

void processar_portao_sem_chave(EstadoDoPortao& e, const ParametrosDoPortao& p, float fs, std::span<float> bloco) {
  processar_portao(e, p, fs, bloco, std::nullopt);
}

}  // namespace qz::dsp

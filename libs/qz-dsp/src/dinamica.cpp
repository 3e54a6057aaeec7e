#include "qz-dsp/dinamica.hpp"

#include <algorithm>
#include <cmath>

#include "qz-dsp/pecas.hpp"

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

void comprimir(EstadoDoCompressor& e, const CompDoPlano& p, float fs, std::span<float> bloco,
               std::optional<std::span<const float>> chave) {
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

  for (std::size_t i = 0; i < bloco.size(); ++i) {
    const float x = finito_ou_zero(bloco[i]);
    e.ganho_atual = guardar(t_g + (e.ganho_atual - t_g) * a10);
    e.entrada_atual = guardar(t_e + (e.entrada_atual - t_e) * a10);
    const float u = x * e.entrada_atual;

    float d = u;
    if (chave) d = i < chave->size() ? finito_ou_zero((*chave)[i]) : 0.0f;
    if (p.hpf_hz > 0.0f) d = filtrar_lateral(e.filtro, d);

    float L;
    if (p.rms) {
      e.media_quadratica = d * d + (e.media_quadratica - d * d) * a10;
      float m = std::fmax(e.media_quadratica, 0.0f);
      e.media_quadratica = guardar(e.media_quadratica);
      L = m != 0.0f && std::isfinite(m) ? potencia_db_rapida(m) + 3.0103f : -116.9897f;
    } else {
      L = nivel_db_rapido(d);
    }

    const float o = L - limiar;
    float r;
    if (W == 0.0f) {
      r = s * std::max(o, 0.0f);
    } else if (2.0f * o < -W) {
      r = 0.0f;
    } else if (2.0f * std::fabs(o) <= W) {
      r = s * (o + W / 2.0f) * (o + W / 2.0f) / (2.0f * W);
    } else {
      r = s * o;
    }
    if (!(r >= 0.0f)) r = 0.0f;  // a NaN threshold must not reach the envelopes

    float A;
    if (!p.solta_auto) {
      e.envelope_db = r + (e.envelope_db - r) * (e.envelope_db < r ? a_att : a_rel);
      e.envelope_db = guardar(e.envelope_db);
      A = e.envelope_db;
    } else {
      e.envelope_db = r + (e.envelope_db - r) * (r > e.envelope_db ? a_att : a60);
      e.envelope_db = guardar(e.envelope_db);
      const float en = e.envelope_db;
      e.envelope_lento_db = en + (e.envelope_lento_db - en) * (en > e.envelope_lento_db ? a300 : a_rel);
      e.envelope_lento_db = guardar(e.envelope_lento_db);
      A = std::max(e.envelope_lento_db, en);
    }

    float v = u * ganho_de_reducao_rapido(A);
    if (p.cor > 0.0f) v = std::tanh(v * k) / k;

    e.mix_atual = t_m + (e.mix_atual - t_m) * a10;
    float y = x + (v * e.ganho_atual - x) * e.mix_atual;

    if (p.teto_db) {
      const float excesso = std::max(nivel_db_rapido(y) - c_db, 0.0f);
      e.teto_reducao_db = guardar(e.teto_reducao_db < excesso
                                      ? excesso
                                      : excesso + (e.teto_reducao_db - excesso) * a80);
      y = std::clamp(y * ganho_de_reducao_rapido(e.teto_reducao_db), -c_lin, c_lin);
      A = A + e.teto_reducao_db;
    }
    if (std::isnan(e.reducao_db) || A > e.reducao_db) e.reducao_db = A;
    bloco[i] = y;
  }
}

void comprimir_sem_chave(EstadoDoCompressor& e, const CompDoPlano& p, float fs, std::span<float> bloco) {
  comprimir(e, p, fs, bloco, std::nullopt);
}

std::uint32_t amostras_de_antecipacao(float ms, float taxa) {
  float v = std::round(std::fmin(std::fmax(ms, 0.0f), 10.0f) * 0.001f * std::fmax(taxa, 0.0f));
  return truncar_u32(v);
}

std::uint32_t amostras_de_antecipacao(const GateDoPlano& p, std::uint32_t taxa) {
  return amostras_de_antecipacao(p.antecipacao_ms, static_cast<float>(taxa));
}

void preparar_portao(EstadoDoPortao& e, float fs) {
  if (!e.atraso.empty() && e.taxa == fs) return;
  e.atraso.assign(static_cast<std::size_t>(truncar_u32(std::ceil(fs * 0.010000001f))) + 2, 0.0f);
  e.escrita = 0;
  e.taxa = fs;
}

void processar_portao(EstadoDoPortao& e, const GateDoPlano& p, float fs, std::span<float> bloco,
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

void processar_portao_sem_chave(EstadoDoPortao& e, const GateDoPlano& p, float fs, std::span<float> bloco) {
  processar_portao(e, p, fs, bloco, std::nullopt);
}

}  // namespace qz::dsp

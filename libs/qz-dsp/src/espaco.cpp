/*
 * Two stereo effects that write their result back into the spans they are given: a reverb built
 * from damped feedback combs and all-passes, and an echo with optional ping-pong. Each processing
 * call first runs its own prepare function, which rebuilds the delay lines when the rate changes,
 * then works out target values once and glides the stored values towards them sample by sample.
 * Lines, positions and glided values live in the caller's state object, so one state belongs to
 * one stream.
 */
#include "qz-dsp/espaco.hpp"

#include <algorithm>
#include <cmath>

#include "qz-dsp/pecas.hpp"

namespace qz::dsp {

namespace {

constexpr std::array<std::uint32_t, 8> bases_de_comb{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::array<std::uint32_t, 4> bases_passa_tudo{556, 441, 341, 225};

// Scales a length given at 44100 Hz to the running rate and rounds it: 1116 at 48000 Hz gives
// 1214.7, so 1215 samples. The minimum of one slot keeps the ring indexable even at rate 0.
std::vector<float> linha_zerada(std::uint32_t base, std::uint32_t espalhamento, std::uint32_t taxa) {
  double n = std::round(static_cast<double>(taxa) * static_cast<double>(base + espalhamento) / 44100.0);
  return std::vector<float>(std::max<std::size_t>(static_cast<std::size_t>(n), 1), 0.0f);
}

inline void avancar(std::size_t& posicao, std::size_t n) {
  if (++posicao >= n) posicao = 0;
}

// c is the share of the distance that is kept: from 0 towards 1 with c = 0.9 gives 0.1. suavizar
// in reverb.cpp takes the share that is moved instead.
inline float suavizar(float v, float alvo, float c) { return (v - alvo) * c + alvo; }

float rodar_canal(CanalDoEspaco& canal, float x, float realimentacao, float amortecimento) {
  float y = 0;
  for (CombDoEspaco& c : canal.combs) {
    float saida = c.linha[c.posicao];
    // The low-pass sits inside the comb's loop, so highs fade faster than lows on each pass. The
    // slot is read before it is overwritten, which makes the delay the whole line.
    c.memoria = guardar(c.memoria * amortecimento + saida * (1.0f - amortecimento));
    c.linha[c.posicao] = guardar(c.memoria * realimentacao + x);
    avancar(c.posicao, c.linha.size());
    y += saida;
  }
  for (PassaTudoDoEspaco& a : canal.passa_tudo) {
    float b = a.linha[a.posicao];
    a.linha[a.posicao] = guardar(y + b * 0.5f);
    y = b - y;
    avancar(a.posicao, a.linha.size());
  }
  return y;
}

}  // namespace

std::array<CombDoEspaco, 8> linhas_de_comb(std::uint32_t espalhamento, std::uint32_t taxa) {
  std::array<CombDoEspaco, 8> r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i].linha = linha_zerada(bases_de_comb[i], espalhamento, taxa);
  return r;
}

std::array<PassaTudoDoEspaco, 4> linhas_passa_tudo(std::uint32_t espalhamento, std::uint32_t taxa) {
  std::array<PassaTudoDoEspaco, 4> r;
  for (std::size_t i = 0; i < r.size(); ++i) r[i].linha = linha_zerada(bases_passa_tudo[i], espalhamento, taxa);
  return r;
}

void preparar_espaco(EstadoDoEspaco& e, std::uint32_t taxa) {
  if (taxa == e.taxa && !e.pre_atraso.empty()) return;
  e.taxa = taxa;
  // Both channels get the same mono input; the 23 extra samples (at 44100 Hz) in the second
  // channel's lines are what make its tail differ from the first.
  constexpr std::array<std::uint32_t, 2> espalhamentos{0, 23};
  for (std::size_t c = 0; c < 2; ++c) {
    e.canais[c].combs = linhas_de_comb(espalhamentos[c], taxa);
    e.canais[c].passa_tudo = linhas_passa_tudo(espalhamentos[c], taxa);
  }
  e.pre_atraso.assign(taxa / 4 + 2, 0.0f);
  e.posicao_pre = 0;
}

void processar_espaco(EstadoDoEspaco& e, const ParametrosDoEspaco& p, std::uint32_t taxa, std::span<float> esq,
                      std::span<float> dir) {
  preparar_espaco(e, taxa);
  const float fs = static_cast<float>(taxa);
  // Size 0 to 1 maps to a comb gain of 0.70 to 0.98 (0.5 gives 0.84), which stays below 1 so the
  // loops die away. fmax turns NaN into 0.
  const float alvo_realimentacao = p.tamanho > 1.0f ? 0.98f : 0.28f * std::fmax(p.tamanho, 0.0f) + 0.7f;
  const float alvo_amortecimento = p.amortecimento > 1.0f ? 0.4f : 0.4f * std::fmax(p.amortecimento, 0.0f);
  const float alvo_largura = limitar(p.largura, 0, 1);
  const float alvo_mix = limitar(p.mix, 0, 1);
  if (!e.ajustado) {
    e.realimentacao = alvo_realimentacao;
    e.amortecimento = alvo_amortecimento;
    e.largura = alvo_largura;
    e.mix = alvo_mix;
    e.ajustado = true;
  }
  const std::size_t n_pre = e.pre_atraso.size();
  const auto pre = std::min(static_cast<std::size_t>(std::floor(limitar(p.pre_atraso_ms, 0, 250) * 0.001f * fs)),
                            n_pre - 1);
  const float c = std::exp(-1.0f / (0.01f * fs));

  const std::size_t total = std::min(esq.size(), dir.size());
  for (std::size_t i = 0; i < total; ++i) {
    const float L = entrada_finita(esq[i]);
    const float R = entrada_finita(dir[i]);
    e.realimentacao = suavizar(e.realimentacao, alvo_realimentacao, c);
    e.amortecimento = suavizar(e.amortecimento, alvo_amortecimento, c);
    e.mix = suavizar(e.mix, alvo_mix, c);
    e.largura = suavizar(e.largura, alvo_largura, c);

    e.pre_atraso[e.posicao_pre] = (L + R) * 0.015f;
    std::size_t leitura = e.posicao_pre + n_pre - pre;
    if (leitura >= n_pre) leitura -= n_pre;
    const float x = e.pre_atraso[leitura];
    avancar(e.posicao_pre, n_pre);

    const float yL = rodar_canal(e.canais[0], x, e.realimentacao, e.amortecimento);
    const float yR = rodar_canal(e.canais[1], x, e.realimentacao, e.amortecimento);
    const float molhado = e.mix * 3.0f;
    // w1 + w2 equals molhado at any width: width 1 keeps the channels apart, width 0 gives both
    // the same sum. With mix 0.5 and width 0.5, molhado is 1.5, w1 is 1.125 and w2 is 0.375.
    const float w1 = molhado * (e.largura / 2.0f + 0.5f);
    const float w2 = molhado * (1.0f - e.largura) / 2.0f;
    esq[i] = L * (1.0f - e.mix) + w1 * yL + w2 * yR;
    dir[i] = R * (1.0f - e.mix) + w1 * yR + w2 * yL;
  }
}

void preparar_eco(EstadoDoEco& e, std::uint32_t taxa) {
  if (taxa == e.taxa && !e.esq.empty()) return;
  std::size_t n = static_cast<std::size_t>(std::floor(2.0 * taxa)) + 2;
  e.esq.assign(n, 0.0f);
  e.dir.assign(n, 0.0f);
  e.posicao = 0;
  e.memoria_esq = e.memoria_dir = 0;
  e.taxa = taxa;
  // The delays in force survive a rebuild, but must stay inside the new rings.
  e.atraso = std::min(e.atraso, n - 1);
  e.atraso_anterior = std::min(e.atraso_anterior, n - 1);
}

void processar_eco_do_espaco(EstadoDoEco& e, const ParametrosDoEco& p, std::uint32_t taxa, std::span<float> esq,
                             std::span<float> dir) {
  preparar_eco(e, taxa);
  const float fs = static_cast<float>(taxa);
  const std::size_t n = e.esq.size();
  float tempo = std::fmax(p.tempo_ms, 1.0f);
  if (tempo > 2000.0f) tempo = 2000.0f;
  std::size_t alvo = std::min(static_cast<std::size_t>(std::floor(tempo * 0.001f * fs)), n - 1);
  // Delay 0 would land on the slot about to be overwritten, which holds the oldest sample, so the
  // shortest delay is 1.
  if (alvo == 0) alvo = 1;
  float corte = std::fmax(p.corte_hz, 200.0f);
  if (corte > 20000.0f) corte = 20000.0f;
  const float a = std::exp(-2.0f * pi_f * corte / fs);
  const float alvo_realimentacao = limitar(p.realimentacao, 0, 0.95f);
  const float alvo_mix = limitar(p.mix, 0, 1);
  const float alvo_pingue = p.pingue_pongue ? 1.0f : 0.0f;
  if (!e.ajustado) {
    e.realimentacao = alvo_realimentacao;
    e.mix = alvo_mix;
    e.pingue = alvo_pingue;
    e.atraso = alvo;
    e.ajustado = true;
  }
  const float c = std::exp(-1.0f / (0.01f * fs));
  const auto X = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::floor(0.01f * fs)), 1);

  const std::size_t total = std::min(esq.size(), dir.size());
  for (std::size_t i = 0; i < total; ++i) {
    const float L = entrada_finita(esq[i]);
    const float R = entrada_finita(dir[i]);
    // A new delay is taken up only when no crossfade is running, so a change during a fade waits
    // and then fades from the delay in force.
    if (e.cruzamento == 0 && alvo != e.atraso) {
      e.atraso_anterior = e.atraso;
      e.atraso = alvo;
      e.cruzamento = X;
    }
    e.pingue = suavizar(e.pingue, alvo_pingue, c);
    e.realimentacao = suavizar(e.realimentacao, alvo_realimentacao, c);
    e.mix = suavizar(e.mix, alvo_mix, c);

    auto indice = [&](std::size_t d) {
      std::size_t k = e.posicao + n - d;
      return k >= n ? k - n : k;
    };
    std::size_t k = indice(e.atraso);
    float dL = e.esq[k], dR = e.dir[k];
    if (e.cruzamento > 0) {
      std::size_t ko = indice(e.atraso_anterior);
      const float t = static_cast<float>(e.cruzamento) / static_cast<float>(X);
      dL = dL + t * (e.esq[ko] - dL);
      dR = dR + t * (e.dir[ko] - dR);
      --e.cruzamento;
    }
    // The low-pass feeds only the feedback path. The output uses dL and dR unfiltered, so the
    // first repeat is as bright as the input and later ones get darker.
    e.memoria_esq = guardar(a * e.memoria_esq + (1.0f - a) * dL);
    e.memoria_dir = guardar(a * e.memoria_dir + (1.0f - a) * dR);
    const float wL = e.realimentacao * e.memoria_esq;
    const float wR = e.realimentacao * e.memoria_dir;
    const float pp = e.pingue;
    // With pp = 1 the input enters the left ring only and each ring is fed by the other, so
    // repeats alternate. A 1 on both inputs with feedback 0.5, leaving the filter aside, puts 1 on
    // the left, then 0.5 on the right, then 0.25 on the left.
    e.esq[e.posicao] = guardar((1.0f - pp) * (L + wL) + pp * ((L + R) / 2.0f + wR));
    e.dir[e.posicao] = guardar((1.0f - pp) * (R + wR) + pp * wL);
    avancar(e.posicao, n);
    esq[i] = e.mix * dL + (1.0f - e.mix) * L;
    dir[i] = e.mix * dR + (1.0f - e.mix) * R;
  }
}

}  // namespace qz::dsp

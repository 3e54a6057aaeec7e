/*
 * Runs a stereo delay in place on two channel buffers, keeping its lines, filters and smoothed
 * values in one EstadoDoDelay between calls. processar_delay first has the lines sized for the
 * sample rate, then works in chunks of up to 32 samples: model, targets and filter coefficients
 * are settled per chunk, while smoothing, line reads, feedback writes and mixing run per sample. A
 * model or pattern change fades the wet signal out, swaps at a chunk start and fades back in.
 */
#include "qz-dsp/delay.hpp"

#include <algorithm>
#include <cmath>

namespace qz::dsp {

namespace {

using M = ModeloDoDelayQz;

// Numbers above 9 fall back to digital, so an out-of-range parameter still selects a real model.
M modelo_valido(std::uint8_t n) { return n <= 9 ? static_cast<M>(n) : M::digital; }

// Tape and analog may go past unity because colorir_realimentacao ends in tanh there: echoes swell
// but stay bounded. For tape the shaped signal cannot exceed 1/1.2, about 0.83, however high the
// loop gain.
float limite_de_realimentacao(M m) {
  switch (m) {
    case M::tape:
    case M::analog:
      return 1.1f;
    case M::slapback:
      return 0.35f;
    default:
      return 0.98f;
  }
}

// One echo of a multi-tap pattern: its place as a fraction of the delay time, its gain, and a pan
// from -1 (left) to 1 (right).
struct Toque {
  float fracao, ganho, pan;
};

// With a 400 ms delay the first row sounds at 100, 200, 300 and 400 ms. The fourth tap is the one
// fed back and is read at the full delay, so its fraction has to stay 1.
constexpr std::array<std::array<Toque, 4>, 4> padroes{{
    {{{0.25f, 0.55f, -0.7f}, {0.5f, 0.65f, 0.7f}, {0.75f, 0.5f, -0.35f}, {1.0f, 0.8f, 0.35f}}},
    {{{0.3333333f, 0.6f, -0.6f}, {0.6666667f, 0.55f, 0.6f}, {0.833f, 0.35f, -0.2f}, {1.0f, 0.8f, 0.2f}}},
    {{{0.375f, 0.65f, -0.6f}, {0.5f, 0.35f, 0.3f}, {0.75f, 0.55f, 0.6f}, {1.0f, 0.8f, -0.2f}}},
    {{{0.167f, 0.4f, 0.5f}, {0.5f, 0.65f, -0.6f}, {0.667f, 0.45f, 0.6f}, {1.0f, 0.8f, -0.3f}}},
}};

// The two Q values of a fourth-order Butterworth low-pass split into two sections, once per
// channel.
constexpr std::array<float, 4> q_do_escuro{0.54f, 1.31f, 0.54f, 1.31f};

// Where the smoothed values are heading: delays in samples, the rest already limited to their
// ranges.
struct Alvos {
  float atraso_l, atraso_r, realimentacao, mix, largura, modulacao;
};

// Depends on the model, so it must be given the one now sounding. Only dual has its own right-hand
// time; 500 ms at 48000 Hz gives 24000 samples.
Alvos alvos(const ParametrosDoDelay& p, M modelo, float fs) {
  Alvos a;
  a.atraso_l = limitar(p.tempo_ms, 1.0f, 2000.0f) * 0.001f * fs;
  a.atraso_r = modelo == M::dual ? limitar(p.tempo_r_ms, 1.0f, 2000.0f) * 0.001f * fs : a.atraso_l;
  // fmax turns a NaN feedback into 0 before the model's ceiling applies.
  a.realimentacao = std::min(limite_de_realimentacao(modelo), std::fmax(p.realimentacao, 0.0f));
  a.mix = limitar(p.mix, 0.0f, 1.0f);
  a.largura = limitar(p.largura, 0.0f, 1.0f);
  a.modulacao = limitar(p.modulacao, 0.0f, 1.0f);
  return a;
}

// Phase is counted in turns, 0 to 1. One subtraction is enough only while the step stays below a
// full turn.
inline float avancar_fase(float fase, float passo) {
  fase += passo;
  if (fase >= 1.0f) fase -= 1.0f;
  return fase;
}

inline float seno(float fase) { return std::sin(2.0f * pi_f * fase); }

// Dividing by the drive keeps quiet signals at unity gain and limits loud ones to 1/drive, so more
// drive also means a lower ceiling.
inline float saturar(float v, float drive) { return drive > 1.0001f ? std::tanh(v * drive) / drive : v; }

std::size_t comprimento_do_reverso(const LeitorReverso& r) { return r.linha.amostras.size(); }

// Every filter state and feedback sample that carries sound of the echoes (not the lines).
void zerar_estados_de_sinal(EstadoDoDelay& e) {
  e.reverso_esq.fase = e.reverso_dir.fase = 0;
  zerar_cortes(e.cortes_esq);
  zerar_cortes(e.cortes_dir);
  for (SecaoSvf& sec : e.escuro) sec.ic1 = sec.ic2 = 0;
  e.polo_esq.estado = e.polo_dir.estado = 0;
  e.retorno_reverso = {};
  e.retido_lofi = {};
}

}  // namespace

void preparar_linhas_do_delay(EstadoDoDelay& e, std::uint32_t taxa) {
  // Cheap enough to call on every block. The size test matters too: a matching rate says nothing
  // until the lines have been allocated.
  if (taxa == e.taxa && e.linha_esq.amostras.size() > 8) return;
  float fs = static_cast<float>(taxa);
  // The longest delay is 2 s; the extra 60 ms leaves room for modulation, which adds at most about
  // 11 ms (tape at full depth).
  std::size_t principal = std::max<std::size_t>(static_cast<std::size_t>(std::floor(2.0600002f * fs)) + 16, 8);
  auto dois = static_cast<std::size_t>(std::floor(2.0f * fs));
  // Twice the longest window, plus the 16 samples that processar_delay takes off before halving to
  // find its maximum.
  std::size_t reverso = std::max<std::size_t>(2 * dois + 16, 8);
  e.linha_esq = criar_linha(principal);
  e.linha_dir = criar_linha(principal);
  float janela = static_cast<float>(std::max<std::size_t>(dois / 2, 64));
  for (LeitorReverso* r : {&e.reverso_esq, &e.reverso_dir}) {
    r->linha = criar_linha(reverso);
    r->fase = 0;
    r->janela = r->janela_a = r->janela_b = janela;
  }
  // The echoes of the old rate are gone with the lines; so is what the filters still hold.
  zerar_estados_de_sinal(e);
  e.taxa = taxa;
  // A quarter turn puts the right LFO at its peak, so the channels need not sweep together.
  e.fase_lfo[1] = 0.25f;
  // The seed must not be zero: the xorshift in ler_com_modulacao would stay at zero for good.
  e.flutter_dir = FlutterDoDelay{0x87985aa5u, 0.059337f, 0.059337f, 0.0f};
  // Makes the next processar_delay jump to its targets instead of gliding from values measured at
  // the old rate.
  e.pronto = delay_sem_modelo;
}

// Advances the channel's LFO as well as reading, so it must run once per sample and channel.
// Models without a case here read at the plain delay.
float ler_com_modulacao(EstadoDoDelay& e, int ch, float vel_mod_hz, M modelo, std::uint32_t taxa, float d) {
  float fs = static_cast<float>(taxa);
  float r = limitar(vel_mod_hz, 0.05f, 8.0f) / fs;
  float m = e.modulacao_atual;
  float& fase = e.fase_lfo[ch];
  switch (modelo) {
    case M::digital:
    case M::dual:
    case M::ping_pong:
    case M::multi_tap:
      fase = avancar_fase(fase, r);
      // 1 + seno runs from 0 to 2, so modulation only lengthens the delay: up to 1.6 ms here, 8 ms
      // for modulated.
      d = d + m * (1.0f + seno(fase)) * 0.0008f * fs;
      break;
    case M::modulated:
      fase = avancar_fase(fase, r);
      d = d + m * (1.0f + seno(fase)) * 0.004f * fs;
      break;
    case M::analog:
      // Analog drifts at a fixed 0.3 Hz and ignores the speed parameter.
      fase = avancar_fase(fase, 0.3f / fs);
      d = d + m * 0.0006f * fs * (1.0f + seno(fase));
      break;
    case M::tape: {
      // The channels run at 0.55 and 0.65 Hz, so their wow drifts apart.
      fase = avancar_fase(fase, (0.55f + 0.1f * static_cast<float>(ch)) / fs);
      FlutterDoDelay& f = ch == 0 ? e.flutter_esq : e.flutter_dir;
      // About nine times a second a new random target between -1 and 1 is drawn; the one-pole step
      // below glides to it, so the read position does not jump.
      f.fase += 9.0f / fs;
      if (f.fase >= 1.0f) {
        f.fase -= 1.0f;
        f.semente ^= f.semente << 13;
        f.semente ^= f.semente >> 17;
        f.semente ^= f.semente << 5;
        f.alvo = 2.0f * static_cast<float>(f.semente) / 4294967296.0f - 1.0f;
      }
      f.suavizado += (f.alvo - f.suavizado) * std::min(18.0f / fs, 1.0f);
      // Wow and flutter scale the delay by up to 0.47%, so long delays waver by more samples than
      // short ones; the last term adds up to 2 ms.
      d = d * (1.0f + m * (0.0035f * seno(fase) + 0.0012f * f.suavizado)) + 0.002f * m * fs;
      break;
    }
    default:
      break;
  }
  return ler_cubica(ch == 0 ? e.linha_esq : e.linha_dir, d);
}

// Shapes what goes back into the line. It moves filter states, so call it once per sample and
// channel.
float colorir_realimentacao(EstadoDoDelay& e, int ch, float saturacao, M modelo, float v) {
  v = aplicar_cortes(ch == 0 ? e.cortes_esq : e.cortes_dir, v);
  float s = limitar(saturacao, 0.0f, 1.0f);
  switch (modelo) {
    case M::tape:
    case M::slapback: {
      PoloDoDelay& p = ch == 0 ? e.polo_esq : e.polo_dir;
      p.estado = guardar(p.estado + (v - p.estado) * p.coeficiente);
      return saturar(p.estado, 3.0f * s + 1.2f);
    }
    case M::analog: {
      // Sections 0 and 1 serve the left, 2 and 3 the right, matching the order of q_do_escuro.
      SecaoSvf& a = e.escuro[ch == 0 ? 0 : 2];
      SecaoSvf& b = e.escuro[ch == 0 ? 1 : 3];
      float y = passo_svf(b, passo_svf(a, v).lp).lp;
      return saturar(y, 2.5f * s + 1.3f);
    }
    case M::lo_fi:
      return saturar(v, 3.0f * s + 1.5f);
    default:
      return std::clamp(v, -2.0f, 2.0f);
  }
}

// Handles as many samples as the shorter span holds; the rest of a longer one is left as it was.
void processar_delay(EstadoDoDelay& e, const ParametrosDoDelay& p, std::uint32_t taxa, std::span<float> esq,
                     std::span<float> dir) {
  preparar_linhas_do_delay(e, taxa);
  const float fs = static_cast<float>(taxa);
  const M modelo_pedido = modelo_valido(static_cast<std::uint8_t>(p.modelo));
  // Capped because it indexes the four rows of padroes.
  const std::uint8_t padrao_pedido = std::min<std::uint8_t>(p.padrao, 3);

  // First block after the lines were made: start on the targets, as a delay sliding in from
  // elsewhere would be heard as a pitch sweep.
  if (e.pronto == delay_sem_modelo) {
    Alvos a = alvos(p, modelo_pedido, fs);
    e.atraso_atual = {a.atraso_l, a.atraso_r};
    e.mix_atual = a.mix;
    e.realimentacao_atual = a.realimentacao;
    e.largura_atual = a.largura;
    e.modulacao_atual = a.modulacao;
    e.ganho_ducking = 1;
    e.fade_modelo = e.fade_entrada = 1;
    e.modelo_atual = static_cast<std::uint8_t>(modelo_pedido);
    e.padrao_atual = padrao_pedido;
    e.pronto = e.modelo_atual;
  }

  const float s30 = 1.0f - coeficiente_de_tempo(0.03f, fs);
  const float s80 = 1.0f - coeficiente_de_tempo(0.08f, fs);
  // A linear fade of 10 ms, 480 samples at 48000 Hz.
  const float passo_fade = 1.0f / std::max(0.01f * fs, 1.0f);
  const float r = limitar(p.vel_mod_hz, 0.05f, 8.0f) / fs;
  const float duck_ataque = coeficiente_de_tempo(0.005f, fs);
  const float duck_solta = coeficiente_de_tempo(0.15f, fs);
  const float duck_k = 12.0f * limitar(p.ducking, 0.0f, 1.0f);
  const float s = limitar(p.saturacao, 0.0f, 1.0f);
  const float g = limitar(p.degradacao, 0.0f, 1.0f);
  // Samples per held value: 1 with no degradation, 10 at full. Q_lofi falls from 4096 to 16 steps
  // per unit over the same range.
  const auto N_lofi = static_cast<std::uint32_t>(std::round(9.0f * g)) + 1;
  const float Q_lofi = std::pow(2.0f, 12.0f - 8.0f * g);
  const float drive_lofi = 3.0f * s + 1.5f;
  // Longer delays get darker: 5600 Hz at 75 ms, 2800 at 300 ms, 1400 at 1200 ms, within 1200 to
  // 7000.
  float fd = std::min(7000.0f, std::max(1200.0f, 2800.0f * std::sqrt(300.0f / std::fmax(p.tempo_ms, 20.0f))));
  fd = std::clamp(fd, 10.0f, std::max(0.45f * fs, 10.0f));

  const std::size_t total = std::min(esq.size(), dir.size());
  for (std::size_t inicio = 0; inicio < total; inicio += 32) {
    const std::size_t fim = std::min(total, inicio + 32);

    // Fixed for the whole chunk, so the swap waits for the first chunk that starts with the fade
    // at zero.
    bool pendente = static_cast<std::uint8_t>(modelo_pedido) != e.modelo_atual || padrao_pedido != e.padrao_atual;
    if (pendente && e.fade_modelo <= 0.0f) {
      // Only a new model empties the lines; a new pattern just moves the taps and keeps the
      // echoes.
      if (static_cast<std::uint8_t>(modelo_pedido) != e.modelo_atual) {
        zerar_linha(e.linha_esq);
        zerar_linha(e.linha_dir);
        zerar_linha(e.reverso_esq.linha);
        zerar_linha(e.reverso_dir.linha);
        zerar_estados_de_sinal(e);
        e.fade_entrada = 0;
      }
      e.modelo_atual = static_cast<std::uint8_t>(modelo_pedido);
      e.pronto = e.modelo_atual;
      e.padrao_atual = padrao_pedido;
      pendente = false;
    }
    // The model still sounding, not the requested one, so the old echoes keep their own times and
    // limits while fading out.
    const M modelo = modelo_valido(e.modelo_atual);
    const Alvos a = alvos(p, modelo, fs);

    const bool lofi = modelo == M::lo_fi;
    const float baixo = lofi ? std::fmax(p.corte_baixo_hz, 400.0f) : std::fmax(p.corte_baixo_hz, 20.0f);
    const float alto = lofi ? std::fmin(p.corte_alto_hz, 3200.0f) : p.corte_alto_hz;
    ajustar_cortes(e.cortes_esq, baixo, alto, fs);
    ajustar_cortes(e.cortes_dir, baixo, alto, fs);
    for (std::size_t i = 0; i < 4; ++i) {
      SecaoSvf& sec = e.escuro[i];
      // The stored cutoff, Q and rate act as a key: coefficients are recomputed only when one of
      // them changes.
      if (sec.corte != fd || sec.q != q_do_escuro[i] || sec.taxa != fs) {
        sec.corte = fd;
        sec.q = q_do_escuro[i];
        sec.taxa = fs;
        calcular_svf(sec, fd, 1.0f / q_do_escuro[i], fs);
      }
    }
    const float corte_polo = modelo == M::slapback ? 7000.0f : 9500.0f;
    for (PoloDoDelay* polo : {&e.polo_esq, &e.polo_dir}) {
      if (polo->corte != corte_polo || polo->taxa != fs) {
        polo->corte = corte_polo;
        polo->taxa = fs;
        polo->coeficiente = 1.0f - std::exp(-2.0f * pi_f * std::min(0.49f * fs, corte_polo) / fs);
      }
    }
    const auto& toques = padroes[e.padrao_atual];

    for (std::size_t i = inicio; i < fim; ++i) {
      const float inL = entrada_finita(esq[i]);
      const float inR = entrada_finita(dir[i]);
      e.fade_modelo = pendente ? std::max(e.fade_modelo - passo_fade, 0.0f)
                               : std::min(e.fade_modelo + passo_fade, 1.0f);
      e.mix_atual += (a.mix - e.mix_atual) * s30;
      e.realimentacao_atual += (a.realimentacao - e.realimentacao_atual) * s30;
      e.largura_atual += (a.largura - e.largura_atual) * s30;
      e.modulacao_atual += (a.modulacao - e.modulacao_atual) * s30;
      e.atraso_atual[0] += (a.atraso_l - e.atraso_atual[0]) * s80;
      e.atraso_atual[1] += (a.atraso_r - e.atraso_atual[1]) * s80;

      const float nivel = std::max(std::fabs(inL), std::fabs(inR));
      e.envelope_ducking += (nivel - e.envelope_ducking) *
                            (1.0f - (nivel > e.envelope_ducking ? duck_ataque : duck_solta));
      e.envelope_ducking = guardar(e.envelope_ducking);
      // Levels up to 0.01 do not duck. At full ducking an envelope of 0.51 gives 1 / (0.5 * 12 +
      // 1), about 0.14.
      const float alvo_duck = 1.0f / (std::max(e.envelope_ducking - 0.01f, 0.0f) * duck_k + 1.0f);
      e.ganho_ducking += (alvo_duck - e.ganho_ducking) * s30;

      e.fade_entrada = std::min(e.fade_entrada + passo_fade, 1.0f);
      // Only what enters the lines is ramped, so emptied lines do not start with a step; the dry
      // output uses inL and inR directly.
      const float xL = inL * e.fade_entrada;
      const float xR = inR * e.fade_entrada;
      const float mono = (xL + xR) / 2.0f;
      const float fb = e.realimentacao_atual;
      const float m = e.modulacao_atual;
      const float DL = e.atraso_atual[0];
      const float DR = e.atraso_atual[1];
      float wL = 0, wR = 0;

      switch (modelo) {
        case M::ping_pong: {
          e.fase_lfo[0] = avancar_fase(e.fase_lfo[0], r);
          float vL = ler_cubica(e.linha_esq, DL + m * (1.0f + seno(e.fase_lfo[0])) * 0.0008f * fs);
          e.fase_lfo[1] = avancar_fase(e.fase_lfo[1], r);
          float vR = ler_cubica(e.linha_dir, DL + m * (1.0f + seno(e.fase_lfo[1])) * 0.0008f * fs);
          float tL = aplicar_cortes(e.cortes_esq, vL);
          float tR = aplicar_cortes(e.cortes_dir, vR);
          // Input enters the left line only and each line feeds the other. With feedback 0.5 and
          // the cuts ignored, an impulse of 1 comes out left at 1, right at 0.5, then left at
          // 0.25.
          escrever(e.linha_esq, mono + fb * std::clamp(tR, -2.0f, 2.0f));
          escrever(e.linha_dir, fb * std::clamp(tL, -2.0f, 2.0f));
          wL = vL;
          wR = vR;
          break;
        }
        case M::multi_tap: {
          std::array<float, 4> t;
          for (std::size_t k = 0; k < 3; ++k) t[k] = ler_cubica(e.linha_esq, toques[k].fracao * DL);
          e.fase_lfo[0] = avancar_fase(e.fase_lfo[0], r);
          t[3] = ler_cubica(e.linha_esq, DL + m * (1.0f + seno(e.fase_lfo[0])) * 0.0008f * fs);
          escrever(e.linha_esq, mono + fb * std::clamp(aplicar_cortes(e.cortes_esq, t[3]), -2.0f, 2.0f));
          for (std::size_t k = 0; k < 4; ++k) {
            // The two pan weights add up to 1, so a tap at -0.7 sends 85% left and 15% right.
            wL += t[k] * toques[k].ganho * (1.0f - toques[k].pan) / 2.0f;
            wR += t[k] * toques[k].ganho * (1.0f + toques[k].pan) / 2.0f;
          }
          wL *= 1.2f;
          wR *= 1.2f;
          break;
        }
        case M::reverse: {
          const float x[2] = {xL, xR};
          const float D[2] = {DL, DR};
          float w[2];
          LeitorReverso* leitores[2] = {&e.reverso_esq, &e.reverso_dir};
          ParDeCortes* pares[2] = {&e.cortes_esq, &e.cortes_dir};
          for (int ch = 0; ch < 2; ++ch) {
            LeitorReverso& lr = *leitores[ch];
            float maximo = static_cast<float>((comprimento_do_reverso(lr) - 16) / 2);
            lr.janela = std::min(maximo, std::max(64.0f, D[ch]));
            // One call takes the input and returns the output, so the feedback has to be the value
            // kept from the previous sample.
            float y = ler_reverso(lr, x[ch] + fb * e.retorno_reverso[ch]);
            e.retorno_reverso[ch] = guardar(std::clamp(aplicar_cortes(*pares[ch], y), -2.0f, 2.0f));
            w[ch] = y;
          }
          wL = w[0];
          wR = w[1];
          break;
        }
        case M::lo_fi: {
          // One counter serves both channels, so they refresh together. With N_lofi at 4, c runs
          // 1, 2, 3, 4 and the held values change on 4.
          const std::uint32_t c = e.contador_lofi + 1;
          e.contador_lofi = c < N_lofi ? c : 0;
          const float x[2] = {xL, xR};
          const float D[2] = {DL, DR};
          for (int ch = 0; ch < 2; ++ch) {
            LinhaDeAtraso& linha = ch == 0 ? e.linha_esq : e.linha_dir;
            float v = ler_cubica(linha, D[ch]);
            // With 16 steps per unit, 0.3 becomes 5/16 = 0.3125.
            if (c >= N_lofi) e.retido_lofi[ch] = std::round(v * Q_lofi) / Q_lofi;
            float t = aplicar_cortes(ch == 0 ? e.cortes_esq : e.cortes_dir, e.retido_lofi[ch]);
            t = saturar(t, drive_lofi);
            escrever(linha, x[ch] + fb * t);
          }
          wL = e.retido_lofi[0];
          wR = e.retido_lofi[1];
          break;
        }
        default: {
          float vL = ler_com_modulacao(e, 0, p.vel_mod_hz, modelo, taxa, DL);
          // The output takes vL before colouring, so the first echo is plain and each repeat is
          // coloured once more.
          escrever(e.linha_esq, xL + fb * colorir_realimentacao(e, 0, s, modelo, vL));
          float vR = ler_com_modulacao(e, 1, p.vel_mod_hz, modelo, taxa, DR);
          escrever(e.linha_dir, xR + fb * colorir_realimentacao(e, 1, s, modelo, vR));
          wL = vL;
          wR = vR;
          break;
        }
      }

      const float meio = (wL + wR) / 2.0f;
      // Width scales only the side signal: 0 gives mono, 1 leaves wL and wR as they were.
      const float lado = (wL - wR) / 2.0f * e.largura_atual;
      // Ducking and the model fade touch only the echoes; the dry signal follows the mix alone and
      // plays on through a model change.
      const float G = e.ganho_ducking * e.fade_modelo * e.mix_atual;
      esq[i] = (meio + lado) * G + inL * (1.0f - e.mix_atual);
      dir[i] = (meio - lado) * G + inR * (1.0f - e.mix_atual);
    }
  }
}

}  // namespace qz::dsp

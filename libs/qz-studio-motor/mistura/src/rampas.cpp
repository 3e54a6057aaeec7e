/*
 * Steps gain values toward a target frame by frame, and works out the per-frame gains of a
 * crossing between two signals. A ramp starts settled, is given a target and a fixed step by a
 * retarget, and then advances one step per sample. Each retarget from a moving ramp keeps the
 * segment it replaces, so that a later reposition can rebuild the value at a frame heard before
 * the newest segment began. The crossing half keeps no state of its own: it fills the caller's
 * window from positions alone.
 */
#include "qz-studio-motor/mistura/rampas.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qz::motor {

Rampa rampa_parada(float v) {
  Rampa r;
  r.valor = r.alvo = r.valor_inicial = v;
  return r;
}

// Clamps at the target, so 0.9 toward 1.0 with step 0.25 gives 1.0. A zero step leaves the value
// where it is, while a NaN result becomes the target.
float mover_para(float v, float t, float s) {
  float r = v < t ? std::min(v + s, t) : std::max(v - s, t);
  // A step too small to change the value would leave the ramp short of its target for good.
  if (std::isnan(r) || (r == v && s > 0)) return t;
  return r;
}

namespace {

// The same clamped move with a step of s x k taken in double.
float mover_por(float v, float t, float s, std::uint64_t k) {
  const double passo = static_cast<double>(s) * static_cast<double>(k);
  const double dv = v, dt = t;
  double r = dv < dt ? std::min(dv + passo, dt) : std::max(dv - passo, dt);
  if (std::isnan(r)) r = dt;
  return static_cast<float>(r);
}

// Shifts a position by (novo - antigo), floored at 0 and saturating.
std::uint64_t deslocar(std::uint64_t pos, std::uint64_t novo, std::uint64_t antigo) {
  if (novo >= antigo) return somar_sat(pos, novo - antigo);
  return subtrair_sat(pos, antigo - novo);
}

}  // namespace

// The hold is counted in calls: with espera at 2, two calls return the held or previous-segment
// value and the third takes the first step toward alvo.
float proximo_valor(Rampa& r) {
  if (r.espera > 0) {
    --r.espera;
    if (r.seguir_anterior && r.anterior) r.valor = mover_para(r.valor, r.anterior->alvo, r.anterior->passo);
    return r.valor;
  }
  if (!(r.valor == r.alvo)) r.valor = mover_para(r.valor, r.alvo, r.passo);
  return r.valor;
}

void aplicar_ganho(Rampa& r, std::span<float> a, bool avancar) {
  // Without avancar the whole span gets the current value and the ramp stays put. Otherwise every
  // sample consumes one step, so a second span passed with avancar set would continue the ramp,
  // not repeat it.
  if (!avancar || rampa_assentada(r)) {
    if (r.valor != 1.0f) {
      const float g = r.valor;
      for (float& x : a) x *= g;
    }
    return;
  }
  for (float& x : a) x *= proximo_valor(r);
}

void reapontar_rampa(Rampa& r, float alvo, float n, std::uint64_t posicao) {
  // The old segment must be saved before its fields are overwritten below; a zero step means there
  // was no movement worth keeping.
  if (r.passo > 0) r.anterior = SegmentoDeRampa{r.inicio, r.valor_inicial, r.alvo, r.passo};
  else r.anterior.reset();
  r.seguir_anterior = false;
  r.alvo = alvo;
  // The step is fixed here from the distance left: 0 to 1 over 480 frames moves 1/480 per frame.
  // The floor of 1 avoids dividing by zero.
  r.passo = std::fabs(alvo - r.valor) / std::max(n, 1.0f);
  r.espera = 0;
  r.espera_minima = 0;
  r.valor_inicial = r.valor;
  r.inicio = posicao;
  // A zero step could never reach the target, so the value lands on it at once.
  if (r.passo == 0.0f) r.valor = alvo;
}

// Rebuilds the value at the heard frame, then moves the segment starts so playback continues from
// retomada at that same point of the curve.
void ajustar_janela(Rampa& r, std::uint64_t ouvido, std::uint64_t retomada) {
  float v;
  if (ouvido > r.inicio) {
    v = mover_por(r.valor_inicial, r.alvo, r.passo, ouvido - r.inicio);
  } else if (r.anterior) {
    v = r.anterior->valor_inicial;
    if (ouvido > r.anterior->inicio) v = mover_por(v, r.anterior->alvo, r.anterior->passo, ouvido - r.anterior->inicio);
  } else {
    v = r.valor_inicial;
  }
  const std::uint64_t antigo = r.inicio;
  if (ouvido < r.inicio) {
    const std::uint64_t w = r.inicio - ouvido;
    // The heard frame falls inside a previous segment still on its way: with inicio 1000, ouvido
    // 900 and retomada 5000, the ramp follows that segment for 100 frames and starts at 5100. A
    // previous start of 700 moves to 4800, still 200 frames back.
    if (r.anterior && r.anterior->valor_inicial != r.anterior->alvo && r.anterior->inicio < ouvido &&
        r.valor_inicial != v) {
      r.valor = v;
      r.espera = w;
      r.seguir_anterior = true;
      r.inicio = somar_sat(retomada, w);
      r.anterior->inicio = deslocar(r.anterior->inicio, r.inicio, antigo);
      return;
    }
    r.valor = r.valor_inicial = v;
    r.espera = r.alvo != v ? std::max(w, r.espera_minima) : 0;
  } else {
    // passo is kept, so a 100-frame ramp heard 40 frames in needs only the remaining 60.
    r.valor = r.valor_inicial = v;
    r.espera = 0;
  }
  r.seguir_anterior = false;
  r.inicio = somar_sat(retomada, r.espera);
  if (r.anterior) r.anterior->inicio = deslocar(r.anterior->inicio, r.inicio, antigo);
}

// Only the field that matters for the type is compared; a leftover bus or canal in other types
// does not make two destinations differ.
bool operator==(const DestinoResolvido& a, const DestinoResolvido& b) {
  if (a.tipo != b.tipo) return false;
  if (a.tipo == 2) return a.bus == b.bus;
  if (a.tipo == 3 || a.tipo == 4) return a.canal == b.canal;
  return true;
}

namespace {

// The band fade's gain at play position pos (heard at output frame `saida`) on the faded range.
float ganho_do_fade_da_banda(const Cruzamento& c, const FadeDaBandaEmCurso& fade, std::uint64_t pos,
                             std::uint64_t saida) {
  // The unsigned sum may wrap; the signed cast turns a position before zero into a negative one,
  // which gets gain 1.
  const auto p_banda = c.lado == 1 ? static_cast<std::int64_t>(pos) : static_cast<std::int64_t>(c.para - c.em + pos);
  if (p_banda < 0 || static_cast<std::uint64_t>(p_banda) < fade.inicio_da_janela ||
      static_cast<std::uint64_t>(p_banda) >= fade.fim_da_janela)
    return 1;
  const float T = fade.desce ? 0.0f : 1.0f;
  double t = 1;
  if (fade.quadros != 0)
    t = std::min(static_cast<double>(subtrair_sat(saida, fade.origem)) / static_cast<double>(fade.quadros), 1.0);
  // The level moves linearly and is squared into a gain: halfway down from 1 it is 0.5, giving
  // 0.25.
  const float b = static_cast<float>(t) * (T - fade.nivel_inicial) + fade.nivel_inicial;
  return b * b;
}

}  // namespace

bool janela_de_cruzamento(JanelaDeCruzamento& j, const Cruzamento& c, std::uint64_t inicio, std::uint64_t n,
                          std::uint32_t taxa, const std::optional<FadeDaBandaEmCurso>& fade,
                          std::uint64_t posicao_de_saida) {
  // Ten milliseconds in frames, 480 at 48000 Hz, and at least one so the division by L holds.
  const float L = std::max(static_cast<float>(taxa ? taxa : 1) * 0.01f, 1.0f);
  const std::uint64_t Q = std::max<std::uint64_t>(c.quadros, 1);
  bool relevante = false;
  if (c.lado == 0) relevante = inicio < somar_sat(c.em, Q);
  else if (c.lado == 1)
    relevante = subtrair_sat(c.em, static_cast<std::uint64_t>(std::ceil(L))) < somar_sat(inicio, n);
  // This exit leaves j untouched, so its contents mean nothing after a false return.
  if (!relevante) return false;
  j.ganho_atual.clear();
  j.corte_atual.clear();
  j.ganho_outro.clear();
  j.corte_outro.clear();
  j.ganho_atual_inteiro = j.corte_atual_inteiro = true;
  j.outro_soa = j.corte_outro_soa = false;
  if (n == 0) return false;
  const float M = std::min(L, static_cast<float>(c.folga));
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t pos = somar_sat(inicio, i);
    const auto k = static_cast<std::int64_t>(pos - c.em);  // signed distance from em
    float cc, ss;
    if (pos < c.em) {
      cc = 1;
      ss = 0;
    } else if (pos - c.em < Q) {
      // Quarter-turn cosine and sine keep the summed power constant: both are about 0.707 halfway.
      const double a = static_cast<double>(pos - c.em) / static_cast<double>(Q) * (std::numbers::pi / 2);
      cc = static_cast<float>(std::cos(a));
      ss = static_cast<float>(std::sin(a));
    } else {
      cc = 0;
      ss = 1;
    }
    if (fade && pos >= c.em) cc *= ganho_do_fade_da_banda(c, *fade, pos, somar_sat(posicao_de_saida, i));
    if (c.lado == 1) {
      j.ganho_atual.push_back(cc);
      j.ganho_outro.push_back(ss);
    } else {
      j.ganho_atual.push_back(ss);
      j.ganho_outro.push_back(cc);
    }
    // The cut pair fades one side out over L frames, starting M before em, and the other enters at
    // full level only once that ends. With L and M at 480, p is 0.5 at k = -240, and at k = 0 p is
    // 0 and q is 1.
    const float x = static_cast<float>(k) + M;
    float p, q;
    if (x < 0) {
      p = 1;
      q = 0;
    } else if (x >= L) {
      p = 0;
      q = k < 0 ? 0.0f : 1.0f;
    } else {
      p = (L - x) / L;
      q = 0;
    }
    if (c.lado == 1) {
      j.corte_atual.push_back(p);
      j.corte_outro.push_back(q);
    } else {
      j.corte_atual.push_back(q);
      j.corte_outro.push_back(p);
    }
  }
  for (float v : j.ganho_atual) j.ganho_atual_inteiro = j.ganho_atual_inteiro && v == 1.0f;
  for (float v : j.corte_atual) j.corte_atual_inteiro = j.corte_atual_inteiro && v == 1.0f;
  for (float v : j.ganho_outro) j.outro_soa = j.outro_soa || v != 0.0f;
  for (float v : j.corte_outro) j.corte_outro_soa = j.corte_outro_soa || v != 0.0f;
  // False also when the window would change nothing: current side at unity throughout and the
  // other silent.
  return !(j.ganho_atual_inteiro && j.corte_atual_inteiro && !j.outro_soa && !j.corte_outro_soa);
}

}  // namespace qz::motor

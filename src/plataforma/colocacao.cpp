/*
 * Fits windows to a monitor's work area. The area comes in physical pixels and is divided by the
 * monitor's scale; sizes are then chosen in logical pixels, less the frame allowance, and the
 * corner and inner size are multiplied back and rounded at the end. Both placements centre the
 * window together with its frame, and they keep no state.
 */
#include "plataforma/colocacao.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qz::plataforma {

namespace {

constexpr double LIMIAR_LARGURA = 320, LIMIAR_ALTURA = 240;
constexpr double MINIMO_INICIAL_LARGURA = 1024, MINIMO_INICIAL_ALTURA = 600;
constexpr double PISO_LARGURA = 640, PISO_ALTURA = 400;
constexpr double FRACAO_DA_AREA = 0.9;
constexpr double TETO_LARGURA = 1600, TETO_ALTURA = 900;
constexpr double DETALHE_LARGURA = 1024, DETALHE_ALTURA = 600;

template <class T>
T arredondar(double v) {
  // NaN and values at or past the limits are settled before the cast, since casting a double
  // outside the type's range is undefined. For uint32_t a negative value gives 0.
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // halves away from zero
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

struct Logico {
  double largura, altura;
};
Logico area_logica(const plataforma::Monitor& m) {
  return {m.area_largura / m.escala, m.area_altura / m.escala};
}

}  // namespace

std::int32_t arredondar_i32(double v) { return arredondar<std::int32_t>(v); }
std::uint32_t arredondar_u32(double v) { return arredondar<std::uint32_t>(v); }

std::optional<JanelaPrincipal> ajustar_janela_principal(const plataforma::Monitor& m,
                                                        const std::vector<plataforma::Monitor>& todos) {
  const Logico w = area_logica(m);
  const double rl = w.largura - MOLDURA_LARGURA, ra = w.altura - MOLDURA_ALTURA;
  if (rl < LIMIAR_LARGURA || ra < LIMIAR_ALTURA) return std::nullopt;

  // The minimum size leaves room on every monitor, and never exceeds the room on this one.
  double fl = MINIMO_INICIAL_LARGURA, fa = MINIMO_INICIAL_ALTURA;
  auto reduzir = [&](const plataforma::Monitor& o) {
    const Logico a = area_logica(o);
    fl = std::min(fl, a.largura - MOLDURA_LARGURA);
    fa = std::min(fa, a.altura - MOLDURA_ALTURA);
  };
  for (const auto& o : todos) reduzir(o);
  // The list may be empty or lack this monitor, so m is counted on its own; counting it twice
  // changes nothing.
  reduzir(m);

  JanelaPrincipal j;
  // The floor of 640 by 400 lifts a minimum squeezed by a small monitor, but the room here has the
  // last word. A lone monitor with a 1366 by 768 area at 0,0 and scale 1 has room for 1350 by 728:
  // the minimum is 1024 by 600, the size 1229.4 by 691.2, and the corner lands at 60,18.
  j.min_largura = std::min(rl, std::max(fl, PISO_LARGURA));
  j.min_altura = std::min(ra, std::max(fa, PISO_ALTURA));
  j.largura = std::min(rl, std::max(j.min_largura, std::min(TETO_LARGURA, FRACAO_DA_AREA * w.largura)));
  j.altura = std::min(ra, std::max(j.min_altura, std::min(TETO_ALTURA, FRACAO_DA_AREA * w.altura)));
  const double x = m.area_x / m.escala + (w.largura - j.largura - MOLDURA_LARGURA) * 0.5;
  const double y = m.area_y / m.escala + (w.altura - j.altura - MOLDURA_ALTURA) * 0.5;
  j.x = arredondar_i32(x * m.escala);
  j.y = arredondar_i32(y * m.escala);
  j.largura_fisica = arredondar_u32(j.largura * m.escala);
  j.altura_fisica = arredondar_u32(j.altura * m.escala);
  return j;
}

JanelaDeDetalhe colocar_janela_de_detalhe(const plataforma::Monitor& m) {
  const Logico w = area_logica(m);
  const double aw = w.largura - MOLDURA_LARGURA, ah = w.altura - MOLDURA_ALTURA;
  JanelaDeDetalhe j;
  j.largura_inicial = std::min(aw, DETALHE_LARGURA);
  j.altura_inicial = std::min(ah, DETALHE_ALTURA);
  // The initial size is already within the room, so the restored size does not fall below it.
  j.largura = std::min(aw, std::max(std::min(FRACAO_DA_AREA * w.largura, TETO_LARGURA), j.largura_inicial));
  j.altura = std::min(ah, std::max(std::min(FRACAO_DA_AREA * w.altura, TETO_ALTURA), j.altura_inicial));
  j.x = arredondar_i32(((w.largura - j.largura - MOLDURA_LARGURA) / 2 + m.area_x / m.escala) * m.escala);
  j.y = arredondar_i32(((w.altura - j.altura - MOLDURA_ALTURA) / 2 + m.area_y / m.escala) * m.escala);
  j.largura_fisica = arredondar_u32(j.largura * m.escala);
  j.altura_fisica = arredondar_u32(j.altura * m.escala);
  return j;
}

}  // namespace qz::plataforma

/*
 * Filters blocks through the second-order sections given in the plan, whose coefficients arrive
 * ready made. An active stage first loads them into each channel's chain and then filters; a
 * leaving stage filters with the coefficients the chain already holds, which is why it keeps no
 * parameters. A mono chain uses the left chain alone.
 */
#pragma once
// "eq": the plan's filter sections.
#include <array>
#include <tuple>
#include <variant>
#include <vector>

#include "qz-dsp/biquad.hpp"
#include "qz-studio-motor/etapas/etapa.hpp"

namespace qz::plano {

// One normalised second-order section (a0 = 1): b0, b1, b2, a1, a2.
using SecaoDoFiltro = std::array<double, 5>;

struct Eq {
  std::vector<SecaoDoFiltro> secoes{};
  bool operator==(const Eq&) const = default;
};

template <>
struct leitura::Descricao<Eq> {
  static constexpr std::string_view nome = "Eq";
  static constexpr auto campos = std::tuple(json::campo("secoes", &Eq::secoes));
};

}  // namespace qz::plano

namespace qz::motor {

struct EfeitoEq { dsp::CadeiaDeBiquads l, r; };

template <>
struct EfeitoDaEtapa<plano::Eq> {
  using Estado = EfeitoEq;
  using Parametros = std::monostate;
  static constexpr bool passa_no_mono = false;
  static Estado criar() { return {}; }
  static Parametros parametros(const plano::Eq&) { return {}; }

  static void rodar(EfeitoEq& s, const plano::Eq& eq, const BlocoEstereo& b) {
    // The swap has to come before the filtering, which takes its coefficients from the chain and
    // not from the plan.
    dsp::trocar_coeficientes(s.l, eq.secoes);
    dsp::processar_biquads(s.l, b.l);
    dsp::trocar_coeficientes(s.r, eq.secoes);
    dsp::processar_biquads(s.r, b.r);
  }
  static void rodar(EfeitoEq& s, const plano::Eq& eq, const BlocoMono& b) {
    dsp::trocar_coeficientes(s.l, eq.secoes);
    dsp::processar_biquads(s.l, b.m);
  }
  static void sair(EfeitoEq& s, const std::monostate&, const BlocoEstereo& b) {
    dsp::processar_biquads(s.l, b.l);
    dsp::processar_biquads(s.r, b.r);
  }
  static void sair(EfeitoEq& s, const std::monostate&, const BlocoMono& b) { dsp::processar_biquads(s.l, b.m); }
  static void preparar(EfeitoEq& s, const plano::Eq& eq, std::uint32_t) {
    // Room for at least 8 sections: a plan with 3 reserves 8, one with 12 reserves 12.
    const std::size_t n = std::max<std::size_t>(eq.secoes.size(), 8);
    dsp::reservar_biquads(s.l, n);
    dsp::reservar_biquads(s.r, n);
  }
  static float reducao(const EfeitoEq&) { return 0; }
};

}  // namespace qz::motor

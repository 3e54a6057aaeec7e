/*
 * Runs the room effect of a plan stage on stereo blocks, with the effect's parameter record
 * doubling as the plan record. The room state is made on the heap, prepared for the sample rate,
 * and then advanced by the same processing call whether the stage is active or leaving.
 */
#pragma once
// "reverb": the room (stereo only; a mono chain passes it through).
#include <memory>
#include <tuple>

#include "qz-dsp/espaco.hpp"
#include "qz-studio-motor/etapas/etapa.hpp"

namespace qz::plano {

// The effect's own record serves the plan: the two carry the same fields.
using ReverbDoPlano = dsp::ParametrosDoEspaco;

template <>
struct leitura::Descricao<ReverbDoPlano> {
  using R = ReverbDoPlano;
  static constexpr std::string_view nome = "ReverbDoPlano";
  // Only pre_atraso_ms is marked as keeping its default when left out.
  static constexpr auto campos = std::tuple(
      json::campo("tamanho", &R::tamanho), json::campo("amortecimento", &R::amortecimento),
      json::campo_com_padrao("pre_atraso_ms", &R::pre_atraso_ms), json::campo("largura", &R::largura),
      json::campo("mix", &R::mix));
};

}  // namespace qz::plano

namespace qz::motor {

struct EfeitoEspaco { std::unique_ptr<dsp::EstadoDoEspaco> s; };

template <>
struct EfeitoDaEtapa<plano::ReverbDoPlano> {
  using Estado = EfeitoEspaco;
  using Parametros = dsp::ParametrosDoEspaco;
  static constexpr bool passa_no_mono = true;
  static Estado criar() { return {std::make_unique<dsp::EstadoDoEspaco>()}; }
  // A plain copy is enough, as plan and effect share the type.
  static Parametros parametros(const plano::ReverbDoPlano& r) { return r; }

  static void rodar(EfeitoEspaco& s, const plano::ReverbDoPlano& p, const BlocoEstereo& b) {
    dsp::processar_espaco(*s.s, p, b.taxa, b.l, b.r);
  }
  static void sair(EfeitoEspaco& s, const dsp::ParametrosDoEspaco& p, const BlocoEstereo& b) {
    dsp::processar_espaco(*s.s, p, b.taxa, b.l, b.r);
  }
  // Has to run before the first block, and again for a new rate, since the state is sized from
  // taxa.
  static void preparar(EfeitoEspaco& s, const plano::ReverbDoPlano&, std::uint32_t taxa) {
    dsp::preparar_espaco(*s.s, taxa);
  }
  // A room reports no gain reduction, so the analysis reads a constant 0.
  static float reducao(const EfeitoEspaco&) { return 0; }
};

}  // namespace qz::motor

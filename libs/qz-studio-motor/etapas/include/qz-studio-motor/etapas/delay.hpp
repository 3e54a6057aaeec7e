/*
 * Runs the echo of a plan stage on stereo blocks, using the effect's own parameter record as the
 * plan record, so no conversion step is needed. The echo state lives on the heap, is sized for the
 * sample rate by preparar before blocks run, and is then advanced by the active and the leaving
 * stage alike.
 */
#pragma once
// "delay": the room's echo (stereo only; a mono chain passes it through).
#include <memory>
#include <tuple>

#include "qz-dsp/espaco.hpp"
#include "qz-studio-motor/etapas/etapa.hpp"

namespace qz::plano {

// The effect's own record serves the plan: the two carry the same fields.
using DelayDoPlano = dsp::ParametrosDoEco;

template <>
struct leitura::Descricao<DelayDoPlano> {
  using R = DelayDoPlano;
  static constexpr std::string_view nome = "DelayDoPlano";
  // Only pingue_pongue is marked as keeping its default when left out.
  static constexpr auto campos = std::tuple(
      json::campo("tempo_ms", &R::tempo_ms), json::campo("realimentacao", &R::realimentacao),
      json::campo("corte_hz", &R::corte_hz), json::campo_com_padrao("pingue_pongue", &R::pingue_pongue),
      json::campo("mix", &R::mix));
};

}  // namespace qz::plano

namespace qz::motor {

struct EfeitoEco { std::unique_ptr<dsp::EstadoDoEco> s; };

template <>
struct EfeitoDaEtapa<plano::DelayDoPlano> {
  using Estado = EfeitoEco;
  using Parametros = dsp::ParametrosDoEco;
  // With this true the row needs no BlocoMono overloads of rodar and sair.
  static constexpr bool passa_no_mono = true;
  // Allocates, so it belongs off the audio thread; rodar, sair and preparar dereference the
  // pointer without a check.
  static Estado criar() { return {std::make_unique<dsp::EstadoDoEco>()}; }
  static Parametros parametros(const plano::DelayDoPlano& d) { return d; }

  static void rodar(EfeitoEco& s, const plano::DelayDoPlano& p, const BlocoEstereo& b) {
    dsp::processar_eco_do_espaco(*s.s, p, b.taxa, b.l, b.r);
  }
  static void sair(EfeitoEco& s, const dsp::ParametrosDoEco& p, const BlocoEstereo& b) {
    dsp::processar_eco_do_espaco(*s.s, p, b.taxa, b.l, b.r);
  }
  static void preparar(EfeitoEco& s, const plano::DelayDoPlano&, std::uint32_t taxa) { dsp::preparar_eco(*s.s, taxa); }
  static float reducao(const EfeitoEco&) { return 0; }
};

}  // namespace qz::motor
